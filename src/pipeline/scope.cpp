#include "pipeline/scope.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/agents/claude_code_project.hpp"
#include "session/observer_table.hpp"

namespace vq::pipeline {

namespace scope_cpp {
namespace {

// What an envelope's JSON form weighs, counted as it is written in pieces, never held whole.
std::size_t json_size(const schema::Envelope& envelope) {
  std::size_t bytes = 0;
  auto count = [&](const json::Value& value) {
    json::write_compact_pieces(value, std::size_t{64} << 10, [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
  };
  count(envelope.payload);
  count(envelope.meta);
  // The other fields, the keys and the punctuation: a small envelope's weight is mostly these.
  bytes += envelope.source.size() + (envelope.session ? envelope.session->size() : 0) + 128;
  return bytes;
}

}  // namespace
}  // namespace scope_cpp

namespace {

// A payload member counts only when it is a string.
std::optional<std::string_view> member_str(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string path_text(const std::filesystem::path& path) {
  return scope::normalize_path(path_lossy(path));
}

std::string project_name(std::string_view text) {
  std::string out;
  observers::claude_code::dash_non_alnum(text, out);
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

namespace scope {

std::string normalize_path(std::string_view text) {
  std::string slashed(text);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> kept;
  const std::vector<std::string_view> parts = split(slashed, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part == ".") continue;
    if (i == 0) {
      kept.push_back(part);  // empty: the path starts at the root
      continue;
    }
    if (part.empty()) continue;
    // ".." takes back a normal component only: never the first one (the root, a drive or the
    // start of a relative path) and never an earlier ".." that could not be resolved.
    if (part == ".." && kept.size() >= 2 && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty() && !slashed.empty() && slashed.front() == '/') out.push_back('/');
  return out;
}

}  // namespace scope

std::size_t Scope::IdHash::operator()(
    const std::pair<std::string, std::string>& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.first);
  const std::size_t b = std::hash<std::string>{}(key.second);
  return crypto::hash_mix(a, b);
}

Scope Scope::from_config(const std::filesystem::path& root, PathRules rules,
                         platform::FolderProbe probe) {
  Scope scope;
  scope.rules_ = rules;
  // Only a Windows file system keeps names for a folder that its text cannot tell apart (short
  // names, other drive letters); a recording of one read elsewhere has no file system to ask.
  if (rules == PathRules::kWindows) {
    platform::FolderProbe system = platform::FolderProbe::system(rules);
    if (!probe.long_form) probe.long_form = std::move(system.long_form);
    if (!probe.identity) probe.identity = std::move(system.identity);
  } else {
    probe = {};
  }
  std::string first = path_text(root);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  std::optional<std::string> second;
  if (!ec) {
    std::string text = path_text(canonical);
    if (text != first) second = std::move(text);
  }
  if (!first.empty()) scope.roots_.push_back(first);
  if (second && !second->empty()) scope.roots_.push_back(std::move(*second));
  // The other names Windows has for the root's folder: without the dots and blanks it drops from
  // a name ("work2." is where `cd` says "work2"), and with its short names expanded.
  const std::string named = path_trim_name_ends(first, rules);
  const auto add_root = [&](std::string text) {
    if (text.empty() || platform::FolderMatch(scope.roots_, rules).contains_by_text(text)) return;
    scope.roots_.push_back(std::move(text));
  };
  if (named != first) add_root(scope::normalize_path(named));
  if (probe.long_form && !named.empty()) {
    if (std::optional<std::string> long_root = probe.long_form(named)) {
      add_root(scope::normalize_path(*long_root));
    }
  }
  for (const std::string& r : scope.roots_) scope.project_names_.push_back(project_name(r));
  scope.folders_ = platform::FolderMatch(scope.roots_, rules, std::move(probe));
  return scope;
}

std::string Scope::file_key(std::string_view normalized) const {
  return path_compare_key(normalized, rules_);
}

bool Scope::in_workspace(std::string_view path) const {
  if (roots_.empty()) return true;
  return folders_.contains(scope::normalize_path(path));
}

Scope::Decision Scope::claude_project_check(std::string_view file,
                                            std::optional<std::string_view> cwd) const {
  const std::vector<std::string_view> parts = split(file, '/');
  std::optional<std::string_view> project;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "projects") continue;
    if (parts.size() - i - 1 >= 2) project = parts[i + 1];
    break;
  }
  if (!project) {
    if (parts.size() < 2) return Decision::Undecided;
    project = parts[parts.size() - 2];
  }
  // The project folder's name is made from the working directory as the tool was given it, so
  // on Windows its letters may differ from the root's in case.
  const std::string key = path_compare_key(project_name(*project), rules_);
  for (const std::string& project_name : project_names_) {
    if (key == path_compare_key(project_name, rules_)) return Decision::In;
  }
  for (const std::string& project_name : project_names_) {
    const std::string name = path_compare_key(project_name, rules_);
    if (key.size() > name.size() && key.compare(0, name.size(), name) == 0 &&
        key[name.size()] == '-') {
      if (cwd) return in_workspace(*cwd) ? Decision::In : Decision::Out;
      return Decision::Undecided;
    }
  }
  return Decision::Out;
}

ScopeVerdict Scope::classify(const schema::Envelope& envelope) {
  if (roots_.empty()) return ScopeVerdict::in();
  const std::string& source = envelope.source;
  const session::ObserverRow* row = session::observer_row(source);
  if (!row || row->kind != session::ObserverKind::kAgent) return ScopeVerdict::in();
  const bool claude = row->transcripts == session::ObserverTranscripts::kProjectFolders;
  const bool codex = row->transcripts == session::ObserverTranscripts::kRolloutFiles;

  const json::Value& payload = envelope.payload;
  std::optional<std::string> id;
  std::optional<std::string> file;
  Decision own = Decision::Undecided;

  auto as_decision = [](bool in) { return in ? Decision::In : Decision::Out; };
  auto take = [](std::optional<std::string_view> text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };

  if (envelope.surface == schema::Surface::Transcript) {
    if (auto f = envelope.meta_str("file")) file = file_key(scope::normalize_path(*f));
    if (claude) {
      id = take(member_str(payload, "sessionId"));
      if (file) own = claude_project_check(*file, member_str(payload, "cwd"));
    } else if (member_str(payload, "type") == std::optional<std::string_view>("session_meta")) {
      const json::Value* meta = member(payload, "payload");
      if (meta != nullptr) {
        id = take(member_str(*meta, "id"));
        if (auto cwd = member_str(*meta, "cwd")) own = as_decision(in_workspace(*cwd));
      }
    }
  } else if (claude || codex) {
    id = take(member_str(payload, "session_id"));
    if (!id) id = take(member_str(payload, "thread-id"));
    if (auto f = member_str(payload, "transcript_path")) {
      file = file_key(scope::normalize_path(*f));
    }
    if (member_str(payload, "hook_event_name") == std::optional<std::string_view>("SessionStart")) {
      if (auto cwd = member_str(payload, "cwd")) own = as_decision(in_workspace(*cwd));
    } else if (claude && file) {
      own = claude_project_check(*file, std::nullopt);
    }
  } else {
    id = take(member_str(payload, "conversation_id"));
    if (!id) id = take(member_str(payload, "session_id"));
    const json::Value* roots = member(payload, "workspace_roots");
    if (roots != nullptr && roots->is_array()) {
      bool any = false;
      for (const json::Value& r : *roots) {
        if (r.is_string() && in_workspace(r.get_ref<const std::string&>())) {
          any = true;
          break;
        }
      }
      own = as_decision(any);
    }
  }

  // A recorded decision always wins over the envelope's own.
  std::optional<bool> decision;
  if (id) {
    auto it = known_ids_.find({source, *id});
    if (it != known_ids_.end()) decision = it->second;
  }
  if (!decision && file) {
    auto it = known_files_.find(*file);
    if (it != known_files_.end()) decision = it->second;
  }
  if (!decision && own != Decision::Undecided) decision = own == Decision::In;

  if (decision) {
    if (id && known_ids_.try_emplace({source, *id}, *decision).second) decided_since_pass_ = true;
    if (file && known_files_.try_emplace(*file, *decision).second) decided_since_pass_ = true;
    return *decision ? ScopeVerdict::in() : ScopeVerdict::out();
  }
  if (id) return ScopeVerdict::undecided(PendingId{source, std::move(*id)});
  if (file) return ScopeVerdict::undecided(PendingFile{std::move(*file)});
  return ScopeVerdict::out();
}

std::optional<bool> Scope::recorded(const PendingKey& key) const {
  if (const auto* id = std::get_if<PendingId>(&key)) {
    auto it = known_ids_.find({id->source, id->id});
    if (it == known_ids_.end()) return std::nullopt;
    return it->second;
  }
  const auto& file = std::get<PendingFile>(key);
  auto it = known_files_.find(file.path);
  if (it == known_files_.end()) return std::nullopt;
  return it->second;
}

std::vector<schema::Envelope> Scope::admit(schema::Envelope envelope,
                                           ScopeVerdict::Kind* verdict_out) {
  std::vector<schema::Envelope> released;
  ScopeVerdict verdict = classify(envelope);
  if (verdict_out) *verdict_out = verdict.kind;
  switch (verdict.kind) {
    case ScopeVerdict::Kind::In:
      ++admitted_;
      released.push_back(std::move(envelope));
      break;
    case ScopeVerdict::Kind::Out:
      ++out_of_scope_;
      ++out_by_source_[envelope.source];
      break;
    case ScopeVerdict::Kind::Undecided: {
      const std::size_t bytes = scope_cpp::json_size(envelope);
      pending_.push_back(PendingEnvelope{std::move(*verdict.key), std::move(envelope), bytes});
      pending_bytes_ += bytes;
      // The oldest go first.
      auto push_out = [&](std::map<std::string, std::uint64_t>& tally,
                          std::vector<std::string>& ids) {
        const schema::Envelope& oldest = pending_.front().envelope;
        const auto id = oldest.delivery_id();
        if (!id || pushed_out_ids_.emplace(*id).second) {
          ++tally[oldest.source];
          if (id) ids.emplace_back(*id);
        }
        pending_bytes_ -= pending_.front().bytes;
        pending_.pop_front();
        ++dropped_;
      };
      while (pending_.size() > max_pending_) push_out(overflow_.by_count, overflow_.count_ids);
      while (pending_bytes_ > max_pending_bytes_ && pending_.size() > 1) {
        push_out(overflow_.by_bytes, overflow_.bytes_ids);
      }
      break;
    }
  }

  if (!pending_.empty() && decided_since_pass_) {
    std::deque<PendingEnvelope> still;
    for (PendingEnvelope& held : pending_) {
      std::optional<bool> decision = recorded(held.key);
      if (!decision) {
        still.push_back(std::move(held));
        continue;
      }
      pending_bytes_ -= held.bytes;
      if (*decision) {
        ++admitted_;
        released.push_back(std::move(held.envelope));
      } else {
        ++out_of_scope_;
        ++out_by_source_[held.envelope.source];
      }
    }
    pending_ = std::move(still);
  }
  decided_since_pass_ = false;
  return released;
}

std::uint64_t Scope::drop_pending() {
  const std::uint64_t n = pending_.size();
  pending_.clear();
  pending_bytes_ = 0;
  dropped_ += n;
  return n;
}

}  // namespace vq::pipeline
