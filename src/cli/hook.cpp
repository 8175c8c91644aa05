#include "cli/hook.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "observers/hook/hook_envelope.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "platform/std_streams.hpp"
#include "platform/terminal.hpp"
#include "session/delivery.hpp"

namespace vq::cli {

namespace {

[[noreturn]] void quiet_terminate() {
  std::_Exit(0);
}

// Whatever goes wrong from here on, the tool's terminal sees nothing and the exit code is 0.
void silence_process() {
  std::set_terminate(quiet_terminate);
  platform::exit_quietly_on_faults();
  // Library diagnostics (allocator faults, for one) write to standard error directly.
  (void)platform::discard_standard_error();
}

// Standard input up to the limit; the read's error when it fails (ETIMEDOUT after
// kHookInputIdle without a byte). `over` says whether there was more than the limit; `stalled`
// that input stopped coming for kHookInputIdle after some of it came, without its end: what came
// is given.
Result<std::string> read_stdin_limited(bool& over, bool& stalled) {
  std::string data;
  char buf[65536];
  while (data.size() < kMaxHookInput) {
    std::size_t want = std::min(sizeof buf, kMaxHookInput - data.size());
    Result<std::size_t> n = platform::read_standard_input_within(buf, want, kHookInputIdle);
    if (!n.ok()) {
      if (data.empty() || platform::io_error_code(n.error()) != ETIMEDOUT)
        return std::move(n).error();
      stalled = true;
      return data;
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.size() == kMaxHookInput) {
    Result<std::size_t> n = platform::read_standard_input_within(buf, 1, kHookInputIdle);
    over = n.ok() && *n > 0;
  }
  return data;
}

// A hook whose input is too large to record, or cannot be read, is not dropped without a trace:
// the recording gets a record that counts it, as the recorder counts what it drops.
void deliver_dropped_input(const session::DeliveryRoute& route, std::string_view source,
                           std::string_view why) {
  schema::Envelope envelope = schema::health_envelope(
      "hook", schema::HealthStatus::Degraded,
      "dropped a " + std::string(source) + " hook whose input " + std::string(why));
  envelope.session = route.session;
  (void)session::deliver_envelope(route, std::move(envelope));
}

void hook_body(int argc, char** argv) {
  // The words as the rest of the program reads them: on Windows `argv` is in the ANSI code page,
  // which turns a data home or payload outside it into another text (and another folder).
  const std::vector<std::string> program_args = platform::program_arguments(argc, argv);
  std::vector<std::string_view> words;
  for (std::size_t i = 1; i < program_args.size(); ++i) words.emplace_back(program_args[i]);
  HookArgs args = parse_hook_args(words);
  if (args.source.empty() || !args.session || args.session->empty()) return;
  // Both make the root absolute, so a hook run from any folder reaches the same home.
  const session::DataHome home = args.home && !args.home->empty()
                                     ? session::DataHome::with_root(path_from_text(*args.home))
                                     : session::DataHome::from_env();
  // Refuses an id that may not name files before anything else is done.
  const std::optional<session::DeliveryRoute> route = session::delivery_route(home, *args.session);
  if (!route) return;

  std::optional<std::string> text = std::move(args.payload);
  bool stalled_input = false;
  if (!text) {
    if (platform::is_terminal(platform::Stream::In)) return;
    bool over = false;
    Result<std::string> read = read_stdin_limited(over, stalled_input);
    if (!read) {
      // A tool that never wrote sent nothing to count.
      if (platform::io_error_code(read.error()) == ETIMEDOUT) return;
      return deliver_dropped_input(*route, args.source,
                                   "could not be read: " + read.error().message());
    }
    if (over) {
      return deliver_dropped_input(*route, args.source,
                                   "is over " + std::to_string(kMaxHookInput) + " bytes");
    }
    text = std::move(read).value();
  }
  Result<json::Value> payload = json::parse(*text, json::Input::Bytes);
  if (!payload) {
    // No input at all is no event; input that is there but no JSON is one lost.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return;
    // A tool that wrote a whole event and kept its end of the pipe open is recorded all the
    // same; one that stopped partway is counted.
    if (stalled_input) {
      return deliver_dropped_input(*route, args.source,
                                   "stopped after " + std::to_string(text->size()) +
                                       " bytes without its end (nothing more came for " +
                                       std::to_string(kHookInputIdle.count()) + " s)");
    }
    return deliver_dropped_input(*route, args.source,
                                 "is not JSON (" + payload.error().message() + ")");
  }
  text.reset();

  schema::Envelope envelope = observers::hook_envelope(
      std::move(args.source), std::move(payload).value(), observers::agent_env());
  envelope.session = *args.session;
  (void)session::deliver_envelope(*route, std::move(envelope));
}

}  // namespace

HookArgs parse_hook_args(const std::vector<std::string_view>& args) {
  HookArgs out;
  bool have_source = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--home") {
      if (i + 1 < args.size()) out.home = std::string(args[++i]);
    } else if (word == "--session") {
      if (i + 1 < args.size()) out.session = std::string(args[++i]);
    } else if (word.starts_with("--session=")) {
      out.session = std::string(word.substr(10));
    } else if (word.starts_with("--")) {
      // Options of later versions (and "--home=DIR") are skipped, not refused.
    } else if (!have_source) {
      out.source = std::string(word);
      have_source = true;
    } else {
      out.payload = std::string(word);
    }
  }
  return out;
}

int run_hook(int argc, char** argv) noexcept {
  silence_process();
  try {
    hook_body(argc, argv);
  } catch (...) {
    // Nothing may reach the tool: a hook that cannot deliver simply ends.
  }
  return 0;
}

}  // namespace vq::cli
