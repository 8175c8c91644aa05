// Writing a manifest as TOML (the bundle's manifest.toml): the top-level keys first, then one
// table per record, observer entries as [[observer]] tables and their config as sub-tables.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/toml/toml_write.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {

namespace {

using Path = std::vector<std::string>;

// TOML has no null (a TOML inf or nan also arrives here as null): such members and elements
// are left out, so any manifest that was read can be written into the bundle.
bool has_no_toml_form(const json::Value& v) {
  return v.is_null() || (v.is_number_float() && !std::isfinite(v.get<double>()));
}

// A non-empty array whose elements (those with a TOML form) are all objects: written as one
// table per element.
bool is_table_array(const json::Value& v) {
  if (!v.is_array()) return false;
  std::size_t tables = 0;
  for (const auto& e : v) {
    if (has_no_toml_form(e)) continue;
    if (!e.is_object()) return false;
    ++tables;
  }
  return tables > 0;
}

bool is_sub_table(const json::Value& v) {
  return v.is_object() || is_table_array(v);
}

// A value on one key line; objects inside become inline tables.
std::string inline_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return toml::write_float(v.get<double>());
    case json::Value::value_t::string:
      return toml::write_string(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      std::vector<std::string> elements;
      for (const auto& e : v) {
        if (!has_no_toml_form(e)) elements.push_back(inline_value(e));
      }
      return toml::write_array(elements);
    }
    case json::Value::value_t::object: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& [key, member] : v.items()) {
        if (!has_no_toml_form(member)) members.emplace_back(key, inline_value(member));
      }
      return toml::write_inline_table(members);
    }
    default:
      return "[]";  // null and the kinds JSON never holds; callers leave them out first
  }
}

// An object as the table at `path`, then its sub-tables depth first in key order. A table of
// no lines of its own but with sub-tables is not written: their headers name it.
void write_table(toml::DocumentWriter& doc, Path& path, const json::Value& object,
                 bool array_element) {
  bool has_lines = false, has_subs = false;
  for (const auto& [key, member] : object.items()) {
    if (has_no_toml_form(member)) continue;
    (is_sub_table(member) ? has_subs : has_lines) = true;
  }
  if (array_element) {
    doc.array_table(path);
  } else if (has_lines || !has_subs) {
    doc.table(path);
  }
  for (const auto& [key, member] : object.items()) {
    if (!has_no_toml_form(member) && !is_sub_table(member)) doc.line(key, inline_value(member));
  }
  for (const auto& [key, member] : object.items()) {
    if (has_no_toml_form(member) || !is_sub_table(member)) continue;
    path.push_back(key);
    if (member.is_object()) {
      write_table(doc, path, member, false);
    } else {
      for (const auto& element : member) {
        if (!has_no_toml_form(element)) write_table(doc, path, element, true);
      }
    }
    path.pop_back();
  }
}

void write_observer(toml::DocumentWriter& doc, const ObserverSpec& spec) {
  doc.array_table({"observer"});
  doc.line("id", toml::write_string(spec.id));
  doc.line("required", spec.required ? "true" : "false");
  if (spec.group) doc.line("group", toml::write_string(*spec.group));
  const json::Value& config = spec.config;
  if (has_no_toml_form(config)) return;
  Path path = {"observer", "config"};
  if (config.is_object()) {
    write_table(doc, path, config, false);
  } else if (is_table_array(config)) {
    for (const auto& element : config) {
      if (!has_no_toml_form(element)) write_table(doc, path, element, true);
    }
  } else {
    doc.line("config", inline_value(config));
  }
}

void write_workspace(toml::DocumentWriter& doc, const Workspace& ws) {
  doc.table({"workspace"});
  doc.line("dir", toml::write_string(ws.dir));
  const WorkspaceSource& src = ws.source;
  doc.table({"workspace", "source", std::string(src.kind_name())});
  if (const auto* git = std::get_if<WorkspaceSource::Git>(&src.value)) {
    doc.line("url", toml::write_string(git->url));
    if (git->rev) doc.line("rev", toml::write_string(*git->rev));
  } else if (const auto* archive = std::get_if<WorkspaceSource::Archive>(&src.value)) {
    doc.line("url", toml::write_string(archive->url));
    if (archive->sha256) doc.line("sha256", toml::write_string(*archive->sha256));
  } else if (const auto* path = std::get_if<WorkspaceSource::Path>(&src.value)) {
    doc.line("path", toml::write_string(path->path));
  }
}

std::string quoted_name(std::string_view name) {
  return toml::write_string(name);
}

}  // namespace

Result<std::string> Manifest::to_toml_string() const {
  toml::DocumentWriter doc;
  doc.line("schema", std::to_string(schema));
  doc.line("session", toml::write_string(session));
  doc.line("vertical", toml::write_string(vertical));
  doc.line("profile", quoted_name(name(profile)));
  doc.line("time_limit", toml::write_string(time_limit));
  if (min_cli) doc.line("min_cli", toml::write_string(*min_cli));
  if (observer.empty()) doc.line("observer", "[]");
  // These belong to the top-level block: a key line after a table header would land in that
  // table.
  if (consent_text) doc.line("consent_text", toml::write_string(*consent_text));
  if (brief) doc.line("brief", toml::write_string(*brief));
  if (image) doc.line("image", toml::write_string(*image));
  if (require_interviewer) doc.line("require_interviewer", *require_interviewer ? "true" : "false");
  if (lobby_minutes) doc.line("lobby_minutes", std::to_string(*lobby_minutes));

  if (workspace) write_workspace(doc, *workspace);
  for (const ObserverSpec& spec : observer) write_observer(doc, spec);

  doc.table({"capture"});
  doc.line("content", quoted_name(name(capture.content)));

  doc.table({"sink"});
  if (sink.api) doc.line("api", toml::write_string(*sink.api));

  if (models) {
    doc.table({"models"});
    std::vector<std::string> allow;
    for (const std::string& m : models->allow) allow.push_back(toml::write_string(m));
    doc.line("allow", toml::write_array(allow));
    if (models->spend_cap_cents) {
      doc.line("spend_cap_cents", std::to_string(*models->spend_cap_cents));
    }
  }
  if (scenario) {
    doc.table({"scenario"});
    doc.line("scenario", toml::write_string(scenario->scenario));
    doc.line("version", std::to_string(scenario->version));
    doc.line("commit", toml::write_string(scenario->commit));
    doc.line("grading_commit", toml::write_string(scenario->grading_commit));
  }
  return doc.take();
}

}  // namespace vq::schema
