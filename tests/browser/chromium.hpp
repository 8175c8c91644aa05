// The real headless browser of the end-to-end tests: Debian's chromium, quietened, without its
// sandbox when the tests run as root (CI), on a profile inside the test's folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "browser/devtools/launch.hpp"

namespace vq::browser::testing {

inline const char* kChromium = "/usr/bin/chromium";

// Options for a headless launch with the banner page; the caller skips when none is installed.
inline LaunchOptions chromium_options(const std::filesystem::path& dir) {
  LaunchOptions options;
  options.browser = FoundBrowser{kChromium, false, BrowserKind::Chromium};
  options.profile_dir = dir / "browser-profile";
  options.window_title = "Vantorque: recorded session ses_test";
  options.headless = true;
  options.extra_args = {"--disable-gpu",
                        "--mute-audio",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-breakpad",
                        "--disable-popup-blocking",
                        "--password-store=basic",
                        "--use-mock-keychain"};
  options.no_sandbox = ::geteuid() == 0;
  return options;
}

inline bool have_chromium() {
  return ::access(kChromium, X_OK) == 0;
}

}  // namespace vq::browser::testing

#define VQ_NEED_CHROMIUM()                                                            \
  do {                                                                                \
    if (!::vq::browser::testing::have_chromium())                                     \
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)"; \
  } while (0)
