// The release server's texts, fetching from the local disk, and the standalone install from a
// file:// release base: the archive of this system (a tar.gz here, a zip on Windows) unpacked
// by the system's tar, the test run and the swap, and every failure leaving the installed
// executable as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "base/crypto.hpp"
#include "base/version.hpp"
#include "cli/support.hpp"
#include "cli/update/fetch.hpp"
#include "cli/update/install.hpp"
#include "cli/update/release.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "support/env.hpp"
#include "support/release_archive.hpp"

namespace vq::cli::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminal;
using testing::TempDir;

using testkit::env_copy;

using testing::slurp;
using testing::write_file;

TEST(UpdateRelease, LatestVersionTexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"v0.23.0\n", "0.23.0"},
      {"vv1.2.3", "1.2.3"},
      {"  \n1.2.3\n\n", "1.2.3"},
      {"0.23.0-rc.1", "0.23.0-rc.1"},
      {"0.23.0+build-7", "0.23.0+build-7"},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.a.3", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"1.2.3-rc_1", std::nullopt},
      {"1.2.3\n1.2.4", std::nullopt},
  };
  for (const auto& [text, want] : table) {
    auto got = parse_latest(text, "B");
    if (want) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.error().to_string(), "B/latest.txt is not a version");
    }
  }
}

TEST(UpdateRelease, WhatIsOffered) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"0.23.0", true},   {"0.23.0-rc.1", false}, {"0.23.0+build-7", false},
      {"0.23.0+7", true}, {"0.22.0", false},      {"0.22.0+1", false},
      {"0.21.9", false},  {"0.22.00", true},      {"1.0.0", true},
  };
  for (const auto& [latest, want] : table)
    EXPECT_EQ(update_available(latest, "0.22.0"), want) << latest;
}

TEST(UpdateRelease, BaseAssetAndUrls) {
  EXPECT_EQ(release_base(env_copy({})), kReleaseBase);
  EXPECT_EQ(release_base(env_copy({{"VANTORQUE_RELEASE_BASE", "  "}})), kReleaseBase);
  EXPECT_EQ(release_base(env_copy({{"VANTORQUE_RELEASE_BASE", " https://m.example/r// \n"}})),
            "https://m.example/r");
  EXPECT_EQ(release_base(env_copy({{"VANTORQUE_RELEASE_BASE", "\xff"}})), kReleaseBase);
  const ReleaseAsset asset = this_platform_asset();
  if (platform::kOsName == "windows") {
    EXPECT_EQ(asset.target, "x86_64-pc-windows-msvc");
    EXPECT_EQ(asset.extension, "zip");
    EXPECT_EQ(asset.executable, "vantorque.exe");
    EXPECT_EQ(old_copy_name(), "vantorque.old.exe");
  } else {
    EXPECT_EQ(asset.target, std::string(platform::kArchName) + "-unknown-linux-gnu");
    EXPECT_EQ(asset.extension, "tar.gz");
    EXPECT_EQ(asset.executable, "vantorque");
    EXPECT_EQ(old_copy_name(), "vantorque.old");
  }
  // The base's trailing "/" goes where the base is read, so the archive's path has one "/".
  EXPECT_EQ(archive_url(release_base(env_copy({{"VANTORQUE_RELEASE_BASE", "https://r/"}})),
                        "0.23.0+7", asset),
            "https://r/v0.23.0+7/vantorque-0.23.0+7-" + asset.target + "." + asset.extension);
}

TEST(UpdateRelease, ChecksumFiles) {
  const std::string archive = "archive bytes";
  const std::string digest = crypto::sha256_hex(archive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& good :
       {digest, digest + "\n", upper + "  vantorque.tar.gz\n", "\n\n  " + digest})
    EXPECT_TRUE(digest_matches(good, digest)) << good;
  for (const std::string& bad : {std::string(), std::string("\n"), digest.substr(1), digest + "0",
                                 crypto::sha256_hex("other")})
    EXPECT_FALSE(digest_matches(bad, digest)) << bad;
}

TEST(UpdateFetch, LocalFilesAndRefusedSchemes) {
  TempDir tmp;
  write_file(tmp.path() / "latest.txt", "0.23.0\n");
  auto local = fetch("file://" + (tmp.path() / "latest.txt").string(), nullptr, {});
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_EQ(*local, "0.23.0\n");

  auto missing = fetch("file://" + (tmp.path() / "none").string(), nullptr, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().starts_with("read " + (tmp.path() / "none").string()));

  FetchOptions small;
  small.max_bytes = 3;
  auto too_big = fetch("file://" + (tmp.path() / "latest.txt").string(), nullptr, small);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().root_message(), "larger than 3 bytes");

  auto plain = fetch("http://127.0.0.1:1/latest.txt", nullptr, {});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().to_string(),
            "refusing to download over a non-https URL: http://127.0.0.1:1/latest.txt");
}

TEST(UpdateInstall, AnExecutableWithoutAFolderStagesNothing) {
  TempDir tmp;
  write_file(tmp.path() / "latest.txt", "0.99.0\n");
  FakeTerminal terminal;
  InstallOptions options;
  options.terminal = &terminal;
  auto result = download_release("vantorque", "file://" + tmp.path().string(), "0.99.0",
                                 this_platform_asset(), options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "vantorque has no directory");
  EXPECT_TRUE(terminal.out.empty());
}

using Member = testkit::ArchiveMember;

// The archive of this system's release form (tar.gz or zip) holding `members`.
std::string release_archive(const std::vector<Member>& members) {
  return testkit::release_archive(members, this_platform_asset().extension == "zip"
                                               ? testkit::ArchiveForm::kZip
                                               : testkit::ArchiveForm::kTarGz);
}

// A file:// release base, an installed executable beside an earlier copy, and the built
// executable as the new release (it prints "vantorque {kVersion}"). Where the system has no tar
// (Wine), the one the build made is put on PATH as tar.
class LocalRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(exe_, "installed program", fs::perms::owner_all);
    terminal_.set_tty(false);
    options_.terminal = &terminal_;
#ifdef VQ_TEST_TAR
    const fs::path tools = tmp_.path() / "tools";
    fs::create_directories(tools);
    fs::copy_file(VQ_TEST_TAR, tools / "tar.exe");
    path_.emplace("PATH", tools.string() + ";" + platform::process_env()("PATH").value_or(""));
#endif
  }

  const std::string& program() {
    if (program_.empty()) program_ = slurp(testing::binary_path());
    return program_;
  }

  // Publishes `archive` as release `version`, its checksum file saying `digest` (the archive's
  // own by default).
  void publish(std::string_view version, const std::string& archive,
               std::optional<std::string> digest = std::nullopt) {
    const std::string url = archive_url(base(), version, this_platform_asset());
    const fs::path file = url.substr(std::string_view("file://").size());
    write_file(file, archive);
    write_file(file.string() + ".sha256", digest.value_or(crypto::sha256_hex(archive)) + "  x\n");
  }

  std::string base() const {
    return "file://" + (tmp_.path() / "release").string();
  }

  Result<void> install(std::string_view version) {
    return download_release(exe_, base(), version, this_platform_asset(), options_);
  }

  // Whatever failed, the installed program is as it was and no staging folder is left.
  void expect_untouched() {
    EXPECT_EQ(slurp(exe_), "installed program");
    for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".vantorque-update-"))
          << "left behind: " << entry.path();
    }
  }

  TempDir tmp_;
  fs::path exe_ = tmp_.path() / "install" / this_platform_asset().executable;
  FakeTerminal terminal_;
  InstallOptions options_;
  std::optional<testkit::ScopedEnv> path_;
  std::string program_;
};

TEST_F(LocalRelease, InstallsTheNewProgramAndKeepsNoStagingFolder) {
  publish(kVersion, release_archive({{this_platform_asset().executable, program()}}));
  auto installed = install(kVersion);
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  EXPECT_NE(
      terminal_.out.find("Downloading " + archive_url(base(), kVersion, this_platform_asset())),
      std::string::npos)
      << terminal_.out;
  EXPECT_TRUE(slurp(exe_) == program()) << "the new program is not in place";
  for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == this_platform_asset().executable || name == old_copy_name())
        << "left behind: " << entry.path();
  }
}

TEST_F(LocalRelease, EveryFailureLeavesTheInstalledProgramAsItWas) {
  const std::string asset_exe = this_platform_asset().executable;
  const std::string url = archive_url(base(), "0.99.0", this_platform_asset());
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::optional<std::string> digest;
    std::string error;  // the whole message, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"a checksum of another file",
       {{asset_exe, "x"}},
       crypto::sha256_hex("other"),
       "checksum mismatch for " + url + "; nothing was changed"},
      {"no program at the top",
       {{"sub/" + asset_exe, "x"}},
       std::nullopt,
       "the archive has no " + asset_exe + "..."},
      {"a program of another version",
       {{asset_exe, program()}},
       std::nullopt,
       "the downloaded binary does not run on this machine (printed \"vantorque " +
           std::string(kVersion) + "\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish("0.99.0", release_archive(c.members), c.digest);
    auto failed = install("0.99.0");
    ASSERT_FALSE(failed.ok());
    const std::string message = failed.error().to_string();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    expect_untouched();
  }
}

// An earlier copy that can be neither deleted nor replaced (a folder with a file in it) stops
// the swap before the installed program is moved.
TEST_F(LocalRelease, AnOldCopyInTheWayStopsTheSwap) {
  write_file(exe_.parent_path() / old_copy_name() / "keep.txt", "mine");
  publish(kVersion, release_archive({{this_platform_asset().executable, program()}}));
  auto failed = install(kVersion);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().to_string().starts_with("move " + exe_.string() + " aside"))
      << failed.error().to_string();
  expect_untouched();
  EXPECT_EQ(slurp(exe_.parent_path() / old_copy_name() / "keep.txt"), "mine");
}

}  // namespace
}  // namespace vq::cli::update
