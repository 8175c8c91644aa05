// The completion scripts, loaded by the real shells and asked for the completions of partial
// command lines.
#include "cli/completions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/support.hpp"
#include "support/pty.hpp"

namespace vq::cli::testing {
namespace {

std::string script(std::string_view shell) {
  auto s = completion_script(full_cli(), shell);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string{};
}

fs::path write_file(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Runs a program to its end with outputs captured (standard input /dev/null).
std::string run_capture(const std::vector<std::string>& argv, const fs::path& home) {
  TempDir tmp;
  fs::path out = tmp.path() / "out";
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  cmd = "HOME='" + home.string() + "' " + cmd + "</dev/null >'" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd << "\n" << slurp(out);
  return slurp(out);
}

TEST(Completions, Bash) {
  if (!testkit::program_exists("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir tmp;
  fs::path s = write_file(tmp.path(), "vantorque.bash", script("bash"));
  std::string probe =
      "source '" + s.string() +
      "'\n"
      "comp() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=();\n"
      "  _vantorque; echo \"[${COMPREPLY[*]}]\"; }\n"
      "comp vantorque st\n"
      "comp vantorque abort --\n"
      "comp vantorque completions ''\n"
      "comp vantorque --home /x --color ''\n"
      "comp vantorque --home /x dev manifest ''\n"
      "comp vantorque jobs close job_1 -\n"
      "comp vantorque status --color = n\n"
      "comp vantorque start --dir st\n"
      "comp vantorque --\n";
  fs::path p = write_file(tmp.path(), "probe.bash", probe);
  std::vector<std::string> got = lines_of(run_capture({"bash", "--norc", p.string()}, tmp.path()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[start status]", "[--session --upload --discard --yes --json --color --help]",
                     "[bash elvish fish powershell zsh]", "[auto always never]", "[validate help]",
                     "[--json --org --api --token -y --yes --dry-run --color -h --help]", "[never]",
                     "[]",  // a directory name: left to bash's file completion
                     "[--color --help --version]",  // --home stays hidden
                 }));
}

TEST(Completions, Fish) {
  if (!testkit::program_exists("fish")) GTEST_SKIP() << "fish is not installed";
  TempDir tmp;
  fs::path s = write_file(tmp.path(), "vantorque.fish", script("fish"));
  auto complete = [&](const std::string& line) {
    std::string out = run_capture(
        {"fish", "--no-config", "-c", "source '" + s.string() + "'; complete -C '" + line + "'"},
        tmp.path());
    std::vector<std::string> words;
    for (const auto& l : lines_of(out)) words.push_back(l.substr(0, l.find('\t')));
    return words;
  };
  EXPECT_EQ(complete("vantorque st"), (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(sorted_unique(complete("vantorque completions ")),
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "zsh"}));
  EXPECT_EQ(sorted_unique(complete("vantorque --home /x dev ")),
            (std::vector<std::string>{"help", "manifest", "observe"}));
  EXPECT_EQ(sorted_unique(complete("vantorque abort --")),
            (std::vector<std::string>{"--color", "--discard", "--help", "--json", "--session",
                                      "--upload", "--yes"}));
  EXPECT_EQ(sorted_unique(complete("vantorque --color ")),
            (std::vector<std::string>{"always", "auto", "never"}));
}

TEST(Completions, Zsh) {
  if (!testkit::program_exists("zsh")) GTEST_SKIP() << "zsh is not installed";
  TempDir tmp;
  fs::path s = write_file(tmp.path(), "_vantorque", script("zsh"));
  auto complete = [&](const std::string& line) {
    // An interactive zsh in a pseudo-terminal: the completion system loaded, the script sourced,
    // and compadd wrapped so the offered words land in a file. Then the line and a TAB.
    fs::path hits = tmp.path() / "hits";
    std::error_code ec;
    fs::remove(hits, ec);
    write_file(tmp.path(), ".zshrc",
               "PS1='READY> '\n"
               "autoload -Uz compinit && compinit -u -D\n"
               "source '" +
                   s.string() +
                   "'\n"
                   "compadd() { local -a __h; builtin compadd -O __h \"$@\";"
                   " print -rl -- \"${__h[@]}\" >> '" +
                   hits.string() + "'; builtin compadd \"$@\" }\n");
    testkit::PtyProcess pty({"zsh", "-i"},
                            testkit::env_entries({{"HOME", tmp.path().string()},
                                                  {"ZDOTDIR", tmp.path().string()},
                                                  {"TERM", "dumb"},
                                                  {"PATH", "/usr/bin:/bin"}}),
                            {}, {100, 40});
    EXPECT_TRUE(pty.wait_for("READY> ", std::chrono::seconds(20))) << pty.output();
    pty.type(line + "\t");
    for (int i = 0; i < 200 && !fs::exists(hits); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return sorted_unique(lines_of(slurp(hits)));
  };
  EXPECT_EQ(complete("vantorque st"), (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(complete("vantorque completions "),
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "zsh"}));
  EXPECT_EQ(complete("vantorque abort --"),
            (std::vector<std::string>{"--color", "--discard", "--help", "--json", "--session",
                                      "--upload", "--yes"}));
}

TEST(Completions, Elvish) {
  if (!testkit::program_exists("elvish")) GTEST_SKIP() << "elvish is not installed";
  TempDir tmp;
  // The completer only exists in an interactive elvish: run one in a pseudo-terminal whose rc
  // file loads the script, asks the completer directly and exits.
  std::string rc =
      script("elvish") +
      "\nfor q [[vantorque st] [vantorque completions ''] [vantorque --home /x dev '']"
      " [vantorque abort --]] {\n"
      "  echo 'Q:'(str:join ' ' $q)\n"
      "  $edit:completion:arg-completer[vantorque] $@q | each {|c| echo 'C:'$c[stem] }\n"
      "}\n"
      "echo 'DONE'\nexit\n";
  fs::path rc_path = write_file(tmp.path(), "rc.elv", rc);
  testkit::PtyProcess pty(
      {"elvish", "-rc", rc_path.string()},
      testkit::env_entries(
          {{"HOME", tmp.path().string()}, {"TERM", "dumb"}, {"PATH", "/usr/bin:/bin"}}),
      {}, {100, 40});
  ASSERT_TRUE(pty.wait_for("DONE", std::chrono::seconds(30))) << pty.output();
  std::map<std::string, std::vector<std::string>> got;
  std::string current;
  for (const auto& line : lines_of(pty.output())) {
    if (line.rfind("Q:", 0) == 0) current = line.substr(2);
    if (line.rfind("C:", 0) == 0) got[current].push_back(line.substr(2));
  }
  EXPECT_EQ(got["vantorque st"], (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(got["vantorque completions "],
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "zsh"}));
  EXPECT_EQ(got["vantorque --home /x dev "],
            (std::vector<std::string>{"observe", "manifest", "help"}));
  EXPECT_EQ(sorted_unique(got["vantorque abort --"]),
            (std::vector<std::string>{"--color", "--discard", "--help", "--json", "--session",
                                      "--upload", "--yes"}));
}

}  // namespace
}  // namespace vq::cli::testing
