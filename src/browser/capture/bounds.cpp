#include "browser/capture/bounds.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "browser/devtools/cdp.hpp"

namespace vq::browser::capture {

std::size_t approx_json_bytes(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case json::Value::value_t::array: {
      std::size_t n = 2;
      for (const json::Value& v : value) n += approx_json_bytes(v) + 1;
      return n;
    }
    case json::Value::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it)
        n += it.key().size() + 4 + approx_json_bytes(it.value());
      return n;
    }
    default:
      return 8;
  }
}

WriteBudget::WriteBudget(const wait::SteadyClock& clock, std::size_t per_second, std::size_t burst)
    : clock_(clock),
      per_second_(static_cast<double>(per_second)),
      burst_(static_cast<double>(burst)),
      tokens_(static_cast<double>(burst)),
      last_(clock.now()) {}

void WriteBudget::refill() {
  const wait::TimePoint now = clock_.now();
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
  last_ = now;
}

bool WriteBudget::fits(std::size_t bytes) {
  refill();
  return static_cast<double>(bytes) <= tokens_;
}

bool WriteBudget::take(std::size_t bytes) {
  if (!fits(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

CaptureDrops::Counts CaptureDrops::take() {
  return Counts{requests.exchange(0), records.exchange(0), record_bytes.exchange(0),
                messages.exchange(0), message_bytes.exchange(0)};
}

namespace bounds_cpp {
namespace {

// "{n} MiB" from a mebibyte on, else "{n} KiB".
std::string size_text(std::uint64_t bytes) {
  return bytes >= (std::uint64_t{1} << 20)
             ? std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB"
             : std::to_string((bytes + 1023) >> 10) + " KiB";
}

}  // namespace
}  // namespace bounds_cpp

std::string drops_detail(const CaptureDrops::Counts& counts) {
  std::string text = "the recorded browser's capture has left out";
  if (counts.requests > 0) {
    text += " " + std::to_string(counts.requests) +
            " request(s) it stopped following before their end, past the " +
            std::to_string(kMaxTrackedRequests) + " it follows at once or the " +
            std::to_string(kMaxHeldBytes >> 20) + " MiB of bodies it holds";
  }
  if (counts.records > 0) {
    if (counts.requests > 0) text += ", and";
    text += " " + std::to_string(counts.records) + " record(s) (about " +
            bounds_cpp::size_text(counts.record_bytes) + ") past the " +
            std::to_string(kWriteBytesPerSecond >> 20) + " MiB a second it writes";
  }
  if (counts.messages > 0) {
    if (counts.requests > 0 || counts.records > 0) text += ", and";
    text += " " + std::to_string(counts.messages) + " browser message(s) (about " +
            bounds_cpp::size_text(counts.message_bytes) + ") longer than the " +
            std::to_string(cdp::kMaxMessageBytes >> 20) + " MiB it reads";
  }
  return text;
}

std::optional<std::string> DropReports::due(CaptureDrops& drops) {
  if (last_ && clock_.now() - *last_ < gap_) return std::nullopt;
  return rest(drops);
}

std::optional<std::string> DropReports::rest(CaptureDrops& drops) {
  const CaptureDrops::Counts counts = drops.take();
  if (counts.empty()) return std::nullopt;
  total_.requests += counts.requests;
  total_.records += counts.records;
  total_.record_bytes += counts.record_bytes;
  total_.messages += counts.messages;
  total_.message_bytes += counts.message_bytes;
  last_ = clock_.now();
  return drops_detail(total_);
}

}  // namespace vq::browser::capture
