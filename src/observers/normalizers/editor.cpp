#include "observers/normalizers/editor.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace vq::observers {
namespace {

constexpr std::size_t kMaxPathChars = 1024;
constexpr std::size_t kMaxShortChars = 120;
constexpr std::size_t kMaxRangeElements = 256;
constexpr std::size_t kMaxRanges = 64;
constexpr std::uint32_t kMaxLine = 10'000'000;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// 1..max characters, all of the small id alphabet.
bool is_id(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_id_char);
}

bool get_bool(const json::Value& record, std::string_view key) {
  const json::Value* m = lib::member(record, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// A name, task source or debug kind: control characters removed, cut to 120 characters, then
// trimmed; none when nothing is left.
std::optional<std::string> short_text(const json::Value& record, std::string_view key) {
  const json::Value* m = lib::member(record, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  const std::string& raw = m->get_ref<const std::string&>();
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  char32_t c = 0;
  while (count < kMaxShortChars && utf8::next(raw, pos, c)) {
    if (utf8::is_control(c)) continue;
    utf8::append(kept, c);
    ++count;
  }
  std::string_view trimmed = utf8::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> path_of(const json::Value& record) {
  const json::Value* m = lib::member(record, "path");
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return editor::clean_path(m->get_ref<const std::string&>());
}

std::optional<std::uint32_t> line_number(const json::Value& value) {
  const std::optional<std::uint64_t> n = lib::unsigned_value(value);
  if (!n) return std::nullopt;
  if (*n == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kMaxLine));
}

std::vector<schema::LineRange> ranges_of(const json::Value& record, std::string_view key) {
  const json::Value* m = lib::member(record, key);
  return m == nullptr ? std::vector<schema::LineRange>{} : editor::clean_ranges(*m);
}

schema::EditorAction action_of(const json::Value& record) {
  const std::optional<std::string> action = lib::get_str(record, "action");
  if (action == "open") return schema::EditorAction::Open;
  if (action == "close") return schema::EditorAction::Close;
  return schema::EditorAction::Other;
}

// What a diff tab compares with: a short lower-case id, or "other" for anything else.
std::optional<std::string> original_of(const json::Value& record) {
  if (!get_bool(record, "diff")) return std::nullopt;
  const std::optional<std::string> original = lib::get_str(record, "original");
  if (!original) return std::nullopt;
  std::string lower = utf8::ascii_lower(*original);
  if (!is_id(lower, 32)) return "other";
  return lower;
}

std::optional<time::Instant> edit_time(const json::Value& record) {
  const json::Value* m = lib::member(record, "ts_ms");
  if (m == nullptr) return std::nullopt;
  if (m->is_number_integer() && !m->is_number_unsigned())
    return time::from_unix_millis(m->get<std::int64_t>());
  if (m->is_number_unsigned()) {
    const auto n = m->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return time::from_unix_millis(static_cast<std::int64_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> thread_of(const json::Value& record) {
  std::optional<std::string> window = lib::get_str(record, "window");
  if (!window || !is_id(*window, 64)) return std::nullopt;
  return "vscode:" + *window;
}

std::optional<std::string> client_of(const json::Value& record) {
  std::optional<std::string> client = lib::get_str(record, "client");
  if (!client) return std::nullopt;
  std::string name = utf8::ascii_lower(*client);
  std::replace(name.begin(), name.end(), ' ', '-');
  if (!is_id(name, 32)) return std::nullopt;
  return name;
}

// The kinds one record gives, with their actors, before the common fields are set.
std::vector<std::pair<schema::Actor, schema::EventKind>> kinds_of(const json::Value& record) {
  using schema::Actor;
  namespace ev = schema::events;
  std::vector<std::pair<Actor, schema::EventKind>> kinds;
  const std::optional<std::string> event = lib::get_str(record, "event");
  if (!event) return kinds;
  const std::string& e = *event;
  if (e == "focus") {
    std::optional<std::string> path = path_of(record);
    const bool diff = path.has_value() && get_bool(record, "diff");
    std::vector<schema::LineRange> visible =
        path ? ranges_of(record, "visible") : std::vector<schema::LineRange>{};
    kinds.emplace_back(Actor::Human, ev::EditorFocus{path, diff});
    if (!visible.empty()) kinds.emplace_back(Actor::Human, ev::EditorVisible{*path, visible});
  } else if (e == "visible") {
    if (auto path = path_of(record))
      kinds.emplace_back(Actor::Human, ev::EditorVisible{*path, ranges_of(record, "ranges")});
  } else if (e == "tab") {
    if (auto path = path_of(record))
      kinds.emplace_back(
          Actor::Human,
          ev::EditorTab{*path, action_of(record), get_bool(record, "diff"), original_of(record)});
  } else if (e == "save") {
    if (auto path = path_of(record)) kinds.emplace_back(Actor::Human, ev::EditorSave{*path});
  } else if (e == "file_change") {
    if (auto path = path_of(record)) {
      std::optional<std::uint32_t> lines;
      if (const json::Value* m = lib::member(record, "lines")) {
        if (auto n = lib::unsigned_value(*m))
          lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kMaxLine));
      }
      kinds.emplace_back(Actor::System,
                         ev::EditorFileChange{*path, ranges_of(record, "ranges"), lines});
    }
  } else if (e == "window") {
    kinds.emplace_back(Actor::Human, ev::EditorWindow{get_bool(record, "focused")});
  } else if (e == "terminal") {
    kinds.emplace_back(Actor::Human,
                       ev::EditorTerminal{action_of(record), short_text(record, "name")});
  } else if (e == "task") {
    kinds.emplace_back(Actor::Human, ev::EditorTask{short_text(record, "name").value_or(""),
                                                    short_text(record, "source")});
  } else if (e == "debug") {
    kinds.emplace_back(Actor::Human, ev::EditorDebug{short_text(record, "kind").value_or(""),
                                                     short_text(record, "name")});
  }
  return kinds;
}

}  // namespace

namespace editor {

std::optional<std::string> clean_path(std::string_view raw) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || utf8::count_scalars(rest) > kMaxPathChars) return std::nullopt;
  if (rest.front() == '/' || rest.front() == '~') return std::nullopt;
  if (rest.size() >= 2 && rest[1] == ':') return std::nullopt;
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(rest, pos, c)) {
    if (utf8::is_control(c)) return std::nullopt;
  }
  std::string joined;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<schema::LineRange> clean_ranges(const json::Value& value) {
  std::vector<schema::LineRange> ranges;
  if (!value.is_array()) return ranges;
  const std::size_t n = std::min(value.size(), kMaxRangeElements);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& element = value[i];
    if (!element.is_array() || element.size() < 2) continue;
    const std::optional<std::uint32_t> a = line_number(element[0]);
    const std::optional<std::uint32_t> b = line_number(element[1]);
    if (!a || !b) continue;
    ranges.push_back({std::min(*a, *b), std::max(*a, *b)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  std::vector<schema::LineRange> merged;
  for (const schema::LineRange& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() > kMaxRanges) merged.resize(kMaxRanges);
  return merged;
}

}  // namespace editor

std::vector<schema::Event> VscodeNormalizer::normalize(const schema::Envelope& envelope,
                                                       NormalizerState&) const {
  const json::Value& record = envelope.payload;
  std::vector<schema::Event> events;
  if (!record.is_object()) return events;
  auto kinds = kinds_of(record);
  if (kinds.empty()) return events;
  const std::optional<time::Instant> ts = edit_time(record);
  const std::optional<std::string> thread = thread_of(record);
  const std::optional<std::string> client = client_of(record);
  for (auto& [actor, kind] : kinds) {
    schema::Event event = lib::make_event(envelope, actor, std::move(kind));
    if (ts) event.ts = *ts;
    event.thread = thread;
    event.client = client;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace vq::observers
