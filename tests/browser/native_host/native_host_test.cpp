// The native-messaging host over framed input: status replies, events into the session's
// spool, and the frame limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/json/json_reader.hpp"
#include "browser/native_host/host.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/paths.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser::native_host {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + std::string(body);
}

std::string length_prefix(std::uint32_t n) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out;
}

struct Served {
  Result<void> result;
  std::string out;
  std::string err;  // the lines about skipped messages
};

class NativeHost : public ::testing::Test {
 protected:
  TempDir dir_;
  session::DataHome home_{dir_.path(), dir_.path() / "data"};

  static ActiveSession active(std::vector<std::string> origins = {"a.test"}) {
    ActiveSession a;
    a.session = "ses_abcde";
    a.origins = std::move(origins);
    return a;
  }

  Served serve(const std::string& input, const std::optional<ActiveSession>& session,
               std::optional<std::string> origin = std::nullopt) {
    std::istringstream in(input);
    std::ostringstream out, err;
    Result<void> r = host_loop(in, out, session, home_, origin, &err);
    return {std::move(r), out.str(), err.str()};
  }

  std::vector<json::Value> spooled() {
    std::vector<json::Value> lines;
    auto text = platform::read_file(session::paths::spool_file(home_, "ses_abcde"));
    if (!text.ok()) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(*json::parse(line));
    return lines;
  }
};

TEST_F(NativeHost, StatusWithoutAndWithASession) {
  const std::string inactive = R"({"active":false,"type":"status"})";
  auto none = serve(frame(R"({"type":"status"})"), std::nullopt);
  ASSERT_TRUE(none.result.ok());
  EXPECT_EQ(none.out, frame(inactive));
  EXPECT_EQ(inactive.size(), 32u);

  auto both = serve(frame(R"({"type":"status"})") + frame(R"({"type":"hello"})"), active());
  ASSERT_TRUE(both.result.ok());
  const std::string first = both.out.substr(4, both.out.size() / 2 - 4);
  EXPECT_EQ(both.out.substr(both.out.size() / 2 + 4), first);
  const json::Value reply = *json::parse(first);
  EXPECT_EQ(reply["active"], true);
  EXPECT_EQ(reply["session"], "ses_abcde");
  EXPECT_EQ(reply["config"]["wrapNetwork"], true);
  EXPECT_TRUE(reply["config"]["titleMarker"].is_null());
  EXPECT_EQ(reply["adapters_hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(first.starts_with(R"({"active":true,"adapters_hash":)"));
  EXPECT_NE(first.find(R"("config":{"adapters":)"), std::string::npos);
}

TEST_F(NativeHost, EventsOfEachTypeReachTheSpoolWithTheCallerOrigin) {
  const std::string input =
      frame(
          R"({"type":"event","tab":12,"payload":{"type":"navigation","url":"https://a.test/x","ts_ms":5}})") +
      frame(R"({"type":"event","payload":{"type":"navigation","url":"https://off.test/x"}})") +
      frame(R"({"type":"event","payload":{"type":"tab","action":"closed","tab":"t9"}})") +
      frame(R"({"type":"event","payload":{"type":"tab","action":"moved","tab":"t9"}})") +
      frame(
          R"({"type":"event","tab":"t1","payload":{"type":"copy","chars":4,"url":"https://a.test/p"}})") +
      frame(R"({"type":7})") + frame("[1]") + frame(R"({"type":"other"})");
  auto served = serve(input, active(), "chrome-extension://abc/");
  ASSERT_TRUE(served.result.ok()) << served.result.error().to_string();
  EXPECT_EQ(served.out, "");
  const auto lines = spooled();
  ASSERT_EQ(lines.size(), 4u);
  for (const json::Value& line : lines) {
    EXPECT_EQ(line["source"], "browser");
    EXPECT_EQ(line["surface"], "extension");
    EXPECT_EQ(line["session"], "ses_abcde");
    EXPECT_EQ(line["meta"]["extension"], "chrome-extension://abc/");
  }
  EXPECT_EQ(lines[0]["payload"]["url"], "https://a.test/x");
  EXPECT_EQ(lines[0]["payload"]["tab"], "12");
  EXPECT_EQ(lines[1]["payload"]["host"], "off.test");
  EXPECT_EQ(lines[2]["payload"]["tab"], "t9");
  EXPECT_EQ(lines[2]["payload"]["action"], "closed");
  EXPECT_EQ(lines[3]["payload"]["type"], "copy");
}

TEST_F(NativeHost, WithoutASessionEventsAreIgnoredAndWithoutAnOriginThereIsNoMeta) {
  ASSERT_TRUE(serve(frame(R"({"type":"event","payload":{"type":"copy","chars":1}})"), std::nullopt)
                  .result.ok());
  EXPECT_TRUE(spooled().empty());
  ASSERT_TRUE(
      serve(
          frame(R"({"type":"event","payload":{"type":"copy","chars":1,"url":"https://a.test/"}})"),
          active())
          .result.ok());
  ASSERT_EQ(spooled().size(), 1u);
  // Only the delivery id.
  ASSERT_TRUE(spooled()[0]["meta"].is_object());
  EXPECT_EQ(spooled()[0]["meta"].size(), 1u);
  EXPECT_TRUE(spooled()[0]["meta"].contains(std::string("vq_delivery")));
  EXPECT_EQ(caller_origin(std::vector<std::string>{"chrome-extension://x/"}),
            "chrome-extension://x/");
  EXPECT_FALSE(caller_origin(std::vector<std::string>{"--parent-window=0"}));
}

TEST_F(NativeHost, FrameLimitsAndBrokenInput) {
  // Exactly 64 MiB is read (and then found not to be JSON, so skipped); one byte more is
  // refused unread.
  const std::string big(kMaxMessageBytes, ' ');
  auto at_limit = serve(length_prefix(kMaxMessageBytes) + big, std::nullopt);
  ASSERT_TRUE(at_limit.result.ok());
  EXPECT_TRUE(
      at_limit.err.starts_with("vantorque native-host: message skipped: native message "
                               "is not JSON: "));
  auto over = serve(length_prefix(kMaxMessageBytes + 1), std::nullopt);
  ASSERT_FALSE(over.result.ok());
  EXPECT_EQ(over.result.error().to_string(), "native message of 67108865 bytes is too large");

  const std::string padded = R"({"type":"status"})" + std::string(kMaxMessageBytes - 17, ' ');
  auto big_status = serve(frame(padded), std::nullopt);
  ASSERT_TRUE(big_status.result.ok());
  EXPECT_EQ(big_status.out, frame(R"({"active":false,"type":"status"})"));

  EXPECT_TRUE(serve("", std::nullopt).result.ok());
  EXPECT_TRUE(serve(std::string("\x05\x00", 2), std::nullopt).result.ok());
  EXPECT_FALSE(serve(length_prefix(10) + "{\"ty", std::nullopt).result.ok());
}

// A message that does not read is skipped with one line about it; the frame after it is served.
TEST_F(NativeHost, ABadMessageIsSkippedAndTheNextOneAnswered) {
  const std::string status = frame(R"({"type":"status"})");
  const std::string reply = frame(R"({"active":false,"type":"status"})");
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"zero length", length_prefix(0)},
      {"not JSON", frame("{bad")},
      {"invalid UTF-8", frame("{\"type\":\"st\xff\xfeus\"}")},
      {"nested too deep", frame(std::string(200, '[') + std::string(200, ']'))},
      {"a control character", frame("{\"type\":\"a\x01\"}")},
  };
  for (const auto& c : cases) {
    auto served = serve(c.frame + status, std::nullopt);
    ASSERT_TRUE(served.result.ok()) << c.name << ": " << served.result.error().to_string();
    EXPECT_EQ(served.out, reply) << c.name;
    EXPECT_TRUE(served.err.starts_with("vantorque native-host: message skipped: ")) << c.name;
    EXPECT_EQ(std::count(served.err.begin(), served.err.end(), '\n'), 1) << c.name << served.err;
  }
}

// The peak memory of this process, in KiB.
long peak_kib() {
  return static_cast<long>(platform::peak_memory_kib().value_or(0));
}

// A frame at the limit made of many small values costs the host a small multiple of its bytes,
// and its event still arrives.
TEST_F(NativeHost, AFrameOfManySmallValuesCostsASmallMultipleOfItsSize) {
  const std::string head =
      R"({"type":"event","tab":"t1","payload":{"type":"copy","chars":4,"url":"https://a.test/p","pad":[)";
  const std::string tail = "0]},\"more\":[{}]}";
  std::string body;
  body.reserve(kMaxMessageBytes);
  body += head;
  while (body.size() + 2 + tail.size() <= kMaxMessageBytes) body += "0,";
  body += tail;
  ASSERT_LE(body.size(), kMaxMessageBytes);
  std::string input = frame(body);
  body = std::string();
  std::istringstream in(std::move(input));
  std::ostringstream out;
  const long before = peak_kib();
  Result<void> r = host_loop(in, out, active(), home_, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const long grown_mib = (peak_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 3 * 64) << grown_mib << " MiB";
  const auto lines = spooled();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["payload"]["type"], "copy");
  EXPECT_EQ(lines[0]["payload"]["chars"], 4);
  EXPECT_EQ(lines[0]["payload"]["tab"], "t1");
}

// What the host reads of a message is what the record builders use: the last of a repeated
// member, a tab that is not a text as its JSON, the DOM fields a rule declares.
TEST_F(NativeHost, TheMembersReadAreTheOnesTheRecordsUse) {
  const std::string input =
      frame(R"({"type":"event","tab":{"id":7},"payload":{"type":"copy","chars":[1],"chars":3,)"
            R"("url":"https://chatgpt.com/c/x","ignored":{"deep":[1,2,3]}}})") +
      frame(R"({"type":"event","tab":"t2","payload":{"type":"dom","rule":"dom[1]",)"
            R"("adapter":{"id":"chatgpt","version":1},"url":"https://chatgpt.com/c/th9?t=1",)"
            R"("fields":{"text":"an answer","thread":5,"thread":"th9","other":"dropped"}}})") +
      frame(R"({"type":"event","payload":"not an object"})") +
      frame(
          R"({"type":["event"],"payload":{"type":"copy","chars":1,"url":"https://chatgpt.com/"}})");
  auto served = serve(input, active({"chatgpt.com"}));
  ASSERT_TRUE(served.result.ok()) << served.result.error().to_string();
  const auto lines = spooled();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["payload"]["type"], "copy");
  EXPECT_EQ(lines[0]["payload"]["chars"], 3);
  EXPECT_EQ(lines[0]["payload"]["tab"], R"({"id":7})");
  EXPECT_EQ(lines[1]["payload"]["type"], "adapter");
  EXPECT_EQ(lines[1]["payload"]["emit"], "ai.response");
  EXPECT_EQ(lines[1]["payload"]["fields"],
            json::Value::parse(R"({"text":"an answer","thread":"th9"})"));
  EXPECT_EQ(lines[1]["payload"]["url"], "https://chatgpt.com/c/th9");
  EXPECT_EQ(lines[1]["payload"]["tab"], "t2");
}

TEST_F(NativeHost, AMissingAdaptersDirectoryEndsTheHostBeforeReading) {
  ActiveSession a = active();
  a.adapters_dir = dir_.path() / "missing";
  auto served = serve(frame(R"({"type":"status"})"), a);
  ASSERT_FALSE(served.result.ok());
  EXPECT_TRUE(served.result.error().to_string().starts_with("read adapters dir "));
  EXPECT_EQ(served.out, "");
}

}  // namespace
}  // namespace vq::browser::native_host
