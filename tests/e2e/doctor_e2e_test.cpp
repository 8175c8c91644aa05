// `vantorque doctor` through the built executable: AI tools as PATH shims, a Codex home of the
// test's own, and a backend double answering /healthz.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "binary.hpp"
#include "session/lib.hpp"
#include "support/http_server.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

class DoctorE2e : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path shims = tmp.path() / "shims";
  fs::path workspace = tmp.path() / "work";
  fs::path codex_home = tmp.path() / "codex-home";
  std::map<std::string, std::string> env;

  void SetUp() override {
    write(shims / "claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n", true);
    write(shims / "codex", "#!/bin/sh\necho 'codex-cli 0.50.0'\n", true);
    // A tool whose --version prints nothing.
    write(shims / "cursor-agent", "#!/bin/sh\nexit 0\n", true);
    fs::create_symlink("/usr/bin/git", shims / "git");
    write(tmp.path() / "browsers" / "chromium", "#!/bin/sh\n", true);
    write(workspace / ".codex" / "hooks.json", "{}");
    const std::string hooks = (workspace / ".codex" / "hooks.json").string();
    write(codex_home / "config.toml", "[hooks.state.\"" + hooks +
                                          ":Stop:1\"]\ntrusted_hash = \"a\"\n"
                                          "[hooks.state.\"" +
                                          hooks + ":SessionStart\"]\ntrusted_hash = \"b\"\n");
    env = {{"PATH", shims.string()},
           {"HOME", (tmp.path() / "user").string()},
           {"VANTORQUE_HOME", (tmp.path() / "data").string()},
           {"CODEX_HOME", codex_home.string()},
           {"VANTORQUE_KEYRING", "file"},
           {"VANTORQUE_CHROME", (tmp.path() / "browsers" / "chromium").string()}};
  }

  Ran doctor(std::vector<std::string> args) {
    args.insert(args.begin(), {vantorque_binary().string(), "doctor"});
    return run_program(args, env, workspace);
  }

  // As doctor, run by the user "nobody": a child that drops to that user and starts the
  // executable. Only calls that are safe after fork run in the child.
  Ran doctor_as_nobody(std::vector<std::string> args) {
    args.insert(args.begin(), {vantorque_binary().string(), "doctor"});
    const ExecArgs exec(args, env_entries(env));
    const fs::path out = tmp.path() / "nobody.out", err = tmp.path() / "nobody.err";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string cwd = workspace.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(90);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(91);
      }
      ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      ::_exit(92);
    }
    ::close(out_fd);
    ::close(err_fd);
    return wait_and_read(pid, out, err);
  }
};

TEST_F(DoctorE2e, OfflineJsonListsTheNineLocalChecksFieldByField) {
  Ran r = doctor({"--offline", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["ok"], true);
  const auto& checks = doc["checks"];
  const std::string data = (tmp.path() / "data").string();
  const std::string endpoint = data + "/run/vantorque-ses_0123456789abcdef0123.sock";
  const std::vector<std::vector<std::string>> want = {
      {"vantorque", "ok", "0.22.0 on " + session::lib::platform()},
      {"claude", "ok", "2.1.0 (Claude Code) (" + (shims / "claude").string() + ")"},
      {"codex", "ok", "codex-cli 0.50.0 (" + (shims / "codex").string() + ")"},
      {"codex hook trust", "ok", "trusted events: SessionStart, Stop"},
      {"cursor", "ok", "version unknown (" + (shims / "cursor-agent").string() + ")"},
      {"git", "ok", ""},
      {"socket path", "ok", endpoint + " (" + std::to_string(endpoint.size()) + " bytes)"},
      {"chrome", "ok", (tmp.path() / "browsers" / "chromium").string() + " (Chromium)"},
      {"state directory", "ok", data},
  };
  ASSERT_EQ(checks.size(), want.size()) << r.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(checks[i].size(), 3u) << checks[i];  // detail, level and name: no fix, no group
    EXPECT_EQ(checks[i]["name"], want[i][0]);
    EXPECT_EQ(checks[i]["level"], want[i][1]) << checks[i];
    if (want[i][0] == "git") {
      EXPECT_TRUE(checks[i]["detail"].get<std::string>().starts_with("git version "));
    } else {
      EXPECT_EQ(checks[i]["detail"], want[i][2]);
    }
  }
  EXPECT_TRUE(fs::is_directory(data));
}

// A data home too deep for a socket: the line says where a session's socket goes instead, the
// user's runtime folder when it is theirs alone, else a private folder in the temporary folder.
TEST_F(DoctorE2e, ASocketPathTooLongSaysWhereTheSocketGoes) {
  const fs::path data = tmp.path() / std::string(120, 'd');
  env["VANTORQUE_HOME"] = data.string();
  const fs::path runtime = testkit::folder_with(tmp.path() / "runtime", fs::perms::owner_all);
  const fs::path open_runtime = testkit::folder_with(tmp.path() / "open-runtime", fs::perms::all);
  const std::string endpoint = (data / "run" / "vantorque-ses_0123456789abcdef0123.sock").string();
  const std::string said = endpoint + " (" + std::to_string(endpoint.size()) +
                           " bytes); too long for a socket, so a session's socket goes in ";
  const struct {
    std::optional<fs::path> runtime;
    std::string where;
  } cases[] = {
      {runtime, (runtime / "vantorque").string()},
      {open_runtime, "a private folder made for it in " + fs::temp_directory_path().string()},
      {std::nullopt, "a private folder made for it in " + fs::temp_directory_path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    if (c.runtime)
      env["XDG_RUNTIME_DIR"] = c.runtime->string();
    else
      env.erase("XDG_RUNTIME_DIR");
    Ran r = doctor({"--offline", "--json"});
    const auto doc = nlohmann::json::parse(r.out);
    bool found = false;
    for (const auto& check : doc["checks"]) {
      if (check["name"] != "socket path") continue;
      found = true;
      EXPECT_EQ(check["level"], "ok");
      EXPECT_EQ(check["detail"], said + c.where);
    }
    EXPECT_TRUE(found) << r.out;
    EXPECT_FALSE(fs::exists(runtime / "vantorque"));
  }
}

TEST_F(DoctorE2e, MissingToolsWarnAndTheReportSaysSo) {
  fs::remove(shims / "claude");
  fs::remove(shims / "git");
  fs::remove(workspace / ".codex" / "hooks.json");
  env["VANTORQUE_CHROME"] = (tmp.path() / "no-such-browser").string();
  Ran r = doctor({"--offline"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  This machine\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  AI tools\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Browser and git\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Connection"), std::string::npos);
  EXPECT_NE(r.out.find("  ! claude            not found on PATH\n"), std::string::npos);
  EXPECT_NE(r.out.find("-> Only needed if your assessment uses it: `npm install -g"),
            std::string::npos);
  EXPECT_NE(r.out.find("  ! git               not installed: Git workspaces still work"),
            std::string::npos);
  EXPECT_NE(r.out.find("  - codex hook trust  no " + workspace.string() + "/.codex/hooks.json"),
            std::string::npos);
  EXPECT_NE(r.out.find("  - chrome            no Chrome/Chromium found"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n! Ready, with 2 warnings worth a look.\n")) << r.out;
}

TEST_F(DoctorE2e, AStateDirectoryThatCannotBeMadeFails) {
  write(tmp.path() / "a-file", "");
  env["VANTORQUE_HOME"] = (tmp.path() / "a-file" / "data").string();
  Ran r = doctor({"--offline"});
  EXPECT_EQ(r.code, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("  x state directory   " + (tmp.path() / "a-file" / "data").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-> Make it writable, or set VANTORQUE_HOME to a directory"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nx 1 problem to fix before a session can record.\n")) << r.out;

  Ran json = doctor({"--offline", "--json"});
  EXPECT_EQ(json.code, 6);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["checks"].back()["level"], "fail");
}

TEST_F(DoctorE2e, AConfigFileThatDoesNotParseFailsNamingItAndItsFault) {
  const fs::path config = tmp.path() / "data" / "config.toml";
  write(config, "api = \"https://a.example\"\napi = \"https://b.example\"\n");
  Ran r = doctor({"--offline"});
  EXPECT_EQ(r.code, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("  x state directory   parse " + config.string()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("duplicate key"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> Correct " + config.string() + ","), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nx 1 problem to fix before a session can record.\n")) << r.out;
}

TEST_F(DoctorE2e, TheBackendCheck) {
  int status = 200;
  testkit::HttpServer backend([&](const testkit::HttpExchange& in) {
    return testkit::HttpReply{in.path == "/healthz" ? status : 404, {}, ""};
  });
  const std::string api = backend.url();
  Ran up = doctor({"--json", "--api", api});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  auto checks = nlohmann::json::parse(up.out)["checks"];
  ASSERT_EQ(checks.size(), 11u) << up.out;
  EXPECT_EQ(checks[9],
            (nlohmann::json{{"detail", api + " reachable"}, {"level", "ok"}, {"name", "backend"}}));
  EXPECT_EQ(checks[10],
            (nlohmann::json{{"detail", "not logged in to " + api +
                                           " (only org commands and `vantorque mcp` need one)"},
                            {"level", "info"},
                            {"name", "org login"}}));

  status = 503;
  env["VANTORQUE_API"] = api;  // the API base from the environment this time
  Ran busy = doctor({});
  EXPECT_EQ(busy.code, 0) << busy.out;
  EXPECT_NE(busy.out.find("  Connection\n"), std::string::npos);
  EXPECT_NE(busy.out.find("  ! backend           " + api + "/healthz: HTTP 503 Service"),
            std::string::npos)
      << busy.out;

  Ran down = doctor({"--api", "http://127.0.0.1:1"});
  EXPECT_EQ(down.code, 6) << down.out;
  EXPECT_NE(down.out.find("  x backend           http://127.0.0.1:1 unreachable: "),
            std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("1 problem to fix before a session can record."), std::string::npos);
}

TEST_F(DoctorE2e, UnknownOptionsAreRefusedBeforeAnyCheck) {
  Ran r = doctor({"--check"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--check"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

TEST_F(DoctorE2e, AStateDirectoryTheUserCannotWriteFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder exists and everything up to it can be read, but it belongs to root.
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  for (const fs::path& p : {tmp.path(), data, workspace, workspace / ".codex", shims}) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  }
  Ran r = doctor_as_nobody({"--offline"});
  EXPECT_EQ(r.code, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("  x state directory   " + data.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> Make it writable, or set VANTORQUE_HOME to a directory"),
            std::string::npos)
      << r.out;
  Ran json = doctor_as_nobody({"--offline", "--json"});
  EXPECT_EQ(json.code, 6) << json.out << json.err;
  const auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(
      doc["checks"].back(),
      (nlohmann::json{{"detail", data.string()}, {"level", "fail"}, {"name", "state directory"}}));
  EXPECT_TRUE(fs::is_empty(data));

  // Root can write it: the same folder passes.
  Ran mine = doctor({"--offline", "--json"});
  EXPECT_EQ(nlohmann::json::parse(mine.out)["checks"].back()["level"], "ok") << mine.out;
}

TEST_F(DoctorE2e, AKeyTheBackendRepeatsIsRedacted) {
  const std::string key = "vqk_doctor_secret_0123";
  testkit::HttpServer backend([&](const testkit::HttpExchange& in) {
    if (in.path == "/healthz") return testkit::HttpReply{200, {}, ""};
    if (in.path == "/public/v1/whoami") {
      return testkit::HttpReply{
          401,
          {{"Content-Type", "application/json"}},
          nlohmann::json{{"error", "unauthorized"}, {"message", "key " + key + " is revoked"}}
              .dump()};
    }
    return testkit::HttpReply{404, {}, ""};
  });
  env["VANTORQUE_TOKEN"] = key;
  Ran text = doctor({"--api", backend.url()});
  EXPECT_NE(text.out.find("key <redacted> is"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(key), std::string::npos) << text.out;
  EXPECT_EQ(text.err.find(key), std::string::npos) << text.err;
  Ran json = doctor({"--api", backend.url(), "--json"});
  EXPECT_NE(json.out.find("key <redacted> is revoked"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find(key), std::string::npos) << json.out;
}

}  // namespace
}  // namespace vq::e2e
