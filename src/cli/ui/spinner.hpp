// Steps with a spinner and the byte progress bar of downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ui/ui.hpp"

namespace vq::cli {

// One step in progress. Interactive: an animated line on standard error until the step is
// finished; otherwise one plain start line. Finishing consumes the spinner and leaves one
// line with the outcome; clearing it (or dropping it unfinished) only removes the animated
// line and prints nothing.
class Spinner {
 public:
  static Spinner start(const Ui& ui, std::string_view message);
  static Spinner start_owned(const Ui& ui, std::string message);

  Spinner(Spinner&&) noexcept;
  Spinner& operator=(Spinner&&) = delete;
  ~Spinner();

  void finish(ui::StepLevel level, std::string detail) &&;
  void ok(std::string detail = {}) && {
    std::move(*this).finish(ui::StepLevel::Ok, std::move(detail));
  }
  void warn(std::string detail = {}) && {
    std::move(*this).finish(ui::StepLevel::Warn, std::move(detail));
  }
  void fail(std::string detail = {}) && {
    std::move(*this).finish(ui::StepLevel::Fail, std::move(detail));
  }
  void clear() && { stop_animation(); }
  // The bytes the step has brought so far, shown after the elapsed time on the animated line
  // from now on ("12s, 3.20 MiB"); safe from another thread while the spinner runs.
  void set_bytes(std::uint64_t received);

 private:
  struct Animation;
  Spinner(const Ui& ui, std::string message);
  void stop_animation();

  Ui ui_;  // a copy: the settings are small, and a temporary Ui must not dangle
  std::string message_;
  std::unique_ptr<Animation> animation_;
};

// The frames of the animated spinner and its finished frame.
std::string_view spinner_frames(bool unicode);  // the frames, one code point each
// "{s}s" under a minute, else "{m}m {ss}s".
std::string format_elapsed(wait::Duration elapsed);
// Bytes in binary units: "512 B", "1.50 KiB", "3.00 MiB".
std::string format_bytes(std::uint64_t bytes);

// A byte progress bar on standard error; hidden (accepts progress, draws nothing) unless
// both standard output and standard error are terminals.
class DownloadBar {
 public:
  DownloadBar(bool unicode, std::optional<std::uint64_t> total,
              platform::Terminal& terminal = platform::real_terminal(),
              const wait::SteadyClock& clock = wait::real_clock());
  ~DownloadBar();
  DownloadBar(const DownloadBar&) = delete;
  DownloadBar& operator=(const DownloadBar&) = delete;

  bool hidden() const { return hidden_; }
  // The whole size, once the answer has said it.
  void set_total(std::uint64_t bytes) { total_ = bytes; }
  void set_position(std::uint64_t bytes);
  void inc(std::uint64_t bytes) { set_position(position_ + bytes); }
  // Clears the bar's line; later progress draws nothing.
  void finish();
  // The bar's line as drawn now (without the leading carriage return).
  std::string render() const;

 private:
  void draw(bool force);

  bool unicode_;
  std::optional<std::uint64_t> total_;
  platform::Terminal* terminal_;
  const wait::SteadyClock* clock_;
  bool hidden_;
  bool finished_ = false;
  std::uint64_t position_ = 0;
  std::size_t tick_ = 0;
  wait::TimePoint started_;
  wait::TimePoint last_draw_{};
};

}  // namespace vq::cli
