// Running the Windows build's vantorque.exe under Wine from a Linux test: the Wine prefix and
// build folder the Windows leg (scripts/test-windows) hands over, Windows paths of the test's
// folders (Wine shows the Linux file system as drive Z:), and runs with a Windows data home.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/binary.hpp"
#include "support/temp_dir.hpp"

namespace vq::wine {

namespace fs = std::filesystem;

// The value of an environment variable; empty when unset.
inline std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Windows form of an absolute Linux path, on Wine's drive Z:.
inline std::string windows_path(const fs::path& p) {
  std::string text = "Z:" + fs::absolute(p).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The Linux path of a Windows path on drive Z: or on the Wine prefix's drive C:.
inline fs::path linux_path(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') {
    return text.substr(2);
  }
  if (text.size() >= 2 && (text[0] == 'C' || text[0] == 'c') && text[1] == ':') {
    return fs::path(env_value("WINEPREFIX")) / "drive_c" / text.substr(3);
  }
  return text;
}

// A text as a Windows console program wrote it, with its line ends as "\n".
inline std::string unix_lines(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

class WineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_build_ = env_value("VQ_WINDOWS_BUILD_DIR");
    if (windows_build_.empty() || env_value("WINEPREFIX").empty()) {
      GTEST_SKIP() << "runs in the Windows leg (scripts/test-windows), which sets "
                      "VQ_WINDOWS_BUILD_DIR and WINEPREFIX";
    }
    wine_ = env_value("VQ_WINE").empty() ? "/usr/lib/wine/wine64" : env_value("VQ_WINE");
    fs::create_directories(data_);
    fs::create_directories(work_);
    fs::create_directories(tools_);
    base_env_ = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", env_value("HOME")},
                 {"USER", env_value("USER")},
                 {"WINEPREFIX", env_value("WINEPREFIX")},
                 {"WINEDEBUG", "-all"},
                 {"NO_COLOR", "1"},
                 {"VANTORQUE_HOME", windows_path(data_)},
                 // Wine puts this before the Windows PATH of its prefix.
                 {"WINEPATH", windows_path(tools_)}};
    // The git for Windows the leg built: on PATH by its folder, since git starts its own
    // subcommands (pack-objects for a bundle) by name.
    if (const std::string deps = env_value("VQ_WINDOWS_DEPS"); !deps.empty()) {
      git_dir_ = fs::path(deps) / "git";
      if (fs::exists(git_dir_ / "git.exe")) {
        base_env_["WINEPATH"] += ";" + windows_path(git_dir_);
      } else {
        git_dir_.clear();
      }
    }
  }

  // Whether vantorque.exe finds a git for Windows on its PATH.
  bool has_windows_git() const { return !git_dir_.empty(); }
  // Takes the leg's git off the PATH again, for a test of a machine without git.
  void without_git() {
    base_env_["WINEPATH"] = windows_path(tools_);
    git_dir_.clear();
  }

  fs::path exe() const { return windows_build_ / "vantorque.exe"; }

  // Runs `program` (a Windows executable, by its Linux path) under Wine with `args`, in `cwd`
  // (the work folder by default), with the base environment and `extra` over it and `input` on
  // its standard input. Line ends come back as "\n".
  e2e::Ran run_windows(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra = {},
                       const fs::path& cwd = {}, const std::string& input = {}) {
    std::vector<std::string> words = {wine_.string(), program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = base_env_;
    for (const auto& [k, v] : extra) env[k] = v;
    e2e::Ran r = e2e::run_program(words, env, cwd.empty() ? work_ : cwd, input);
    r.out = unix_lines(r.out);
    r.err = unix_lines(r.err);
    return r;
  }
  e2e::Ran run(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra = {}, const fs::path& cwd = {}) {
    return run_windows(exe(), args, extra, cwd);
  }

  // Every file under `dir` whose bytes hold `secret`.
  static std::vector<fs::path> files_holding(const fs::path& dir, const std::string& secret) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && e2e::slurp(it->path()).find(secret) != std::string::npos) {
        found.push_back(it->path());
      }
    }
    return found;
  }

  // What the recorders of the data home logged, each log under its path: shown with a failing
  // step, since the data home goes with the test.
  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "daemon.log") {
        logs += "--- " + it->path().string() + "\n" + e2e::slurp(it->path());
      }
    }
    return logs;
  }

  fs::path windows_build_, wine_, git_dir_;
  testkit::TempDir tmp_{"vq-wine"};
  fs::path data_ = tmp_.path() / "data";
  fs::path work_ = tmp_.path() / "work";
  fs::path tools_ = tmp_.path() / "tools";
  std::map<std::string, std::string> base_env_;
};

}  // namespace vq::wine
