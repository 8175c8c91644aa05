#include "cli/cmds/cleanup.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/text/path_text.hpp"
#include "browser/native_host/host_install.hpp"
#include "browser/native_host/pointer.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"
#include "ipc/transport.hpp"
#include "observers/install/install_txn.hpp"
#include "pipeline/journal.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/record.hpp"
#include "start/arm.hpp"
#include "start/provision.hpp"

namespace vq::cli::cmds {
namespace {

namespace fs = std::filesystem;
namespace st = ui::styles;
using session::SessionPhase;

// What the program itself creates directly in a data home. `dev` and `bin` are shared with
// the user's own files: of them only what the program makes there counts (own_inner_entry).
constexpr std::string_view kOwnFolders[] = {"sessions", "spool", "run"};
constexpr std::string_view kSharedFolders[] = {"dev", "bin"};
constexpr std::string_view kOwnFiles[] = {"config.toml", "current", "delivery.log"};
// The executable's names in `bin` (the npm wrapper's download) and the copies an update leaves.
constexpr std::string_view kOwnExecutables[] = {"vantorque", "vantorque.exe", "vantorque.old",
                                                "vantorque.old.exe"};

bool listens(const session::DataHome& home, std::string_view id) {
  return ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home, id)});
}

// Takes the lock of the session's journal, which its recorder (and a finish) holds while it
// writes, into `held`: while it is held no recorder of the session can come up, so the session
// stays as it was judged while its files are dealt with. False when another process holds it.
bool hold_session(const session::DataHome& home, std::string_view id,
                  std::optional<platform::FileLock>& held) {
  auto lock = platform::FileLock::try_acquire(session::paths::session_dir(home, id) /
                                              pipeline::Journal::kLockFileName);
  // A lock that cannot be had at all tells nothing: the session is judged by its pipe alone.
  if (!lock) return true;
  if (!*lock) return false;
  held = std::move(**lock);
  return true;
}

void say(const ui::Styled& line) {
  ui::write_text(platform::Stream::Out, line + "\n");
}

// One run of cleanup: the file operations it goes through, and how many problems it met (each
// said as it is met).
struct Cleanup {
  platform::FileOps& files;
  std::size_t problems = 0;

  void problem(const std::string& text) {
    say(text);
    ++problems;
  }
};

// Whether the folder `a` is the folder `b`, whatever names lead to them.
bool same_folder(platform::FileOps& files, const fs::path& a, const fs::path& b) {
  auto opened = files.open(a, platform::OpenMode::kRead);
  return opened && platform::is_same_file(*opened, b);
}

bool ended(SessionPhase phase) {
  return phase == SessionPhase::Uploaded || phase == SessionPhase::Cleaned ||
         phase == SessionPhase::Aborted;
}

// An entry the program wrote: one of its own names, or the temporary sibling an atomic write of
// one of its files leaves behind when it is interrupted.
bool own_entry(const std::string& name) {
  for (std::string_view own : kOwnFolders) {
    if (name == own) return true;
  }
  for (std::string_view own : kOwnFiles) {
    if (name == own || name.starts_with(std::string(own) + ".")) return true;
  }
  return false;
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What the program makes inside `dev` (the work folders of `dev observe`) and inside `bin`
// (the program itself, the copy an update keeps, an update's staging folder, and the name the
// running executable has there).
bool own_inner_entry(std::string_view folder, const std::string& name,
                     const std::string& exe_name) {
  if (folder == "dev") return name.starts_with("observe-") && lower_hex(name.substr(8), 8);
  for (std::string_view own : kOwnExecutables) {
    if (name == own) return true;
  }
  if (name.starts_with(".vantorque-update-") && lower_hex(name.substr(18), 12)) return true;
  return !exe_name.empty() && name == exe_name;
}

// Forgets the recorded-browser pointer once nothing can use it any more: no recorder listens on
// its socket (whatever data home the session is of) or for its session here, and its session
// has ended (or cannot be read). Once no pointer is left, no session uses the native host's
// wrapper and manifests either, and those go too: returns how many of them went.
std::size_t drop_stale_browser_pointer(const session::DataHome& home, platform::FileOps& files) {
  const fs::path pointer = native_host::active_session_path(home.user_home);
  if (auto active = browser::native_host::read_active_session(home.user_home)) {
    if (browser::native_host::is_live(*active)) return 0;
    const std::string& id = active->session;
    if (session::paths::is_session_id(id) && listens(home, id)) return 0;
    auto record = session::SessionRecord::load(session::paths::state_file(home, id));
    if (record.ok() && !ended(record->phase)) return 0;
    if (auto removed = files.remove(pointer);
        !removed && !platform::is_not_found(removed.error())) {
      return 0;
    }
  } else if (auto there = files.exists(pointer); !there || *there) {
    return 0;
  }
  return browser::native_host::remove_leftovers(browser::kThisOs, home.user_home);
}

// What becomes of a session's spool files.
enum class SpoolFate { Keep, Remove, RemoveAfterEnd };

// Whether a spool file holds lines of the recording itself: a draining file (and its mark), one
// kept aside unread, which a delivered session's finish could not take in, or the lines that
// arrived after its bundle was written, which `submit` set aside (".aside-{n}"; ".kept-{n}" of
// older versions). A plain spool file holds only what came after the end.
bool holds_recorded_lines(std::string_view name) {
  return name.find(".draining") != std::string_view::npos ||
         name.find(".aside-") != std::string_view::npos ||
         name.find(".kept-") != std::string_view::npos;
}

// What becomes of the spool files, judged the same way for cleanup and uninstall: those that
// go, and those that stay, of which `unbundled` hold lines that no bundle has.
struct SpoolSort {
  std::vector<fs::path> remove;
  std::set<std::string> stay;
  std::size_t unbundled = 0;
};

// Sorts the regular files of the spool folder. Those of a session that `keep_all` names, or that
// may still record or deliver, all stay. Those of sessions that ended or that this data home does
// not hold go: no recorder will ever drain them, and a hook that fires after submit would
// otherwise leave them for good. But for a session that was not aborted, its draining and
// kept-aside files stay: they hold lines that no bundle has, also once its folder is gone.
SpoolSort sort_spool(const session::DataHome& home, platform::FileOps& files,
                     const std::function<bool(const std::string&)>& keep_all) {
  SpoolSort out;
  std::map<std::string, SpoolFate> fate_by_id;
  auto entries = files.list_directory(session::paths::spool_dir(home));
  if (!entries) return out;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular) continue;
    const std::string name = path_bytes(entry.name);
    // "{id}.ndjson", "{id}.draining{pid}-{hex}" and its ".done" mark, "{name}.aside-{n}": the id
    // never holds a dot.
    const std::string id = name.substr(0, name.find('.'));
    auto known = fate_by_id.find(id);
    if (known == fate_by_id.end()) {
      SpoolFate fate = keep_all(id) ? SpoolFate::Keep : SpoolFate::Remove;
      if (fate != SpoolFate::Keep && session::paths::is_session_id(id)) {
        fate = SpoolFate::RemoveAfterEnd;
        // A session folder that cannot be examined may hold a live session: its spool stays.
        auto there = files.exists(session::paths::session_dir(home, id));
        if (!there || *there) {
          auto record = session::SessionRecord::load(session::paths::state_file(home, id));
          // A record that does not read may be mid-write: its spool stays.
          const bool drop = there && record.ok() && ended(record->phase) && !listens(home, id);
          fate = !drop                                    ? SpoolFate::Keep
                 : record->phase == SessionPhase::Aborted ? SpoolFate::Remove
                                                          : SpoolFate::RemoveAfterEnd;
        }
      }
      known = fate_by_id.emplace(id, fate).first;
    }
    if (known->second == SpoolFate::Keep ||
        (known->second == SpoolFate::RemoveAfterEnd && holds_recorded_lines(name))) {
      out.stay.insert(name);
      if (known->second == SpoolFate::RemoveAfterEnd && !name.ends_with(".done")) ++out.unbundled;
    } else {
      out.remove.push_back(entry.name);
    }
  }
  return out;
}

// Why spool files stay, after "kept".
std::string unbundled_spool_text(const session::DataHome& home, std::size_t count) {
  return std::to_string(count) + " spool " + (count == 1 ? "file" : "files") + " in " +
         path_lossy(session::paths::spool_dir(home)) + " holding lines that no bundle has";
}

// Removes the spool files that sort_spool lets go, of the session `only` when given; how many
// went. Each one that could not go is a problem. How many stay holding lines that no bundle has
// is counted in `kept`.
std::size_t remove_undrained_spool(const session::DataHome& home,
                                   const std::optional<std::string>& only, Cleanup& run,
                                   std::size_t& kept) {
  const SpoolSort sorted = sort_spool(home, run.files, [&](const std::string& id) {
    return only && id != session::paths::sanitize_name(*only);
  });
  kept = sorted.unbundled;
  std::size_t removed = 0;
  for (const fs::path& name : sorted.remove) {
    const fs::path file = session::paths::spool_dir(home) / name;
    if (auto gone = run.files.remove(file)) {
      ++removed;
    } else if (!platform::is_not_found(gone.error())) {
      run.problem("could not remove " + path_lossy(file) + ": " + gone.error().to_string());
    }
  }
  return removed;
}

// Takes back what a session installed. One that has not ended may be started again, and its
// next start must put its hooks back: the transaction records that they were undone.
Result<std::vector<std::string>> undo_session_steps(const fs::path& dir, SessionPhase phase) {
  if (ended(phase)) return vq::start::arm::uninstall(dir);
  return vq::start::arm::undo_for_resume(dir);
}

std::string resume_advice(const std::string& id) {
  return id + ": the recorder is not running; `vantorque start " + id +
         "` installs the hooks again and records on, and `vantorque submit` uploads what was "
         "captured";
}

// Whether a delivered session's recording exists only in its folder: an offline session's bundle
// (and journal) was never uploaded anywhere.
bool offline_recording(const session::DataHome& home, const std::string& id,
                       const session::SessionRecord& record) {
  if (!record.offline && record.api) return false;
  std::error_code ec;
  if (record.bundle && fs::exists(record.bundle->path, ec)) return true;
  return fs::exists(session::paths::session_dir(home, id) / "journal.ndjson", ec);
}

// The sessions whose recording exists only here, in the order of `ids`: every one not uploaded,
// and any whose record does not read (it may be mid-write, or damaged; its journal may still be
// whole); apart, the offline ones that were delivered.
struct OnlyHere {
  std::vector<std::string> not_uploaded;
  std::vector<std::string> offline;

  bool empty() const { return not_uploaded.empty() && offline.empty(); }
  std::vector<std::string> all() const {
    std::vector<std::string> out = not_uploaded;
    out.insert(out.end(), offline.begin(), offline.end());
    return out;
  }
};

OnlyHere only_here(const session::DataHome& home, const std::vector<std::string>& ids) {
  OnlyHere out;
  for (const std::string& id : ids) {
    auto record = session::SessionRecord::load(session::paths::state_file(home, id));
    if (record.ok() &&
        (record->phase == SessionPhase::Uploaded || record->phase == SessionPhase::Cleaned)) {
      if (offline_recording(home, id, *record)) out.offline.push_back(id);
      continue;
    }
    out.not_uploaded.push_back(id);
  }
  return out;
}

// "Session a" or "Sessions a, b".
std::string ids_text(const std::vector<std::string>& ids) {
  std::string out = ids.size() == 1 ? "Session " : "Sessions ";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ", ") + ids[i];
  return out;
}

// ---- What an interrupted start or write leaves behind

// The process id in the name an atomic write gives its temporary sibling,
// "{file}.{suffix}{pid}-{serial}", for one of `suffixes`; none for any other name.
std::optional<int> temp_writer(const std::string& name,
                               std::initializer_list<std::string_view> suffixes) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(dot + 1);
  bool known = false;
  for (std::string_view suffix : suffixes) {
    if (rest.starts_with(suffix)) {
      rest.remove_prefix(suffix.size());
      known = true;
      break;
    }
  }
  const std::size_t dash = rest.find('-');
  if (!known || dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() ||
      rest.find_first_not_of("0123456789-") != std::string_view::npos ||
      rest.find('-', dash + 1) != std::string_view::npos || dash > 9) {
    return std::nullopt;
  }
  return std::stoi(std::string(rest.substr(0, dash)));
}

// Removes from `dir` (not below it) the temporary files of atomic writes whose writer is gone;
// how many went. Each one that could not go is a problem of session `id`.
std::size_t remove_stale_temps(const fs::path& dir,
                               std::initializer_list<std::string_view> suffixes,
                               const std::string& id, Cleanup& run) {
  std::size_t removed = 0;
  auto entries = run.files.list_directory(dir);
  if (!entries) return 0;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular) continue;
    const auto writer = temp_writer(path_bytes(entry.name), suffixes);
    if (!writer || platform::process_running(*writer)) continue;
    const fs::path file = dir / entry.name;
    if (auto gone = run.files.remove(file)) {
      ++removed;
    } else if (!platform::is_not_found(gone.error())) {
      run.problem(id + ": could not remove " + path_lossy(file) + ": " + gone.error().to_string());
    }
  }
  return removed;
}

// The program's own temporary files that an interrupted write left in the session's folder,
// in its workspace's agent folders and beside every file its install transaction changes (read
// before the rollback, which forgets them): how many went. Only temporary names whose writer no
// longer runs are touched.
std::size_t remove_temp_files(const fs::path& session_dir, const session::SessionRecord& record,
                              Cleanup& run) {
  std::set<fs::path> dirs;
  if (record.workspace) {
    dirs.insert(*record.workspace);
    for (const char* agent : {".claude", ".codex", ".cursor"})
      dirs.insert(*record.workspace / path_from_text(agent));
  }
  if (auto text = observers::InstallTxn::read_file(session_dir / "install.json", run.files)) {
    if (auto txn = observers::InstallTxn::from_json(*text)) {
      for (const observers::UndoStep& step : txn->steps()) {
        if (const auto* file = std::get_if<observers::RestoreFile>(&step)) {
          dirs.insert(file->path.parent_path());
        } else if (const auto* made = std::get_if<observers::RemoveDir>(&step)) {
          dirs.insert(made->path);
        }
      }
    }
  }
  const std::string& id = record.session;
  std::size_t removed = remove_stale_temps(session_dir, {"vqtmp", "tmp"}, id, run);
  for (const fs::path& dir : dirs) {
    if (dir != session_dir) removed += remove_stale_temps(dir, {"vqtmp"}, id, run);
  }
  return removed;
}

// Session folders that a start stopped before their record was in place (only a temporary
// state.json): a complete record becomes the session's, so `start` resumes it; a folder of
// nothing but such leftovers goes. Each says so; how many were settled.
std::size_t settle_half_made_sessions(const session::DataHome& home,
                                      const std::optional<std::string>& only, Cleanup& run) {
  std::size_t settled = 0;
  const fs::path sessions = session::paths::sessions_dir(home);
  auto entries = run.files.list_directory(sessions);
  if (!entries) return 0;
  for (const platform::DirEntry& entry : *entries) {
    const std::string id = path_bytes(entry.name);
    const fs::path dir = sessions / entry.name;
    if (!session::paths::is_session_id(id) || (only && *only != id) ||
        entry.kind != platform::FileKind::kDirectory) {
      continue;
    }
    // Only a folder known to lack its record is settled here.
    if (auto there = run.files.exists(dir / "state.json"); !there || *there) continue;
    auto inner = run.files.list_directory(dir);
    if (!inner) continue;
    std::vector<fs::path> temps;
    bool others = false;
    for (const platform::DirEntry& file : *inner) {
      const std::string name = path_bytes(file.name);
      const auto writer =
          name.starts_with("state.json.") ? temp_writer(name, {"tmp"}) : std::nullopt;
      if (writer && !platform::process_running(*writer)) {
        temps.push_back(dir / file.name);
      } else {
        others = true;
      }
    }
    if (temps.empty()) continue;
    std::optional<fs::path> whole;
    for (const fs::path& temp : temps) {
      auto record = session::SessionRecord::load(temp);
      if (record.ok() && record->session == id) whole = temp;
    }
    if (whole) {
      if (auto moved = run.files.rename(*whole, dir / "state.json"); !moved) {
        run.problem(id + ": could not restore the record that an interrupted start left: " +
                    moved.error().to_string());
        continue;
      }
      say(id +
          ": restored the record that an interrupted start left unfinished; `vantorque "
          "start " +
          id + "` resumes it");
      ++settled;
    } else if (!others) {
      if (auto gone = platform::remove_tree(dir, run.files); !gone) {
        run.problem(id + ": could not remove the session folder that an interrupted start left: " +
                    gone.error().to_string());
        continue;
      }
      say(id + ": removed the session folder that an interrupted start left half-made");
      ++settled;
    }
  }
  return settled;
}

// The names kept in a data home, a few of them and how many more.
std::string kept_list(const std::vector<std::string>& kept) {
  constexpr std::size_t kShown = 3;
  std::string out;
  for (std::size_t i = 0; i < kept.size() && i < kShown; ++i) out += (i == 0 ? "" : ", ") + kept[i];
  if (kept.size() > kShown) out += " and " + std::to_string(kept.size() - kShown) + " more";
  return out;
}

}  // namespace

std::vector<std::string> live_sessions(const session::DataHome& home,
                                       const std::vector<std::string>& ids) {
  std::vector<std::string> live;
  for (const std::string& id : ids) {
    if (listens(home, id)) live.push_back(id);
  }
  return live;
}

void prefix_problems(std::string_view id, const std::vector<std::string>& problems,
                     std::vector<std::string>& collected) {
  for (const std::string& problem : problems) collected.push_back(std::string(id) + ": " + problem);
}

std::string removal_hint(update::InstallMethod method, const fs::path& exe) {
  switch (method) {
    case update::InstallMethod::Winget:
      return "winget uninstall --id Vantorque.Vantorque";
    case update::InstallMethod::Npm:
      return "nothing else: the npm wrapper's download was in that directory";
    case update::InstallMethod::Standalone:
      break;
  }
  return "delete " + path_lossy(exe);
}

Result<std::vector<std::string>> remove_data_home(const fs::path& root, const fs::path& exe,
                                                  const std::set<std::string>& keep,
                                                  const std::set<std::string>& keep_spool,
                                                  platform::FileOps& files) {
  std::vector<std::string> kept;
  const std::optional<platform::FileKind> root_kind = platform::kind_at(root);
  if (!root_kind) return kept;
  const auto failed = [&](Error error) {
    return std::move(error).context("remove " + path_lossy(root));
  };
  // A data home that is a link is emptied where it leads; only the link itself goes at the end.
  fs::path dir = root;
  if (root_kind == platform::FileKind::kSymlink) {
    auto real = platform::real_path(root);
    if (!real) return failed(std::move(real).error());
    dir = std::move(*real);
  }
  // The running executable counts as the program's own in `bin` only when it lies there.
  std::string exe_name;
  if (!exe.empty() && same_folder(files, exe.parent_path(), dir / "bin")) {
    exe_name = path_bytes(exe.filename());
  }
  auto entries = files.list_directory(dir);
  if (!entries) return failed(std::move(entries).error());
  std::vector<fs::path> own;
  bool sessions_kept = false;
  for (const platform::DirEntry& entry : *entries) {
    const std::string name = path_bytes(entry.name);
    const fs::path path = dir / entry.name;
    const bool shared = std::find(std::begin(kSharedFolders), std::end(kSharedFolders), name) !=
                        std::end(kSharedFolders);
    const bool holds_kept = (name == "sessions" && !keep.empty()) ||
                            (name == "spool" && (!keep.empty() || !keep_spool.empty()));
    // A link or junction is never a folder here: it goes itself, whatever it leads to.
    const bool folder = entry.kind == platform::FileKind::kDirectory;
    if (holds_kept && folder) {
      // Everything but what belongs to a kept session (its folder, its spool files) and the
      // spool files that stay on their own.
      auto inner = files.list_directory(path);
      if (!inner) return failed(std::move(inner).error());
      for (const platform::DirEntry& e : *inner) {
        const std::string inner_name = path_bytes(e.name);
        if (keep.count(inner_name.substr(0, inner_name.find('.'))) == 0 &&
            (name != "spool" || keep_spool.count(inner_name) == 0)) {
          own.push_back(path / e.name);
        } else {
          sessions_kept = true;
        }
      }
    } else if (shared && folder) {
      // Only what the program made goes; the folder stays with whatever else it holds.
      auto inner = files.list_directory(path);
      if (!inner) return failed(std::move(inner).error());
      bool others = false;
      for (const platform::DirEntry& e : *inner) {
        const std::string inner_name = path_bytes(e.name);
        if (own_inner_entry(name, inner_name, exe_name)) {
          own.push_back(path / e.name);
        } else {
          others = true;
          kept.push_back(name + "/" + inner_name);
        }
      }
      if (!others) own.push_back(path);
    } else if (own_entry(name)) {
      own.push_back(path);
    } else {
      kept.push_back(name);
    }
  }
  for (const fs::path& path : own) {
    if (auto gone = platform::remove_tree(path, files); !gone)
      return failed(std::move(gone).error());
  }
  // Left in place when the user keeps files of their own there.
  if (kept.empty() && !sessions_kept) {
    auto gone = root_kind == platform::FileKind::kSymlink ? files.remove(root)
                                                          : files.remove_directory(root);
    if (!gone && !platform::is_not_found(gone.error())) return failed(std::move(gone).error());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<int> cmd_cleanup(const session::DataHome& home, const CleanupOptions& options) {
  return cleanup(home, options, platform::real_file_ops());
}

Result<int> cleanup(const session::DataHome& home, const CleanupOptions& options,
                    platform::FileOps& files) {
  const Ui ui = Ui::detect();
  const bool force = options.force;
  const std::optional<std::string> session = nonempty(options.session);
  std::vector<std::string> ids;
  if (auto id = session) {
    ids.push_back(*id);
  } else {
    ids = session::paths::list_sessions(home);
  }
  Cleanup run{files};
  std::size_t touched = settle_half_made_sessions(home, session, run);
  if (touched > 0 && !session) ids = session::paths::list_sessions(home);
  for (const std::string& id : ids) {
    // Only ids in the session-id form name a directory of ours.
    if (!session::paths::is_session_id(id)) continue;
    auto record = session::SessionRecord::load(session::paths::state_file(home, id));
    if (!record.ok()) continue;
    std::optional<platform::FileLock> held;
    const bool live = listens(home, id) || (!ended(record->phase) && !hold_session(home, id, held));
    if (live && !force) {
      say(id + ": still recording; use `vantorque submit` or `vantorque abort` (or --force)");
      continue;
    }
    // The folder a long data home's socket was given is of no use once the session has ended.
    if (!live && ended(record->phase)) (void)session::paths::remove_socket_folder(home, id);
    const fs::path dir = session::paths::session_dir(home, id);
    if (const std::size_t temps = remove_temp_files(dir, *record, run)) {
      say(id + ": removed " + std::to_string(temps) + " temporary " +
          (temps == 1 ? "file" : "files") + " that an interrupted write left");
      ++touched;
    }
    const std::size_t steps = vq::start::arm::install_steps(dir).value_or(0);
    VQ_ASSIGN(std::vector<std::string> problems, undo_session_steps(dir, record->phase));
    if (steps > 0) {
      const std::size_t removed = problems.size() > steps ? 0 : steps - problems.size();
      say(id + ": removed " + std::to_string(removed) + " installed changes");
      ++touched;
    }
    // The workspace folder a start made and could not take back.
    const auto left =
        vq::start::provision::take_back_left_folder(dir / vq::start::provision::kWorkspaceMadeNote);
    if (left.removed) {
      say(id + ": removed " + path_lossy(*left.removed) +
          ", the workspace folder a start that did not finish left");
      ++touched;
    }
    if (left.problem) problems.push_back(*left.problem);
    for (const std::string& problem : problems) say(id + ": could not undo: " + problem);
    run.problems += problems.size();
    if (!problems.empty()) continue;
    if (record->phase == SessionPhase::Aborted || record->phase == SessionPhase::Uploaded) {
      VQ_TRY(record->set_phase(SessionPhase::Cleaned));
      VQ_TRY(record->save(session::paths::state_file(home, id), files));
    } else if (steps > 0 && record->phase < SessionPhase::Uploaded && !live) {
      say(resume_advice(id));
    }
  }
  std::size_t unbundled = 0;
  if (const std::size_t spooled = remove_undrained_spool(home, session, run, unbundled)) {
    say("removed " + std::to_string(spooled) + " spool " + (spooled == 1 ? "file" : "files") +
        " of sessions that ended or do not exist");
    ++touched;
  }
  if (unbundled > 0) {
    say("kept " + unbundled_spool_text(home, unbundled));
    ++touched;
  }
  if (const std::size_t leftovers = drop_stale_browser_pointer(home, files)) {
    say("removed " + std::to_string(leftovers) + " native-messaging host " +
        (leftovers == 1 ? "file" : "files") + " that no session uses");
    ++touched;
  }
  if (touched == 0 && run.problems == 0)
    say(ui::glyph(ui, ui::GlyphKind::Ok) + " Nothing to clean up.");
  return run.problems > 0 ? exit_code::kError : exit_code::kOk;
}

namespace {

// The running program, when it lies in the data home's `bin`, goes first: where a running
// program cannot be deleted (Windows) it is moved out of the way, so that the rest of the data
// home can go. Where it then lies, when it could not be deleted.
Result<std::optional<fs::path>> set_aside_running_program(const fs::path& root, const fs::path& exe,
                                                          platform::FileOps& files) {
  if (exe.empty() || !same_folder(files, exe.parent_path(), root / "bin")) {
    return std::optional<fs::path>();
  }
  auto removed = platform::remove_program_file(exe);
  if (!removed) return std::move(removed).error().context("remove " + path_lossy(exe));
  return removed;
}

}  // namespace

Result<int> cmd_uninstall(const session::DataHome& home, const UninstallOptions& options) {
  return uninstall(home, options, platform::real_file_ops());
}

Result<int> uninstall(const session::DataHome& home, const UninstallOptions& options,
                      platform::FileOps& files) {
  const Ui ui = Ui::detect();
  const std::vector<std::string> sessions = session::paths::list_sessions(home);
  if (auto live = live_sessions(home, sessions); !live.empty()) {
    std::string ids;
    for (const std::string& id : live) ids += (ids.empty() ? "" : ", ") + id;
    return Exit::make(exit_code::kError,
                      "sessions still recording: " + ids + ". Submit or abort them first.");
  }
  const OnlyHere only = only_here(home, sessions);
  const std::vector<std::string> kept_sessions = only.all();
  const std::set<std::string> keep(kept_sessions.begin(), kept_sessions.end());
  // The spool files of a session that may record again all wait for its recorder. Those of an
  // offline session kept whole are judged as any delivered session's are, so the ones holding
  // lines no bundle has are named (its folder keeps the others).
  const std::set<std::string> resumable(only.not_uploaded.begin(), only.not_uploaded.end());
  const auto kept_whole = [&](const std::string& id) { return resumable.count(id) > 0; };
  const std::string root = path_bytes(home.root);
  std::string question = "Remove every installed hook and all local session data in " + root + "?";
  const std::string folders = path_lossy(session::paths::sessions_dir(home));
  const auto stay = [](const std::vector<std::string>& ids) {
    return ids.size() == 1 ? std::string("its folder stays") : std::string("their folders stay");
  };
  if (!only.not_uploaded.empty()) {
    say(ui::glyph(ui, ui::GlyphKind::Warn) + " " + ids_text(only.not_uploaded) +
        " not uploaded: the recording exists only here, so " + stay(only.not_uploaded) + " in " +
        folders + ".");
  }
  if (!only.offline.empty()) {
    say(ui::glyph(ui, ui::GlyphKind::Warn) + " " + ids_text(only.offline) +
        " recorded offline: the bundle exists nowhere else, so " + stay(only.offline) + " in " +
        folders + ".");
  }
  if (!only.empty() || sort_spool(home, files, kept_whole).unbundled > 0) {
    question = "Remove every installed hook and the rest of the local data in " + root + "?";
  }
  if (only.empty() && !sessions.empty()) {
    say(ui::glyph(ui, ui::GlyphKind::Warn) +
        " Your record stays online, but `vantorque record` stops working here.");
    say("  To open it later, open your invite link and choose \"Email me a link to my record\".");
  }
  if (!options.yes && !ui::confirm(question)) {
    say("Nothing removed.");
    return exit_code::kOk;
  }
  // The sessions that may record again are held until their files are dealt with: a recorder
  // that starts meanwhile waits, instead of coming up on a socket about to be removed. One that
  // came up since the question was asked is still recording.
  std::vector<platform::FileLock> held;
  std::vector<std::string> busy;
  for (const std::string& id : only.not_uploaded) {
    std::optional<platform::FileLock> lock;
    if (!hold_session(home, id, lock)) busy.push_back(id);
    if (lock) held.push_back(std::move(*lock));
  }
  for (const std::string& id : live_sessions(home, sessions)) {
    if (std::find(busy.begin(), busy.end(), id) == busy.end()) busy.push_back(id);
  }
  if (!busy.empty()) {
    std::string ids;
    for (const std::string& id : busy) ids += (ids.empty() ? "" : ", ") + id;
    return Exit::make(exit_code::kError,
                      "sessions still recording: " + ids + ". Submit or abort them first.");
  }
  std::vector<std::string> collected;
  for (const std::string& id : sessions) {
    const fs::path dir = session::paths::session_dir(home, id);
    // A session kept unfinished may be started again once the program is back: it puts its
    // hooks back.
    auto problems =
        resumable.count(id) ? vq::start::arm::undo_for_resume(dir) : vq::start::arm::uninstall(dir);
    if (problems.ok()) {
      prefix_problems(id, *problems, collected);
    } else {
      std::string line = id;
      for (const std::string& text : problems.error().chain()) line += ": " + text;
      collected.push_back(std::move(line));
    }
  }
  if (!collected.empty()) {
    for (const std::string& text : collected) say("could not undo: " + text);
    return Exit::make(exit_code::kError,
                      "left " + root + " in place so nothing is lost; fix and rerun");
  }
  // Nothing serves any session now: the folders their sockets were given outside the data home
  // go before the notes that name them.
  for (const std::string& id : sessions) (void)session::paths::remove_socket_folder(home, id);
  const fs::path exe = current_exe_path();
  const update::InstallMethod method = update::detect_install_method(exe, home);
  // The recorded-browser pointer lives under the user's home whatever the data home is, and may
  // name a session of another data home that still records: it goes only with a session of
  // this one. It goes first, since its folder may be the data home itself.
  if (auto id = native_host::read_active_session_id(home.user_home);
      id && std::find(sessions.begin(), sessions.end(), *id) != sessions.end()) {
    const fs::path pointer = native_host::active_session_path(home.user_home);
    (void)files.remove(pointer);
    // Its folder goes too when nothing else is left in it.
    (void)files.remove_directory(pointer.parent_path());
  }
  VQ_ASSIGN(const std::optional<fs::path> aside, set_aside_running_program(home.root, exe, files));
  // Judged once nothing can record any more, just before the files go.
  const SpoolSort spool = sort_spool(home, files, kept_whole);
  VQ_ASSIGN(std::vector<std::string> kept,
            remove_data_home(home.root, exe, keep, spool.stay, files));
  if (aside) {
    say(ui::glyph(ui, ui::GlyphKind::Warn) +
        " The running program could not be deleted; it was "
        "moved to " +
        path_lossy(*aside) + ", to be deleted at the next restart or by the system's clean-up.");
  }
  if (kept.empty() && keep.empty() && spool.stay.empty()) {
    say(ui::glyph(ui, ui::GlyphKind::Ok) + " Removed " + root + ".");
  } else {
    say(ui::glyph(ui, ui::GlyphKind::Ok) + " Removed vantorque's data from " + root + ".");
    if (!kept.empty()) say("  Kept the folder and what else it holds: " + kept_list(kept) + ".");
  }
  for (const std::string& id : only.not_uploaded) {
    say("  Kept " + id + ", not uploaded: " + path_lossy(session::paths::session_dir(home, id)));
  }
  for (const std::string& id : only.offline) {
    say("  Kept " + id +
        ", recorded offline: " + path_lossy(session::paths::session_dir(home, id)));
  }
  if (spool.unbundled > 0) say("  Kept " + unbundled_spool_text(home, spool.unbundled));
  say("  To remove the program itself:");
  say("    " + ui::paint(st::emphasis, removal_hint(method, exe)));
  return exit_code::kOk;
}

}  // namespace vq::cli::cmds
