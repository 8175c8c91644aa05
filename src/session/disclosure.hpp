// The consent text: the plain statement of what a session records, what it does not, how the
// record is used and where it goes, shown before anything is recorded. Its exact bytes are
// digested and sent to the backend, so every word is fixed here; only the facts vary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/manifest/manifest.hpp"
#include "schema/wire/api.hpp"

namespace vq::session::disclosure {

using schema::ContentLevel;
using schema::ObserverSpec;
using schema::Profile;

// The facts the text is built from.
struct ConsentTextInput {
  std::optional<std::uint64_t> time_limit_secs;  // none: no time-limit line
  std::vector<ObserverSpec> observers;           // in order; only `id` and `config` are read
  std::string workspace_dir;                     // how the workspace is named in the text
  std::optional<std::string> preamble;           // shown first
  std::optional<std::string> upload_to;          // the backend base URL; none: offline
  std::optional<schema::Disclosure> disclosure;  // a "How this is used" section
  bool sandbox = false;                          // a cloud sandbox session
  bool call = false;                             // with a video call
  bool company_sites = false;  // the browser records the company's sites when none are named
  ContentLevel content = ContentLevel::Full;
  // How the paths of files in the workspace are joined: the system's own separator for a
  // session's text (the invite's text keeps "/": its digest is the backend's too).
  char separator = '/';
  bool snapshots = true;  // false: git is missing, so no snapshots are taken
};

// What an invite's landing answer says about consent (the parts of the landing answer and its
// consent terms that the text uses): the session's profile and time limit
// (0 when there is none) and the consent terms (the backend's own text, the observer ids,
// the capture level, the call flag and the disclosure).
struct InviteConsent {
  Profile profile = Profile::Local;
  std::uint64_t time_limit_secs = 0;
  std::string text;
  std::vector<std::string> observers;
  ContentLevel content = ContentLevel::Full;
  bool call = false;
  std::optional<schema::Disclosure> disclosure;
};

// The phrase that opens the text; also what is looked for in the backend's own text.
inline constexpr std::string_view kHeaderPhrase = "While this session runs, Vantorque records";

// The consent text; every line ends with a line feed.
std::string render(const ConsentTextInput& input);

// The text for a session started from an invite: the backend's text before the header phrase
// as the preamble, its observers followed by "shell" and "mcp" (not for the browser profile),
// the workspace as "<task folder>", uploaded to `base_url` (trailing "/" already removed).
std::string consent_text(const InviteConsent& invite, std::string_view base_url);

// The SHA-256 of the text's UTF-8 bytes, as 64 lowercase hexadecimal characters.
std::string text_sha256(std::string_view text);

// Each observer's line in the list of what is recorded, as its row names it.
namespace lines {
std::string claude_code(const ObserverSpec& observer, const ConsentTextInput& in);
std::string codex(const ObserverSpec& observer, const ConsentTextInput& in);
std::string cursor(const ObserverSpec& observer, const ConsentTextInput& in);
std::string shell(const ObserverSpec& observer, const ConsentTextInput& in);
std::string workspace(const ObserverSpec& observer, const ConsentTextInput& in);
std::string browser(const ObserverSpec& observer, const ConsentTextInput& in);
std::string mcp(const ObserverSpec& observer, const ConsentTextInput& in);
std::string llm_gateway(const ObserverSpec& observer, const ConsentTextInput& in);
}  // namespace lines

}  // namespace vq::session::disclosure
