// What the steps of `start` show and ask, kept apart from the steps: the command's screens
// render it on the terminal (or, with --json, on standard error), and the steps never write
// to a stream themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "start/tools.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start {

// A step in progress, shown until it ends with its outcome and a detail; dropped unended, it
// leaves nothing on the screen.
class Progress {
 public:
  enum class Outcome { Ok, Warn, Fail };

  virtual ~Progress() = default;
  virtual void finish(Outcome outcome, std::string detail) = 0;
  // The bytes a transfer of the step has brought so far; called from the transfer's thread, as
  // they come.
  virtual void bytes(std::uint64_t received) { (void)received; }

  void ok(std::string detail = {}) { finish(Outcome::Ok, std::move(detail)); }
  void warn(std::string detail = {}) { finish(Outcome::Warn, std::move(detail)); }
  void fail(std::string detail = {}) { finish(Outcome::Fail, std::move(detail)); }
};

class Screen {
 public:
  virtual ~Screen() = default;

  // A step that takes a while ("Preparing the workspace").
  virtual std::unique_ptr<Progress> begin(std::string text) = 0;
  // A line of its own ("Resuming session ...").
  virtual void line(std::string_view text) = 0;
  // An indented line with a bullet, and one with a warning mark.
  virtual void bullet(std::string_view text) = 0;
  virtual void warning(std::string_view text) = 0;
  // The bullet line of a session started from a manifest file.
  virtual void offline_session(std::string_view id, const std::filesystem::path& manifest) = 0;
  // A line under the step that just ended (a hook that could not run).
  virtual void detail(std::string_view text) = 0;
  // The observers of the record and their states.
  virtual void observers(const session::SessionRecord& record) = 0;
  // Shows the consent text (control characters already replaced), the brief and which AI
  // tools are on this computer, and asks "Start recording?": true for yes.
  virtual bool agree(std::string_view consent_text, const std::optional<std::string>& brief,
                     const std::vector<arm::ToolProbe>& tools) = 0;
};

}  // namespace vq::start
