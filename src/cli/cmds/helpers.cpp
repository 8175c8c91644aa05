#include "cli/cmds/helpers.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vq::cli::cmds {

Result<std::string> resolve_session(const session::DataHome& home, const OptionText& session) {
  // A session whose record is there but cannot be read (a FIFO, a device, a file grown huge)
  // is still the session: its load says what is wrong, where "no session" would hide a
  // recorder that goes on recording.
  if (auto id = nonempty(session)) {
    // Only ids in the session-id form name a directory; anything else is no session here.
    if (session::paths::is_session_id(*id) && session::paths::record_present(home, *id)) return *id;
    return Exit::make(exit_code::kNotFound, "no session " + *id + " on this machine");
  }
  if (auto current = session::paths::current_session(home)) return *current;
  if (auto pointed = session::paths::current_pointer(home);
      pointed && session::paths::record_present(home, *pointed))
    return *pointed;
  // A pointer that cannot be read may name a session that records on: say so, never "none".
  if (std::optional<Error> unreadable = session::paths::current_unreadable(home))
    return std::move(*unreadable);
  return Exit::make(exit_code::kNotFound,
                    "no active session (start one with `vantorque start <session>`)");
}

std::filesystem::path current_exe_path() {
  auto exe = platform::current_executable();
  if (!exe) return "vantorque";
  std::error_code ec;
  const std::filesystem::path path = path_from_text(*exe);
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

// DEL and the C1 controls are valid raw inside JSON strings, but the output streams replace
// them (they could drive a terminal). Written as \u escapes the document keeps its values
// and reaches its reader unchanged. In UTF-8 a 0xC2 byte only ever starts a character, so the
// C1 range is exactly 0xC2 followed by 0x80..0x9F.
std::string escape_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  std::size_t kept = 0;  // text before it is in `out`
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;
    if (b == 0x7F) {
      code = 0x7F;
    } else if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next;
    }
    if (code == 0x100) continue;
    out.append(text.substr(kept, i - kept));
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
    if (code != 0x7F) ++i;
    kept = i + 1;
  }
  out.append(text.substr(kept));
  return out;
}

std::string TerminalControlEscaper::next(std::string_view piece, bool last) {
  std::string text;
  if (held_) text.push_back('\xC2');
  text.append(piece);
  held_ = !last && !text.empty() && text.back() == '\xC2';
  if (held_) text.pop_back();
  return escape_terminal_controls(text);
}

void print_json(const nlohmann::json& value, platform::Terminal& terminal) {
  std::string text;
  try {
    text = escape_terminal_controls(json::to_pretty(value));
  } catch (const std::exception&) {
    text.clear();
  }
  ui::emit_line(false, text, terminal);
}

std::string format_ago(time::Instant at, time::Instant now) {
  const auto nanos = time::diff(now, at).count();
  const std::int64_t secs = nanos > 0 ? nanos / 1'000'000'000 : 0;
  if (secs < 60) return std::to_string(secs) + "s ago";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  return std::to_string(secs / 3600) + "h ago";
}

std::string format_ago(time::Instant at) {
  return format_ago(at, time::now_utc());
}

std::string format_date(time::Instant at) {
  const time::Civil c = time::to_civil(at);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::string format_clock(std::int64_t seconds) {
  // Unsigned, so the most negative value has an absolute value too.
  const std::uint64_t a =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu:%02llu:%02llu", seconds < 0 ? "-" : "",
                static_cast<unsigned long long>(a / 3600),
                static_cast<unsigned long long>((a % 3600) / 60),
                static_cast<unsigned long long>(a % 60));
  return buf;
}

std::string error_chain_line(const Error& error) {
  std::vector<std::string> chain = error.chain();
  std::string line = chain.front();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (line.find(chain[i]) != std::string::npos) continue;
    line += ": " + chain[i];
  }
  return line;
}

}  // namespace vq::cli::cmds
