#include "observers/normalizers/state.hpp"

#include <algorithm>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/json_record.hpp"

namespace vq::observers {
namespace {

// The collections of the state records are hash containers; their JSON forms are written in
// sorted order.
template <class Item, class Collection>
std::vector<Item> sorted(const Collection& collection) {
  std::vector<Item> out(collection.begin(), collection.end());
  std::sort(out.begin(), out.end());
  return out;
}

template <class Map>
struct MapCodec {
  static bool read(json::Reader& r, Map& m) {
    if (!r.begin_object("a map")) return false;
    m.clear();
    return r.read_members([&](std::string key) {
      std::string value;
      if (!r.read_string(value)) return false;
      m.insert_or_assign(std::move(key), std::move(value));
      return true;
    });
  }
  static bool empty(const Map& m) { return m.empty(); }
  static void write(json::Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [key, value] : sorted<std::pair<std::string, std::string>>(m)) {
      w.key(key);
      w.string(value);
    }
    w.end_object();
  }
};

struct TextSetCodec {
  static bool read(json::Reader& r, TextSet& set) {
    if (!r.begin_array("a sequence")) return false;
    set.clear();
    return r.read_elements([&] {
      std::string item;
      if (!r.read_string(item)) return false;
      set.insert(std::move(item));
      return true;
    });
  }
  static bool empty(const TextSet& set) { return set.empty(); }
  static void write(json::Writer& w, const TextSet& set) {
    w.begin_array();
    for (const auto& item : sorted<std::string>(set)) w.string(item);
    w.end_array();
  }
};

using TextMapCodec = MapCodec<TextMap>;
using PairSet = decltype(GwState::emitted);

// Each pair as a two-element array.
struct PairSetCodec {
  static constexpr std::string_view kPair = "a tuple of size 2";

  static bool read_pair(json::Reader& r, std::pair<std::string, std::string>& pair) {
    if (!r.begin_array(kPair)) return false;
    bool first = true;
    std::string* parts[] = {&pair.first, &pair.second};
    for (std::size_t i = 0; i < 2; ++i) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) return r.fail_in_array(record::invalid_length(i, kPair));
      if (!r.read_string(*parts[i])) return false;
    }
    return r.end_array();
  }
  static bool read(json::Reader& r, PairSet& set) {
    if (!r.begin_array("a sequence")) return false;
    set.clear();
    return r.read_elements([&] {
      std::pair<std::string, std::string> pair;
      if (!read_pair(r, pair)) return false;
      set.insert(std::move(pair));
      return true;
    });
  }
  static bool empty(const PairSet& set) { return set.empty(); }
  static void write(json::Writer& w, const PairSet& set) {
    w.begin_array();
    for (const auto& [thread, key] : sorted<std::pair<std::string, std::string>>(set)) {
      w.begin_array();
      w.string(thread);
      w.string(key);
      w.end_array();
    }
    w.end_array();
  }
};

constexpr auto kDefaulted = json::Presence::Defaulted;
constexpr auto kOptional = json::Presence::Optional;

template <class T>
void write_form(const T& value, std::string& out) {
  json::Writer w(out);
  json::write_record(w, T::json_record(), value);
}

}  // namespace

const json::Record<RolloutState>& RolloutState::json_record() {
  static const json::Field<RolloutState> fields[] = {
      json::field<&RolloutState::session_id>("session_id", kOptional),
      json::field<&RolloutState::turn_id>("turn_id", kOptional),
      json::field<&RolloutState::model>("model", kOptional),
      json::field<&RolloutState::usage_records>("usage_records", kDefaulted),
      json::field<&RolloutState::call_names, TextMapCodec>("call_names", kDefaulted),
      json::field<&RolloutState::code_mode_calls, TextSetCodec>("code_mode_calls", kDefaulted),
  };
  static const json::Record<RolloutState> record("RolloutState", fields);
  return record;
}

void RolloutState::serialize(std::string& out) const {
  write_form(*this, out);
}

Result<RolloutState> RolloutState::deserialize(std::string_view text) {
  return json::read_json<RolloutState>(text);
}

const json::Record<GwState>& GwState::json_record() {
  static const json::Field<GwState> fields[] = {
      json::field<&GwState::emitted, PairSetCodec>("emitted", kDefaulted),
      json::field<&GwState::usage_keys, MapCodec<RecentTextMap>>("usage_keys", kDefaulted),
  };
  static const json::Record<GwState> record("GwState", fields);
  return record;
}

void GwState::serialize(std::string& out) const {
  write_form(*this, out);
}

Result<GwState> GwState::deserialize(std::string_view text) {
  return json::read_json<GwState>(text);
}

std::size_t CountKeyHash::operator()(const CountKey& key) const noexcept {
  return crypto::hash_mix(std::hash<std::string>{}(key.text), key.surface);
}

std::size_t TextPairHash::operator()(
    const std::pair<std::string, std::string>& pair) const noexcept {
  return crypto::hash_mix(std::hash<std::string>{}(pair.first),
                          std::hash<std::string>{}(pair.second));
}

std::uint8_t surface_number(schema::Surface surface) {
  return static_cast<std::uint8_t>(surface);
}

}  // namespace vq::observers
