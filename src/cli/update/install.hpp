// The standalone self-update: download the release archive and its checksum, unpack it beside
// the running executable, test-run the new one and swap it into place. Nothing is written
// before the checksum matches, and a failure afterwards leaves the installed executable as it
// was.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "cli/update/fetch.hpp"
#include "cli/update/release.hpp"
#include "platform/terminal.hpp"

namespace vq::cli::update {

struct InstallOptions {
  FetchOptions fetch;
  // The new executable's `--version` run; one that runs longer is killed and counts as not
  // running on this machine.
  std::chrono::milliseconds test_run_timeout = std::chrono::seconds(10);
  platform::Terminal* terminal = &platform::real_terminal();
};

// Whether the checksum file's first word is the digest taken (the archive's SHA-256 in
// lower-case hexadecimal), in hexadecimal of any case.
bool digest_matches(std::string_view checksum_file, std::string_view sha256_hex);

// Prints the "Downloading" line, streams the archive (with the progress bar) into a fresh
// staging folder "{dir}/.vantorque-update-{hex}", fetches its ".sha256" file, checks the
// digest, and installs from there; the folder is removed again whatever happens.
Result<void> download_release(const std::filesystem::path& exe, std::string_view base,
                              std::string_view version, const ReleaseAsset& asset,
                              const InstallOptions& options);

// Unpacks the archive file (inside `staging`) with `tar` (owners and modes from the archive not
// kept), requires the executable as a regular file at its top level, test-runs it (it must
// print "vantorque {version}" and exit 0), and swaps it in for `exe`, keeping the old copy as
// "vantorque.old" ("vantorque.old.exe") until the next update; a failed swap moves the old
// executable back.
Result<void> install_release(const std::filesystem::path& archive_file, const ReleaseAsset& asset,
                             const std::filesystem::path& staging, std::string_view version,
                             const std::filesystem::path& exe, const InstallOptions& options);

}  // namespace vq::cli::update
