#include "derive/summary.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/json/json_record.hpp"
#include "derive/editor.hpp"
#include "derive/path_trie.hpp"

namespace vq::derive {

using schema::Event;
using time::Instant;

namespace {

namespace ev = schema::events;

// Whole seconds from a to b (b not before a), the fraction dropped.
std::uint64_t whole_seconds(Instant a, Instant b) {
  std::int64_t secs = b.secs - a.secs;
  if (b.nanos < a.nanos) --secs;
  return static_cast<std::uint64_t>(secs);
}

void earliest(std::optional<Instant>& slot, Instant t) {
  if (!slot || t < *slot) slot = t;
}

template <class Map>
void count(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), 0).first;
  it->second += 1;
}

// The long names that a recording's own paths give for the entries of each folder, so that a
// name in the short (8.3) form Windows keeps for a long one is the file of its long name.
class LongNames {
 public:
  // `root`: the workspace, under which the paths are taken relative to it.
  LongNames(std::optional<std::string> root, PathRules rules, PathRules keys)
      : root_(std::move(root)), rules_(rules), keys_(keys) {}

  // Every name of `path` ("/" between them) that is not in short form, under its folder's key.
  void add(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path.find('/', start);
      const std::string_view name = path.substr(start, end - start);
      if (!name.empty() && !is_short_name(name)) {
        std::vector<std::string>& names =
            entries_[path_compare_key(path.substr(0, start == 0 ? 0 : start - 1), keys_)];
        const std::string key = path_compare_key(name, keys_);
        if (std::none_of(names.begin(), names.end(), [&](const std::string& known) {
              return path_compare_key(known, keys_) == key;
            })) {
          names.emplace_back(name);
        }
      }
      if (end == std::string_view::npos) return;
      start = end + 1;
    }
  }

  // `path` with each name in short form replaced by the one long name of its folder that it
  // fits; a short name that none or more than one fits stays.
  std::string resolve(std::string_view path) const {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path.find('/', start);
      std::string_view name = path.substr(start, end - start);
      if (is_short_name(name)) {
        auto it = entries_.find(folder_key(out));
        if (it != entries_.end()) {
          const std::string* found = nullptr;
          std::size_t fits = 0;
          for (const std::string& candidate : it->second) {
            if (short_name_fits(name, candidate)) {
              found = &candidate;
              ++fits;
            }
          }
          if (fits == 1) name = *found;
        }
      }
      out += name;
      if (end == std::string_view::npos) return out;
      out += '/';
      start = end + 1;
    }
  }

 private:
  // The key of the folder that `prefix` (its names, each followed by "/") names.
  std::string folder_key(std::string_view prefix) const {
    if (!prefix.empty()) prefix.remove_suffix(1);
    if (root_) {
      if (auto after = path_under_root(prefix, *root_, rules_)) prefix = prefix.substr(*after);
    }
    return path_compare_key(prefix, keys_);
  }

  std::optional<std::string> root_;
  PathRules rules_;
  PathRules keys_;
  std::unordered_map<std::string, std::vector<std::string>> entries_;
};

}  // namespace

struct SummaryAccumulator::State {
  EditorModel editor_model;
  std::uint64_t event_count = 0;
  std::optional<Instant> first_event_at;
  std::optional<Instant> last_event_at;
  std::array<std::uint32_t, schema::EventKind::kNamedCount> named_kinds{};
  std::map<std::string, std::uint32_t, std::less<>> custom_kinds;
  std::map<std::string, std::uint32_t, std::less<>> events_by_source;
  std::set<std::string, std::less<>> clients;
  std::optional<Instant> session_start_at;
  std::optional<Instant> session_end_at;
  std::uint32_t prompts = 0;
  std::uint32_t injected_prompts = 0;
  std::uint32_t responses = 0;
  std::uint32_t turns = 0;
  std::uint32_t tool_failures = 0;
  std::uint32_t host_tool_calls = 0;
  std::optional<Instant> first_prompt_at;
  std::map<std::string, std::uint32_t, std::less<>> tool_calls;
  std::unordered_set<std::string> host_call_ids;
  // Raw paths; their order does not matter, since they are normalised and sorted at the end.
  std::unordered_set<std::string> touched_paths;
  // The same, in the order they came (the set's nodes stay put), so that a build normalises
  // only those that came since the one before.
  std::vector<const std::string*> touched_order;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // Whether tool_calls and clients changed since the kept summary took them.
  bool tool_calls_changed = true;
  bool clients_changed = true;

  void observe(const Event& event) {
    const auto& kind = event.kind;
    const Instant ts = event.ts;
    const auto* call = kind.get_if<ev::AiToolCall>();
    std::vector<std::string> edited;
    if (call && call->category != schema::ToolCategory::Host) {
      edited = summary::edited_paths(call->name, call->input);
    }
    editor_model.observe(event, edited);

    event_count += 1;
    earliest(first_event_at, ts);
    if (!last_event_at || !(ts < *last_event_at)) last_event_at = ts;
    if (kind.is_custom()) {
      count(custom_kinds, kind.get_if<schema::RawKind>()->kind);
    } else {
      named_kinds[kind.index()] += 1;
    }
    count(events_by_source, event.source);
    if (event.client && clients.find(*event.client) == clients.end()) {
      clients.insert(*event.client);
      clients_changed = true;
    }

    if (kind.get_if<ev::SessionStart>()) {
      if (!session_start_at) session_start_at = ts;
    } else if (kind.get_if<ev::SessionEnd>()) {
      session_end_at = ts;
    } else if (const auto* prompt = kind.get_if<ev::AiPrompt>()) {
      if (prompt->injected) {
        injected_prompts += 1;
      } else {
        prompts += 1;
        earliest(first_prompt_at, ts);
      }
    } else if (kind.get_if<ev::AiResponse>()) {
      responses += 1;
    } else if (kind.get_if<ev::AiTurnEnd>()) {
      turns += 1;
    } else if (call) {
      if (call->category == schema::ToolCategory::Host) {
        host_tool_calls += 1;
        if (call->tool_use_id) host_call_ids.insert(*call->tool_use_id);
      } else {
        count(tool_calls, call->name);
        tool_calls_changed = true;
        for (auto& path : edited) touch(std::move(path));
      }
    } else if (const auto* result = kind.get_if<ev::AiToolResult>()) {
      if (!result->ok && !(result->tool_use_id && host_call_ids.contains(*result->tool_use_id))) {
        tool_failures += 1;
      }
    } else if (const auto* usage = kind.get_if<ev::AiUsage>()) {
      input_tokens += usage->input_tokens;
      output_tokens += usage->output_tokens;
      cache_read_tokens += usage->cache_read_tokens;
    } else if (const auto* change = kind.get_if<ev::FsChange>()) {
      touch(change->path);
    }
  }

  void touch(std::string path) {
    if (path.find('~') != std::string::npos) short_named = true;
    auto [it, fresh] = touched_paths.insert(std::move(path));
    if (fresh) touched_order.push_back(&*it);
  }

  // ---- files_touched, kept for the root of the last build

  // How files_touched is asked for: the root, the rules that judge it, and the rules that
  // key the files.
  struct FileRules {
    std::optional<std::string> root;
    PathRules rules = PathRules::kPosix;
    PathRules keys = PathRules::kPosix;
    bool operator==(const FileRules&) const = default;
    static FileRules of(const SummaryOptions& options) {
      return {options.workspace_root, options.path_rules, options.file_keys};
    }
  };

  // The normalised paths taken so far, each under its key with the text it was first taken in.
  using Normal = std::map<std::string, std::string>;

  // A touched path may name a file by a short (8.3) name.
  bool short_named = false;
  // Whether files are keyed with their short names expanded: on a recording keyed by Windows'
  // rules that named one. A long name may come after the short one, so such a list is made
  // afresh on every build.
  bool expands_short_names(const FileRules& how) const {
    return how.keys == PathRules::kWindows && short_named;
  }
  // The long names of the touched paths and of the root's folders.
  std::optional<LongNames> long_names_of(const FileRules& how) const {
    if (!expands_short_names(how)) return std::nullopt;
    LongNames names(how.root, how.rules, how.keys);
    if (how.root) names.add(*how.root);
    std::optional<std::string_view> root_view;
    if (how.root) root_view = *how.root;
    for (const std::string* raw : touched_order) {
      if (auto n = editor::normalize_path(*raw, root_view, how.rules)) names.add(*n);
    }
    return names;
  }

  // Takes the touched paths from `done` on into `normal`; calls `fresh` with each new entry.
  template <class Fresh>
  void normalize_touched(const FileRules& how, std::size_t& done, Normal& normal,
                         Fresh&& fresh) const {
    std::optional<std::string_view> root_view;
    if (how.root) root_view = *how.root;
    const std::optional<LongNames> long_names = long_names_of(how);
    for (; done < touched_order.size(); ++done) {
      auto n = editor::normalize_path(*touched_order[done], root_view, how.rules);
      if (!n) continue;
      if (long_names) {
        // Named by its long names, the path may turn out to lie under the root.
        const std::string named = long_names->resolve(*n);
        if (named != *n) n = editor::normalize_path(named, root_view, how.rules);
        if (!n) continue;
      }
      std::string key = path_compare_key(*n, how.keys);
      auto [it, added] = normal.try_emplace(std::move(key), std::move(*n));
      if (added) fresh(*it);
    }
  }

  struct FilesCache {
    FileRules how;
    std::size_t normalized = 0;  // entries of touched_order taken into `normal`
    Normal normal;
    bool stale = true;
    std::vector<std::string> files;
  };
  mutable std::optional<FilesCache> files_cache;

  const std::vector<std::string>& files_touched(const FileRules& how) const {
    if (!files_cache || files_cache->how != how || expands_short_names(how)) {
      files_cache.emplace();
      files_cache->how = how;
    }
    FilesCache& cache = *files_cache;
    normalize_touched(how, cache.normalized, cache.normal,
                      [&](const Normal::value_type&) { cache.stale = true; });
    if (cache.stale) {
      cache.files = shadow_filtered(cache.normal, how.rules);
      cache.stale = false;
    }
    return cache.files;
  }

  static std::vector<std::string> shadow_filtered(const Normal& normal, PathRules rules) {
    // An absolute entry that ends, after a slash, with a relative entry names the same file.
    paths::PathTrie relative;
    std::vector<char> at_node;
    for (const auto& [key, entry] : normal) {
      if (path_text_is_absolute(entry, rules)) continue;
      int node = relative.insert(key);
      at_node.resize(relative.size(), 0);
      at_node[node] = 1;
    }
    std::vector<std::string> out;
    out.reserve(normal.size());
    for (const auto& [key, entry] : normal) {
      if (path_text_is_absolute(entry, rules) && !at_node.empty()) {
        bool shadowed = false;
        relative.walk(key, [&](int node) { shadowed = shadowed || at_node[node]; });
        if (shadowed) continue;
      }
      out.push_back(entry);
    }
    // Listed by their text, which may sort apart from their keys.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Everything but the editor part and files_touched, which cost more to keep.
  void fill_counts(SessionSummary& s) const {
    s.prompts = prompts;
    s.responses = responses;
    s.turns = turns;
    s.tool_failures = tool_failures;
    s.input_tokens = input_tokens;
    s.output_tokens = output_tokens;
    s.duration_secs.reset();
    s.time_to_first_prompt_secs.reset();
    const std::optional<Instant> start = session_start();
    const std::optional<Instant> end = session_end();
    if (start && end && !(*end < *start)) s.duration_secs = whole_seconds(*start, *end);
    if (start && first_prompt_at && !(*first_prompt_at < *start)) {
      s.time_to_first_prompt_secs = whole_seconds(*start, *first_prompt_at);
    }
  }

  std::optional<Instant> session_start() const {
    return session_start_at ? session_start_at : first_event_at;
  }
  std::optional<Instant> session_end() const {
    return session_end_at ? session_end_at : last_event_at;
  }

  json::Value extra_value(const SummaryOptions& options) const {
    json::Value by_kind = json::Value::object();
    for (std::size_t i = 0; i < named_kinds.size(); ++i) {
      if (named_kinds[i] != 0) by_kind[std::string(schema::EventKind::name_at(i))] = named_kinds[i];
    }
    for (const auto& [name, n] : custom_kinds) {
      auto& slot = by_kind[name];
      slot = (slot.is_null() ? 0u : slot.get<std::uint32_t>()) + n;
    }
    json::Value by_source = json::Value::object();
    for (const auto& [source, n] : events_by_source) by_source[source] = n;

    json::Value extra = json::Value::object();
    extra["events"] = event_count;
    extra["events_by_kind"] = std::move(by_kind);
    extra["events_by_source"] = std::move(by_source);
    extra["cache_read_tokens"] = cache_read_tokens;
    extra["injected_prompts"] = injected_prompts;
    extra["host_tool_calls"] = host_tool_calls;
    if (options.merge_stats) extra["merge"] = merger::merge_stats_json(*options.merge_stats);
    return extra;
  }

  static std::optional<std::string_view> root_of(const SummaryOptions& options) {
    if (options.workspace_root) return std::string_view(*options.workspace_root);
    return std::nullopt;
  }

  SessionSummary build(const SummaryOptions& options) const {
    SessionSummary s;
    fill_counts(s);
    s.tool_calls.insert(tool_calls.begin(), tool_calls.end());
    s.files_touched = files_touched(FileRules::of(options));
    s.clients.assign(clients.begin(), clients.end());
    s.editor = editor_model.build(session_end(), root_of(options));
    s.extra = extra_value(options);
    return s;
  }

  // ---- the kept summary, brought up to date in place

  struct Kept {
    std::shared_ptr<SessionSummary> summary;
    bool valid = false;
    FileRules how;
    // files_touched as listed: the normalised paths taken so far, the relative ones by the
    // components of their keys from the end (with a mark where one ends), and the listed
    // absolute ones the same way, so that a new relative path finds those it hides.
    std::size_t touched_done = 0;
    Normal normal;
    paths::PathTrie relative;
    std::vector<char> relative_at_node{0};
    paths::PathTrie absolute;
    std::vector<const std::string*> absolute_at_node{nullptr};
  };
  Kept kept;

  void list_file(std::vector<std::string>& files, const std::string& entry) {
    files.insert(std::lower_bound(files.begin(), files.end(), entry), entry);
  }

  void keep_files_touched(std::vector<std::string>& files, const FileRules& how) {
    normalize_touched(how, kept.touched_done, kept.normal, [&](const Normal::value_type& added) {
      const auto& [key, entry] = added;
      if (path_text_is_absolute(entry, how.rules)) {
        // An absolute entry that ends, after a slash, with a relative entry names that file.
        bool hidden = false;
        kept.relative.walk(key, [&](int node) {
          hidden = hidden || kept.relative_at_node[static_cast<std::size_t>(node)];
        });
        if (hidden) return;
        list_file(files, entry);
        const int node = kept.absolute.insert(key);
        kept.absolute_at_node.resize(kept.absolute.size(), nullptr);
        kept.absolute_at_node[static_cast<std::size_t>(node)] = &entry;
        return;
      }
      list_file(files, entry);
      const int node = kept.relative.insert(key);
      kept.relative_at_node.resize(kept.relative.size(), 0);
      kept.relative_at_node[static_cast<std::size_t>(node)] = 1;
      std::vector<const std::string*> hidden;
      const int at = kept.absolute.walk(key, [](int) {});
      if (at == paths::PathTrie::kNone) return;
      kept.absolute.for_each_below(at, [&](int below) {
        auto& listed = kept.absolute_at_node[static_cast<std::size_t>(below)];
        if (listed) hidden.push_back(std::exchange(listed, nullptr));
      });
      for (const std::string* h : hidden) {
        files.erase(std::lower_bound(files.begin(), files.end(), *h));
      }
    });
  }

  std::shared_ptr<const SessionSummary> snapshot(const SummaryOptions& options,
                                                 std::optional<json::Value> merge) {
    if (!kept.summary) {
      kept.summary = std::make_shared<SessionSummary>();
    } else if (kept.summary.use_count() > 1) {
      // The caller still holds the last one, which stays as it was.
      kept.summary = std::make_shared<SessionSummary>(*kept.summary);
    }
    SessionSummary& s = *kept.summary;
    const bool fresh = !kept.valid;
    fill_counts(s);
    if (tool_calls_changed || fresh) {
      s.tool_calls.clear();
      s.tool_calls.insert(tool_calls.begin(), tool_calls.end());
      tool_calls_changed = false;
    }
    if (clients_changed || fresh) {
      s.clients.assign(clients.begin(), clients.end());
      clients_changed = false;
    }
    const FileRules how = FileRules::of(options);
    if (fresh || kept.how != how || expands_short_names(how)) {
      std::shared_ptr<SessionSummary> summary = std::move(kept.summary);
      kept = Kept{};
      kept.summary = std::move(summary);
      kept.how = how;
      s.files_touched.clear();
    }
    keep_files_touched(s.files_touched, how);
    editor_model.refresh(s.editor, session_end(), root_of(options));
    s.extra = extra_value(options);
    if (merge) s.extra["merge"] = std::move(*merge);
    kept.valid = true;
    return kept.summary;
  }
};

namespace {

// ---- the JSON text form

using json::Presence;
using json::WriteRule;

struct ActivityCodec {
  static bool read(json::Reader& r, EditorActivity& v) { return read_json(r, v); }
  static void write(json::Writer& w, const EditorActivity& v) { write_json(w, v); }
  static bool empty(const EditorActivity&) { return false; }
};
using EditorCodec = json::OptionalCodec<EditorActivity, ActivityCodec>;

// The object form may leave out the durations; the array form must hold the first eleven
// values and may leave out `editor` and `extra`.
template <Presence Durations>
constexpr json::Field<SessionSummary> kFieldsWith[] = {
    json::field<&SessionSummary::prompts>("prompts"),
    json::field<&SessionSummary::responses>("responses"),
    json::field<&SessionSummary::turns>("turns"),
    json::field<&SessionSummary::tool_calls>("tool_calls"),
    json::field<&SessionSummary::tool_failures>("tool_failures"),
    json::field<&SessionSummary::files_touched>("files_touched"),
    json::field<&SessionSummary::input_tokens>("input_tokens"),
    json::field<&SessionSummary::output_tokens>("output_tokens"),
    json::field<&SessionSummary::clients>("clients"),
    json::field<&SessionSummary::duration_secs>("duration_secs", Durations),
    json::field<&SessionSummary::time_to_first_prompt_secs>("time_to_first_prompt_secs", Durations),
    json::field<&SessionSummary::editor, EditorCodec>("editor", Presence::Optional,
                                                      WriteRule::OmitEmpty),
    json::field<&SessionSummary::extra>("extra", Presence::Defaulted),
};

const json::Record<SessionSummary>& object_record() {
  static const json::Record<SessionSummary> record("SessionSummary",
                                                   kFieldsWith<Presence::Optional>);
  return record;
}

const json::Record<SessionSummary>& array_record() {
  static const json::Record<SessionSummary> record("SessionSummary",
                                                   kFieldsWith<Presence::Required>);
  return record;
}

json::Value optional_value(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

void SessionSummary::serialize(json::Writer& writer) const {
  json::write_record(writer, object_record(), *this);
}

std::string SessionSummary::to_pretty_json() const {
  std::string out;
  json::Writer writer(out, json::Writer::Style::Pretty);
  serialize(writer);
  return out;
}

json::Value SessionSummary::to_value() const {
  json::Value out = json::Value::object();
  out["prompts"] = prompts;
  out["responses"] = responses;
  out["turns"] = turns;
  json::Value calls = json::Value::object();
  for (const auto& [name, n] : tool_calls) calls[name] = n;
  out["tool_calls"] = std::move(calls);
  out["tool_failures"] = tool_failures;
  out["files_touched"] = files_touched;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["clients"] = clients;
  out["duration_secs"] = optional_value(duration_secs);
  out["time_to_first_prompt_secs"] = optional_value(time_to_first_prompt_secs);
  if (editor) out["editor"] = derive::to_value(*editor);
  out["extra"] = extra;
  return out;
}

bool SessionSummary::deserialize(json::Reader& reader, SessionSummary& out) {
  if (reader.peek() == '[') return json::read_record(reader, array_record(), out);
  return json::read_record(reader, object_record(), out);
}

Result<SessionSummary> SessionSummary::deserialize(std::string_view text, json::Input kind) {
  json::Reader reader(text, kind);
  SessionSummary out;
  if (!deserialize(reader, out) || !reader.finish()) return reader.take_error().to_error();
  return out;
}

SummaryAccumulator::SummaryAccumulator() : s_(std::make_unique<State>()) {}
SummaryAccumulator::SummaryAccumulator(SummaryAccumulator&&) noexcept = default;
SummaryAccumulator& SummaryAccumulator::operator=(SummaryAccumulator&&) noexcept = default;
SummaryAccumulator::~SummaryAccumulator() = default;

void SummaryAccumulator::observe(const Event& event) {
  s_->observe(event);
}

void SummaryAccumulator::add_client(std::string_view client) {
  if (s_->clients.find(client) == s_->clients.end()) {
    s_->clients.emplace(client);
    s_->clients_changed = true;
  }
}

std::uint64_t SummaryAccumulator::observed() const {
  return s_->event_count;
}

SessionSummary SummaryAccumulator::build(const SummaryOptions& options) const {
  return s_->build(options);
}

std::shared_ptr<const SessionSummary> SummaryAccumulator::snapshot(
    const SummaryOptions& options, std::optional<json::Value> merge) {
  return s_->snapshot(options, std::move(merge));
}

namespace summary {

SummaryOptions options_with(SummaryOptions options, MergeStats stats) {
  options.merge_stats = std::move(stats);
  return options;
}

}  // namespace summary
}  // namespace vq::derive
