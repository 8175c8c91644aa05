// How the clone reaches an http or https remote: the library speaks the Git protocol, and the
// program's HTTP client carries each of its requests, so a clone goes through the same TLS,
// proxy and redirect rules as every other request, and a server that stops sending is given up
// on instead of being waited for without end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/clock.hpp"

struct git_remote_callbacks;

namespace vq::git {

// How long a clone waits for its server to send anything (or to take a connection) before it
// gives up.
inline constexpr std::chrono::milliseconds kCloneIdle = std::chrono::seconds(120);

// The most a clone takes from its server, and the most its files may come to.
inline constexpr std::uint64_t kMaxCloneBytes = std::uint64_t{2} << 30;

// What holds a clone's transfer: a bound of silence, a floor on its rate (the pack's bytes, not
// the server's progress lines, averaged over a window) and a bound on its size. One set of bounds
// holds for the whole clone, however many attempts it makes.
struct TransferBounds {
  std::chrono::milliseconds idle = kCloneIdle;
  // Under 1 KiB/s over a minute ends a transfer.
  std::uint64_t floor_bytes_per_second = 1024;
  std::chrono::milliseconds floor_window = std::chrono::minutes(1);
  std::uint64_t max_bytes = kMaxCloneBytes;
  const wait::SteadyClock* clock = &wait::real_clock();
};

// "2 GiB", "3 MiB", "100 bytes": how a size bound is named in messages.
std::string size_text(std::uint64_t bytes);

// What a clone's transfers share: the bytes counted so far (the references' lists and the packs'
// data), and whether a bound ended one of them.
struct TransferMeter {
  std::atomic<std::uint64_t> counted{0};
  std::atomic<bool> bound_hit{false};
};

// What the caller of a clone sets for its transfers.
struct TransferControl {
  TransferBounds bounds;
  // Asked as the transfer goes (about once a second at least): true stops it, failing with
  // kCloneStopped.
  std::function<bool()> stopped;
  // Told the bytes counted so far in the whole clone, as they come, on the transfer's thread.
  std::function<void(std::uint64_t)> on_bytes;
};

struct FetchTransport {
  std::optional<std::string> authorization;  // the Authorization header's value, when one is sent
  TransferControl control;
  std::shared_ptr<TransferMeter> meter = std::make_shared<TransferMeter>();
};

// The text of the error a clone stopped through `FetchTransport::stopped` fails with.
inline constexpr std::string_view kCloneStopped = "the clone was stopped";

// Makes the fetch whose callbacks these are carry an http or https remote over the program's
// HTTP client; a local remote (a path, file://) keeps the library's own transport, and any other
// scheme, which nothing here could bound, fails with "the git remote's scheme {scheme} is not
// supported; only http and https are". Redirects are not followed; a 401 or 403 fails with
// kTokenRefused; a server that sends nothing for `idle` fails with "the Git server at {url} sent
// nothing for {n} s", one slower than the floor with "the Git server at {url} sent less than
// {rate} over {n} s", one that sends more than `max_bytes` with "the Git server at {url} sent
// more than {size}, the most a clone takes"; a list of references larger than 32 MiB fails with
// "the Git server at {url} sent a list of references larger than 32 MiB". An answer the
// library is done with is left at once, whether or not the server has ended it. `transport`
// must outlive the fetch; the callbacks' payload becomes it.
void use_fetch_transport(git_remote_callbacks& callbacks, const FetchTransport& transport);

}  // namespace vq::git
