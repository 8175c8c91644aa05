// Placeholders of the handlers whose modules are not built yet (see commands.hpp).
#include "cli/commands.hpp"
#include "cli/errors.hpp"

namespace vq::cli {

Error not_available(std::string_view command) {
  return Exit::make(exit_code::kError,
                    "`vantorque " + std::string(command) + "` is not available yet");
}

namespace native_host {
Result<int> run_command(const session::DataHome&, std::optional<std::string>) {
  return not_available("native-host");
}
}  // namespace native_host

namespace cmds {
Result<int> cmd_export(const session::DataHome&, const CliArgs&) {
  return not_available("export");
}
Result<int> cmd_record(const session::DataHome&, const CliArgs&) {
  return not_available("record");
}
}  // namespace cmds

namespace observe {
Result<int> cmd_dev_observe(const session::DataHome&, const CliArgs&) {
  return not_available("dev observe");
}
}  // namespace observe

namespace doctor {
Result<int> cmd_doctor(const session::DataHome&, const CliArgs&) {
  return not_available("doctor");
}
}  // namespace doctor

namespace update {
Result<int> cmd_update(const session::DataHome&, const CliArgs&) {
  return not_available("update");
}
}  // namespace update

}  // namespace vq::cli
