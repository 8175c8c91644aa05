// What each observer is, said once: its kind, its name, its canary, what its stop means, its hook
// shell, its consent line, how replay names it and whether every session has it. Every component
// that asks about an observer reads its row; a new observer is one row here and its own class
// (which the recorder's table builds, row by row).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vq::schema {
struct ObserverSpec;
}

namespace vq::session {

namespace disclosure {
struct ConsentTextInput;
}

// What an observer watches, which decides how it is armed, self-tested and scoped.
enum class ObserverKind {
  kAgent,      // an AI tool: hooks in its settings, and for some its transcripts
  kWorkspace,  // the files of the workspace folder
  kShell,      // the commands run inside `vantorque shell`
  kBrowser,    // the recorded browser
  kMcp,        // the task server's calls
  kGateway,    // the AI tools' model calls, which the backend's gateway records: nothing runs here
};

// Where an AI tool's transcripts are found, which decides how they are put in scope.
enum class ObserverTranscripts {
  kNone,            // hooks alone
  kProjectFolders,  // a folder per project, each line naming the session
  kRolloutFiles,    // rollout files that begin with the session's meta line
};

// What it means when an observer's task ends without an error.
enum class ObserverStop {
  kNothing,   // it has no task that runs on, or its end says nothing
  kDegraded,  // it records no more: "observer stopped"
  kClosed,    // the candidate closed it: "browser closed"
};

struct ObserverRow {
  std::string_view id;
  ObserverKind kind;
  std::string_view name;     // the tool's name as shown ("Claude Code")
  std::string_view command;  // an AI tool's program ("claude"); empty for the rest
  ObserverTranscripts transcripts;
  // The recorder marks its canary itself once the observer runs: nothing runs a hook of it.
  bool synthetic_canary;
  ObserverStop stop;
  // Where hook lines run through a Windows shell, its run in PowerShell rather than cmd.
  bool hooks_in_powershell;
  // Its line in the consent text's list of what is recorded.
  std::string (*disclosure)(const schema::ObserverSpec& observer,
                            const disclosure::ConsentTextInput& in);
  std::string_view label;  // how replay's findings name it ("The file watcher")
  // Recorded in every session but a browser-profile one, whether its manifest lists it or not.
  bool implicit;
};

// The seven observers in their fixed order: the order they are listed, armed and started in.
const std::array<ObserverRow, 7>& observer_rows();

// The row of `id`; null for any other text.
const ObserverRow* observer_row(std::string_view id);

// The row of `id` among the seven or the model gateway's, the one observer a manifest may list
// that the backend runs (nothing of it is armed, started or self-tested here, so it is none of
// the seven); null for any other text.
const ObserverRow* known_observer_row(std::string_view id);

// Whether `id` is an observer of `kind`, the model gateway included.
bool is_observer_kind(std::string_view id, ObserverKind kind);

}  // namespace vq::session
