// The process environment behind one seam: the data home, the front end's terminal facts, the
// hooks and the observers read variables through an EnvLookup, so a test hands in its own and
// never reads or changes the real environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vq::platform {

// Looks up an environment variable: its raw bytes, or none when it is not set (an empty value
// is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
const EnvLookup& process_env();

}  // namespace vq::platform
