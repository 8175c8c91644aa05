// The two errors through which a command says how it failed, and how main turns any error
// into a report and an exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::cli {

// A failure that chooses its own exit code; its message is the report's headline.
struct Exit {
  std::int32_t code = 1;
  std::string message;

  // `Exit::new`: an error value carrying code and message.
  static Error make(std::int32_t code, std::string message);
};

// The command line was wrong; always exit code 2.
struct UsageError {
  std::string message;

  static Error make(std::string message);
};

inline constexpr std::string_view kUsageHint = "Run `vantorque --help` for usage.";

// Exit codes of the program.
namespace exit_code {
inline constexpr int kOk = 0;
inline constexpr int kError = 1;
inline constexpr int kUsage = 2;
inline constexpr int kAuth = 3;
inline constexpr int kNotFound = 4;
inline constexpr int kApi = 5;
inline constexpr int kChecksFailed = 6;
inline constexpr int kConsentDeclined = 7;
}  // namespace exit_code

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
