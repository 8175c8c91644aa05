// Placeholders of the handlers whose modules are not built yet (see commands.hpp).
#include "cli/commands.hpp"
#include "cli/errors.hpp"

namespace vq::cli {

Error not_available(std::string_view command) {
  return Exit::make(exit_code::kError,
                    "`vantorque " + std::string(command) + "` is not available yet");
}


}  // namespace vq::cli
