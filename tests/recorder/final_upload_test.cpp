#include "recorder/upload/final_upload.hpp"

#include <thread>

#include "fixture.hpp"
#include "recorder/intake/intake.hpp"
#include "support/http_server.hpp"
#include "support/upload_backend.hpp"

namespace vq::recorder {
namespace {

namespace upload = pipeline::upload;
using Route = testkit::UploadBackend::Route;
using testkit::Fault;

pipeline::SessionKey key_of(const std::filesystem::path& dir) {
  auto k = pipeline::SessionKey::load_or_create(dir);
  EXPECT_TRUE(k.ok());
  return std::move(k).value();
}

// An online session whose backend is the upload double.
class FinalUpload : public testing::SessionFixture {
 protected:
  std::unique_ptr<testkit::UploadBackend> backend;
  std::unique_ptr<testkit::HttpServer> server;
  std::optional<RecorderState> state;
  std::filesystem::path bundle;
  std::string bundle_bytes = std::string(5000, 'z');
  FinalUploadLimits limits;

  void SetUp() override {
    backend =
        std::make_unique<testkit::UploadBackend>(id, "tok", key_of(session_dir()).public_key());
    server = std::make_unique<testkit::HttpServer>([this](const testkit::HttpExchange& in) {
      return backend->handle(in).value_or(testkit::HttpReply{404, {}, "no route"});
    });
    backend->set_base_url(server->url());
    session::SessionRecord r = make_record();
    r.offline = false;
    r.api = server->url() + "/";
    r.credential = "tok";
    save(r);
    state.emplace(open());
    for (int i = 0; i < 7; ++i) ingest(*state, hook(i));
    ASSERT_TRUE(state->pipeline.sync().ok());
    bundle = session_dir() / "bundle.tar.gz";
    testing::write_file(bundle, bundle_bytes);
    limits.budget = std::chrono::seconds(20);
    limits.bundle_retry_pause = std::chrono::milliseconds(10);
    limits.tune = [](upload::UploadConfig& c) {
      c.backoff_initial = std::chrono::milliseconds(1);
      c.backoff_max = std::chrono::milliseconds(5);
    };
  }

  Result<Delivered> run() { return final_upload(*state, bundle, "submitted", limits); }

  // Starts the uploader task on a clock that stands still, and returns once the task has sent
  // what it could and waits for its next cycle.
  void start_stepped_uploader() {
    state->services.steady = &steady;
    ASSERT_TRUE(start_uploader(*state).ok());
    ASSERT_TRUE(state->uploader);
    ASSERT_EQ(steady.next_wait(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)));
  }

  wait::ManualClock steady;

  std::vector<std::string> local_lines() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(session_dir() / "journal.ndjson"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void expect_delivered() {
    EXPECT_EQ(backend->lines(), local_lines());
    EXPECT_EQ(backend->bundle(), bundle_bytes);
    EXPECT_TRUE(backend->finished());
    for (const auto& cp : backend->checkpoints()) EXPECT_TRUE(cp.verified);
  }
};

TEST_F(FinalUpload, DeliversJournalBundleAndFinish) {
  auto receipt = run();
  ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
  EXPECT_EQ(receipt->receipt, "rcpt_test_1");
  EXPECT_TRUE(receipt->warnings.empty());
  expect_delivered();
  const auto cps = backend->checkpoints();
  ASSERT_EQ(cps.size(), 2u);  // the opening heartbeat and the finish
  EXPECT_TRUE(cps[1].finish);
  EXPECT_EQ(cps[1].last_seq, local_lines().size());
  EXPECT_NE(server->requests().back().body.find(R"("reason":"submitted")"), std::string::npos);
  // The opening heartbeat carries the observers' health.
  EXPECT_NE(server->requests()[0].body.find(R"("observer":"claude-code")"), std::string::npos);
}

TEST_F(FinalUpload, TakesOverTheRunningTask) {
  start_stepped_uploader();
  ASSERT_EQ(backend->stored_through(), local_lines().size());
  state->record.credential.reset();  // the task's uploader carries its own
  auto receipt = run();
  ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
  EXPECT_FALSE(state->uploader);
  expect_delivered();
}

TEST_F(FinalUpload, RefusalsBeforeTheDrain) {
  state->record.credential.reset();
  auto none = run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no backend credentials");
  EXPECT_TRUE(server->requests().empty());

  state->record.credential = "tok";
  backend->fail(Route::Heartbeat, Fault::status_only(200, R"({"stored_through":99})"));
  auto ahead = run();
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message(), "server has seq 99 but the local journal ends at " +
                                         std::to_string(local_lines().size()) + " (HTTP 200)");
  EXPECT_EQ(backend->count(Route::Envelopes), 0u);
  EXPECT_EQ(backend->count(Route::Finish), 0u);
}

// A foreground finish after a recorder that had uploaded everything: its opening heartbeat does
// not get through, so it starts from the journal's beginning and the backend takes it as held.
TEST_F(FinalUpload, AFailedOpeningHeartbeatSendsFromTheStart) {
  for (bool within : {false, true}) {
    SCOPED_TRACE(within);
    backend->set_answer_within_batch(within);
    start_stepped_uploader();
    ASSERT_EQ(backend->stored_through(), local_lines().size());
    state->uploader.reset();
    state->key.reset();
    for (int i = 0; i < 3; ++i) ingest(*state, hook(100 + i));
    ASSERT_TRUE(state->pipeline.sync().ok());
    backend->fail(Route::Heartbeat, Fault::status_only(503, "starting up"));
    auto receipt = run();
    ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
    expect_delivered();
  }
}

TEST_F(FinalUpload, DrainGapsAreRetriedTwice) {
  for (int i = 0; i < 3; ++i) backend->fail(Route::Envelopes, Fault::error(409, "seq_gap", "gap"));
  auto failed = run();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "uploading the journal: gap (seq_gap, HTTP 409)");
  EXPECT_EQ(backend->count(Route::Heartbeat), 3u);  // the opening one and two resyncs
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(server->requests()[2 * i].body.find(R"("observers":[])"), std::string::npos);
  }
  EXPECT_EQ(backend->count(Route::Presign), 0u);
}

// A repair set record 2 aside before the backend got it: what lies before the hole is stored,
// nothing after it is sent under a seq the backend may hold, and the finish waits for the bundle
// and then signs the backend's own last record. A backend that refuses that head is told as a
// failure no later upload mends.
TEST_F(FinalUpload, AJournalThatCannotGoOnFromTheBackendFinishesAtItsHead) {
  state.reset();
  const std::filesystem::path journal = session_dir() / "journal.ndjson";
  std::string text = testing::read_file(journal);
  const std::size_t line2 = text.find('\n') + 1;
  char& digit = text[text.find("\"hash\":\"", line2) + 8];
  digit = digit == 'a' ? 'b' : 'a';
  testing::write_file(journal, text);
  state.emplace(open());
  ASSERT_TRUE(state->pipeline.sync().ok());
  const std::vector<std::string> local = local_lines();
  const std::string last = std::to_string(local.size() + 1);  // record 2 is gone

  backend->fail(Route::Presign, Fault::status_only(403, "no bundles for you"));
  auto no_bundle = run();
  ASSERT_FALSE(no_bundle.ok());
  EXPECT_EQ(no_bundle.error().message(),
            "uploading the bundle failed, and the backend's journal ends at record 1");
  EXPECT_FALSE(no_bundle.error().find<BeyondRetry>());
  EXPECT_EQ(backend->count(Route::Finish), 0u);
  EXPECT_EQ(backend->lines(), std::vector<std::string>{local[0]});

  backend->fail(Route::Finish, Fault::error(409, "chain_conflict", "other head"));
  auto refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().find<BeyondRetry>());

  auto delivered = run();
  ASSERT_TRUE(delivered.ok()) << delivered.error().to_string();
  EXPECT_EQ(delivered->warnings,
            std::vector<std::string>{
                "the backend holds the journal up to record 1: record 2 was set aside as damaged "
                "(kept in journal.damaged), so records 3 to " +
                last + " reached it in the bundle only"});
  EXPECT_EQ(backend->lines(), std::vector<std::string>{local[0]});
  EXPECT_EQ(backend->bundle(), bundle_bytes);
  EXPECT_TRUE(backend->finished());
  const auto cps = backend->checkpoints();
  ASSERT_FALSE(cps.empty());
  EXPECT_TRUE(cps.back().finish && cps.back().verified);
  EXPECT_EQ(cps.back().last_seq, 1u);
}

// The journal's last record, sent to the backend, was damaged on disk afterwards: the repair sets
// it aside and numbers its record of the damage past it, and the finish signs the backend's head
// as the set-aside line claims it, the rest reaching the backend in the bundle.
TEST_F(FinalUpload, ALastRecordSetAsideAfterTheBackendHadItFinishesAtTheBackendsHead) {
  start_stepped_uploader();
  const std::vector<std::string> sent = local_lines();
  ASSERT_EQ(backend->stored_through(), sent.size());
  state->uploader.reset();
  state->key.reset();
  state.reset();
  const std::filesystem::path journal = session_dir() / "journal.ndjson";
  std::string text = testing::read_file(journal);
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  const std::size_t n = text.find("\"n\":6", last);
  ASSERT_NE(n, std::string::npos) << text.substr(last);
  text[n + 4] = '9';  // still a record, but its hash no longer holds
  testing::write_file(journal, text);
  state.emplace(open());
  const std::uint64_t held = sent.size();
  EXPECT_EQ(state->pipeline.head().first, held + 1);  // past the record the backend holds

  auto delivered = run();
  ASSERT_TRUE(delivered.ok()) << delivered.error().to_string();
  EXPECT_TRUE(backend->finished());
  EXPECT_EQ(backend->lines(), sent);
  EXPECT_EQ(backend->bundle(), bundle_bytes);
  const auto cps = backend->checkpoints();
  ASSERT_FALSE(cps.empty());
  EXPECT_TRUE(cps.back().finish && cps.back().verified);
  EXPECT_EQ(cps.back().last_seq, held);
  EXPECT_EQ(delivered->warnings,
            std::vector<std::string>{"the backend holds the journal up to record " +
                                     std::to_string(held) +
                                     ", which was set aside here as damaged (kept in "
                                     "journal.damaged), so record " +
                                     std::to_string(held + 1) + " reached it in the bundle only"});
}

TEST_F(FinalUpload, ABundleThatFailsStillGoesToFinish) {
  // On the network: retried once; the double then finishes with the bundle it got.
  backend->fail(Route::Presign, Fault::status_only(503, "busy"));
  auto receipt = run();
  ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
  EXPECT_EQ(backend->count(Route::Presign), 2u);
  expect_delivered();
}

TEST_F(FinalUpload, ARejectedBundleIsNotRetried) {
  backend->fail(Route::Presign, Fault::status_only(403, "no bundles for you"));
  auto failed = run();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(backend->count(Route::Presign), 1u);
  // The double will not finish without a bundle: three attempts, two resyncs.
  EXPECT_EQ(backend->count(Route::Finish), 3u);
  EXPECT_EQ(failed.error().message(),
            "finishing: the bundle is missing (upload_incomplete, HTTP 409)");
}

TEST_F(FinalUpload, FinishTextsByCode) {
  struct Case {
    Fault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Fault::error(409, "chain_conflict", "other record"),
       "finishing: other record (chain_conflict, HTTP 409) (the server holds a different record "
       "for this session)"},
      {Fault::error(409, "conflict", "other"),
       "finishing: other (conflict, HTTP 409) (the server holds a different record for this "
       "session)"},
      {Fault::error(422, "bad_signature", "no"),
       "finishing: no (bad_signature, HTTP 422) (the session key does not match the one "
       "registered at claim)"},
      {Fault::error(422, "chain_invalid", "broken"),
       "finishing: broken (chain_invalid, HTTP 422) (the local journal is inconsistent)"},
      {Fault::error(400, "other_code", "nope"), "finishing: nope (other_code, HTTP 400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    backend->fail(Route::Finish, c.fault);
    const std::size_t before = backend->count(Route::Finish);
    auto failed = run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.text);
    EXPECT_EQ(backend->count(Route::Finish), before + 1);
  }

  // upload_incomplete every time: three drains, two resyncs, three tries.
  for (int i = 0; i < 3; ++i) {
    backend->fail(Route::Finish, Fault::error(409, "upload_incomplete", "missing"));
  }
  const std::size_t beats = backend->count(Route::Heartbeat);
  auto incomplete = run();
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().message(), "finishing: missing (upload_incomplete, HTTP 409)");
  EXPECT_EQ(backend->count(Route::Heartbeat), beats + 3);

  // A server error until the deadline ends the first attempt.
  for (int i = 0; i < 200; ++i) backend->fail(Route::Finish, Fault::status_only(503, "busy"));
  limits.budget = std::chrono::milliseconds(50);
  auto late = run();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "finishing: gave up after deadline: server error 503: busy");
}

}  // namespace
}  // namespace vq::recorder
