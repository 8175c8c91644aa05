// The stand-in browser of tests/helpers, built beside the test binary: it answers over the
// DevTools pipes where no real browser runs (Windows under Wine).
#pragma once

#include <filesystem>

#include "platform/process.hpp"

namespace vq::browser::testing {

inline std::filesystem::path stand_in_browser() {
  const std::filesystem::path self(platform::current_executable().value_or(""));
  return self.parent_path() /
         std::filesystem::path("vq-stand-in-browser").concat(self.extension().string());
}

}  // namespace vq::browser::testing
