#include "observers/install/install_txn.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/record.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/files.hpp"
#include "platform/file_info.hpp"

namespace vq::observers {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kOps = {"restore_file", "remove_dir", "custom"};
constexpr unsigned kToolDirMode = 0755;

// A path or name as a problem text shows it: on one line, no control character moving the
// cursor.
std::string shown(std::string_view text) {
  return utf8::replace_controls_one_line(text);
}

// One step object as read, before its kind's fields are checked.
struct StepFields {
  std::size_t op = kOps.size();
  std::optional<std::string> path;
  std::optional<std::string> previous;
  std::optional<bool> recursive;
  std::optional<std::string> observer;
  std::optional<json::Value> data;
};

bool read_step(json::Reader& r, UndoStep& out) {
  if (!r.begin_object("an undo step")) return false;
  StepFields f;
  bool seen_previous = false;
  auto once = [&](bool seen, std::string_view key) {
    if (!seen) return true;
    return r.fail_in_object(record::duplicate_field(key));
  };
  bool ok = r.read_members([&](std::string key) {
    if (key == "op") {
      if (!once(f.op != kOps.size(), key)) return false;
      std::string_view name;
      return r.read_string_view(name) && json::match_variant(r, kOps, name, f.op);
    }
    if (key == "path") {
      if (!once(f.path.has_value(), key)) return false;
      return r.read_string(f.path.emplace());
    }
    if (key == "previous") {
      if (!once(seen_previous, key)) return false;
      seen_previous = true;
      return json::Codec<std::optional<std::string>>::read(r, f.previous);
    }
    if (key == "recursive") {
      if (!once(f.recursive.has_value(), key)) return false;
      return r.read_bool(f.recursive.emplace());
    }
    if (key == "observer") {
      if (!once(f.observer.has_value(), key)) return false;
      return r.read_string(f.observer.emplace());
    }
    if (key == "data") {
      if (!once(f.data.has_value(), key)) return false;
      return r.read_value(f.data.emplace());
    }
    // Ignored members are still read whole, so nesting beyond the budget is refused anywhere.
    json::Value ignored;
    return r.read_value(ignored);
  });
  if (!ok) return false;
  auto missing = [&](std::string_view field) { return r.fail_data(record::missing_field(field)); };
  if (f.op == kOps.size()) return missing("op");
  switch (f.op) {
    case 0:
      if (!f.path) return missing("path");
      out = RestoreFile{path_from_text(*f.path), std::move(f.previous)};
      return true;
    case 1:
      if (!f.path) return missing("path");
      if (!f.recursive) return missing("recursive");
      out = RemoveDir{path_from_text(*f.path), *f.recursive};
      return true;
    default:
      if (!f.observer) return missing("observer");
      if (!f.data) return missing("data");
      out = CustomStep{std::move(*f.observer), std::move(*f.data)};
      return true;
  }
}

// Present only while the steps of a session that records on were taken back without ending it.
constexpr std::string_view kUndoneKey = "undone";

bool read_txn(json::Reader& r, std::vector<UndoStep>& steps, bool& undone) {
  if (!r.begin_object("struct InstallTxn")) return false;
  bool seen = false;
  bool ok = r.read_members([&](std::string key) {
    if (key == kUndoneKey) {
      json::Value flag;
      if (!r.read_value(flag)) return false;
      undone = flag.is_boolean() && flag.get<bool>();
      return true;
    }
    if (key != "steps") {
      json::Value ignored;
      return r.read_value(ignored);
    }
    if (seen) return r.fail_in_object(record::duplicate_field("steps"));
    seen = true;
    if (!r.begin_array("a sequence")) return false;
    return r.read_elements([&] {
      UndoStep step;
      if (!read_step(r, step)) return false;
      steps.push_back(std::move(step));
      return true;
    });
  });
  if (!ok) return false;
  if (!seen) return r.fail_data(record::missing_field("steps"));
  return true;
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

}  // namespace

std::string describe_step(const UndoStep& step) {
  if (const auto* s = std::get_if<RestoreFile>(&step)) {
    const std::string path = shown(util::display_path(s->path));
    return s->previous ? "put back what " + path + " held before"
                       : "remove " + path + ", which was not there before";
  }
  if (const auto* s = std::get_if<RemoveDir>(&step)) {
    const std::string path = shown(util::display_path(s->path));
    return s->recursive ? "remove the folder " + path + " and what is in it"
                        : "remove the folder " + path + " if nothing is left in it";
  }
  const auto& s = std::get<CustomStep>(step);
  const std::string whose = "the " + shown(s.observer) + " observer's change";
  if (s.data.is_object()) {
    auto it = s.data.find("path");
    if (it != s.data.end() && it->is_string())
      return "undo " + whose + " to " + shown(it->get_ref<const std::string&>());
  }
  return "undo " + whose;
}

Result<std::string> InstallTxn::read_file(const fs::path& path, platform::FileOps& ops) {
  return platform::read_own_file(path, kMaxFileBytes, ops);
}

Result<InstallTxn> InstallTxn::load(const fs::path& path, platform::FileOps& ops) {
  InstallTxn txn;
  auto bytes = read_file(path, ops);
  if (bytes) {
    if (!utf8::valid(*bytes)) {
      return Error(util::display_path(path) + " is not UTF-8")
          .context("read " + util::display_path(path));
    }
    if (!is_blank(*bytes)) {
      VQ_ASSIGN(txn, from_json(*bytes).context("parse " + util::display_path(path)));
    }
  } else if (!platform::is_not_found(bytes.error())) {
    return std::move(bytes).error().context("read " + util::display_path(path));
  }
  txn.path_ = path;
  txn.ops_ = &ops;
  VQ_TRY(txn.save());
  return txn;
}

Result<std::string> InstallTxn::to_json() const {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("steps");
  w.begin_array();
  for (const UndoStep& step : steps_) {
    w.begin_object();
    w.key("op");
    if (const auto* s = std::get_if<RestoreFile>(&step)) {
      w.string(kOps[0]);
      VQ_ASSIGN(std::string p, util::stored_path(s->path));
      w.key("path");
      w.string(p);
      w.key("previous");
      if (s->previous) {
        w.string(*s->previous);
      } else {
        w.null();
      }
    } else if (const auto* s = std::get_if<RemoveDir>(&step)) {
      w.string(kOps[1]);
      VQ_ASSIGN(std::string p, util::stored_path(s->path));
      w.key("path");
      w.string(p);
      w.key("recursive");
      w.boolean(s->recursive);
    } else {
      const auto& c = std::get<CustomStep>(step);
      w.string(kOps[2]);
      w.key("observer");
      w.string(c.observer);
      w.key("data");
      w.value(c.data);
    }
    w.end_object();
  }
  w.end_array();
  if (undone_) {
    w.key(kUndoneKey);
    w.boolean(true);
  }
  w.end_object();
  return out;
}

Result<InstallTxn> InstallTxn::from_json(std::string_view text) {
  InstallTxn txn;
  VQ_TRY(json::read_document(text, json::Input::Text, [&](json::Reader& r) {
    return read_txn(r, txn.steps_, txn.undone_);
  }));
  return txn;
}

Result<void> InstallTxn::save() {
  if (!path_) return ok();
  const fs::path parent = path_->parent_path();
  if (!parent.empty()) VQ_TRY(ops_->create_directories(parent, platform::kPrivateDirMode));
  VQ_ASSIGN(std::string text, to_json());
  return platform::write_atomic(*path_, text, util::kSharedFileWrite, *ops_);
}

Result<void> InstallTxn::push(UndoStep step) {
  steps_.push_back(std::move(step));
  return save();
}

Result<void> InstallTxn::create_dir_all(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  // The top-most directory this call creates: undoing it prunes everything created below.
  fs::path top = dir;
  for (;;) {
    fs::path parent = top.parent_path();
    if (parent.empty() || parent == top) break;
    if (platform::kind_at(parent)) break;
    top = std::move(parent);
  }
  VQ_TRY(push(RemoveDir{top, false}));
  // Folders made in the user's tree (a tool's settings folder) are readable as usual but never
  // writable by others, whatever the umask: another user's file renamed into one would be read
  // as the candidate's settings.
  auto made = ops_->create_directories(dir, kToolDirMode);
  if (!made) return std::move(made).error().context("create " + util::display_path(dir));
  return ok();
}

Result<void> InstallTxn::write_file(const fs::path& path, std::string_view contents) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) VQ_TRY(create_dir_all(parent));
  VQ_ASSIGN(std::optional<std::string> previous, util::read_text_if_exists(path, *ops_));
  VQ_TRY(push(RestoreFile{path, std::move(previous)}));
  return platform::write_atomic(path, contents, util::kSharedFileWrite, *ops_);
}

Result<void> InstallTxn::undo(const UndoStep& step, const ObserverList& observers) {
  if (const auto* s = std::get_if<RestoreFile>(&step)) {
    if (s->previous)
      return platform::write_atomic(s->path, *s->previous, util::kSharedFileWrite, *ops_);
    auto removed = ops_->remove(s->path);
    if (!removed && !platform::is_not_found(removed.error())) return removed;
    return ok();
  }
  if (const auto* s = std::get_if<RemoveDir>(&step)) {
    if (!s->recursive) {
      (void)util::prune_empty_dirs(s->path);
      return ok();
    }
    return platform::remove_tree(s->path);
  }
  const auto& c = std::get<CustomStep>(step);
  ObserverHandle observer = find_observer(observers, c.observer);
  if (!observer) return Error("no observer " + c.observer + " to undo this step");
  return observer->uninstall(c.data);
}

std::vector<std::string> InstallTxn::rollback(const ObserverList& observers) {
  std::vector<std::string> problems;
  std::vector<UndoStep> failed;
  while (!steps_.empty()) {
    UndoStep step = std::move(steps_.back());
    steps_.pop_back();
    if (auto r = undo(step, observers); !r) {
      problems.push_back("could not " + describe_step(step) + ": " + r.error().to_string());
      failed.push_back(std::move(step));
    }
    // The file lists only what is still to be taken; the failed steps come back at the end.
    (void)save();
  }
  std::reverse(failed.begin(), failed.end());
  steps_ = std::move(failed);
  if (auto r = save(); !r) problems.push_back("save install txn: " + r.error().to_string());
  return problems;
}

namespace util {

bool prune_empty_dirs(const fs::path& dir, const platform::LinkInfo& links) {
  std::error_code ec;
  const std::optional<platform::FileKind> kind = platform::kind_at(dir, links);
  if (!kind) return true;
  // Never walk into a link or a junction: what it points at is not ours.
  if (kind != platform::FileKind::kDirectory) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return !platform::kind_at(dir, links);
  bool all_gone = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (platform::kind_at(it->path(), links) == platform::FileKind::kDirectory) {
      if (!prune_empty_dirs(it->path(), links)) all_gone = false;
    } else {
      all_gone = false;
    }
  }
  if (ec) return false;
  if (!all_gone) return false;
  return fs::remove(dir, ec) && !ec;
}

}  // namespace util

}  // namespace vq::observers
