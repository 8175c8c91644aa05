#include "session/delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/sync/clock.hpp"
#include "ipc/transport.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/record.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempHome {
 public:
  TempHome() : home_(DataHome::with_root(dir_.path() / "home")) {}
  const DataHome& home() const { return home_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_{"vq-hook"};
  DataHome home_;
};

// A session id of this process alone: named pipes are one namespace for the whole machine, and
// other test binaries run at the same time.
std::string session_id(std::string_view name) {
  return "ses_" + std::string(name) + "_" + std::to_string(platform::current_process_id());
}

// Another holder of the file's lock (another open of it), as a writer or the recorder is.
platform::File locked(const fs::path& file) {
  auto opened = platform::real_file_ops().open(file, platform::OpenMode::kRead);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return {};
  auto taken = platform::try_lock(*opened);
  EXPECT_TRUE(taken && *taken);
  return std::move(*opened);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SpoolLine, AppendsWholeLinesToAPrivateFile) {
  TempHome t;
  ASSERT_TRUE(spool_line(t.home(), "ses_one", R"({"a":1})"));
  ASSERT_TRUE(spool_line(t.home(), "ses_one", R"({"b":2})"));
  fs::path file = t.home().root / "spool" / "ses_one.ndjson";
  EXPECT_EQ(slurp(file), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(testkit::permission_bits(file).value_or(0600), 0600u);
  EXPECT_EQ(testkit::permission_bits(t.home().root / "spool").value_or(0700), 0700u);
}

// A writer stopped in the middle of its line (a hook killed while it wrote) leaves it without its
// line feed: the next writer closes it off, so its own line reads whole; a file that ends at a
// line's end gets no blank line.
TEST(SpoolLine, ALineCutShortByAnotherWriterIsClosedOffFirst) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"a\":1}\n{\"v\":1,\"sou", "{\"a\":1}\n{\"v\":1,\"sou\n{\"b\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TempHome t;
    const fs::path file = t.home().root / "spool" / "ses_one.ndjson";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.before;
    ASSERT_TRUE(spool_line(t.home(), "ses_one", R"({"b":2})"));
    EXPECT_EQ(slurp(file), c.after);
  }
}

TEST(SpoolLine, FailsQuietlyWhereNothingCanBeWritten) {
  TempHome t;
  // The root is a file: no spool folder can be made under it.
  std::ofstream(t.dir() / "file") << "x";
  EXPECT_FALSE(spool_line(DataHome::with_root(t.dir() / "file"), "ses_x", "{}"));
  // Ids outside the session-id form never become file names.
  for (std::string_view id : {"../../escape", "ses_a/b", "", "ses_"}) {
    EXPECT_FALSE(spool_line(t.home(), id, "{}")) << id;
  }
  EXPECT_FALSE(fs::exists(t.home().root / "spool"));
  EXPECT_FALSE(fs::exists(t.dir() / "escape.ndjson"));
}

TEST(SpoolLine, AFileTakenOverWhileTheWriterWaitedIsLeftAlone) {
  TempHome t;
  ASSERT_TRUE(spool_line(t.home(), "ses_one", R"({"a":1})"));
  const fs::path file = t.home().root / "spool" / "ses_one.ndjson";
  const fs::path taken = t.home().root / "spool" / "ses_one.draining1";
  // The recorder holds the lock of the file it is taking over.
  platform::File drainer = locked(file);
  ASSERT_TRUE(drainer.is_open());
  wait::ManualClock clock;
  bool written = false;
  std::thread writer([&] { written = spool_line(t.home(), "ses_one", R"({"b":2})", clock); });
  // The writer has opened the file and waits for its lock: the recorder takes the file over now.
  const std::optional<wait::Duration> pause = clock.next_wait();
  ASSERT_TRUE(pause);
  fs::rename(file, taken);
  drainer = platform::File();
  clock.advance(*pause);
  writer.join();
  EXPECT_TRUE(written);
  // The taken file was read under the lock: the late line went to a fresh spool file.
  EXPECT_EQ(slurp(taken), "{\"a\":1}\n");
  EXPECT_EQ(slurp(file), "{\"b\":2}\n");
}

// A holder that keeps appending (writers of long lines that came at once, one after another)
// is waited for past the lock's bound: it is at work, not stopped.
TEST(SpoolLine, AWriterWaitsOnWhileTheLockHolderKeepsAppending) {
  TempHome t;
  ASSERT_TRUE(spool_line(t.home(), "ses_busy", R"({"a":1})"));
  const fs::path file = t.home().root / "spool" / "ses_busy.ndjson";
  platform::File holder = locked(file);
  ASSERT_TRUE(holder.is_open());
  auto out = platform::real_file_ops().open(file, platform::OpenMode::kAppendCreate);
  ASSERT_TRUE(out);
  wait::ManualClock clock;
  const wait::TimePoint start = clock.now();
  std::atomic<bool> written{false}, done{false};
  std::thread writer([&] {
    written = spool_line(t.home(), "ses_busy", R"({"b":2})", clock);
    done = true;
  });
  // The holder appends a line every 50 ms of the writer's clock, 40 in all, then lets go.
  wait::Duration since_append{0};
  for (int i = 0; i < 40 && !done;) {
    const std::optional<wait::Duration> pause = clock.next_wait();
    if (!pause) break;
    since_append += *pause;
    if (since_append >= 50ms) {
      EXPECT_TRUE(
          platform::real_file_ops().write(*out, "{\"held\":" + std::to_string(i++) + "}\n"));
      since_append = wait::Duration(0);
    }
    clock.advance(*pause);
  }
  holder = platform::File();
  while (!done) {
    if (const auto pause = clock.next_wait(10ms)) clock.advance(*pause);
  }
  writer.join();
  const wait::Duration took = clock.now() - start;
  EXPECT_TRUE(written);
  EXPECT_GT(took, kSpoolLockWait);
  const std::string text = slurp(file);
  EXPECT_TRUE(text.ends_with("{\"held\":39}\n{\"b\":2}\n")) << text;
}

// The spool files of the session beside its spool file that the recorder drains as taken over:
// "{id}.draining{pid}-{hex}", and what each holds.
std::map<std::string, std::string> own_files(const DeliveryRoute& route) {
  std::map<std::string, std::string> out;
  const std::string prefix = route.session + ".draining";
  for (const auto& entry : fs::directory_iterator(route.spool_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out[name] = slurp(entry.path());
  }
  return out;
}

// A holder that appends for longer than a writer waits in all: the writer does not give its line
// up but writes it to a spool file of its own, which the recorder drains like one it took over.
TEST(SpoolLine, AWriterThatWaitedOutAGrowingLockWritesItsLineToAFileOfItsOwn) {
  TempHome t;
  const std::string id = "ses_grow1";
  ASSERT_TRUE(spool_line(t.home(), id, R"({"a":1})"));
  const fs::path file = t.home().root / "spool" / (id + ".ndjson");
  platform::File holder = locked(file);
  ASSERT_TRUE(holder.is_open());
  auto out = platform::real_file_ops().open(file, platform::OpenMode::kAppendCreate);
  ASSERT_TRUE(out);
  wait::ManualClock clock;
  const wait::TimePoint start = clock.now();
  std::atomic<bool> done{false};
  bool delivered = true;
  const std::optional<DeliveryRoute> route = delivery_route(t.home(), id);
  ASSERT_TRUE(route);
  std::thread writer([&] {
    delivered = deliver_line(*route, R"({"b":2})", Error("no recorder"), clock);
    done = true;
  });
  // The holder appends at every wait of the writer, for 12.7 s.
  while (!done.load()) {
    const std::optional<wait::Duration> pause = clock.next_wait(10ms);
    if (!pause) continue;
    if (clock.now() - start < 12700ms) {
      ASSERT_TRUE(platform::real_file_ops().write(*out, "x"));
    }
    clock.advance(*pause);
  }
  writer.join();
  EXPECT_FALSE(delivered) << "spooled, not taken by a recorder";
  const std::map<std::string, std::string> own = own_files(*route);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own.begin()->first.find(".draining" + std::to_string(platform::current_process_id()) +
                                      "-") != std::string::npos)
      << own.begin()->first;
  EXPECT_EQ(own.begin()->second, "{\"b\":2}\n");
  EXPECT_FALSE(fs::exists(route->log_file)) << "nothing was lost";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".lockedout-"), std::string::npos);
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part"));
  }
}

// A file the recorder took over while the writer waited, and whose lock the recorder then
// holds for long (a large file read through), is left for the fresh one at the path.
TEST(SpoolLine, AWriterLeavesAFileTakenOverAndHeldForLong) {
  TempHome t;
  ASSERT_TRUE(spool_line(t.home(), "ses_taken", R"({"a":1})"));
  const fs::path file = t.home().root / "spool" / "ses_taken.ndjson";
  const fs::path taken = t.home().root / "spool" / "ses_taken.draining1";
  platform::File drainer = locked(file);
  ASSERT_TRUE(drainer.is_open());
  wait::ManualClock clock;
  std::atomic<bool> released{false}, written{false}, done_before_release{false}, done{false};
  std::thread writer([&] {
    written = spool_line(t.home(), "ses_taken", R"({"b":2})", clock);
    done_before_release = !released.load();
    done = true;
  });
  // Taken over while the writer waits for its lock; then the lock is held on, through ten of
  // the writer's lock waits.
  const std::optional<wait::Duration> pause = clock.next_wait();
  ASSERT_TRUE(pause);
  fs::rename(file, taken);
  clock.advance(*pause);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (wait::Duration held{0};
       !done.load() && held < 10 * kSpoolLockWait && std::chrono::steady_clock::now() < give_up;) {
    if (auto next = clock.next_wait(std::chrono::milliseconds(10))) {
      clock.advance(*next);
      held += *next;
    }
  }
  released = true;
  drainer = platform::File();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(done_before_release.load());
  EXPECT_EQ(slurp(taken), "{\"a\":1}\n");
  EXPECT_EQ(slurp(file), "{\"b\":2}\n");
}

schema::Envelope sample(std::string session) {
  schema::Envelope e;
  e.session = std::move(session);
  e.source = "mcp";
  e.surface = schema::Surface::Mcp;
  e.received_at = time::Instant{1700000000, 0};
  e.payload = json::Value::parse(R"({"tool":"status"})");
  return e;
}

// The envelope as it was sent, with the delivery id it got on the way.
schema::Envelope with_id(schema::Envelope e, std::string_view line) {
  auto sent = schema::Envelope::from_json(line);
  EXPECT_TRUE(sent.ok()) << line;
  const std::optional<std::string_view> id = sent.ok() ? sent->delivery_id() : std::nullopt;
  EXPECT_TRUE(id && id->size() == 16 &&
              id->find_first_not_of("0123456789abcdef") == std::string_view::npos)
      << line;
  e.meta = json::Value{{std::string(schema::kDeliveryIdKey), std::string(id.value_or(""))}};
  return e;
}

TEST(DeliverEnvelope, PipeFirstThenSpoolEachDeliveryWithAnIdOfItsOwn) {
  TempHome t;
  const std::string id = session_id("deliver");
  const schema::Envelope e = sample(id);
  std::string live;
  {
    auto server = ipc::serve(ipc::Endpoint{paths::control_endpoint(t.home(), id)});
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_TRUE(deliver_envelope(t.home(), id, e));
    auto line = server->lines().recv_for(5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, with_id(e, *line).to_json());
    live = *line;
    EXPECT_FALSE(fs::exists(paths::spool_file(t.home(), id)));
  }
  // The recorder is gone: the envelope lands in the spool file, as a delivery of its own.
  EXPECT_FALSE(deliver_envelope(t.home(), id, e));
  std::string spooled = slurp(paths::spool_file(t.home(), id));
  ASSERT_TRUE(spooled.ends_with("\n"));
  spooled.pop_back();
  EXPECT_EQ(spooled, with_id(e, spooled).to_json());
  EXPECT_NE(spooled, live);
}

// A tool that goes on firing hooks once the session's recording is over spools nothing: no
// recorder takes those lines in, and the file would grow until the session is cleaned up. While
// the recording goes on, or its finish still runs, the line is spooled.
TEST(DeliverEnvelope, NothingIsSpooledOnceTheRecordingIsOver) {
  TempHome t;
  const std::string id = session_id("over");
  const fs::path spool = paths::spool_file(t.home(), id);
  const fs::path state = paths::state_file(t.home(), id);
  fs::create_directories(state.parent_path());
  SessionRecord record;
  record.session = id;
  for (const SessionPhase phase :
       {SessionPhase::Recording, SessionPhase::Finishing, SessionPhase::Uploaded,
        SessionPhase::Cleaned, SessionPhase::Aborted}) {
    SCOPED_TRACE(std::string(name(phase)));
    record.phase = phase;
    ASSERT_TRUE(record.save(state).ok());
    EXPECT_EQ(SessionRecord::stored_phase(state), phase);
    fs::remove(spool);
    EXPECT_FALSE(deliver_envelope(t.home(), id, sample(id)));
    const bool over = phase != SessionPhase::Recording && phase != SessionPhase::Finishing;
    EXPECT_EQ(fs::exists(spool), !over);
  }
}

// A recorder that answers "-" (it cannot keep the line now): the same line, with the same
// delivery id, goes to the spool file.
TEST(DeliverEnvelope, ALineTheRecorderDoesNotTakeIsSpooledWithItsId) {
  TempHome t;
  const std::string id = session_id("refused");
  ipc::Limits limits;
  limits.consumer_answers = true;
  auto server = ipc::serve(ipc::Endpoint{paths::control_endpoint(t.home(), id)}, limits);
  ASSERT_TRUE(server) << server.error().to_string();
  std::string received;
  std::thread refusing([&] {
    auto line = server->lines().take();
    if (!line) return;
    received = line->text;
    server->lines().answer(*line, false);
  });
  EXPECT_FALSE(deliver_envelope(t.home(), id, sample(id)));
  refusing.join();
  EXPECT_EQ(slurp(paths::spool_file(t.home(), id)), received + "\n");
}

// A holder that does not let go (a writer that was stopped, or whose write stalls): the writer
// waits a bounded time, then its line goes to a spool file of its own; nothing is lost, so the
// data home's log says nothing.
TEST(DeliverLine, ALockHeldTooLongCostsABoundedWaitAndTheLineGoesToAFileOfItsOwn) {
  TempHome t;
  const auto route = delivery_route(t.home(), "ses_stuck");
  ASSERT_TRUE(route);
  ASSERT_TRUE(spool_line(*route, R"({"first":1})"));
  platform::File holder = locked(route->spool_file);
  ASSERT_TRUE(holder.is_open());
  const auto start = std::chrono::steady_clock::now();
  const bool live = deliver_line(*route, R"({"second":2})");
  const auto took = std::chrono::steady_clock::now() - start;
  holder = platform::File();

  EXPECT_FALSE(live);
  EXPECT_GE(took, kSpoolLockWait / 2);
  EXPECT_LT(took, 10 * (kSpoolLockWait + kDeliveryTimeout));
  EXPECT_EQ(slurp(route->spool_file), "{\"first\":1}\n") << "nothing half-written";
  const std::map<std::string, std::string> own = own_files(*route);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own.begin()->second, "{\"second\":2}\n");
  EXPECT_FALSE(fs::exists(paths::delivery_log(t.home())));
  // Once the lock is free again the spool takes lines as before.
  EXPECT_TRUE(spool_line(*route, R"({"third":3})"));
  EXPECT_EQ(slurp(route->spool_file), "{\"first\":1}\n{\"third\":3}\n");
}

TEST(HeldDelivery, OneConnectionInOrderThroughARestartThenTheSpool) {
  TempHome t;
  const auto route = delivery_route(t.home(), session_id("held"));
  ASSERT_TRUE(route);
  HeldDelivery held(*route);
  {
    auto server = ipc::serve(route->endpoint);
    ASSERT_TRUE(server) << server.error().to_string();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(held.deliver("a" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(server->lines().recv_for(5s), "a" + std::to_string(i));
  }
  // The recorder restarted: the stale connection is refused and a fresh one takes the line.
  {
    auto server = ipc::serve(route->endpoint);
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_TRUE(held.deliver("b"));
    EXPECT_EQ(server->lines().recv_for(5s), "b");
  }
  EXPECT_FALSE(held.deliver("c"));
  EXPECT_EQ(slurp(route->spool_file), "c\n");
  EXPECT_FALSE(fs::exists(paths::delivery_log(t.home())));
}

}  // namespace
}  // namespace vq::session
