// The capture session's cost, run by hand:
//   vq-capture-bench [rounds]
// Headless chromium loads a loopback page that makes 1,000 POST requests with 64 KiB bodies
// (and 64 KiB replies), `rounds` times (5 by default) with the capture session attached and as
// many without (the floor: the same page in the same browser, the DevTools client only), the
// order alternating, the ratio taken pair by pair. The loopback server compresses its replies
// as a site would (the browser asks for brotli); that costs this machine some 4 ms of CPU a reply
// at the library's default quality, work that a remote site's server would do elsewhere, so the
// pairs are then taken again with the replies sent as they are ("plain"), which shows the
// capture's own cost to the page. Then pages that read a 50 MiB, a 250 MiB and
// a 1,000 MiB event-stream reply, each once each way: a capture whose memory is bounded holds
// about as much above the floor for every size. Every run is a process of its own, so its peak
// resident memory is its own; the loopback server lives in that process in both runs and makes
// the stream as it sends it, so it holds no more than one piece of it. The last line is the
// exchanges' median ratio to the floor.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/capture/capture.hpp"
#include "browser/chromium.hpp"
#include "browser/devtools/launch.hpp"
#include "browser/rules/adapter_set.hpp"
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

bool is_exchanges(std::string_view scenario) {
  return scenario == "exchanges" || scenario == "exchanges-plain";
}

std::string page(std::string_view scenario) {
  if (is_exchanges(scenario))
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

// The CPU time of the browser's processes, all reaped once it has shut down: where a capture
// costs the page, it is mostly the browser's own work for the protocol.
double browser_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
      // The server compresses "application/json" but not a type with parameters; the browser
      // reports the same MIME type either way.
      return vq::testkit::HttpReply{
          200,
          {{"Content-Type", scenario == "exchanges-plain" ? "application/json; charset=utf-8"
                                                          : "application/json"}},
          reply};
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
  // Every exchange is recorded, as a capture within its write budget records it: the work per
  // exchange is measured, not what the budget leaves out of a page that sends this much.
  settings->write_bytes_per_second = std::size_t{1} << 40;
  settings->write_burst_bytes = std::size_t{1} << 40;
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
  const int want = is_exchanges(scenario) ? kRequests : 1;
  if (capture) {
    while (responses < want) std::this_thread::sleep_for(1ms);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  process.shut_down();
  if (loop.joinable()) loop.join();
  if (counter.joinable()) counter.join();
  const std::string name = scenario == "stream" ? "stream " + std::to_string(stream_mib) + " MiB"
                                                : std::string(scenario);
  std::printf(
      "%-15s %-7s %10.1f ms  %8.3f ms/exchange  peak RSS %7.1f MiB  records %ld  browser CPU "
      "%5.2f s\n",
      name.c_str(), capture ? "capture" : "floor", ms, ms / want, peak_rss_kib() / 1024.0,
      records.load(), browser_cpu_seconds());
  // For the parent's summary, which leaves this line out.
  std::printf("= %.3f %ld\n", ms, peak_rss_kib());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// One run in a process of its own: its time and peak memory.
struct Measured {
  double ms = 0;
  double rss_mib = 0;
};

std::optional<Measured> run_child(const fs::path& self, const char* scenario, const char* mib,
                                  const char* mode) {
  vq::platform::RunCommand command;
  command.program = self;
  command.args = {scenario, mib, mode};
  auto result = vq::platform::run(command);
  if (!result.ok()) return std::nullopt;
  std::fputs(result->err.c_str(), stderr);
  const std::size_t at = result->out.rfind("\n= ");
  if (at == std::string::npos) return std::nullopt;
  std::fwrite(result->out.data(), 1, at + 1, stdout);
  std::fflush(stdout);
  Measured m;
  long kib = 0;
  if (std::sscanf(result->out.c_str() + at + 3, "%lf %ld", &m.ms, &kib) != 2) return std::nullopt;
  m.rss_mib = kib / 1024.0;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4)
    return run_one(argv[1], std::stoul(argv[2]), std::string_view(argv[3]) == "capture");
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto self = vq::platform::current_executable();
  if (!self || rounds <= 0) return 1;

  // Alternating pairs of one scenario: their ratios, sorted.
  auto pairs = [&](const char* scenario) -> std::optional<std::vector<double>> {
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
      const bool capture_first = i % 2 == 1;
      std::optional<Measured> floor, capture;
      for (bool capture_run : {capture_first, !capture_first}) {
        auto m = run_child(*self, scenario, "0", capture_run ? "capture" : "floor");
        if (!m) return std::nullopt;
        (capture_run ? capture : floor) = m;
      }
      ratios.push_back(capture->ms / floor->ms);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  };
  const auto ratios = pairs("exchanges");
  const auto plain = ratios ? pairs("exchanges-plain") : std::nullopt;
  if (!plain) return 1;
  // Memory: what the capture holds above the floor for a stream, at three sizes.
  std::vector<std::pair<int, double>> above;
  for (const char* mib : {"50", "250", "1000"}) {
    auto floor = run_child(*self, "stream", mib, "floor");
    auto capture = run_child(*self, "stream", mib, "capture");
    if (!floor || !capture) return 1;
    above.emplace_back(std::atoi(mib), capture->rss_mib - floor->rss_mib);
  }
  for (const auto& [name, list] :
       {std::pair{"compressed", &*ratios}, std::pair{"plain", &*plain}}) {
    std::printf("exchanges capture/floor pairs, %s replies:", name);
    for (double r : *list) std::printf(" %.3fx", r);
    std::printf("  median %.3fx\n", median(*list));
  }
  for (const auto& [mib, extra] : above)
    std::printf(
        "stream %d MiB: capture peak RSS %.1f MiB above the floor's (body limit %.0f MiB)\n", mib,
        extra, browser::CaptureRules::kMaxBodyBytes / double(kMiB));
  std::printf("capture of %d exchanges / uncaptured page: median %.3fx over %d pairs\n", kRequests,
              median(*ratios), rounds);
  return 0;
}
