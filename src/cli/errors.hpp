// The two errors through which a command says how it failed, and how main turns any error
// into a report and an exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/exit.hpp"

namespace vq::cli {

// A failure that chooses its own exit code (the program's codes are in `exit_code`).
using vq::Exit;
namespace exit_code = vq::exit_code;

// The command line was wrong; always exit code 2.
struct UsageError {
  std::string message;

  static Error make(std::string message);
};

inline constexpr std::string_view kUsageHint = "Run `vantorque --help` for usage.";

// What main shows for an error: the headline, the cause lines and the exit code. An Exit
// (also under added contexts) gives its message, no causes and its code; a UsageError its
// message, the one cause kUsageHint and 2; anything else its outermost message, every further
// message of the chain from the outside in, and 1.
struct ErrorOutcome {
  std::string headline;
  std::vector<std::string> causes;
  int code = 1;
};
ErrorOutcome classify_error(const Error& error);

}  // namespace vq::cli
