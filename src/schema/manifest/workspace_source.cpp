#include "schema/manifest/workspace_source.hpp"

#include <algorithm>

#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/toml.hpp"
#include "base/toml/toml_record.hpp"

namespace vq::schema {

namespace tf = toml::fields;
using Source = WorkspaceSource;

namespace {

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A device name stands for the device whatever extension follows it ("nul.txt", "Com1.log").
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_nocase(stem, device)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return equals_nocase(stem.substr(0, 3), "COM") || equals_nocase(stem.substr(0, 3), "LPT");
  }
  return false;
}

bool is_plain_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      return false;
    }
    if (std::string_view("<>:\"|?*").find(name[i]) != std::string_view::npos) return false;
  }
  return !is_device_name(name);
}

constexpr std::string_view kUnitVariant = "invalid type: unit variant, expected struct variant";

// The record name of each kind in messages, in kind order.
constexpr std::array<std::string_view, 4> kKindRecordNames = {
    "variant WorkspaceSource::Git", "variant WorkspaceSource::Archive",
    "variant WorkspaceSource::Path", "variant WorkspaceSource::None"};

// ---- TOML

constexpr tf::Field<Source::Git> kGitToml[] = {
    {"url", true, tf::text<Source::Git, &Source::Git::url>},
    {"rev", false, tf::text<Source::Git, &Source::Git::rev>},
};
constexpr tf::Field<Source::Archive> kArchiveToml[] = {
    {"url", true, tf::text<Source::Archive, &Source::Archive::url>},
    {"sha256", false, tf::text<Source::Archive, &Source::Archive::sha256>},
};
constexpr tf::Field<Source::Path> kPathToml[] = {
    {"path", true, tf::text<Source::Path, &Source::Path::path>},
};

// The record of one kind, from the value of the source table's single entry.
template <class K, std::size_t N>
Result<Source> read_kind_toml(const toml::Value& value, const tf::Field<K> (&fields)[N],
                              std::size_t kind) {
  const tf::Names names = tf::names_of(kKindRecordNames[kind], N);
  K out{};
  if (value.is_table()) {
    // The one manifest table that refuses keys it does not know.
    std::vector<const toml::Entry*> unexpected;
    for (const toml::Entry* e : value.table().sorted()) {
      bool known = std::any_of(std::begin(fields), std::end(fields),
                               [&](const tf::Field<K>& f) { return f.name == e->key; });
      if (!known) unexpected.push_back(e);
    }
    if (!unexpected.empty()) {
      std::string keys, available;
      for (const toml::Entry* e : unexpected) keys += (keys.empty() ? "" : ", ") + e->key;
      for (const auto& f : fields) {
        if (!available.empty()) available += ", ";
        available += f.name;
      }
      return toml::fault(unexpected.front()->key_span,
                         "unexpected keys in table: " + keys + ", available keys: " + available);
    }
    VQ_TRY(tf::read_table(value.table(), value.span(), fields, out));
  } else if (value.is_array()) {
    // Every field needs its element here, the optional ones included; the elements present are
    // read in order before a missing one is reported.
    const toml::Array& a = value.array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a.size()) return toml::invalid_length(value.span(), a.size(), names.length_name);
      VQ_TRY(fields[i].read(a[i], out));
    }
    for (std::size_t i = N; i < a.size(); ++i) VQ_TRY(toml::check_numbers(a[i]));
  } else if (value.is_datetime()) {
    VQ_TRY(tf::read_table(toml::Table{}, value.span(), fields, out));
  } else {
    return tf::refuse(value, names.expecting);
  }
  return Source{std::move(out)};
}

Result<Source> read_none_toml(const toml::Value& value) {
  if (value.is_table()) {
    const auto sorted = value.table().sorted();
    if (!sorted.empty()) {
      std::string keys;
      for (const toml::Entry* e : sorted) keys += (keys.empty() ? "" : ", ") + e->key;
      return toml::fault(sorted.front()->key_span,
                         "unexpected keys in table: " + keys + ", available keys: ");
    }
  } else if (value.is_array()) {
    // Any array: its elements are ignored.
    VQ_TRY(toml::check_numbers(value));
  } else if (!value.is_datetime()) {
    return tf::refuse(value, "struct " + std::string(kKindRecordNames[3]));
  }
  return Source{Source::None{}};
}

// ---- JSON

template <class K>
const json::Record<K>& kind_object_record();
template <class K>
const json::Record<K>& kind_array_record();

template <>
const json::Record<Source::Git>& kind_object_record() {
  static const json::Field<Source::Git> fields[] = {
      json::field<&Source::Git::url>("url"),
      json::field<&Source::Git::rev>("rev", json::Presence::Optional),
  };
  static const json::Record<Source::Git> record(kKindRecordNames[0], fields);
  return record;
}
template <>
const json::Record<Source::Git>& kind_array_record() {
  static const json::Field<Source::Git> fields[] = {
      json::field<&Source::Git::url>("url"),
      json::field<&Source::Git::rev>("rev"),
  };
  static const json::Record<Source::Git> record(kKindRecordNames[0], fields);
  return record;
}
template <>
const json::Record<Source::Archive>& kind_object_record() {
  static const json::Field<Source::Archive> fields[] = {
      json::field<&Source::Archive::url>("url"),
      json::field<&Source::Archive::sha256>("sha256", json::Presence::Optional),
  };
  static const json::Record<Source::Archive> record(kKindRecordNames[1], fields);
  return record;
}
template <>
const json::Record<Source::Archive>& kind_array_record() {
  static const json::Field<Source::Archive> fields[] = {
      json::field<&Source::Archive::url>("url"),
      json::field<&Source::Archive::sha256>("sha256"),
  };
  static const json::Record<Source::Archive> record(kKindRecordNames[1], fields);
  return record;
}
template <>
const json::Record<Source::Path>& kind_object_record() {
  static const json::Field<Source::Path> fields[] = {
      json::field<&Source::Path::path>("path"),
  };
  static const json::Record<Source::Path> record(kKindRecordNames[2], fields);
  return record;
}
template <>
const json::Record<Source::Path>& kind_array_record() {
  return kind_object_record<Source::Path>();
}
// No fields: an object's members are all skipped, an array must be empty.
template <>
const json::Record<Source::None>& kind_object_record() {
  static const json::Record<Source::None> record(kKindRecordNames[3],
                                                 std::span<const json::Field<Source::None>>{});
  return record;
}
template <>
const json::Record<Source::None>& kind_array_record() {
  return kind_object_record<Source::None>();
}

template <class K>
bool read_kind_json(json::Reader& r, Source& out) {
  K kind{};
  const auto& record = r.peek() == '[' ? kind_array_record<K>() : kind_object_record<K>();
  if (!json::read_record(r, record, kind)) return false;
  out.value = std::move(kind);
  return true;
}

}  // namespace

Result<std::size_t> WorkspaceSource::variant_from_str(std::string_view name) {
  if (auto i = json::variant_index(kKindNames, name)) return *i;
  return Error(json::unknown_variant_message(name, kKindNames));
}

Result<WorkspaceSource> WorkspaceSource::deserialize_toml(const toml::Value& value) {
  if (value.is_string()) {
    auto kind = variant_from_str(value.string());
    if (!kind.ok()) return toml::fault(value.span(), kind.error().message());
    return toml::fault(value.span(), std::string(kUnitVariant));
  }
  if (!value.is_table()) {
    VQ_TRY(toml::check_numbers(value));
    return toml::fault(value.span(), "wanted string or table");
  }
  VQ_ASSIGN(const toml::Entry* entry, toml::single_entry(value));
  auto kind = variant_from_str(entry->key);
  if (!kind.ok()) return toml::fault(entry->key_span, kind.error().message());
  switch (*kind) {
    case 0:
      return read_kind_toml<Git>(entry->value, kGitToml, 0);
    case 1:
      return read_kind_toml<Archive>(entry->value, kArchiveToml, 1);
    case 2:
      return read_kind_toml<Path>(entry->value, kPathToml, 2);
    default:
      return read_none_toml(entry->value);
  }
}

bool WorkspaceSource::deserialize(json::Reader& r, WorkspaceSource& out) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing a value");
  std::size_t kind = 0;
  if (c == '"') {
    // A source is never a bare kind name, not even none.
    std::string_view name;
    if (!r.read_string_view(name) || !json::match_variant(r, kKindNames, name, kind)) return false;
    return r.fail_data(std::string(kUnitVariant));
  }
  if (c != '{') return r.fail_syntax_at_next("expected value");
  if (!r.enter()) return false;
  r.bump();
  if (!json::open_variant_object(r, kKindNames, kind)) return false;
  bool read = false;
  switch (kind) {
    case 0:
      read = read_kind_json<Git>(r, out);
      break;
    case 1:
      read = read_kind_json<Archive>(r, out);
      break;
    case 2:
      read = read_kind_json<Path>(r, out);
      break;
    default:
      read = read_kind_json<None>(r, out);
      break;
  }
  return read && json::close_variant_object(r);
}

void WorkspaceSource::serialize(json::Writer& w, const WorkspaceSource& source) {
  w.begin_object();
  w.key(source.kind_name());
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        json::write_record(w, kind_object_record<K>(), kind);
      },
      source.value);
  w.end_object();
}

// ---- Workspace

namespace {

Result<void> read_source_toml(const toml::Value& v, Workspace& out) {
  VQ_ASSIGN(out.source, WorkspaceSource::deserialize_toml(v));
  return ok();
}

// Declaration order: `source`, then `dir`; the table form still takes `dir` first, as keys
// are read in byte order.
constexpr tf::Field<Workspace> kWorkspaceToml[] = {
    {"source", true, read_source_toml},
    {"dir", true, tf::text<Workspace, &Workspace::dir>},
};

}  // namespace

Result<Workspace> Workspace::deserialize_toml(const toml::Value& value) {
  static const tf::Names names = tf::names_of("Workspace", 2);
  Workspace out;
  VQ_TRY(tf::read_record<Workspace>(value, kWorkspaceToml, names, out));
  return out;
}

const json::Record<Workspace>& Workspace::json_record() {
  static const json::Field<Workspace> fields[] = {
      json::field<&Workspace::source>("source"),
      json::field<&Workspace::dir>("dir"),
  };
  static const json::Record<Workspace> record("Workspace", fields);
  return record;
}

bool Workspace::visit_map(json::Reader& reader, Workspace& out) {
  out = Workspace{};
  return json::read_record(reader, json_record(), out);
}

bool is_plain_relative_dir(std::string_view dir) {
  if (dir.empty() || dir.front() == '/' || dir.front() == '\\') return false;
  bool named = false;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view name = dir.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;  // "a//b", a trailing separator
    // "a/./b" is "a/b"; a leading "." would name the base itself.
    if (name == "." && named) continue;
    if (!is_plain_name(name)) return false;
    named = true;
  }
  return named;
}

bool is_local_git_remote(std::string_view url) {
  if (utf8::starts_with_ascii_nocase(url, "file:")) return true;
  if (url::authority_start(url) != 0) return false;
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  return !(colon != std::string_view::npos && colon > 1 &&
           (slash == std::string_view::npos || colon < slash));
}

std::optional<std::string> git_remote_problem(std::string_view url) {
  if (utf8::starts_with_ascii_nocase(url, "http://") ||
      utf8::starts_with_ascii_nocase(url, "https://") || is_local_git_remote(url))
    return std::nullopt;
  const std::size_t authority = url::authority_start(url);
  // Without "scheme://", what is no local path is ssh's "host:path".
  const std::string scheme =
      authority != 0 ? utf8::ascii_lower(utf8::lossy(url.substr(0, authority - 3))) : "ssh";
  return "the git remote's scheme " + scheme +
         " is not supported; a workspace is cloned over http or https";
}

}  // namespace vq::schema
