// vantorque.exe end to end under Wine: the commands a candidate or a member runs first, the
// login against the backend double on loopback with the token in Wine's Credential Manager, and
// the update from a file:// release base holding a zip.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "support/backend_double.hpp"
#include "support/login_backend.hpp"
#include "support/release_archive.hpp"
#include "wine/wine.hpp"

namespace vq::wine {
namespace {

using e2e::Ran;
using e2e::slurp;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string digest(const fs::path& path) {
  return crypto::sha256_hex(slurp(path));
}

TEST_F(WineE2e, DoctorOfflineSeesTheWindowsDataHomeAndTheToolsOnThePath) {
  fs::copy_file(windows_build_ / "vq-fake-agent.exe", tools_ / "claude.exe");
  Ran r = run({"doctor", "--offline"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Not a console: the marks are plain ASCII. The session pipe is a named pipe; git is the
  // git for Windows on the PATH when the leg built one.
  for (const std::string& want :
       {std::string("  + vantorque         0.22.0 on windows-x86_64\n"),
        std::string("  + socket path       \\\\.\\pipe\\vantorque-ses_"),
        "  + state directory   " + windows_path(data_) + "\n",
        "  + claude            1.0.0 (fake) (" + windows_path(tools_ / "claude.exe") + ")\n",
        std::string("  ! codex             not found on PATH\n"),
        std::string(has_windows_git() ? "  + git               git version "
                                      : "  ! git               not installed")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
  }
  EXPECT_EQ(r.out.find("/tmp/"), std::string::npos) << "a Linux path:\n" << r.out;
}

// A running program cannot be deleted on Windows: uninstall of an install in the data home moves
// it aside and removes everything else, config.toml (which may hold a token) included.
TEST_F(WineE2e, UninstallRemovesTheDataHomeAroundTheRunningProgram) {
  fs::create_directories(data_ / "bin");
  fs::copy_file(exe(), data_ / "bin" / "vantorque.exe");
  std::ofstream(data_ / "config.toml") << "org_token = \"vqk_secret\"\n";
  Ran r = run_windows(data_ / "bin" / "vantorque.exe", {"uninstall", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The running program could not be deleted; it was moved to "),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(data_)) << r.out << r.err;
}

// cmd.exe expands "%" on a hook line: a data home holding one is written where no variable's name
// reaches it, and doctor finds nothing to say; a program whose path holds two, which its name
// cannot hold apart from each other, keeps the hooks of Claude Code and Codex out: doctor says so.
TEST_F(WineE2e, DoctorNamesAProgramPathThatCmdWouldExpand) {
  const fs::path odd = tmp_.path() / "100%data";
  fs::create_directories(odd);
  Ran fine = run({"doctor", "--offline"}, {{"VANTORQUE_HOME", windows_path(odd)}});
  EXPECT_NE(fine.out.find("  + vantorque         0.22.0 on windows-x86_64\n"), std::string::npos)
      << fine.out << fine.err;

  const fs::path program = tmp_.path() / "a%b%c" / "vantorque.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(exe(), program);
  Ran r = run_windows(program, {"doctor", "--offline"});
  // The report wraps its lines at its width.
  for (const char* want : {"  ! vantorque         0.22.0 on windows-x86_64; Claude Code and Codex",
                           "cmd.exe would not read", "cmd.exe reads as it is."}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
  }
}

// Windows hands a program its arguments as Unicode; the program reads them so, not in the ANSI
// code page, which has no 日本. (Wine reads the Unix arguments in the locale's character set.)
TEST_F(WineE2e, AnArgumentOutsideTheCodePageReachesTheProgramWhole) {
  const fs::path manifest = tmp_.path() / "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9" / "m.toml";
  write_file(manifest,
             "schema = 1\nsession = \"wine\"\nvertical = \"coding\"\nprofile = \"local\"\n"
             "time_limit = \"30m\"\nbrief = \"Work.\"\n[workspace]\ndir = \"task\"\n"
             "[workspace.source.none]\n");
  Ran r = run({"dev", "manifest", "validate", windows_path(manifest)}, {{"LANG", "C.UTF-8"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(windows_path(manifest) + ": valid"), std::string::npos) << r.out << r.err;
}

// Text from the environment and the arguments is UTF-8 to the program and becomes a path as
// such: a data home and a browser whose folder names lie outside the code page are the folders
// named, made and shown under those names. (Wine sets USERPROFILE from its prefix itself.)
TEST_F(WineE2e, FoldersNamedOutsideTheCodePageAreTheFoldersNamed) {
  const fs::path odd = tmp_.path() / "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9";
  const fs::path chrome = odd / "chrome.exe";
  write_file(chrome, "MZ");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    fs::path data_home;
  };
  const std::vector<Case> cases = {
      {{"doctor", "--offline"}, {{"VANTORQUE_HOME", windows_path(odd / "env")}}, odd / "env"},
      {{"doctor", "--offline", "--home", windows_path(odd / "arg")}, {}, odd / "arg"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["LANG"] = "C.UTF-8";
    env["VANTORQUE_CHROME"] = windows_path(chrome);
    Ran r = run(c.args, env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const std::string& want : {"  + state directory   " + windows_path(c.data_home) + "\n",
                                    "  + chrome            " + windows_path(chrome) + " ("}) {
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(fs::is_directory(c.data_home)) << c.data_home;
  }
  // Nothing was made under a misread name.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "data" || name == "work" || name == "tools" || entry.path() == odd) << name;
  }
}

// A hook's standard input as a tool may hand it over: a file, or a pipe the system cannot look
// into (as Wine shows a POSIX pipe); each delivers its payload, here to the spool, since no
// recorder listens. Input that cannot be read at all (open for writing only) is counted.
TEST_F(WineE2e, AHookTakesItsInputFromAFileOrAPipeItCannotLookInto) {
  const fs::path payload = tmp_.path() / "payload.json";
  const struct {
    const char* text;
    const char* shell;  // $0 wine, $1 the program, $2 the payload file
  } cases[] = {
      {"from a file", "exec \"$0\" \"$1\" hook claude-code --session ses_wine_in < \"$2\""},
      {"from a pipe", "cat \"$2\" | \"$0\" \"$1\" hook claude-code --session ses_wine_in"},
      {"write only", "exec \"$0\" \"$1\" hook claude-code --session ses_wine_in 0>>\"$2\""},
  };
  for (const auto& c : cases) {
    write_file(payload, json{{"prompt", c.text}}.dump());
    std::map<std::string, std::string> env = base_env_;
    Ran r = e2e::run_program(
        {"/bin/sh", "-c", c.shell, wine_.string(), exe().string(), payload.string()}, env, work_);
    EXPECT_EQ(r.code, 0) << c.text << "\n" << r.out << r.err;
  }
  std::vector<json> spooled;
  for (const auto& entry : fs::recursive_directory_iterator(data_ / "spool")) {
    if (!entry.is_regular_file()) continue;
    for (const std::string& line : e2e::lines_of(slurp(entry.path()))) {
      spooled.push_back(json::parse(line));
    }
  }
  ASSERT_EQ(spooled.size(), 3u);
  EXPECT_EQ(spooled[0]["payload"], (json{{"prompt", "from a file"}}));
  EXPECT_EQ(spooled[1]["payload"], (json{{"prompt", "from a pipe"}}));
  EXPECT_EQ(spooled[2]["payload"]["kind"], "session.health");
  EXPECT_TRUE(spooled[2]["payload"]["data"]["detail"].get<std::string>().starts_with(
      "dropped a claude-code hook whose input could not be read: "))
      << spooled[2].dump();
}

class WineLogin : public WineE2e {
 protected:
  std::unique_ptr<testkit::BackendDouble> backend_ = std::make_unique<testkit::BackendDouble>();
  testkit::LoginBackend logins_{*backend_};
};

TEST_F(WineLogin, TheTokenGoesToTheCredentialManagerAndWhoamiReadsItBack) {
  const std::string key = "vqk_wine_key_0123456789";
  logins_.add_key(key, "key_7", "org_7");
  const std::map<std::string, std::string> env = {{"VANTORQUE_API", backend_->url()},
                                                  {"VANTORQUE_NO_BROWSER", "1"}};
  Ran login = run({"login", "--token", key}, env);
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Windows Credential Manager"), std::string::npos) << login.out;

  const std::string config = slurp(data_ / "config.toml");
  EXPECT_NE(config.find("org_id = \"org_7\""), std::string::npos) << config;
  EXPECT_EQ(config.find("token ="), std::string::npos) << config;
  // Neither the data home nor the Windows user's profile holds the token's bytes.
  EXPECT_EQ(files_holding(data_, key), std::vector<fs::path>{});
  const fs::path users = fs::path(env_value("WINEPREFIX")) / "drive_c" / "users";
  EXPECT_EQ(files_holding(users, key), std::vector<fs::path>{});

  Ran who = run({"whoami"}, env);
  ASSERT_EQ(who.code, 0) << who.out << who.err;
  for (const std::string& want :
       {std::string("  Org       org_7"), "  API       " + backend_->url(),
        std::string("  Stored in Windows Credential Manager")}) {
    EXPECT_NE(who.out.find(want), std::string::npos) << want << "\n" << who.out;
  }
  EXPECT_EQ(who.out.find(key), std::string::npos) << who.out;

  // Logging out revokes the key and takes the credential away: whoami has nothing to send.
  Ran out = run({"logout"}, env);
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_TRUE(logins_.keys().at(0).revoked);
  Ran none = run({"whoami"}, env);
  EXPECT_NE(none.code, 0) << none.out;
}

std::string zip_of(const std::vector<testkit::ArchiveMember>& members) {
  return testkit::release_archive(members, testkit::ArchiveForm::kZip);
}

// An installed vantorque.exe (the build's) in a folder of its own, a file:// release base
// offering 0.99.0 as a zip, and the tar the Windows dependency build made on the path as the
// system's tar (Wine has none).
class WineUpdate : public WineE2e {
 protected:
  void SetUp() override {
    WineE2e::SetUp();
    if (IsSkipped()) return;
    const fs::path bsdtar = fs::path(env_value("VQ_WINDOWS_DEPS")) / "bin" / "bsdtar.exe";
    ASSERT_TRUE(fs::exists(bsdtar)) << bsdtar << " (VQ_WINDOWS_DEPS)";
    fs::copy_file(bsdtar, tools_ / "tar.exe");
    fs::create_directories(install_);
    fs::copy_file(exe(), installed_);
    installed_digest_ = digest(installed_);
    write_file(releases_ / "latest.txt", "v0.99.0\n");
    std::string base = windows_path(releases_);
    for (char& c : base) {
      if (c == '\\') c = '/';
    }
    env_ = {{"VANTORQUE_RELEASE_BASE", "file:///" + base}};
  }

  // Publishes `zip` as 0.99.0, with its own checksum unless `wrong_checksum`.
  void publish(const std::string& zip, bool wrong_checksum = false) {
    write_file(archive_, zip);
    write_file(fs::path(archive_.string() + ".sha256"),
               crypto::sha256_hex(wrong_checksum ? "something else" : zip) + "  " +
                   archive_.filename().string() + "\n");
  }

  Ran update() { return run_windows(installed_, {"update"}, env_); }

  // The installed copy is byte for byte the one installed, and nothing but `also` lies beside.
  void expect_untouched(const std::string& label, const std::string& also = "") {
    EXPECT_EQ(digest(installed_), installed_digest_) << label;
    for (const auto& entry : fs::directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "vantorque.exe" || name == also) << label << ": left " << name;
    }
  }

  fs::path install_ = tmp_.path() / "install";
  fs::path installed_ = install_ / "vantorque.exe";
  fs::path releases_ = tmp_.path() / "releases";
  fs::path archive_ = releases_ / "v0.99.0" / "vantorque-0.99.0-x86_64-pc-windows-msvc.zip";
  std::string installed_digest_;
  std::map<std::string, std::string> env_;
};

TEST_F(WineUpdate, EachFailureLeavesTheInstalledCopyByteForByte) {
  const std::string fresh = slurp(windows_build_ / "vq-release-stand-in.exe");
  ASSERT_FALSE(fresh.empty());

  publish(zip_of({{"vantorque.exe", fresh}}), true);
  Ran bad_sum = update();
  EXPECT_EQ(bad_sum.code, 1);
  EXPECT_NE(bad_sum.err.find("checksum mismatch for file:///"), std::string::npos) << bad_sum.err;
  EXPECT_NE(bad_sum.err.find("; nothing was changed"), std::string::npos) << bad_sum.err;
  expect_untouched("bad checksum");

  publish(zip_of({{"sub/vantorque.exe", fresh}, {"README.txt", "read me"}}));
  Ran missing = update();
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("the archive has no vantorque.exe"), std::string::npos)
      << missing.out << missing.err;
  expect_untouched("no vantorque.exe in the zip");

  // An earlier copy that is a folder with a file in it can be neither removed nor replaced.
  write_file(install_ / "vantorque.old.exe" / "keep.txt", "mine");
  publish(zip_of({{"vantorque.exe", fresh}}));
  Ran blocked = update();
  EXPECT_EQ(blocked.code, 1);
  EXPECT_NE(blocked.err.find("move " + windows_path(installed_) + " aside"), std::string::npos)
      << blocked.out << blocked.err;
  expect_untouched("an old copy in the way", "vantorque.old.exe");
  EXPECT_EQ(slurp(install_ / "vantorque.old.exe" / "keep.txt"), "mine");
}

TEST_F(WineUpdate, AZipReleaseReplacesTheRunningCopyWhichStaysAsTheOldOne) {
  const std::string fresh = slurp(windows_build_ / "vq-release-stand-in.exe");
  publish(zip_of({{"vantorque.exe", fresh}, {"README.txt", "read me"}}));
  Ran r = update();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0.22.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0.99.0"), std::string::npos) << r.out;
  EXPECT_TRUE(slurp(installed_) == fresh) << "the new release is not in place";
  // The running program could not delete itself: it stays as vantorque.old.exe until the next
  // update, and nothing else is left.
  for (const auto& entry : fs::directory_iterator(install_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "vantorque.exe" || name == "vantorque.old.exe") << "left " << name;
    if (name == "vantorque.old.exe") {
      EXPECT_EQ(digest(entry.path()), installed_digest_);
    }
  }
  Ran version = run_windows(installed_, {"--version"});
  EXPECT_EQ(version.out, "vantorque 0.99.0\n");
}

}  // namespace
}  // namespace vq::wine
