// The command handlers the dispatcher calls, by the subsystem that builds each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"
#include "start/args.hpp"

namespace vq::cli {

// What the dispatcher hands to `start`.
using StartOptions = ::vq::start::StartArgs;

namespace start {
Result<int> run(const session::DataHome& home, const StartOptions& options);
Result<int> agent_bootstrap(const session::DataHome& home, std::optional<std::string> api,
                            std::uint64_t timeout_secs);
}  // namespace start

namespace mcp {
// The organisation tools server: opens the organisation context, prepares the server, checks
// the key (a refusal is exit code 3 after its line on standard error, a warning goes to
// standard error) and serves.
Result<int> run_org_server(const session::DataHome& home, const McpOptions& options);
}  // namespace mcp

namespace native_host {
// `.vantorque/active-browser.json` under the user's home, whatever the data home is.
std::filesystem::path active_session_path(const std::filesystem::path& user_home);
// The session of the active-browser pointer under the user's home; none when missing or
// unreadable.
std::optional<std::string> read_active_session_id(const std::filesystem::path& user_home);
}  // namespace native_host

namespace cmds {
Result<int> cmd_status(const session::DataHome& home, const StatusOptions& options);
Result<int> cmd_inspect(const session::DataHome& home, const InspectOptions& options);
Result<int> cmd_export(const session::DataHome& home, const ExportOptions& options);
Result<int> cmd_record(const session::DataHome& home, const RecordOptions& options);
Result<int> cmd_replay(const ReplayOptions& options,
                       platform::Terminal& terminal = platform::real_terminal());
Result<int> cmd_submit(const session::DataHome& home, const SubmitOptions& options);
Result<int> cmd_abort(const session::DataHome& home, const AbortOptions& options);
Result<int> cmd_cleanup(const session::DataHome& home, const CleanupOptions& options);
Result<int> cmd_uninstall(const session::DataHome& home, const UninstallOptions& options);
Result<int> cmd_shell(const session::DataHome& home, const ShellOptions& options);
Result<int> cmd_browser(const session::DataHome& home, const BrowserOptions& options);
Result<int> cmd_shell_init(const session::DataHome& home, const ShellInitOptions& options);
}  // namespace cmds

namespace observe {
Result<int> cmd_dev_observe(const session::DataHome& home, const ObserveOptions& options);
}  // namespace observe

namespace doctor {
Result<int> cmd_doctor(const session::DataHome& home, const DoctorOptions& options);
}  // namespace doctor

namespace update {
Result<int> cmd_update(const session::DataHome& home, const UpdateOptions& options);
}  // namespace update

namespace login {
Result<int> run_login(const session::DataHome& home, const LoginArgs& options);
Result<int> run_whoami(const session::DataHome& home, const WhoamiArgs& options);
Result<int> run_logout(const session::DataHome& home, const LogoutArgs& options);
}  // namespace login

}  // namespace vq::cli
