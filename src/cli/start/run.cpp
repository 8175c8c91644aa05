#include "cli/start/run.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/start/screens.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"
#include "platform/env.hpp"
#include "session/record.hpp"
#include "session/resolve.hpp"
#include "start/arm.hpp"
#include "start/screen.hpp"
#include "start/steps.hpp"

namespace vq::cli::start {
namespace {

namespace fs = std::filesystem;
namespace st = ui::styles;
namespace arm = vq::start::arm;
using session::ObserverStatus;
using session::SessionRecord;

// Writes the text and a line feed to standard output, or to standard error with --json.
void say(bool json, const ui::Styled& text) {
  ui::emit_line(json, text);
}

// A step of the start behind a spinner.
class SpinnerProgress final : public vq::start::Progress {
 public:
  SpinnerProgress(const Ui& ui, std::string text)
      : spinner_(Spinner::start_owned(ui, std::move(text))) {}

  void finish(Outcome outcome, std::string detail) override {
    if (!spinner_) return;
    const ui::StepLevel level = outcome == Outcome::Ok     ? ui::StepLevel::Ok
                                : outcome == Outcome::Warn ? ui::StepLevel::Warn
                                                           : ui::StepLevel::Fail;
    std::move(*spinner_).finish(level, std::move(detail));
    spinner_.reset();
  }
  void bytes(std::uint64_t received) override {
    if (spinner_) spinner_->set_bytes(received);
  }

 private:
  std::optional<Spinner> spinner_;
};

// The start's screens on the terminal; with --json, the lines go to standard error so that
// standard output holds the one JSON answer.
class TerminalScreen final : public vq::start::Screen {
 public:
  TerminalScreen(const Ui& ui, bool json) : ui_(ui), json_(json) {}

  std::unique_ptr<vq::start::Progress> begin(std::string text) override {
    return std::make_unique<SpinnerProgress>(ui_, std::move(text));
  }
  void line(std::string_view text) override { say(json_, text); }
  void bullet(std::string_view text) override {
    say(json_, "  " + ui::glyph(ui_, ui::GlyphKind::Bullet) + " " + text);
  }
  void warning(std::string_view text) override {
    say(json_, "  " + ui::glyph(ui_, ui::GlyphKind::Warn) + " " + text);
  }
  void offline_session(std::string_view id, const fs::path& manifest) override {
    say(json_, "  " + ui::glyph(ui_, ui::GlyphKind::Bullet) + " Offline session " + id + "  " +
                   ui::paint(st::dim, path_lossy(manifest)));
  }
  void detail(std::string_view text) override { ui::print_detail_line(ui_, text); }
  void observers(const SessionRecord& record) override { print_observers(json_, record); }
  bool agree(std::string_view consent_text, const std::optional<std::string>& brief,
             const std::vector<arm::ToolProbe>& tools) override {
    say(json_, consent_screen(ui_, consent_text, brief));
    const ui::Styled block = tool_presence_block(ui_, tools);
    if (!block.empty()) say(json_, "\n" + block);
    say(json_, "");
    return ui::confirm("Start recording?");
  }

  // "Observers" and their states, in the terminal's own glyphs.
  static void print_observers(bool json, const SessionRecord& record) {
    Ui ui = Ui::detect();
    say(json, observers_block(ui, record));
  }

 private:
  const Ui& ui_;
  bool json_;
};

// The end of a start that records: the session as JSON, or the observers and the banner.
Result<int> report_started(bool json_out, const SessionRecord& record, const Ui& ui) {
  if (json_out) {
    json::Value observers = json::Value::array();
    for (const auto& state : record.observers) observers.push_back(state.to_value());
    cmds::print_json({{"session", record.session},
                      {"phase", std::string(session::name(record.phase))},
                      {"workspace", path_lossy(*record.workspace)},
                      {"observers", observers},
                      {"offline", record.offline}});
    return 0;
  }
  TerminalScreen::print_observers(false, record);
  std::string limit;
  if (auto secs = record.manifest.time_limit_secs(); secs.ok()) limit = arm::duration_text(*secs);
  const auto working = [&](std::string_view id) {
    const auto* state = record.observer(id);
    return state != nullptr && state->status != ObserverStatus::Failed;
  };
  std::error_code ec;
  const bool codex_note =
      working("codex") && fs::exists(*record.workspace / ".codex" / "hooks.json", ec);
  const bool cursor_note =
      working("cursor") && fs::exists(*record.workspace / ".cursor" / "hooks.json", ec);
  ui::write_text(platform::Stream::Out, recording_banner(ui, *record.workspace, limit, codex_note,
                                                         cursor_note, working("browser")));
  return 0;
}

// An invite's token is all a claim needs, and any user of the machine can read a process's
// command line: the token's bytes leave the process's argument memory as soon as it is read.
// In every form of an invite the token ends the trimmed argument.
void blank_invite_token(const std::string& argument) {
  const std::string_view trimmed = utf8::trim(argument);
  if (trimmed.empty() || session::resolve::is_session_id(trimmed)) return;
  auto ref = session::resolve::parse_session_ref(argument);
  if (!ref.ok()) return;
  const auto* invite = std::get_if<session::resolve::SessionRef::Invite>(&ref->value);
  if (invite == nullptr) return;
  const std::size_t end =
      static_cast<std::size_t>(trimmed.data() - argument.data()) + trimmed.size();
  const std::string& token = invite->token;
  if (token.size() > end || argument.compare(end - token.size(), token.size(), token) != 0) return;
  platform::blank_program_argument(argument, end - token.size(), token.size());
}

}  // namespace

Result<int> run(const session::DataHome& home, const vq::start::StartArgs& args) {
  blank_invite_token(args.session);
  vq::start::pin_data_home(home);
  const Ui detected = Ui::detect();
  const Ui ui = Ui::make(detected.width, detected.unicode, args.json);
  TerminalScreen screen(ui, args.json);
  VQ_ASSIGN(vq::start::Started started,
            vq::start::run_steps(home, args, cmds::current_exe_path(), screen));
  if (started.already_recording) return 0;
  return report_started(args.json, started.record, ui);
}

}  // namespace vq::cli::start
