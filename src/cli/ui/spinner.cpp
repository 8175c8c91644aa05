#include "cli/ui/spinner.hpp"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/sync/sync.hpp"

namespace vq::cli {
namespace {

constexpr auto kTick = std::chrono::milliseconds(90);
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::vector<std::string> frames_of(bool unicode) {
  std::vector<std::string> out;
  std::string_view all = spinner_frames(unicode);
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t len = ui::decode_at(all, i).len;
    out.emplace_back(all.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string_view spinner_frames(bool unicode) {
  return unicode ? "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏" : "|/-\\";
}

std::string format_elapsed(wait::Duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 0) secs = 0;
  if (secs < 60) return std::to_string(secs) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(secs / 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[u]);
  return buf;
}

// The animated line: redrawn on its own thread every tick until stopped.
struct Spinner::Animation {
  platform::Terminal* terminal;
  std::string message;
  std::vector<std::string> frames;
  const wait::SteadyClock* clock = nullptr;
  wait::TimePoint started;
  sync::Signal wake;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> counting{false};
  std::thread thread;

  void draw(std::size_t tick) {
    std::string line(kClearLine);
    line += "  " + frames[tick % frames.size()] + " " + message + " " +
            format_elapsed(clock->now() - started);
    if (counting.load()) line += ", " + format_bytes(bytes.load());
    (void)terminal->write(platform::Stream::Err, line);
  }

  void run() {
    for (std::size_t tick = 0;; ++tick) {
      const std::uint64_t seen = wake.epoch();  // before looking, so a stop is never missed
      if (stopping.load()) break;
      draw(tick);
      clock->wait_until(clock->after(kTick), &wake, seen);
    }
    (void)terminal->write(platform::Stream::Err, kClearLine);
  }
};

Spinner::Spinner(const Ui& ui, std::string message) : ui_(ui), message_(std::move(message)) {
  if (ui.interactive) {
    animation_ = std::make_unique<Animation>();
    animation_->terminal = ui.terminal;
    animation_->clock = ui.clock;
    animation_->started = ui.clock->now();
    // The animated line goes to the terminal directly, not through write_text.
    animation_->message = ui::clean(message_);
    animation_->frames = frames_of(ui.unicode);
    animation_->thread = std::thread([a = animation_.get()] { a->run(); });
  } else {
    ui::emit_line(ui.json,
                  "  " + ui::glyph(ui, ui::GlyphKind::Bullet) + " " + message_ +
                      ui::paint(ui::styles::dim, " ..."),
                  *ui.terminal);
  }
}

void Spinner::set_bytes(std::uint64_t received) {
  if (!animation_) return;
  animation_->bytes = received;
  animation_->counting = true;
}

Spinner Spinner::start(const Ui& ui, std::string_view message) {
  return Spinner(ui, std::string(message));
}

Spinner Spinner::start_owned(const Ui& ui, std::string message) {
  return Spinner(ui, std::move(message));
}

Spinner::Spinner(Spinner&& other) noexcept
    : ui_(other.ui_),
      message_(std::move(other.message_)),
      animation_(std::move(other.animation_)) {}

Spinner::~Spinner() {
  stop_animation();
}

void Spinner::stop_animation() {
  if (!animation_) return;
  animation_->stopping.store(true);
  animation_->wake.notify();
  if (animation_->thread.joinable()) animation_->thread.join();
  animation_.reset();
}

void Spinner::finish(ui::StepLevel level, std::string detail) && {
  stop_animation();
  ui::Styled line = "  " + ui::glyph(ui_, level) + " " + message_;
  if (!detail.empty()) line += "  " + ui::paint(ui::styles::dim, detail);
  ui::emit_line(ui_.json, line, *ui_.terminal);
}

DownloadBar::DownloadBar(bool unicode, std::optional<std::uint64_t> total,
                         platform::Terminal& terminal, const wait::SteadyClock& clock)
    : unicode_(unicode),
      total_(total),
      terminal_(&terminal),
      clock_(&clock),
      hidden_(!terminal.is_terminal(platform::Stream::Out) ||
              !terminal.is_terminal(platform::Stream::Err)),
      started_(clock.now()) {}

DownloadBar::~DownloadBar() {
  finish();
}

void DownloadBar::set_position(std::uint64_t bytes) {
  position_ = bytes;
  draw(false);
}

void DownloadBar::finish() {
  if (hidden_ || finished_) return;
  finished_ = true;
  (void)terminal_->write(platform::Stream::Err, kClearLine);
}

std::string DownloadBar::render() const {
  const auto elapsed = std::chrono::duration<double>(clock_->now() - started_);
  const double secs = elapsed.count();
  const auto rate = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(position_) / secs)
                             : std::uint64_t{0};
  std::string bar;
  if (total_ && *total_ > 0) {
    const std::size_t cells = 30;
    const std::uint64_t done = std::min(position_, *total_);
    const auto filled = static_cast<std::size_t>(done * cells / *total_);
    for (std::size_t k = 0; k < cells; ++k) {
      if (k < filled) {
        bar += unicode_ ? "█" : "#";
      } else if (k == filled) {
        bar += unicode_ ? "▓" : ">";
      } else {
        bar += unicode_ ? "░" : "-";
      }
    }
  } else {
    auto frames = frames_of(unicode_);
    bar = frames[tick_ % frames.size()] + std::string(29, ' ');
  }
  char buf[256];
  std::snprintf(buf, sizeof buf, "  %s %9s / %-9s %s/s", bar.c_str(),
                format_bytes(position_).c_str(), total_ ? format_bytes(*total_).c_str() : "?",
                format_bytes(rate).c_str());
  return buf;
}

void DownloadBar::draw(bool force) {
  if (hidden_ || finished_) return;
  const wait::TimePoint now = clock_->now();
  if (!force && last_draw_ != wait::TimePoint{} &&
      now - last_draw_ < std::chrono::milliseconds(100))
    return;
  last_draw_ = now;
  ++tick_;
  (void)terminal_->write(platform::Stream::Err, std::string("\r") + render());
}

}  // namespace vq::cli
