// Redaction throughput of the capture filter on 1 MiB and 32 MiB texts. Run by hand:
// bench/vq-filter-bench [repeats]
//
// Each shape is timed at both sizes; the time per MiB must stay flat from 1 MiB to 32 MiB (the
// matching is linear), which the last column shows as the ratio of the two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/filter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;

// Ordinary text with the punctuation, digits and labels that the rules look at, and nothing
// that matches.
std::string prose(std::size_t size) {
  static const std::string kLine =
      "The build at https://example.test/ci ran 42 tests; token handling and password checks "
      "passed. Bearer auth is configured (see docs), api_key rotation is weekly.\n";
  std::string out;
  while (out.size() < size) out += kLine;
  out.resize(size);
  return out;
}

// One run of word characters made of credential prefixes, ending in a near miss: a token whose
// last part is one character short. Every position in the run is a candidate start.
std::string word_run_near_miss(std::size_t size) {
  const std::string tail = std::string(".ey") + "J" + "abcdefgh" + "." + "abcdefg";
  std::string out;
  const std::string unit = std::string("ey") + "J" + "AK" + "IA" + "gh" + "p_" + "xo" + "xb";
  while (out.size() + unit.size() + tail.size() < size) out += unit;
  out.resize(size - tail.size(), 'a');
  out += tail;
  return out;
}

// A private-key begin line with no end line: one match from there to the end of the text.
std::string unterminated_key(std::size_t size) {
  std::string out = std::string("-----BEGIN RSA PRI") + "VATE KEY-----\n";
  while (out.size() < size) out += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n";
  out.resize(size);
  return out;
}

// Many short credentials among words: the cost of building the replaced text.
std::string dense(std::size_t size) {
  const std::string unit = std::string("pass") + "word=hunter22 and Bear" + "er " +
                           "abcdefghijklmnopqrstuvwxyz " + "gh" + "p_" +
                           "abcdefghijklmnopqrstuvwxyz0123 done. ";
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

double seconds_per_run(const std::string& text, int repeats) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    std::string copy = text;
    const auto start = Clock::now();
    vq::pipeline::filter::redact_text(vq::pipeline::filter::rules(), copy);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
  };
  const Shape shapes[] = {
      {"prose", prose},
      {"word run, near miss", word_run_near_miss},
      {"unterminated key", unterminated_key},
      {"dense credentials", dense},
  };
  (void)vq::pipeline::filter::rules();  // compile outside the timing
  std::printf("%-22s %12s %12s %12s %12s %8s\n", "shape", "1 MiB ms", "1 MiB MB/s", "32 MiB ms",
              "32 MiB MB/s", "ratio");
  for (const Shape& shape : shapes) {
    const double small = seconds_per_run(shape.make(kMiB), repeats);
    const double large = seconds_per_run(shape.make(32 * kMiB), repeats);
    const double mb = static_cast<double>(kMiB) / 1e6;
    std::printf("%-22s %12.2f %12.1f %12.1f %12.1f %8.2f\n", shape.name, small * 1e3, mb / small,
                large * 1e3, 32 * mb / large, large / (32 * small));
  }
  return 0;
}
