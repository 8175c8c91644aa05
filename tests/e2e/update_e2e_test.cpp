// `vantorque update` run from a copy of the built executable in a folder of the test's own, with
// a release base on file://. Every failure must leave that copy byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "binary.hpp"
#include "ipc/transport.hpp"
#include "session/lib.hpp"
#include "session/paths.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace update_e2e_test {
namespace {

namespace fs = std::filesystem;

#if defined(__aarch64__)
constexpr const char* kTarget = "aarch64-unknown-linux-gnu";
#else
constexpr const char* kTarget = "x86_64-unknown-linux-gnu";
#endif

constexpr const char* kNew = "0.99.0";

void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

std::string script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

class UpdateE2e : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path install = tmp.path() / "install";
  fs::path exe = install / "vantorque";
  fs::path releases = tmp.path() / "releases";
  std::string base = "file://" + releases.string();
  std::map<std::string, std::string> env;
  std::string installed_digest;

  void SetUp() override {
    fs::create_directories(install);
    fs::copy_file(vantorque_binary(), exe);
    installed_digest = digest(exe);
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "user").string()},
           {"VANTORQUE_HOME", (tmp.path() / "data").string()},
           {"VANTORQUE_RELEASE_BASE", base + "/"}};
  }

  static std::string digest(const fs::path& path) { return crypto::sha256_hex(slurp(path)); }

  std::string archive_path() const {
    return "v" + std::string(kNew) + "/vantorque-" + kNew + "-" + kTarget + ".tar.gz";
  }
  std::string archive_url() const { return base + "/" + archive_path(); }

  // Publishes kNew as the latest with an archive of what `fill` puts into a folder (tar with
  // `options`, then `extra` members named from inside that folder), and its checksum file.
  void publish(const std::function<void(const fs::path&)>& fill, const std::string& options = "",
               const std::string& extra = "", bool right_checksum = true) {
    write(releases / "latest.txt", std::string("v") + kNew + "\n");
    const fs::path content = tmp.path() / "content";
    fs::remove_all(content);
    fs::create_directories(content);
    fill(content);
    const fs::path archive = releases / archive_path();
    fs::create_directories(archive.parent_path());
    const std::string cmd = "tar -czPf '" + archive.string() + "' " + options + " -C '" +
                            content.string() + "' $(ls -A '" + content.string() + "') " + extra;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string sum =
        right_checksum ? crypto::sha256_hex(slurp(archive)) : crypto::sha256_hex("something else");
    write(fs::path(archive.string() + ".sha256"), sum + "  " + archive.filename().string() + "\n");
  }
  void publish_program(const std::string& body, const std::string& options = "",
                       const std::string& extra = "") {
    publish([&](const fs::path& dir) { write(dir / "vantorque", script(body), true); }, options,
            extra);
  }

  Ran update(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {exe.string(), "update"});
    return run_program(args, env, tmp.path());
  }

  // The installed copy is exactly the one installed, and nothing else is left beside it.
  void expect_untouched(const std::string& label) {
    EXPECT_EQ(digest(exe), installed_digest) << label;
    for (const auto& entry : fs::directory_iterator(install))
      EXPECT_EQ(entry.path().filename(), "vantorque") << label << ": left " << entry.path();
  }
};

TEST_F(UpdateE2e, InstallsAndRunsANewerRelease) {
  // The archive's owner, set-user-id mode and an absolute member are not taken over.
  const fs::path outside = tmp.path() / "outside.txt";
  write(outside, "planted");
  publish_program("echo 'vantorque " + std::string(kNew) + "'",
                  "--owner=4242 --group=4242 --mode=4755", "'" + outside.string() + "'");
  fs::remove(outside);
  write(install / "vantorque.old", "from an earlier update");

  Ran r = update();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "vantorque 0.22.0  " + session::lib::platform() + ", latest " + kNew +
                       "\n  -> Downloading " + archive_url() + "\n+ Updated " + exe.string() +
                       " to " + kNew + ". (was 0.22.0)\n");
  Ran version = run_program({exe.string(), "--version"}, env);
  EXPECT_EQ(version.out, "vantorque " + std::string(kNew) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_FALSE(fs::exists(outside));
  for (const auto& entry : fs::directory_iterator(install))
    EXPECT_EQ(entry.path().filename(), "vantorque") << "left " << entry.path();
}

TEST_F(UpdateE2e, EveryFailureLeavesTheInstalledCopyAsItWas) {
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string error;
  };
  const std::string not_run = "the downloaded binary does not run on this machine (printed ";
  const std::vector<Case> cases = {
      {"wrong checksum",
       [&] {
         publish([&](const fs::path& d) { write(d / "vantorque", script("echo ok"), true); }, "",
                 "", false);
       },
       "checksum mismatch for " + archive_url() + "; nothing was changed"},
      {"no executable", [&] { publish([&](const fs::path& d) { write(d / "README", "hello"); }); },
       "the archive has no vantorque"},
      {"nested executable",
       [&] {
         publish([&](const fs::path& d) {
           write(d / "vantorque-0.99.0" / "vantorque", script("echo 'vantorque 0.99.0'"), true);
         });
       },
       "the archive has no vantorque"},
      {"executable is a link",
       [&] {
         publish([&](const fs::path& d) { fs::create_symlink("/bin/true", d / "vantorque"); });
       },
       "the archive has no vantorque"},
      {"prints the wrong version", [&] { publish_program("echo 'vantorque v0.99.0'"); },
       not_run + "\"vantorque v0.99.0\")"},
      {"fails", [&] { publish_program("echo 'vantorque 0.99.0'; exit 1"); },
       not_run + "\"vantorque 0.99.0\")"},
      {"hangs", [&] { publish_program("exec sleep 600"); }, not_run + "\"\")"},
      {"member outside the archive",
       [&] {
         const fs::path parent = tmp.path() / "escape.txt";
         write(parent, "x");
         publish_program("echo 'vantorque 0.99.0'", "", "'../escape.txt'");
         fs::remove(parent);
       },
       "unpack: "},
      {"no tar",
       [&] {
         publish_program("echo 'vantorque 0.99.0'");
         fs::create_directories(tmp.path() / "empty-bin");
         env["PATH"] = (tmp.path() / "empty-bin").string();
       },
       "run tar to unpack the tar.gz"},
      {"archive missing",
       [&] {
         publish_program("echo 'vantorque 0.99.0'");
         fs::remove(releases / archive_path());
       },
       "read " + (releases / archive_path()).string()},
  };
  for (const Case& c : cases) {
    env["PATH"] = "/usr/bin:/bin";
    c.setup();
    Ran r = update();
    EXPECT_EQ(r.code, 1) << c.label << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out.find("Updated"), std::string::npos) << c.label;
    expect_untouched(c.label);
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt")) << c.label;
  }
}

TEST_F(UpdateE2e, AnOldCopyThatCannotBeReplacedStopsTheUpdate) {
  // A folder with something in it at vantorque.old can be neither deleted nor replaced.
  publish_program("echo 'vantorque " + std::string(kNew) + "'");
  write(install / "vantorque.old" / "keep.txt", "mine");
  Ran r = update();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("move " + exe.string() + " aside"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Updated"), std::string::npos) << r.out;
  EXPECT_EQ(digest(exe), installed_digest);
  EXPECT_EQ(slurp(install / "vantorque.old" / "keep.txt"), "mine");
  for (const auto& entry : fs::directory_iterator(install))
    EXPECT_TRUE(entry.path().filename() == "vantorque" ||
                entry.path().filename() == "vantorque.old")
        << "left " << entry.path();
}

TEST_F(UpdateE2e, ALongOutputOfTheNewBinaryIsCutInTheError) {
  // 64 KiB on one line, then a failure.
  publish_program("head -c 65536 /dev/zero | tr '\\0' x; exit 1");
  Ran r = update();
  EXPECT_EQ(r.code, 1) << r.out;
  const std::string shown = "(printed \"" + std::string(300, 'x') + "\", cut after 300 characters)";
  EXPECT_NE(r.err.find(shown), std::string::npos) << r.err.substr(0, 600);
  EXPECT_LT(r.err.size(), 2000u);
  expect_untouched("long output");
}

TEST_F(UpdateE2e, CheckJsonCurrentAndRecordingSessions) {
  publish_program("echo 'vantorque 0.99.0'");
  write(install / "vantorque.old", "left over");
  Ran check = update({"--check"});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_TRUE(
      check.out.ends_with("\n* An update is available: 0.22.0 -> 0.99.0. Run vantorque update.\n"))
      << check.out;
  expect_untouched("--check");  // also gone: the old copy

  Ran json = update({"--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out), (nlohmann::json{{"checked", true},
                                                             {"command", nullptr},
                                                             {"current", "0.22.0"},
                                                             {"latest", kNew},
                                                             {"method", "standalone"},
                                                             {"update_available", true}}));
  expect_untouched("--json");

  // A recording session blocks only the replacement.
  const session::DataHome home = session::DataHome::with_root(tmp.path() / "data");
  const std::string id = "ses_recording1";
  write(session::paths::state_file(home, id), "{}");
  fs::create_directories(session::paths::run_dir(home));
  auto server = ipc::serve(ipc::Endpoint{session::paths::control_endpoint(home, id)});
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  Ran refused = update();
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(
      refused.err.find("sessions still recording: " + id + ". Update after they are submitted."),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(update({"--check"}).code, 0);
  expect_untouched("recording");
  server->stop();

  write(releases / "latest.txt", "0.22.0\n");
  Ran current = update();
  ASSERT_EQ(current.code, 0);
  EXPECT_EQ(current.out,
            "vantorque 0.22.0  " + session::lib::platform() + ", latest 0.22.0\n+ Up to date.\n");
}

TEST_F(UpdateE2e, AFailedCheckSaysHowToUpdateByHand) {
  write(releases / "latest.txt", "1.2\n");
  Ran bad = update({"--json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(nlohmann::json::parse(bad.out),
            (nlohmann::json{{"checked", false},
                            {"current", "0.22.0"},
                            {"error", base + "/latest.txt is not a version"},
                            {"latest", nullptr},
                            {"method", "standalone"}}));
  EXPECT_NE(bad.err.find("vantorque: could not check for updates: " + base +
                         "/latest.txt is not a version"),
            std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("  macOS / Linux:  curl -fsSL " + base + "/install.sh | sh"),
            std::string::npos);

  env["VANTORQUE_RELEASE_BASE"] = "http://127.0.0.1:1/rel";
  Ran plain = update();
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("refusing to download over a non-https URL: "
                           "http://127.0.0.1:1/rel/latest.txt"),
            std::string::npos)
      << plain.err;
  expect_untouched("failed check");
}

TEST_F(UpdateE2e, ALoginInTheReleaseBaseIsNeverShown) {
  // Unreachable or refused bases, so the check fails and prints its advice with the base in it.
  const std::vector<std::string> bases = {
      "http://tok:s3cr3t@127.0.0.1:1",
      "https://tok:s3cr3t@127.0.0.1:1/rel/",
      "https://s3cr3t@127.0.0.1:1",
      "ftp://tok:s3cr3t@127.0.0.1:1/rel",
      "file://tok:s3cr3t@" + releases.string(),
  };
  write(releases / "latest.txt", "not a version\n");
  for (const std::string& b : bases) {
    env["VANTORQUE_RELEASE_BASE"] = b;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check"}, std::vector<std::string>{"--check", "--json"}}) {
      const Ran r = update(args);
      EXPECT_EQ(r.code, 1) << b;
      EXPECT_NE(r.err.find("To update by hand"), std::string::npos) << b << "\n" << r.err;
      EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos) << b << "\n" << r.out << r.err;
    }
  }
  env["VANTORQUE_RELEASE_BASE"] = bases[1];
  const Ran shown = update({"--check"});
  EXPECT_NE(shown.err.find("curl -fsSL https://127.0.0.1:1/rel/install.sh | sh"), std::string::npos)
      << shown.err;
}

}  // namespace
}  // namespace update_e2e_test
}  // namespace vq::e2e
