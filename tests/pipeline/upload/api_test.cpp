#include "pipeline/upload/api.hpp"

#include "pipeline/upload/uploader.hpp"
#include "upload_fixture.hpp"

namespace vq::pipeline::upload {
namespace {

using Kind = UploadError::Kind;
namespace http = session::http;

const std::string kChainConflict =
    R"({"error":"chain_conflict","message":"the server holds another record 7"})";

TEST(UploadError, TextsUserTextsAndCodes) {
  struct Case {
    UploadError error;
    std::string display;
    std::string user;
    std::optional<std::string> code;
    bool transient;
  };
  const UploadError s503 = UploadError::server(503, "  upstream down \n");
  const std::vector<Case> cases = {
      {UploadError::network("connection refused"), "network error: connection refused",
       "network error: connection refused", std::nullopt, true},
      {s503, "server error 503:   upstream down \n", "upstream down (HTTP 503)", std::nullopt,
       true},
      // A code in a 5xx body is never acted on.
      {UploadError::server(503, R"({"error":"seq_gap","message":"m"})"),
       R"(server error 503: {"error":"seq_gap","message":"m"})", "m (seq_gap, HTTP 503)",
       std::nullopt, true},
      {UploadError::rejected(409, kChainConflict), "rejected 409: " + kChainConflict,
       "the server holds another record 7 (chain_conflict, HTTP 409)", "chain_conflict", false},
      {UploadError::protocol("bad response body: x"), "protocol error: bad response body: x",
       "protocol error: bad response body: x", std::nullopt, true},
      {UploadError::deadline(s503), "gave up after deadline: server error 503:   upstream down \n",
       "gave up after deadline: server error 503:   upstream down \n", std::nullopt, false},
      {UploadError::deadline(UploadError::deadline(UploadError::rejected(409, kChainConflict))),
       "gave up after deadline: gave up after deadline: rejected 409: " + kChainConflict,
       "gave up after deadline: gave up after deadline: rejected 409: " + kChainConflict,
       "chain_conflict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.user_text(), c.user);
    EXPECT_EQ(c.error.api_code(), c.code);
    EXPECT_EQ(c.error.transient(), c.transient);
    // It travels inside a vq::Error and comes out whole.
    const Error e = c.error.to_error();
    EXPECT_EQ(e.message(), c.display);
    EXPECT_EQ(upload_error_of(e).display(), c.display);
  }
  // A body that is not the backend's error record shows its first 300 characters, trimmed.
  EXPECT_EQ(UploadError::rejected(400, std::string(400, 'x')).user_text(),
            std::string(300, 'x') + " (HTTP 400)");
}

TEST(UploadApi, StatusClassesOfAnAnswer) {
  const std::vector<std::pair<std::uint16_t, std::optional<Kind>>> cases = {
      {200, std::nullopt},   {204, std::nullopt},   {408, Kind::Server},   {425, Kind::Server},
      {429, Kind::Server},   {500, Kind::Server},   {599, Kind::Server},   {400, Kind::Rejected},
      {401, Kind::Rejected}, {404, Kind::Rejected}, {413, Kind::Rejected}, {302, Kind::Rejected},
  };
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    http::Response response;
    response.status = status;
    response.body = "b\xff";  // read as UTF-8 with the bad byte replaced
    auto body = answer_body(response);
    if (!kind) {
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(*body, "b\xEF\xBF\xBD");
      continue;
    }
    ASSERT_FALSE(body.ok());
    const UploadError e = upload_error_of(body.error());
    EXPECT_EQ(e.kind, *kind);
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.text, "b\xEF\xBF\xBD");
  }
  auto none = answer_body(Error("error sending request: Connection refused"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "network error: error sending request: Connection refused");
}

template <class T>
std::string read_failure(std::string body) {
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  auto read = read_answer<T>(r);
  if (read.ok()) return "ok";
  const UploadError e = upload_error_of(read.error());
  EXPECT_EQ(e.kind, Kind::Protocol);
  return e.text;
}

template <class T>
T read_ok(std::string body) {
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  auto read = read_answer<T>(r);
  EXPECT_TRUE(read.ok()) << read.error().to_string();
  return read.ok() ? std::move(*read) : T{};
}

TEST(UploadApi, AnswersAreReadStrictly) {
  EXPECT_EQ(read_failure<EnvelopeBatchResponse>(""),
            "bad response body: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_failure<EnvelopeBatchResponse>(R"({"stored_through":1} x)").substr(0, 38),
            "bad response body: trailing characters");
  EXPECT_EQ(read_failure<EnvelopeBatchResponse>("[]"),
            "bad response body: invalid length 0, expected struct EnvelopeBatchResponse with 1 "
            "element at line 1 column 2");
  EXPECT_EQ(read_ok<EnvelopeBatchResponse>("[7]").stored_through, 7u);

  // Only stored_through is needed; null and absent are the same; other keys are skipped.
  EXPECT_EQ(read_ok<HeartbeatResponse>(R"({"stored_through":12})"),
            (HeartbeatResponse{12, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok<HeartbeatResponse>(
                R"({"stop":null,"later":{"a":[1]},"stored_through":12,"remaining_secs":5})"),
            (HeartbeatResponse{12, 5, std::nullopt}));
  EXPECT_EQ(read_ok<HeartbeatResponse>(R"({"stored_through":3,"stop":"expired"})").stop, "expired");
  for (const char* bad :
       {R"({"stored_through":1,"remaining_secs":-1})", R"({"stored_through":"12"})",
        R"({"stored_through":1,"stored_through":2})", R"({"remaining_secs":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(read_failure<HeartbeatResponse>(bad).starts_with("bad response body: "));
  }
  EXPECT_EQ(read_failure<HeartbeatResponse>(R"({"remaining_secs":1})"),
            "bad response body: missing field `stored_through` at line 1 column 20");

  const std::string presign =
      R"({"bundle_id":"b1","method":"PUT","url":"https://s/x?sig=1","headers":{"b":"2","a":"1","b":"3"},"expires_at":"2030-01-01T10:00:00+02:00"})";
  BundlePresignResponse p = read_ok<BundlePresignResponse>(presign);
  EXPECT_EQ(p.headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(p.expires_at.secs, 1893456000 + 8 * 3600);  // 08:00 UTC
  EXPECT_EQ(
      read_failure<BundlePresignResponse>(
          R"({"bundle_id":"b1","method":"PUT","url":"u","headers":{"a":1},"expires_at":"2030-01-01T00:00:00Z"})")
          .substr(0, 32),
      "bad response body: invalid type:");
  EXPECT_TRUE(read_failure<BundlePresignResponse>(
                  R"({"bundle_id":"b1","method":"PUT","url":"u","headers":{},"expires_at":"soon"})")
                  .starts_with("bad response body: "));
  EXPECT_EQ(read_ok<BundleResponse>(R"(["b1",9])"), (BundleResponse{"b1", 9}));
  EXPECT_EQ(read_ok<FinishResponse>(R"({"receipt":"r1"})").receipt, "r1");
  EXPECT_NE(read_failure<FinishResponse>("{}"), "ok");
}

TEST(UploadApi, RequestBodiesAreCompactWithEveryKey) {
  HeartbeatRequest hb{
      7, std::string(64, 'a'), std::string(128, 'b'), {}, time::Instant{1700000000, 0}};
  EXPECT_EQ(hb.to_json(), R"({"last_seq":7,"chain_head":")" + std::string(64, 'a') +
                              R"(","signature":")" + std::string(128, 'b') +
                              R"(","observers":[],"sent_at":"2023-11-14T22:13:20Z"})");
  hb.observers = {{"shell", schema::HealthStatus::Ok, std::nullopt},
                  {"workspace", schema::HealthStatus::Degraded, "no git"}};
  hb.sent_at.nanos = 500000000;
  const std::string json = hb.to_json();
  EXPECT_NE(json.find(R"("observers":[{"observer":"shell","status":"ok","detail":null},)"
                      R"({"observer":"workspace","status":"degraded","detail":"no git"}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sent_at":"2023-11-14T22:13:20.500Z")"), std::string::npos) << json;
  EXPECT_EQ(PresignRequest{1234}.to_json(), R"({"bytes":1234})");
  EXPECT_EQ((FinishRequest{3, "h", "s", "submitted"}.to_json()),
            R"({"last_seq":3,"chain_head":"h","signature":"s","reason":"submitted"})");
}

TEST(UploadConfig, ApiBaseAndSessionUrls) {
  // The base as the session record keeps it: its trailing "/" went when the record was read.
  const UploadConfig c = UploadConfig::make("https://api.example", "ses_a-1", "tok");
  EXPECT_EQ(session_url(c, "envelopes"), "https://api.example/v1/sessions/ses_a-1/envelopes");
  EXPECT_EQ(bearer(c).value, "Bearer tok");
  EXPECT_EQ(c.batch_records, 500u);
  EXPECT_EQ(c.batch_bytes, 4194304u);
  EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
}

TEST(Upload, BundleTimeoutAndBacklog) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::uint64_t, Duration>> cases = {
      {10485760, seconds(60)}, {20971520, seconds(80)}, {104857600, seconds(400)},
      {262143, seconds(60)},   {15728640, seconds(60)},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(bundle_timeout(bytes, seconds(60)), want);

  testing::UploadFixture f;
  f.append(5);
  Uploader u = f.uploader();
  EXPECT_EQ(backlog(u), 5u);
  u.stored_through = 7;  // the server claims more than the local head
  EXPECT_EQ(backlog(u), 0u);
}

TEST(Uploader, StartsAtTheJournalBaseAndRefusesPlainHttpElsewhere) {
  testing::UploadFixture f;
  UploadConfig zero = f.config();
  zero.batch_records = 0;
  Uploader u = f.uploader(zero);
  EXPECT_EQ(u.stored_through, 0u);
  EXPECT_EQ(u.batch_limit, 1u);

  pipeline::testing::TempDir based;
  ASSERT_TRUE(Journal::create_at_base(based.path(), 120, std::string(64, 'c')).ok());
  auto b = Uploader::make(f.config(), based.path() / "journal.ndjson",
                          DurableHead::create(120, std::string(64, 'c')));
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->stored_through, 120u);

  auto plain =
      Uploader::make(f.config("http://api.example"), f.journal.path(), f.journal.durable());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "network error: refusing to send the session token over unencrypted HTTP to "
            "http://api.example");
  // A line break in the session's credential would add headers of the backend's choosing to
  // every upload call.
  UploadConfig broken = f.config();
  broken.token = "tok\nX-Injected: 1";
  auto refused = Uploader::make(broken, f.journal.path(), f.journal.durable());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "protocol error: the session credential holds control characters, so it cannot be "
            "sent");
  auto missing =
      Uploader::make(f.config(), f.tmp.path() / "none" / "journal.ndjson", f.journal.durable());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(upload_error_of(missing.error()).kind, Kind::Journal);
  EXPECT_TRUE(missing.error().message().starts_with("journal i/o: ")) << missing.error().message();
}

TEST(Uploader, SignedCheckpointOfTheDurableHead) {
  testing::UploadFixture f;
  Uploader u = f.uploader();
  Checkpoint empty = signed_checkpoint(u, f.key);
  EXPECT_EQ(empty.last_seq, 0u);
  EXPECT_EQ(empty.chain_head, std::string(64, '0'));
  EXPECT_EQ(empty.signature, f.key.sign_checkpoint("ses_test", 0, std::string(64, '0')));
  f.append(3);
  f.append(2, /*durable=*/false);  // not durable: not part of the checkpoint
  Checkpoint three = signed_checkpoint(u, f.key);
  EXPECT_EQ(three.last_seq, 3u);
  EXPECT_EQ(three.chain_head, f.journal.durable()->get().hash);
  EXPECT_EQ(three.signature.size(), 128u);
  EXPECT_EQ(three.signature, f.key.sign_checkpoint("ses_test", 3, three.chain_head));
}

}  // namespace
}  // namespace vq::pipeline::upload
