#include "pipeline/upload/drain.hpp"

#include "upload_fixture.hpp"

namespace vq::pipeline::upload {
namespace {

using testing::Route;
using testing::UploadFixture;
using testkit::Fault;
using Kind = UploadError::Kind;

UploadError failure_of(const Error& e) {
  return upload_error_of(e);
}

TEST(SendBatch, PostsDurableLinesByteForByte) {
  UploadFixture f;
  Uploader u = f.uploader();
  auto nothing = send_batch(u);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, 0u);
  EXPECT_TRUE(f.server.requests().empty());  // nothing due, no request

  f.append(3);
  f.append(2, /*durable=*/false);  // written, not flushed: never sent
  auto sent = send_batch(u);
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(u.stored_through, 3u);
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto local = f.local_lines();
  EXPECT_EQ(requests[0].body, local[0] + "\n" + local[1] + "\n" + local[2] + "\n");
  EXPECT_EQ(requests[0].path, "/v1/sessions/ses_test/envelopes");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].header("User-Agent"), "vantorque/0.22.0");
  EXPECT_EQ(f.backend.lines(), std::vector<std::string>(local.begin(), local.begin() + 3));
}

TEST(SendBatch, BoundsOfABatch) {
  UploadFixture f;
  f.append(600);
  Uploader u = f.uploader();
  ASSERT_TRUE(flush_envelopes(u, std::nullopt).ok());
  EXPECT_EQ(f.backend.batch_sizes(), (std::vector<std::uint64_t>{500, 100}));

  // One record larger than the byte budget goes alone. A small budget, so that the batch fits
  // the socket's send buffer: under Wine, curl waits out a second each time that buffer fills,
  // as select() does not report the socket writable again.
  UploadFixture big;
  UploadConfig budget = big.config();
  budget.batch_bytes = 16 * 1024;
  big.append(1, true, 20 * 1024);
  big.append(2);
  Uploader b = big.uploader(budget);
  ASSERT_TRUE(flush_envelopes(b, std::nullopt).ok());
  EXPECT_EQ(big.backend.batch_sizes(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(big.backend.lines(), big.local_lines());
}

TEST(SendBatch, A413HalvesTheBatchForGood) {
  UploadFixture f;
  f.append(600);
  f.backend.fail(Route::Envelopes, Fault::status_only(413, "too large"));
  Uploader u = f.uploader();
  auto first = send_batch(u);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(failure_of(first.error()).display(),
            "server error 413: batch too large, retrying with 250");
  EXPECT_EQ(u.batch_limit, 250u);
  ASSERT_TRUE(flush_envelopes(u, std::nullopt).ok());
  EXPECT_EQ(f.backend.batch_sizes(), (std::vector<std::uint64_t>{250, 250, 100}));
  EXPECT_EQ(f.backend.lines(), f.local_lines());

  UploadConfig one = f.config();
  one.batch_records = 1;
  f.append(1);
  Uploader single = f.uploader(one);
  single.stored_through = 600;
  f.backend.fail(Route::Envelopes, Fault::status_only(413, "too large"));
  auto refused = flush_envelopes(single, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failure_of(refused.error()).display(), "rejected 413: too large");
}

TEST(SendBatch, WhatTheServerSaysItHolds) {
  // A backend that lost records answers seq_gap; the code is the caller's to act on.
  UploadFixture f;
  f.append(10);
  Uploader u = f.uploader();
  ASSERT_TRUE(flush_envelopes(u, std::nullopt).ok());
  f.backend.forget_after(4);
  f.append(1);
  auto gap = send_batch(u);
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(failure_of(gap.error()).api_code(), "seq_gap");
  EXPECT_EQ(u.stored_through, 10u);

  // Below the batch: taken over, reported, and the next batch starts after it.
  std::vector<std::string> bodies;
  testkit::HttpServer liar([&](const testkit::HttpExchange& in) {
    bodies.push_back(in.body);
    return testkit::HttpReply{200, {}, R"({"stored_through":4})"};
  });
  Uploader v = f.uploader(f.config(liar.url()));
  v.stored_through = 7;
  auto below = send_batch(v);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(failure_of(below.error()).display(),
            "protocol error: server stored nothing of 8..=11 (stored_through 4)");
  EXPECT_EQ(v.stored_through, 4u);
  (void)send_batch(v);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].starts_with(R"({"seq":8,)")) << bodies[0];
  EXPECT_TRUE(bodies[1].starts_with(R"({"seq":5,)")) << bodies[1];
}

// The backend already held records an earlier run sent. Either way it answers, the upload goes
// on after them; only a claim past the local journal is refused.
TEST(SendBatch, StoredThroughBeyondTheBatch) {
  for (bool within : {false, true}) {
    SCOPED_TRACE(within ? "answers within the batch" : "answers all it holds");
    UploadFixture f;
    f.backend.set_answer_within_batch(within);
    f.append(700);
    Uploader first = f.uploader();
    ASSERT_TRUE(flush_envelopes(first, std::nullopt).ok());
    f.append(5);
    Uploader fresh = f.uploader();  // knows nothing of what the backend holds
    auto drained = flush_envelopes(fresh, std::chrono::seconds(30));
    ASSERT_TRUE(drained.ok()) << drained.error().to_string();
    EXPECT_EQ(*drained, 705u);
    EXPECT_EQ(f.backend.lines(), f.local_lines());
  }

  UploadFixture f;
  f.append(10);
  Uploader u = f.uploader();
  f.backend.fail(Route::Envelopes, Fault::status_only(200, R"({"stored_through":12})"));
  auto claimed = flush_envelopes(u, std::nullopt);
  ASSERT_FALSE(claimed.ok());
  const UploadError e = failure_of(claimed.error());
  EXPECT_EQ(e.kind, Kind::Rejected);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.text, "server claims seq 12 stored but only 10 was sent");
  EXPECT_EQ(u.stored_through, 0u);
}

TEST(FlushEnvelopes, RetriesWhatMayPassAndGivesUpAtTheDeadline) {
  UploadFixture f;
  f.append(20);
  f.backend.fail(Route::Envelopes,
                 {Fault::status_only(503), Fault::status_only(425), Fault::status_only(429),
                  Fault::status_only(408), Fault::drop_after_store(), Fault::status_only(500)});
  Uploader u = f.uploader();
  auto drained = flush_envelopes(u, std::chrono::seconds(60));
  ASSERT_TRUE(drained.ok()) << drained.error().to_string();
  EXPECT_EQ(f.backend.lines(), f.local_lines());
  EXPECT_EQ(f.backend.count(Route::Envelopes), 7u);

  // A stored batch whose answer was lost is sent again and taken as held.
  f.append(3);
  f.backend.fail(Route::Envelopes, Fault::drop_after_store());
  ASSERT_TRUE(flush_envelopes(u, std::chrono::seconds(60)).ok());
  EXPECT_EQ(f.backend.lines(), f.local_lines());

  f.append(1);
  for (int i = 0; i < 50; ++i) f.backend.fail(Route::Envelopes, Fault::status_only(503, "down"));
  auto gave_up = flush_envelopes(u, std::chrono::milliseconds(30));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(failure_of(gave_up.error()).display(),
            "gave up after deadline: server error 503: down");
}

TEST(FlushEnvelopes, ADurableHeadPastTheFileIsReported) {
  UploadFixture f;
  f.append(8);
  auto head = DurableHead::create(10, std::string(64, 'e'));
  auto u = Uploader::make(f.config(), f.journal.path(), head);
  ASSERT_TRUE(u.ok());
  auto drained = flush_envelopes(*u, std::chrono::milliseconds(40));
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(failure_of(drained.error()).display(),
            "gave up after deadline: protocol error: journal has no record 9 although 10 is "
            "durable");
  EXPECT_EQ(f.backend.stored_through(), 8u);
}

TEST(Heartbeat, SignedAndTakesOverWhatTheServerHolds) {
  UploadFixture f;
  f.append(6);
  Uploader u = f.uploader();
  ASSERT_TRUE(flush_envelopes(u, std::nullopt).ok());
  auto beat = send_heartbeat(u, f.key, {{"shell", schema::HealthStatus::Ok, std::nullopt}});
  ASSERT_TRUE(beat.ok()) << beat.error().to_string();
  EXPECT_EQ(beat->stored_through, 6u);
  EXPECT_EQ(beat->remaining_secs, 3000u);
  ASSERT_EQ(f.backend.checkpoints().size(), 1u);
  EXPECT_TRUE(f.backend.checkpoints()[0].verified);
  EXPECT_EQ(f.backend.checkpoints()[0].last_seq, 6u);
  const auto sent = f.server.requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_NE(sent.body.find(R"("observers":[{"observer":"shell","status":"ok","detail":null}])"),
            std::string::npos);

  // Below: moves back, and the next batch re-sends from there.
  f.backend.forget_after(2);
  ASSERT_TRUE(send_heartbeat(u, f.key, {}).ok());
  EXPECT_EQ(u.stored_through, 2u);
  ASSERT_TRUE(flush_envelopes(u, std::nullopt).ok());
  EXPECT_EQ(f.backend.lines(), f.local_lines());

  // Beyond the local head: not taken over, the answer still returned; the opening heartbeat
  // of a finish refuses it.
  f.backend.fail(Route::Heartbeat, Fault::status_only(200, R"({"stored_through":12})"));
  auto ahead = send_heartbeat(u, f.key, {});
  ASSERT_TRUE(ahead.ok());
  EXPECT_EQ(ahead->stored_through, 12u);
  EXPECT_EQ(u.stored_through, 6u);
  f.backend.fail(Route::Heartbeat, Fault::status_only(200, R"({"stored_through":12})"));
  auto opening = opening_heartbeat(u, f.key, {});
  ASSERT_FALSE(opening.ok());
  EXPECT_EQ(failure_of(opening.error()).user_text(),
            "server has seq 12 but the local journal ends at 6 (HTTP 200)");

  f.backend.fail(Route::Heartbeat,
                 Fault::status_only(401, R"({"error":"unauthorized","message":"token revoked"})"));
  auto refused = send_heartbeat(u, f.key, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failure_of(refused.error()).user_text(), "token revoked (unauthorized, HTTP 401)");
}

TEST(FinishSession, DrainsThenFinishesWithAFreshCheckpointPerTry) {
  UploadFixture f;
  f.append(4);
  Uploader u = f.uploader();
  // The double wants a bundle before it finishes.
  f.backend.fail(Route::Finish, Fault::status_only(503, "busy"));
  auto no_bundle = finish_session(u, f.key, "submitted", std::chrono::seconds(30));
  ASSERT_FALSE(no_bundle.ok());
  EXPECT_EQ(failure_of(no_bundle.error()).api_code(), "upload_incomplete");
  EXPECT_EQ(f.backend.lines(), f.local_lines());
  const auto tries = f.backend.checkpoints();
  ASSERT_EQ(tries.size(), 1u);  // the 503 try came before the double looked
  EXPECT_TRUE(tries[0].verified);
  EXPECT_EQ(tries[0].last_seq, 4u);
  EXPECT_NE(f.server.requests().back().body.find(R"("reason":"submitted")"), std::string::npos);

  for (int i = 0; i < 50; ++i) f.backend.fail(Route::Finish, Fault::status_only(503, "busy"));
  auto late = finish_session(u, f.key, "submitted", std::chrono::milliseconds(30));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(failure_of(late.error()).display(), "gave up after deadline: server error 503: busy");
}

}  // namespace
}  // namespace vq::pipeline::upload
