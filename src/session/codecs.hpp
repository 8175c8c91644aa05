// The JSON value forms the session record and its entries share: paths, phase and status
// names, and records read from either their object or their array form. Only the
// record's and the entries' sources include this.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_record.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "session/phase.hpp"

namespace vq::json {

template <>
struct EnumNames<session::SessionPhase> {
  static constexpr std::array<std::string_view, 9> names = session::kPhaseNames;
};
template <>
struct EnumNames<session::ObserverStatus> {
  static constexpr std::array<std::string_view, 3> names = session::kObserverStatusNames;
};

}  // namespace vq::json

namespace vq::session::codec {

// A path as its text. The record's writer checks beforehand that every path is valid UTF-8.
struct Path {
  static bool read(json::Reader& r, std::filesystem::path& v) {
    std::string text;
    if (!r.read_string(text, "a string")) return false;
    v = path_from_text(text);
    return true;
  }
  static void write(json::Writer& w, const std::filesystem::path& v) { w.string(path_lossy(v)); }
  static bool empty(const std::filesystem::path&) { return false; }
};

using OptionalTimestamp = json::OptionalCodec<time::Instant, json::TimestampCodec>;
using OptionalPath = json::OptionalCodec<std::filesystem::path, Path>;

// One table of fields read in two forms. By key, an optional field may be left out; by
// position it must still be given (as null) unless it has a default, so the positional table
// marks the optional fields required.
template <class T, std::size_t N>
class DualRecord {
 public:
  DualRecord(std::string_view name, const std::array<json::Field<T>, N>& fields)
      : by_key_fields_(fields),
        by_position_fields_(positional(fields)),
        by_key_(name, by_key_fields_),
        by_position_(name, by_position_fields_) {}
  DualRecord(const DualRecord&) = delete;
  DualRecord& operator=(const DualRecord&) = delete;

  bool read(json::Reader& r, T& out) const {
    return json::read_record(r, r.peek() == '[' ? by_position_ : by_key_, out);
  }
  void write(json::Writer& w, const T& value) const { json::write_record(w, by_key_, value); }

 private:
  static std::array<json::Field<T>, N> positional(std::array<json::Field<T>, N> fields) {
    for (auto& f : fields) {
      if (f.presence == json::Presence::Optional) f.presence = json::Presence::Required;
    }
    return fields;
  }

  std::array<json::Field<T>, N> by_key_fields_;
  std::array<json::Field<T>, N> by_position_fields_;
  json::Record<T> by_key_;
  json::Record<T> by_position_;
};

}  // namespace vq::session::codec
