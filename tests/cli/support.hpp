// Test doubles and runners of the command-line tests: a scripted terminal and the built
// executable run with a chosen environment.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/ui/streams.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "support/temp_dir.hpp"

namespace vq::cli::testing {

namespace fs = std::filesystem;

// A terminal whose facts the test sets and whose output it reads back.
class FakeTerminal final : public platform::Terminal {
 public:
  bool tty[3] = {false, false, false};
  std::optional<unsigned> width;
  std::map<std::string, std::string> vars;
  std::deque<std::string> input;  // lines standard input will give
  std::string out, err;
  bool broken_pipe = false;  // writes fail as if the reader went away

  FakeTerminal()
      : platform::Terminal([this](const char* name) -> std::optional<std::string> {
          auto it = vars.find(name);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        }) {}
  FakeTerminal(const FakeTerminal&) = delete;  // the environment reads this one's vars
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  void set_tty(bool all) { tty[0] = tty[1] = tty[2] = all; }

  bool is_terminal(platform::Stream s) const override { return tty[static_cast<int>(s)]; }
  std::optional<unsigned> columns(platform::Stream s) const override {
    return is_terminal(s) ? width : std::nullopt;
  }
  Result<void> write(platform::Stream s, std::string_view text) override {
    if (broken_pipe) return Error::with(platform::BrokenPipe{}, "Broken pipe");
    (s == platform::Stream::Err ? err : out).append(text);
    return ok();
  }
  std::optional<std::string> read_line() override {
    if (input.empty()) return std::nullopt;
    std::string line = input.front();
    input.pop_front();
    return line;
  }
};

// Colour forced on or off for one test; the process-wide choice is restored afterwards.
class ColorGuard {
 public:
  explicit ColorGuard(ui::ColorChoice c) : saved_(ui::color_choice()) { ui::set_color_choice(c); }
  ~ColorGuard() { ui::set_color_choice(saved_); }

 private:
  ui::ColorChoice saved_;
};

// Whether the text holds an escape sequence (colour, cursor).
inline bool has_escape(const std::string& s) {
  return s.find('\x1b') != std::string::npos;
}

// The built executable: in VQ_TEST_BINARY_DIR, else beside this test binary (so a test that
// changes the working folder still finds it).
inline fs::path binary_path() {
  const char* dir = std::getenv("VQ_TEST_BINARY_DIR");
  const fs::path folder =
      dir ? fs::path(dir) : fs::path(platform::current_executable().value_or("./x")).parent_path();
  return folder / ("vantorque" + std::string(platform::kExecutableSuffix));
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` to `path`, making its folders, with the permissions given (owner read and
// write by default).
inline void write_file(const fs::path& path, std::string_view text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

using TempDir = testkit::TempDir;

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs the executable with exactly `env` as its environment (plus PATH, and HOME when not given:
// a temporary folder), standard input from the null device and both outputs captured.
inline RunResult run_vantorque(const std::vector<std::string>& args,
                               std::map<std::string, std::string> env = {}) {
  TempDir tmp;
  if (!env.count("PATH")) {
    env["PATH"] = platform::kOsName == "windows" ? platform::process_env()("PATH").value_or("")
                                                 : "/usr/bin:/bin";
  }
  if (!env.count("HOME")) env["HOME"] = tmp.path().string();
  platform::RunCommand command;
  command.program = binary_path().string();
  command.args = args;
  command.clear_env = true;
  command.set_env.assign(env.begin(), env.end());
  RunResult r;
  auto ran = platform::run(command);
  if (!ran.ok()) {
    // A program that could not be run: the test's report shows why.
    r.err = "could not run " + command.program + ": " + ran.error().to_string();
    return r;
  }
  r.code = ran->exit_code >= 0 ? ran->exit_code : 128 + ran->term_signal;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  return r;
}

}  // namespace vq::cli::testing
