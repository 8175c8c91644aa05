// The update's release rules, fetching over loopback https with a certificate made for the test,
// and a whole standalone update in process against that server.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/version.hpp"
#include "cli/errors.hpp"
#include "cli/support.hpp"
#include "cli/update/fetch.hpp"
#include "cli/update/install.hpp"
#include "cli/update/release.hpp"
#include "cli/update/update.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace vq::cli::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminal;
using testing::TempDir;

using testkit::env_copy;

using testing::slurp;
using testing::write_file;

// A loopback https release server whose certificate only the test's trust store knows.
class HttpsRelease : public ::testing::Test {
 protected:
  TempDir tmp;
  testkit::TestCertificate cert = testkit::make_test_certificate(tmp.path().string());
  std::map<std::string, testkit::HttpReply> files;
  testkit::HttpServer server{[this](const testkit::HttpExchange& in) {
                               auto it = files.find(in.path);
                               if (it == files.end()) return testkit::HttpReply{404, {}, "no"};
                               return it->second;
                             },
                             cert};
  FetchOptions options() const {
    FetchOptions o;
    o.system_store = cert.trust_dir;
    return o;
  }
  testkit::HttpReply redirect(const std::string& to) { return {302, {{"Location", to}}, ""}; }
};

TEST_F(HttpsRelease, FetchFollowsAtMostNineHttpsRedirects) {
  files["/file"] = {200, {}, "payload"};
  for (int i = 1; i <= 10; ++i)
    files["/r" + std::to_string(i)] = redirect(i == 1 ? "/file" : "/r" + std::to_string(i - 1));
  auto nine = fetch(server.url("/r9"), nullptr, options());
  ASSERT_TRUE(nine.ok()) << nine.error().to_string();
  EXPECT_EQ(*nine, "payload");
  auto ten = fetch(server.url("/r10"), nullptr, options());
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().to_string(), "GET " + server.url("/r10") + ": too many redirects");

  files["/away"] = redirect("http://127.0.0.1:1/file");
  auto away = fetch(server.url("/away"), nullptr, options());
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().to_string(), "GET " + server.url("/away") + ": redirect away from https");

  auto lost = fetch(server.url("/nothing"), nullptr, options());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().to_string(), "GET " + server.url("/nothing") + ": HTTP 404 Not Found");

  // Without the test's trust store the certificate is not trusted.
  auto untrusted = fetch(server.url("/file"), nullptr, {});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().to_string().starts_with("GET " + server.url("/file") + ": "));

  FetchOptions small = options();
  small.max_bytes = 3;
  auto too_big = fetch(server.url("/file"), nullptr, small);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().root_message(), "larger than 3 bytes");
}

// A tar.gz made by the system's tar from the files of `dir`.
std::string tar_gz(const fs::path& dir, const fs::path& out) {
  const std::string cmd = "tar -czf '" + out.string() + "' -C '" + dir.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return slurp(out);
}

TEST_F(HttpsRelease, AStandaloneUpdateOverHttpsInstallsAndRunsTheNewRelease) {
  const fs::path install = tmp.path() / "install";
  const fs::path exe = install / "vantorque";
  write_file(exe, "old program", fs::perms::owner_all);
  write_file(install / "vantorque.old", "left from before");
  const fs::path content = tmp.path() / "content";
  write_file(content / "vantorque", "#!/bin/sh\necho 'vantorque 0.99.0'\n", fs::perms::owner_all);
  const std::string archive = tar_gz(content, tmp.path() / "release.tar.gz");
  const std::string path = "/v0.99.0/vantorque-0.99.0-" + this_platform_asset().target + ".tar.gz";
  files["/rel/latest.txt"] = {200, {}, "v0.99.0\n"};
  files["/moved" + path] = {200, {}, archive};
  files["/rel" + path] = redirect(server.url("/moved" + path));
  files["/rel" + path + ".sha256"] = {200, {}, crypto::sha256_hex(archive) + "  x.tar.gz\n"};

  FakeTerminal terminal;
  UpdateEnv uenv;
  uenv.env = env_copy({{"VANTORQUE_RELEASE_BASE", server.url("/rel/")}});
  uenv.terminal = &terminal;
  uenv.exe = exe;
  uenv.install.fetch = options();
  const session::DataHome home = session::DataHome::with_root(tmp.path() / "home");

  auto checked = run_update(home, UpdateOptions{/*check=*/false, /*json=*/true}, uenv);
  ASSERT_TRUE(checked.ok()) << checked.error().to_string();
  EXPECT_EQ(nlohmann::json::parse(terminal.out), (nlohmann::json{{"checked", true},
                                                                 {"command", nullptr},
                                                                 {"current", kVersion},
                                                                 {"latest", "0.99.0"},
                                                                 {"method", "standalone"},
                                                                 {"update_available", true}}));
  EXPECT_FALSE(fs::exists(install / "vantorque.old"));  // every run clears it
  EXPECT_EQ(slurp(exe), "old program");

  terminal.out.clear();
  auto updated = run_update(home, UpdateOptions{}, uenv);
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  EXPECT_EQ(*updated, 0);
  EXPECT_NE(terminal.out.find("Downloading " + server.url("/rel" + path)), std::string::npos);
  EXPECT_NE(terminal.out.find("Updated " + exe.string() + " to 0.99.0. (was " +
                              std::string(kVersion) + ")"),
            std::string::npos)
      << terminal.out;
  platform::RunCommand version;
  version.program = exe.string();
  version.args = {"--version"};
  auto ran = platform::run(version);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->out, "vantorque 0.99.0\n");
  for (const auto& entry : fs::directory_iterator(install))
    EXPECT_EQ(entry.path().filename(), "vantorque") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace vq::cli::update
