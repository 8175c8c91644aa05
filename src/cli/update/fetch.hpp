// Fetching one file of the release server: over https with a client of its own, or from the
// local disk for a file:// URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::cli {
class DownloadBar;
}

namespace vq::cli::update {

// Release archives are a few tens of MiB; anything far beyond is not a release of ours and is
// refused rather than held in memory.
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;
// latest.txt and the checksum file are a line each.
inline constexpr std::uint64_t kMaxTextBytes = 64ull << 10;

struct FetchOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);  // each request, body included
  // The directory of trusted certificates besides the bundled roots; none: the system's.
  std::optional<std::filesystem::path> system_store;
  std::uint64_t max_bytes = kMaxTextBytes;
};

// The whole file. file://PATH reads PATH ("/C:/..." loses its first "/"); any other URL must be
// https://, and a redirect is followed only to https and at most nine times. Errors: "read
// {path}", "refusing to download over a non-https URL: {url}", "http client", "GET {url}" (over
// "redirect away from https", "too many redirects" or the transport's error), "GET {url}: HTTP
// {status}". With a progress bar the bar follows the body and is cleared at the end.
Result<std::string> fetch(std::string_view url, DownloadBar* progress, const FetchOptions& options);

// Receives the fetched file piece by piece; an error stops the download and is returned.
using FetchSink = std::function<Result<void>(std::string_view piece)>;
// The same as `fetch` with the file handed to `sink` as it arrives, so a download costs no
// more memory than one piece: only the final successful answer's body reaches it.
Result<void> fetch_into(std::string_view url, DownloadBar* progress, const FetchOptions& options,
                        const FetchSink& sink);

}  // namespace vq::cli::update
