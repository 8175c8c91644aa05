// The capture session's cost, run by hand:
//   vq-capture-bench
// Headless chromium loads a loopback page that makes 1,000 POST requests with 64 KiB bodies
// (and 64 KiB replies), then one that reads a 50 MiB and one that reads a 250 MiB event-stream
// reply, each once with the capture session attached and once without (the floor: the same
// page in the same browser, the DevTools client only). Every run is a process of its own, so
// its peak resident memory is its own; the loopback server lives in that process in both runs
// and makes the stream as it sends it, so it holds no more than one piece of it.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "browser/adapter_set.hpp"
#include "browser/capture.hpp"
#include "browser/chromium.hpp"
#include "browser/launch.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"

namespace browser = vq::browser;
namespace fs = std::filesystem;
using vq::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRequests = 1000;
constexpr std::size_t kBody = 64 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

constexpr std::string_view kAdapter = R"(id = "bench-chat"
version = 1
origins = ["chat.localhost"]

[[network]]
match = { method = "POST", path = "/api/echo" }
emit = "ai.prompt"
extract = { text = "$.body.message" }

[[network]]
match = { method = "GET", path = "/api/stream", phase = "response-stream" }
emit = "ai.response"
extract = { text = "$.chunks[*].delta" }
)";

std::string page(std::string_view scenario) {
  if (scenario == "exchanges")
    return "<title>run</title><script>(async () => {"
           " const body = JSON.stringify({message: 'x'.repeat(" +
           std::to_string(kBody - 16) +
           ")});"
           " for (let i = 0; i < " +
           std::to_string(kRequests) +
           "; i += 8) { const batch = [];"
           "  for (let j = i; j < i + 8 && j < " +
           std::to_string(kRequests) +
           "; ++j) batch.push(fetch('/api/echo', {method: 'POST', body, headers:"
           " {'Content-Type': 'application/json'}}).then(r => r.text()));"
           "  await Promise.all(batch); }"
           " document.title = 'done'; })()</script>";
  return "<title>run</title><script>fetch('/api/stream').then(r => r.text()).then(t => {"
         " document.title = 'done ' + t.length; })</script>";
}

// `total` bytes of events, made 64 KiB at a time.
std::function<bool(std::string&)> sse_stream(std::size_t total) {
  const std::string event = "data: {\"delta\":\"" + std::string(1000, 'y') + "\"}\n\n";
  return [event, left = total](std::string& chunk) mutable {
    if (left == 0) return false;
    while (chunk.size() < 64 * 1024 && chunk.size() < left) chunk += event;
    left -= std::min(left, chunk.size());
    return true;
  };
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int run_one(std::string_view scenario, std::size_t stream_mib, bool capture) {
  const std::string reply = "{\"ok\":\"" + std::string(kBody - 10, 'r') + "\"}";
  vq::testkit::HttpServer server([&](const vq::testkit::HttpExchange& in) {
    if (in.path == "/api/echo")
      return vq::testkit::HttpReply{200, {{"Content-Type", "application/json"}}, reply};
    if (in.path == "/api/stream") {
      vq::testkit::HttpReply out{200, {{"Content-Type", "text/event-stream"}}, ""};
      out.stream = sse_stream(stream_mib * kMiB);
      return out;
    }
    return vq::testkit::HttpReply{200, {{"Content-Type", "text/html"}}, page(scenario)};
  });
  const fs::path dir = fs::temp_directory_path() / ("vq-capture-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "adapters");
  {
    FILE* f = std::fopen((dir / "adapters" / "bench.toml").c_str(), "w");
    std::fwrite(kAdapter.data(), 1, kAdapter.size(), f);
    std::fclose(f);
  }
  auto launched = browser::launch::spawn_with_pipes(browser::testing::chromium_options(dir));
  if (!launched.ok()) {
    std::fprintf(stderr, "%s\n", launched.error().to_string().c_str());
    return 1;
  }
  auto& [process, events] = *launched;
  const browser::CdpClient client = process.client();
  const std::string url = "http://chat.localhost:" + std::to_string(server.port()) + "/";

  auto settings = std::make_shared<browser::CaptureSettings>();
  settings->rules.allowlist =
      *browser::Allowlist::parse({"chat.localhost"}, browser::OffAllowlist::Host);
  settings->rules.adapters = *browser::adapter::load_dir_adapters(dir / "adapters");
  auto [tx, rx] = vq::sync::make_channel<Value>();
  std::thread loop;
  std::atomic<int> responses{0};
  std::atomic<long> records{0};
  std::thread counter;
  if (capture) {
    loop =
        std::thread([client, events = std::move(events), settings, tx = std::move(tx)]() mutable {
          browser::capture::run_loop(client, std::move(events), settings, std::move(tx));
        });
    counter = std::thread([rx = std::move(rx), &responses, &records]() mutable {
      while (auto r = rx.recv()) {
        ++records;
        if ((*r)["type"] == "net" && (*r)["phase"] == "response") ++responses;
      }
    });
  } else {
    tx.reset();
  }

  // The banner page is there from the start: take it to the bench page and time the load.
  std::string session;
  while (session.empty()) {
    auto targets = client.call("Target.getTargets", Value::object());
    for (const auto& t : (*targets)["targetInfos"])
      if (t["type"] == "page" && session.empty()) {
        auto a = client.call("Target.attachToTarget",
                             Value{{"targetId", t["targetId"]}, {"flatten", true}});
        if (a.ok()) session = (*a)["sessionId"];
      }
    if (session.empty()) std::this_thread::sleep_for(20ms);
  }
  // Give the capture time to set the existing page up first.
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  (void)client.call("Page.navigate", Value{{"url", url}}, session);
  for (;;) {
    auto title = client.call("Runtime.evaluate", Value{{"expression", "document.title"}}, session);
    if (title.ok() && (*title)["result"]["value"].get<std::string>().starts_with("done")) break;
    std::this_thread::sleep_for(5ms);
  }
  const int want = scenario == "exchanges" ? kRequests : 1;
  if (capture) {
    while (responses < want) std::this_thread::sleep_for(1ms);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  process.shut_down();
  if (loop.joinable()) loop.join();
  if (counter.joinable()) counter.join();
  const std::string name =
      scenario == "stream" ? "stream " + std::to_string(stream_mib) + " MiB" : "exchanges";
  std::printf("%-15s %-7s %10.1f ms  %8.3f ms/exchange  peak RSS %7.1f MiB  records %ld\n",
              name.c_str(), capture ? "capture" : "floor", ms, ms / want, peak_rss_kib() / 1024.0,
              records.load());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4)
    return run_one(argv[1], std::stoul(argv[2]), std::string_view(argv[3]) == "capture");
  const auto self = vq::platform::current_executable();
  if (!self) return 1;
  struct Run {
    const char* scenario;
    const char* mib;
  };
  for (const Run run : {Run{"exchanges", "0"}, Run{"stream", "50"}, Run{"stream", "250"}}) {
    for (const char* mode : {"floor", "capture"}) {
      vq::platform::RunCommand command;
      command.program = *self;
      command.args = {run.scenario, run.mib, mode};
      auto result = vq::platform::run(command);
      if (!result.ok()) return 1;
      std::fputs(result->out.c_str(), stdout);
      std::fputs(result->err.c_str(), stderr);
    }
  }
  return 0;
}
