// The failure through which a step chooses the program's exit code, and those codes. A step
// below the front end (the start's claim, arming, self-test) decides how the command ends; only
// main turns the error into the report and the code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace vq {

// A failure that chooses its own exit code; its message is the report's headline.
struct Exit {
  std::int32_t code = 1;
  std::string message;

  // `Exit::new`: an error value carrying code and message.
  static Error make(std::int32_t code, std::string message) {
    std::string text = message;
    return Error::with(Exit{code, std::move(message)}, std::move(text));
  }
};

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

}  // namespace vq
