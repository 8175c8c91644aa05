// `agent --bootstrap` inside a session VM: finds the VM's session (resuming it, re-attaching to
// the backend after a restart that lost the local state, or claiming with the VM's boot token)
// and then runs `start` without questions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "platform/env.hpp"
#include "session/paths.hpp"
#include "start/args.hpp"

namespace vq::cli::start {

// Where a session VM keeps what the bootstrap reads; tests point it elsewhere.
struct VmLayout {
  std::filesystem::path api_file = "/etc/vantorque/api";
  std::filesystem::path reattach_file = "/run/vantorque/reattach-url";
  std::vector<std::filesystem::path> boot_token_files = {"/run/vantorque/boot-token",
                                                         "/etc/vantorque/boot-token"};
  platform::EnvLookup env = platform::process_env();
  // The start that follows; the real one when empty.
  std::function<Result<int>(const vq::start::StartArgs&)> run_start;
  // What the re-attach's retries and the wait for a boot token are measured on.
  const wait::SteadyClock* clock = &wait::real_clock();
};

Result<int> agent_bootstrap(const session::DataHome& home, std::optional<std::string> api,
                            std::uint64_t timeout_secs, const VmLayout& layout);

}  // namespace vq::cli::start
