#include "start/arm.hpp"
#include "platform/file_info.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "browser/devtools/launch.hpp"
#include "browser/native_host/host_install.hpp"
#include "browser/native_host/owned_file.hpp"
#include "browser/native_host/pointer.hpp"
#include "observers/files.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/workspace/observer.hpp"
#include "platform/files.hpp"
#include "recorder/observers/observer_table.hpp"
#include "session/disclosure.hpp"
#include "session/observer_table.hpp"

namespace vq::start::arm {
namespace {

namespace fs = std::filesystem;
using observers::CustomStep;
using observers::InstallTxn;
using observers::RemoveDir;
using observers::RestoreFile;
using session::ObserverState;
using session::ObserverStatus;

constexpr std::string_view kInstallFile = "install.json";
constexpr std::string_view kExcludeHeader =
    "# vantorque: files this session added (removed again when the session ends)";

std::string quote_text(std::string_view text) {
  std::string out;
  json::write_string(utf8::lossy(text), out);
  return out;
}

std::vector<fs::path> step_paths(const InstallTxn& txn) {
  std::vector<fs::path> out;
  for (const auto& step : txn.steps()) {
    if (const auto* restore = std::get_if<RestoreFile>(&step)) {
      out.push_back(restore->path);
    } else if (const auto* custom = std::get_if<CustomStep>(&step)) {
      if (custom->data.is_object()) {
        auto it = custom->data.find("path");
        if (it != custom->data.end() && it->is_string())
          out.push_back(path_from_text(it->get<std::string>()));
      }
    }
  }
  return out;
}

// Keeps what the session added to a git workspace out of git's view, as the last undoable step
// of arming. Any failure here leaves git's view as it was and is not an error.
void write_exclude_block(const fs::path& workspace, InstallTxn& txn) {
  if (platform::kind_at(workspace / ".git") != platform::FileKind::kDirectory) return;
  std::vector<std::string> lines = exclude_patterns(step_paths(txn), workspace);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  const fs::path file = workspace / ".git" / "info" / "exclude";
  std::string current;
  if (auto text = observers::util::read_text_if_exists(file); text.ok() && *text) current = **text;
  std::set<std::string> have;
  for (std::string_view line : utf8::split_lines(current)) have.emplace(line);
  std::erase_if(lines, [&](const std::string& line) { return have.count(line) > 0; });
  if (lines.empty()) return;
  std::string text = current;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  if (!have.count(std::string(kExcludeHeader))) text += std::string(kExcludeHeader) + "\n";
  for (const auto& line : lines) text += line + "\n";
  (void)txn.write_file(file, text);
}

// Completes the active-browser pointer that the browser observer's install wrote for this
// session with the session's endpoint and spool file; a pointer of another session stays.
Result<void> point_browser_here(const ArmContext& ctx, InstallTxn& txn) {
  std::optional<schema::ActiveSession> active = browser::native_host::read_active_session(ctx.home);
  if (!active || active->session != ctx.session) return ok();
  active->socket = path_from_text(ctx.socket);
  active->spool = ctx.spool;
  VQ_ASSIGN(std::string bytes, active->serialize_pretty());
  return browser::owned_file::write(txn, browser::native_host::active_session_path(ctx.home), bytes,
                                    browser::owned_file::WriteOptions::for_pointer(ctx.session));
}

}  // namespace

observers::ObserverList observer_registry() {
  return recorder::observer_registry();
}

observers::ObserverHandle observer_by_id(std::string_view id) {
  return recorder::observer_by_id(id);
}

std::vector<PlannedObserver> observer_plan(const schema::Manifest& manifest) {
  std::vector<PlannedObserver> plan;
  for (const auto& spec : manifest.observer) plan.push_back(PlannedObserver{spec, false});
  if (manifest.profile == schema::Profile::Browser) return plan;
  for (const session::ObserverRow& row : session::observer_rows()) {
    if (row.implicit && manifest.observer_by_id(row.id) == nullptr) {
      plan.push_back(PlannedObserver{
          schema::ObserverSpec{std::string(row.id), false, std::nullopt, nullptr}, true});
    }
  }
  return plan;
}

observers::ObserverContext ArmContext::observer_context(const schema::ObserverSpec& spec) const {
  observers::ObserverContext ctx;
  ctx.session = session;
  ctx.observer = spec;
  ctx.workspace = workspace;
  ctx.home = home;
  ctx.session_dir = session_dir;
  ctx.exe = exe;
  ctx.manifest = manifest;
  ctx.recording_start = started_at;
  return ctx;
}

Result<std::vector<ObserverState>> arm_observers(const ArmContext& ctx) {
  auto loaded = InstallTxn::load(ctx.session_dir / kInstallFile);
  if (!loaded.ok()) return std::move(loaded).error().context("open install transaction");
  InstallTxn txn = std::move(*loaded);
  const observers::ObserverList registry = observer_registry();
  std::vector<ObserverState> states;
  for (const PlannedObserver& entry : observer_plan(*ctx.manifest)) {
    ObserverState state;
    state.id = entry.spec.id;
    state.required = entry.spec.required;
    state.group = entry.spec.group;
    state.implicit = entry.implicit;
    const observers::ObserverHandle observer = observers::find_observer(registry, state.id);
    if (!observer) {
      state.status = ObserverStatus::Failed;
      state.detail =
          session::is_observer_kind(state.id, session::ObserverKind::kGateway)
              ? "the LLM gateway runs on the backend; nothing to arm locally"
              : "observer " + quote_text(state.id) + " is not supported by this CLI version";
      states.push_back(std::move(state));
      continue;
    }
    const observers::ObserverContext octx = ctx.observer_context(entry.spec);
    const observers::Detection found = observer->detect(octx);
    state.version = found.version;
    state.notes = found.notes;
    if (!(found.found && found.ready)) {
      const std::optional<std::string> first =
          found.notes.empty() ? std::nullopt : std::optional(found.notes.front());
      if (session::is_observer_kind(state.id, session::ObserverKind::kBrowser) ||
          session::is_observer_kind(state.id, session::ObserverKind::kWorkspace)) {
        state.status = ObserverStatus::Failed;
        state.detail = first.value_or("not available on this machine");
        states.push_back(std::move(state));
        continue;
      }
      state.status = ObserverStatus::Degraded;
      state.detail = first.value_or("tool not found; hooks are installed for when it is");
    }
    if (auto installed = observer->install(octx, txn); !installed.ok()) {
      state.status = ObserverStatus::Failed;
      state.detail = "install failed: " + installed.error().to_string();
    } else if (session::is_observer_kind(state.id, session::ObserverKind::kWorkspace) &&
               !observers::workspace::snapshots_on()) {
      // Said once, where the observers are listed; the file changes are still recorded.
      state.detail = std::string(observers::workspace::kSnapshotsOff);
    } else if (session::is_observer_kind(state.id, session::ObserverKind::kBrowser)) {
      if (auto pointed = point_browser_here(ctx, txn); !pointed.ok()) {
        state.status = ObserverStatus::Degraded;
        state.detail = "native host: " + pointed.error().to_string();
      } else if (auto problem =
                     browser::native_host::host_start_problem(browser::kThisOs, ctx.home)) {
        state.status = ObserverStatus::Degraded;
        state.detail = "native host: " + *problem;
      }
    }
    states.push_back(std::move(state));
  }
  write_exclude_block(ctx.workspace, txn);
  if (txn.undone()) {
    // Installed again: a later clean-up or start judges the transaction as it now is.
    txn.set_undone(false);
    (void)txn.save();
  }
  return states;
}

std::string exclude_pattern(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    out += '/';
    for (char c : path_lossy(part)) {
      if (std::string_view(" !#*?[\\]").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

std::vector<std::string> exclude_patterns(const std::vector<fs::path>& paths,
                                          const fs::path& workspace) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) {
    auto w = workspace.begin();
    auto p = path.begin();
    bool under = true;
    for (; w != workspace.end(); ++w, ++p) {
      if (w->empty()) continue;
      if (p == path.end() || *p != *w) {
        under = false;
        break;
      }
    }
    if (!under || p == path.end() || *p == ".git") continue;
    fs::path relative;
    for (; p != path.end(); ++p) relative /= *p;
    out.push_back(exclude_pattern(relative));
  }
  return out;
}

std::vector<std::string> evaluate_self_tests(const std::vector<ObserverState>& states,
                                             bool after_self_test) {
  const auto works = [&](const ObserverState& s) {
    return s.status != ObserverStatus::Failed && (!after_self_test || s.canary);
  };
  std::vector<std::string> problems;
  for (const auto& s : states) {
    if (!s.required || works(s)) continue;
    problems.push_back("required observer " + s.id + " is not working: " +
                       s.detail.value_or(after_self_test ? "self-test failed" : "failed"));
  }
  std::map<std::string, std::vector<const ObserverState*>> groups;
  for (const auto& s : states) {
    if (s.group) groups[*s.group].push_back(&s);
  }
  for (const auto& [name, members] : groups) {
    if (std::any_of(members.begin(), members.end(), [&](const auto* s) { return works(*s); }))
      continue;
    std::string ids;
    for (const auto* s : members) ids += (ids.empty() ? "" : ", ") + s->id;
    problems.push_back("none of the observers in group " + quote_text(name) + " (" + ids +
                       ") is working");
  }
  return problems;
}

Result<std::vector<std::string>> uninstall(const fs::path& session_dir) {
  return recorder::uninstall(session_dir, observer_registry());
}

Result<std::vector<std::string>> undo_for_resume(const fs::path& session_dir) {
  const std::size_t steps = install_steps(session_dir).value_or(0);
  VQ_ASSIGN(std::vector<std::string> problems, uninstall(session_dir));
  if (steps == 0) return problems;
  VQ_ASSIGN(InstallTxn txn, InstallTxn::load(session_dir / kInstallFile));
  txn.set_undone(true);
  VQ_TRY(txn.save());
  return problems;
}

bool steps_undone(const fs::path& session_dir) {
  const fs::path file = session_dir / kInstallFile;
  if (!platform::kind_at(file)) return false;
  auto text = InstallTxn::read_file(file);
  if (!text.ok()) return false;
  auto txn = InstallTxn::from_json(*text);
  return txn.ok() && txn->undone();
}

std::vector<fs::path> installed_paths(const fs::path& session_dir) {
  const fs::path file = session_dir / kInstallFile;
  if (!platform::kind_at(file)) return {};
  auto txn = InstallTxn::load(file);
  if (!txn.ok()) return {};
  return step_paths(*txn);
}

Result<std::size_t> install_steps(const fs::path& session_dir) {
  const fs::path file = session_dir / kInstallFile;
  auto text = InstallTxn::read_file(file);
  if (!text.ok()) {
    if (platform::is_not_found(text.error())) return std::size_t{0};
    return std::move(text).error().context("read " + path_lossy(file));
  }
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return std::size_t{0};
  auto steps = value->find("steps");
  return steps != value->end() && steps->is_array() ? steps->size() : std::size_t{0};
}

std::string duration_text(std::uint64_t seconds) {
  const std::uint64_t minutes = (seconds % 3600) / 60;
  const std::uint64_t hours = seconds / 3600;
  if (seconds < 3600) return std::to_string(minutes) + " min";
  if (seconds % 3600 < 60) return std::to_string(hours) + " h";
  return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
}

std::string session_consent_text(const schema::Manifest& manifest,
                                 const std::vector<schema::ObserverSpec>& observers,
                                 const fs::path& workspace,
                                 const std::optional<std::string>& upload_to, bool live,
                                 const std::optional<schema::Disclosure>& disclosure) {
  session::disclosure::ConsentTextInput input;
  if (auto secs = manifest.time_limit_secs(); secs.ok()) input.time_limit_secs = *secs;
  input.observers = observers;
  input.workspace_dir = path_lossy(fs::path(workspace).make_preferred());
  if (manifest.consent_text) {
    // Only the company's own words: the part from the header phrase on is the program's.
    const std::string& text = *manifest.consent_text;
    input.preamble = text.substr(0, text.find(session::disclosure::kHeaderPhrase));
  }
  input.upload_to = upload_to;
  input.disclosure = disclosure;
  input.sandbox = manifest.profile == schema::Profile::Vm;
  input.call = live;
  input.company_sites = false;
  input.content = manifest.capture.content;
  input.separator = static_cast<char>(fs::path::preferred_separator);
  input.snapshots = observers::workspace::snapshots_on();
  return session::disclosure::render(input);
}

}  // namespace vq::start::arm
