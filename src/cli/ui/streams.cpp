#include "cli/ui/streams.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

namespace vq::cli::ui {
namespace {

std::atomic<ColorChoice> g_choice{ColorChoice::Auto};

bool set_and_not_empty(const std::optional<std::string>& v) {
  return v && !v->empty();
}

}  // namespace

void set_color_choice(ColorChoice choice) {
  g_choice.store(choice);
}

ColorChoice color_choice() {
  return g_choice.load();
}

std::optional<ColorChoice> parse_color_choice(std::string_view word) {
  if (word == "auto") return ColorChoice::Auto;
  if (word == "always") return ColorChoice::Always;
  if (word == "never") return ColorChoice::Never;
  return std::nullopt;
}

bool color_enabled(const platform::Terminal& terminal, platform::Stream stream) {
  switch (color_choice()) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      break;
  }
  if (set_and_not_empty(terminal.env("NO_COLOR"))) return false;
  if (auto force = terminal.env("CLICOLOR_FORCE"); set_and_not_empty(force) && *force != "0")
    return true;
  if (!terminal.is_terminal(stream)) return false;
  auto term = terminal.env("TERM");
  return !(term && *term == "dumb");
}

void write_text(platform::Stream stream, const Styled& text, platform::Terminal& terminal) {
  const std::string shown = text.render(color_enabled(terminal, stream));
  auto written = terminal.write(stream, shown);
  if (written.ok() || written.error().find<platform::BrokenPipe>() != nullptr) return;
  const bool err = stream == platform::Stream::Err;
  std::string message = std::string("failed printing to ") + (err ? "stderr" : "stdout") + ": " +
                        written.error().message() + "\n";
  // Standard error is tried even when it is what failed: the fault may have been passing.
  (void)terminal.write(platform::Stream::Err, message);
  std::exit(1);
}

void emit_line(bool to_stderr, const Styled& text, platform::Terminal& terminal) {
  const Styled line = text + "\n";
  write_text(to_stderr ? platform::Stream::Err : platform::Stream::Out, line, terminal);
}

}  // namespace vq::cli::ui
