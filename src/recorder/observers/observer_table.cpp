#include "recorder/observers/observer_table.hpp"

#include <cerrno>
#include <type_traits>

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
#include "session/observer_table.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

}  // namespace

namespace observer_table_cpp {
namespace {

template <class T>
observers::ObserverHandle make() {
  return std::make_shared<T>();
}

// Where each row's observer is built, in the rows' order.
constexpr std::array<observers::ObserverHandle (*)(), 7> kBuilders = {
    make<observers::ClaudeCodeObserver>, make<observers::CodexObserver>,
    make<observers::CursorObserver>,     make<observers::workspace::WorkspaceObserver>,
    make<observers::ShellObserver>,      make<browser::BrowserObserver>,
    make<observers::mcp::McpAdapter>,
};
static_assert(kBuilders.size() ==
              std::tuple_size_v<std::remove_reference_t<decltype(session::observer_rows())>>);

}  // namespace
}  // namespace observer_table_cpp

observers::ObserverList observer_registry() {
  observers::ObserverList list;
  list.reserve(observer_table_cpp::kBuilders.size());
  for (const auto build : observer_table_cpp::kBuilders) list.push_back(build());
  return list;
}

observers::ObserverHandle observer_by_id(std::string_view id) {
  return observers::find_observer(observer_registry(), id);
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
