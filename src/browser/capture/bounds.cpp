#include "browser/capture/bounds.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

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

CaptureDrops::Counts& CaptureDrops::Counts::operator+=(const Counts& more) {
  requests += more.requests;
  records += more.records;
  record_bytes += more.record_bytes;
  off_list_requests += more.off_list_requests;
  off_list_records += more.off_list_records;
  off_list_record_bytes += more.off_list_record_bytes;
  messages += more.messages;
  message_bytes += more.message_bytes;
  return *this;
}

void CaptureDrops::request_dropped(PageKind kind) {
  ++(kind == PageKind::Listed ? requests : off_list_requests);
}

void CaptureDrops::records_dropped(PageKind kind, std::uint64_t count, std::uint64_t bytes) {
  const bool listed = kind == PageKind::Listed;
  (listed ? records : off_list_records) += count;
  (listed ? record_bytes : off_list_record_bytes) += bytes;
}

CaptureDrops::Counts CaptureDrops::take() {
  return Counts{requests.exchange(0),         records.exchange(0),
                record_bytes.exchange(0),     off_list_requests.exchange(0),
                off_list_records.exchange(0), off_list_record_bytes.exchange(0),
                messages.exchange(0),         message_bytes.exchange(0)};
}

namespace bounds_cpp {
namespace {

// Whole MiB from one on, else whole KiB, rounded as a reader would.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return bytes >= kMiB ? std::to_string((bytes + kMiB / 2) >> 20) + " MiB"
                       : std::to_string((bytes + 1023) >> 10) + " KiB";
}

}  // namespace
}  // namespace bounds_cpp

std::string drops_detail(const CaptureDrops::Counts& counts) {
  std::vector<std::string> parts;
  if (counts.requests > 0) {
    parts.push_back(std::to_string(counts.requests) +
                    " request(s) it stopped following before their end, past the " +
                    std::to_string(kMaxTrackedRequests) + " it follows at once or the " +
                    bounds_cpp::size_text(kMaxHeldBytes) + " of bodies it holds");
  }
  if (counts.records > 0) {
    parts.push_back(std::to_string(counts.records) + " record(s) (about " +
                    bounds_cpp::size_text(counts.record_bytes) + ") past the " +
                    bounds_cpp::size_text(kWriteBytesPerSecond) + " a second it writes");
  }
  if (counts.off_list_requests > 0) {
    parts.push_back(std::to_string(counts.off_list_requests) +
                    " request(s) of pages off the allowlist it stopped following before their "
                    "end, past the " +
                    std::to_string(kMaxOffListTrackedRequests) + " of theirs it follows at once");
  }
  if (counts.off_list_records > 0) {
    parts.push_back(
        std::to_string(counts.off_list_records) + " record(s) of pages off the allowlist (about " +
        bounds_cpp::size_text(counts.off_list_record_bytes) + ") past the " +
        bounds_cpp::size_text(kOffListWriteBytesPerSecond) + " a second it writes of theirs");
  }
  if (counts.messages > 0) {
    parts.push_back(std::to_string(counts.messages) + " browser message(s) (about " +
                    bounds_cpp::size_text(counts.message_bytes) + ") longer than the " +
                    bounds_cpp::size_text(cdp::kMaxMessageBytes) + " it reads");
  }
  std::string text = "the recorded browser's capture has left out";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ", and";
    text += " " + parts[i];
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
  total_ += counts;
  last_ = clock_.now();
  return drops_detail(total_);
}

}  // namespace vq::browser::capture
