// A stand-in for the recorded browser, for the tests of its launch on a machine without one
// (Windows under Wine): it speaks the DevTools framing, one JSON text and a NUL per message, on
// the two pipes it was handed, descriptors 3 and 4 or the two handles that
// "--remote-debugging-io-pipes=R,W" names.
//
// Every command is answered with an empty result, except:
// - "Browser.getVersion": {product, protocolVersion, args (its arguments), pipes (the two
//   numbers it speaks on), crash_dumps (BREAKPAD_DUMP_LOCATION)};
// - "StandIn.emit": sends params.method with params.params as an event first;
// - "StandIn.exit": ends the process with params.code after the reply.
// It ends at the end of its command input, or on its own after VQ_STAND_IN_EXIT_AFTER_MS
// milliseconds when that is set (a browser the user closes). With VQ_STAND_IN_NEW_PAGE_EVERY_MS
// set, it reports a new page target that often, each one a record of the capture.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace {

using vq::json::Value;
constexpr std::string_view kIoPipes = "--remote-debugging-io-pipes=";

std::mutex send_mu;  // replies and the new pages' events come from two threads

// A knob of milliseconds from the environment, when it is set.
std::optional<std::chrono::milliseconds> env_ms(const char* name) {
  const auto value = vq::platform::process_env()(name);
  if (!value) return std::nullopt;
  return std::chrono::milliseconds(std::strtoll(value->c_str(), nullptr, 10));
}

bool send(vq::platform::File& out, const Value& message) {
  std::string bytes = vq::json::to_compact(message);
  bytes.push_back('\0');
  std::lock_guard lock(send_mu);
  return vq::platform::write_all(vq::platform::real_file_ops(), out, bytes).ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::uint64_t in_number = 3, out_number = 4;
  for (const std::string& arg : args) {
    if (!std::string_view(arg).starts_with(kIoPipes)) continue;
    const std::string numbers = arg.substr(kIoPipes.size());
    const std::size_t comma = numbers.find(',');
    if (comma == std::string::npos) return 2;
    in_number = std::strtoull(numbers.substr(0, comma).c_str(), nullptr, 10);
    out_number = std::strtoull(numbers.substr(comma + 1).c_str(), nullptr, 10);
  }
  auto in = vq::platform::inherited_descriptor(in_number);
  auto out = vq::platform::inherited_descriptor(out_number);
  if (!in || !out) return 3;
  vq::platform::block_sigpipe_on_this_thread();
  if (const auto ms = env_ms("VQ_STAND_IN_EXIT_AFTER_MS")) {
    std::thread([ms = *ms] {
      std::this_thread::sleep_for(ms);
      std::_Exit(0);
    }).detach();
  }

  if (const auto ms = env_ms("VQ_STAND_IN_NEW_PAGE_EVERY_MS")) {
    std::thread([ms = *ms, &out] {
      for (std::uint64_t n = 0;; ++n) {
        std::this_thread::sleep_for(ms);
        Value info = {{"targetId", "page-" + std::to_string(n)}, {"type", "page"}};
        if (!send(*out,
                  Value{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", info}}}}))
          return;
      }
    }).detach();
  }

  auto& ops = vq::platform::real_file_ops();
  std::string pending;
  char buf[65536];
  for (;;) {
    auto got = ops.read(*in, buf, sizeof buf);
    if (!got.ok() || *got == 0) return 0;
    pending.append(buf, *got);
    for (std::size_t nul; (nul = pending.find('\0')) != std::string::npos;) {
      auto parsed = vq::json::parse(std::string_view(pending).substr(0, nul));
      pending.erase(0, nul + 1);
      if (!parsed.ok() || !parsed->is_object() || !parsed->contains("id")) continue;
      const Value& command = *parsed;
      const std::string method = command.value("method", std::string());
      const Value params = command.value("params", Value::object());
      Value result = Value::object();
      if (method == "Browser.getVersion") {
        result["product"] = "StandInBrowser/1.0";
        result["protocolVersion"] = "1.3";
        result["args"] = args;
        result["pipes"] = Value::array({in_number, out_number});
        const auto dumps = vq::platform::process_env()("BREAKPAD_DUMP_LOCATION");
        result["crash_dumps"] = dumps ? Value(*dumps) : Value(nullptr);
      } else if (method == "StandIn.emit") {
        Value event = Value::object();
        event["method"] = params.value("method", std::string());
        event["params"] = params.value("params", Value::object());
        if (!send(*out, event)) return 4;
      }
      Value reply = Value::object();
      reply["id"] = command["id"];
      reply["result"] = std::move(result);
      if (!send(*out, reply)) return 4;
      if (method == "StandIn.exit") return params.value("code", 0);
    }
  }
}
