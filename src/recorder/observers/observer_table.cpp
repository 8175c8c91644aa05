#include "recorder/observers/observer_table.hpp"

#include <cerrno>

#include "base/text/path_text.hpp"
#include "browser/observer.hpp"
#include "observers/agents/claude_code/observer.hpp"
#include "observers/agents/codex/observer.hpp"
#include "observers/agents/cursor/observer.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/mcp.hpp"
#include "observers/shell/observer.hpp"
#include "observers/workspace/observer.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

class Unavailable final : public observers::Observer {
 public:
  explicit Unavailable(std::string_view id) : id_(id) {}

  std::string_view id() const override { return id_; }

  observers::Detection detect(const observers::ObserverContext&) const override {
    observers::Detection d;
    d.notes.push_back(missing());
    return d;
  }

  Result<void> uninstall(const json::Value&) const override { return Error(missing()); }

  observers::ObserverRun start(std::shared_ptr<const Observer>, observers::ObserverContext,
                               observers::EnvelopeSender) const override {
    return [text = missing()]() -> Result<void> { return Error(text); };
  }

 private:
  std::string missing() const {
    return "the " + std::string(id_) + " observer is not part of this build";
  }

  std::string_view id_;
};

}  // namespace

observers::ObserverList observer_registry() {
  observers::ObserverList list;
  list.reserve(kObserverIds.size());
  for (std::string_view id : kObserverIds) {
    if (id == "claude-code") {
      list.push_back(std::make_shared<observers::ClaudeCodeObserver>());
    } else if (id == "codex") {
      list.push_back(std::make_shared<observers::CodexObserver>());
    } else if (id == "cursor") {
      list.push_back(std::make_shared<observers::CursorObserver>());
    } else if (id == "workspace") {
      list.push_back(std::make_shared<observers::workspace::WorkspaceObserver>());
    } else if (id == "mcp") {
      list.push_back(std::make_shared<observers::mcp::McpAdapter>());
    } else if (id == "shell") {
      list.push_back(std::make_shared<observers::ShellObserver>());
    } else if (id == "browser") {
      list.push_back(std::make_shared<browser::BrowserObserver>());
    } else {
      list.push_back(std::make_shared<Unavailable>(id));
    }
  }
  return list;
}

observers::ObserverHandle observer_by_id(std::string_view id) {
  return observers::find_observer(observer_registry(), id);
}

bool is_available(const observers::Observer& observer) {
  return dynamic_cast<const Unavailable*>(&observer) == nullptr;
}

Result<std::vector<std::string>> uninstall(const fs::path& session_dir,
                                           const observers::ObserverList& observers) {
  const fs::path file = session_dir / "install.json";
  // Only a missing file means nothing to undo; one that cannot be looked at is an error, never
  // taken for an empty transaction.
  auto info = platform::link_info(file);
  if (!info) {
    const int code = platform::io_error_code(info.error());
    if (code == ENOENT || code == ENOTDIR) return std::vector<std::string>{};
    return std::move(info).error().context("read " + path_lossy(file));
  }
  VQ_ASSIGN(observers::InstallTxn txn, observers::InstallTxn::load(file));
  return txn.rollback(observers);
}

}  // namespace vq::recorder
