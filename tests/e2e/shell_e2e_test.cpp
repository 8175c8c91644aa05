// Real bash and zsh on a pseudo-terminal with the rendered integration script: the commands
// typed at their prompts reach a listening session pipe through the built `vantorque hook shell`
// and become shell, test and check events through the shell normaliser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "observers/shell/integration.hpp"
#include "observers/shell/normalizer.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
namespace events = schema::events;
using namespace std::chrono_literals;
using observers::shell::ShellKind;

constexpr std::string_view kPrompt = "VQREADY> ";

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// What the test expects of one reported command.
struct Expected {
  std::string command;  // as the shell reports it
  int code = 0;
  std::optional<bool> test_ok;                  // a test run and its outcome
  std::optional<schema::CheckKind> check_kind;  // a check
  std::string cwd_suffix;                       // the end of the reported working directory
};

class ShellE2e : public ::testing::TestWithParam<ShellKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(e2e::vantorque_binary()));
    fs::create_directories(dir_ / "user");
    fs::create_directories(dir_ / "work" / "sub");
    fs::create_directories(dir_ / "bin");
    // Stand-ins for a test runner and a linter, so the commands classify as the real ones would.
    write_file(dir_ / "bin" / "pytest", "#!/bin/sh\n[ \"$1\" = ok ]\n", true);
    write_file(dir_ / "bin" / "eslint", "#!/bin/sh\nexit 0\n", true);
  }

  // Starts the shell of `kind` with its rendered script loaded by its start-up file.
  std::unique_ptr<testkit::PtyProcess> start_shell(ShellKind kind, const std::string& session) {
    const fs::path root = dir_ / "home";
    const std::string script =
        observers::shell::render_script(kind, e2e::vantorque_binary(), session, root.string());
    const fs::path script_path = dir_ / std::string(observers::shell::script_file_name(kind));
    write_file(script_path, script);
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "user").string(),
        "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
        "TERM=dumb",
        "HISTFILE=" + (dir_ / "history").string(),
    };
    std::vector<std::string> argv;
    // A command of the start-up file after the script is loaded: never reported.
    const std::string startup = "PS1='" + std::string(kPrompt) + "'\nsource '" +
                                script_path.string() + "'\ntrue started-up\n";
    if (kind == ShellKind::Bash) {
      write_file(dir_ / "bashrc", startup);
      // The candidate's own prompt command, with the trailing ";" the wrapping must cope with,
      // and lines typed with a leading space left out of the history.
      env.push_back("PROMPT_COMMAND=history -a;");
      env.push_back("HISTCONTROL=ignorespace");
      argv = {"/bin/bash", "--noprofile", "--rcfile", (dir_ / "bashrc").string(), "-i"};
    } else {
      write_file(dir_ / ".zshrc", startup);
      env.push_back("ZDOTDIR=" + dir_.string());
      argv = {"/usr/bin/zsh", "-d", "-i"};
    }
    return std::make_unique<testkit::PtyProcess>(argv, env, dir_ / "work");
  }

  testkit::TempDir tmp_{"vq-e2e-shell"};
  fs::path dir_ = tmp_.path();
};

TEST_P(ShellE2e, TypedCommandsBecomeShellTestAndCheckEvents) {
  const ShellKind kind = GetParam();
  const fs::path shell_program = kind == ShellKind::Bash ? "/bin/bash" : "/usr/bin/zsh";
  if (!fs::exists(shell_program)) GTEST_SKIP() << shell_program << " is not installed";
  const std::string session = kind == ShellKind::Bash ? "ses_bash_e2e" : "ses_zsh_e2e";
  auto server = ipc::serve(ipc::Endpoint{
      session::paths::control_endpoint(session::DataHome::with_root(dir_ / "home"), session)});
  ASSERT_TRUE(server) << server.error().to_string();

  auto shell = start_shell(kind, session);
  ASSERT_TRUE(shell->ok());
  std::size_t prompts = 1;
  ASSERT_TRUE(shell->wait_for(kPrompt, prompts, 20s)) << shell->output();
  auto type_line = [&](const std::string& text) {
    ASSERT_TRUE(shell->type(text + "\n"));
    ++prompts;
    ASSERT_TRUE(shell->wait_for(kPrompt, prompts, 20s)) << shell->output();
  };
  type_line("pytest ok");
  type_line("pytest bad");
  type_line("cd sub && pytest ok");
  type_line("cat <<EOF > notes.txt\npytest bad\nEOF");
  type_line("");
  // With a leading space bash keeps the line out of its history; it is still this command that
  // is reported, not the one before it.
  type_line(" eslint .");

  const std::string lint = kind == ShellKind::Bash ? "eslint ." : " eslint .";
  const std::vector<Expected> expected = {
      {"pytest ok", 0, true, std::nullopt, "/work"},
      {"pytest bad", 1, false, std::nullopt, "/work"},
      {"cd sub && pytest ok", 0, true, std::nullopt, "/work"},
      {"cat <<EOF > notes.txt\npytest bad\nEOF", 0, std::nullopt, std::nullopt, "/work/sub"},
      {lint, 0, std::nullopt, schema::CheckKind::Lint, "/work/sub"},
  };

  std::vector<schema::Envelope> envelopes;
  while (envelopes.size() < 2 * expected.size()) {
    auto line = server->lines().recv_for(10s);
    ASSERT_TRUE(line.has_value()) << "reports so far: " << envelopes.size() << "\n"
                                  << shell->output();
    auto envelope = schema::Envelope::from_json(*line);
    ASSERT_TRUE(envelope) << *line;
    envelopes.push_back(std::move(*envelope));
  }
  // Nothing else: not the start-up file's command, not the empty line.
  EXPECT_FALSE(server->lines().recv_for(500ms).has_value());

  observers::NormalizerState state;
  observers::ShellNormalizer normalizer;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(want.command);
    auto& start = envelopes[2 * i];
    auto& exit = envelopes[2 * i + 1];
    for (auto* e : {&start, &exit}) {
      EXPECT_EQ(e->source, "shell");
      EXPECT_EQ(e->surface, schema::Surface::Shell);
      EXPECT_EQ(e->session, session);
      e->seq = ++seq;
    }
    auto started = normalizer.normalize(start, state);
    ASSERT_GE(started.size(), 1u);
    const auto* command = started[0].kind.get_if<events::ShellCommand>();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->command, want.command);
    ASSERT_TRUE(command->cwd.has_value());
    EXPECT_TRUE(command->cwd->ends_with(want.cwd_suffix)) << *command->cwd;
    EXPECT_EQ(started[0].client, observers::shell::report_name(kind));
    EXPECT_EQ(started[0].thread, "shell:" + std::to_string(shell->pid()));

    auto ended = normalizer.normalize(exit, state);
    ASSERT_GE(ended.size(), 1u);
    const auto* shell_exit = ended[0].kind.get_if<events::ShellExit>();
    ASSERT_NE(shell_exit, nullptr);
    EXPECT_EQ(shell_exit->code, want.code);
    EXPECT_TRUE(shell_exit->duration_ms.has_value());
    EXPECT_EQ(started[0].refs, ended[0].refs);

    if (want.test_ok) {
      ASSERT_EQ(started.size(), 2u);
      EXPECT_NE(started[1].kind.get_if<events::TestRun>(), nullptr);
      ASSERT_EQ(ended.size(), 2u);
      ASSERT_NE(ended[1].kind.get_if<events::TestResult>(), nullptr);
      EXPECT_EQ(ended[1].kind.get_if<events::TestResult>()->ok, *want.test_ok);
    } else if (want.check_kind) {
      ASSERT_EQ(started.size(), 2u);
      ASSERT_NE(started[1].kind.get_if<events::CheckRun>(), nullptr);
      EXPECT_EQ(started[1].kind.get_if<events::CheckRun>()->kind, *want.check_kind);
      ASSERT_EQ(ended.size(), 2u);
      EXPECT_EQ(*ended[1].kind.get_if<events::CheckResult>(),
                (events::CheckResult{*want.check_kind, true}));
    } else {
      EXPECT_EQ(started.size(), 1u);
      EXPECT_EQ(ended.size(), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellE2e, ::testing::Values(ShellKind::Bash, ShellKind::Zsh),
                         [](const auto& info) {
                           return std::string(observers::shell::report_name(info.param));
                         });

}  // namespace
}  // namespace vq
