#include "cli/errors.hpp"

namespace vq::cli {

Error UsageError::make(std::string message) {
  std::string text = message;
  return Error::with(UsageError{std::move(message)}, std::move(text));
}

ErrorOutcome classify_error(const Error& error) {
  if (const Exit* e = error.find<Exit>()) return {e->message, {}, e->code};
  if (const UsageError* u = error.find<UsageError>())
    return {u->message, {std::string(kUsageHint)}, exit_code::kUsage};
  std::vector<std::string> chain = error.chain();
  ErrorOutcome out;
  out.headline = chain.front();
  out.causes.assign(chain.begin() + 1, chain.end());
  out.code = exit_code::kError;
  return out;
}

}  // namespace vq::cli
