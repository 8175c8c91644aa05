#include "cli/main.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/hook.hpp"
#include "platform/env.hpp"
#include "platform/signals.hpp"

namespace vq::cli {

int main(int argc, char** argv) {
  // A reader that goes away (a pager that quits) must not kill the process; writes then fail
  // with EPIPE, which the output streams ignore.
  platform::ignore_sigpipe();
  // The hook prints nothing and holds nothing that a destructor must finish: it leaves without
  // running the exit-time destructors of every component's static objects, whose code and data
  // would be paged in for nothing.
  if (argc >= 2 && std::string_view(argv[1]) == "hook") std::_Exit(run_hook(argc, argv));

  std::vector<std::string> args = platform::program_arguments(argc, argv);
  Result<int> result = Error("something went wrong");
  try {
    result = dispatch(args);
  } catch (const std::exception& e) {
    // No handler should throw; a library exception that escapes one still ends as a report.
    result = Error(e.what());
  }
  if (result.ok()) return *result;
  return report_failure(result.error());
}

}  // namespace vq::cli
