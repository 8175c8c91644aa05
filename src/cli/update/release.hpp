// What the release server holds and how its answers are read: the release base, the newest
// version in latest.txt, whether it is an update, and the names of a platform's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace vq::cli::update {

// The built-in release server.
inline constexpr std::string_view kReleaseBase = "https://releases.vantorque.dev";

// A platform's release file: the target in the archive's name, the archive's extension and the
// executable's name inside it.
struct ReleaseAsset {
  std::string target;
  std::string extension;
  std::string executable;
};

// This build's asset: on Linux a tar.gz holding `vantorque` at its top level, on Windows a zip
// holding `vantorque.exe`.
ReleaseAsset this_platform_asset();

// VANTORQUE_RELEASE_BASE when it is valid UTF-8 and not blank, else the built-in base; trimmed
// and without trailing "/".
std::string release_base(const platform::EnvLookup& env);

// The version in latest.txt: decoded (invalid bytes replaced), trimmed, every leading lower-case
// "v" dropped, then a core of three dot-separated digit runs and an optional suffix from the
// first "-" or "+" of ASCII letters, digits, "-", "+" and ".". Fails with
// "{base}/latest.txt is not a version".
Result<std::string> parse_latest(std::string_view bytes, std::string_view base);

// Whether `latest` is offered over `current`: never a text with "-" (a pre-release), never the
// same core text, else when its core is at least `current`.
bool update_available(std::string_view latest, std::string_view current);

// "{base}/v{version}/vantorque-{version}-{target}.{ext}", for a base as `release_base` gives it.
std::string archive_url(std::string_view base, std::string_view version, const ReleaseAsset& asset);

// The old copy an update leaves beside the executable: "vantorque.old" ("vantorque.old.exe" on
// Windows).
std::string old_copy_name();

}  // namespace vq::cli::update
