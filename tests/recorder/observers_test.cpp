// The observer table, starting the plan's observers, opening the session browser and rolling
// the session's install transaction back.
#include "recorder/observers/observers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/workspace/observer.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/observers/browser.hpp"
#include "session/observer_table.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// What the fake observers saw.
struct Seen {
  std::mutex mu;
  std::vector<observers::ObserverContext> started;
  std::vector<Value> undone;
};

// An observer that records its start, sends one envelope and ends; its undo fails on demand.
class FakeObserver final : public observers::Observer {
 public:
  FakeObserver(std::string id, std::shared_ptr<Seen> seen, bool undo_fails = false)
      : id_(std::move(id)), seen_(std::move(seen)), undo_fails_(undo_fails) {}

  std::string_view id() const override { return id_; }
  observers::Detection detect(const observers::ObserverContext&) const override { return {}; }
  Result<void> uninstall(const Value& data) const override {
    std::lock_guard lock(seen_->mu);
    seen_->undone.push_back(data);
    if (undo_fails_) return Error("the hooks file is locked");
    return {};
  }
  observers::ObserverRun start(std::shared_ptr<const Observer>, observers::ObserverContext ctx,
                               observers::EnvelopeSender tx) const override {
    return [seen = seen_, ctx = std::move(ctx), tx = std::move(tx)]() -> Result<void> {
      {
        std::lock_guard lock(seen->mu);
        seen->started.push_back(ctx);
      }
      schema::Envelope e;
      e.source = ctx.observer.id;
      e.surface = schema::Surface::Watcher;
      e.received_at = time::now_utc();
      e.payload = Value{{"from", ctx.observer.id}};
      (void)tx.send(std::move(e));
      return {};
    };
  }

 private:
  std::string id_;
  std::shared_ptr<Seen> seen_;
  bool undo_fails_;
};

class Observers : public testing::SessionFixture {
 protected:
  // The table: fakes for the given ids, the program's own entries for the rest.
  Services with_fakes(std::vector<std::string> ids) {
    Services s = services();
    s.observers = [ids, seen = seen] {
      observers::ObserverList list;
      for (const auto& entry : observer_registry()) {
        const std::string id(entry->id());
        const bool fake = std::find(ids.begin(), ids.end(), id) != ids.end();
        list.push_back(fake ? std::make_shared<FakeObserver>(id, seen) : entry);
      }
      return list;
    };
    return s;
  }

  RecorderState open_with(Services s) {
    auto state = open_state(home, id, std::move(s));
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    return std::move(*state);
  }

  // The ids of the ended notices and the sources of the envelopes, once `n` tasks ended.
  void await_ends(RecorderState& state, std::size_t n, std::vector<std::string>& ended,
                  std::vector<std::string>& sources) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (ended.size() < n && std::chrono::steady_clock::now() < give_up) {
      if (auto e = state.ended_rx.try_recv()) {
        EXPECT_FALSE(e->error) << *e->error;
        ended.push_back(e->id);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    while (auto env = state.envelope_rx.try_recv()) sources.push_back(env->source);
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST(ObserverTable, SevenIdsInTheirOrder) {
  const observers::ObserverList table = observer_registry();
  std::vector<std::string> ids;
  for (const auto& o : table) ids.emplace_back(o->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "cursor", "workspace", "shell",
                                           "browser", "mcp"}));
  // Each row's observer is the one built in its place.
  std::vector<std::string> rows;
  for (const session::ObserverRow& row : session::observer_rows()) rows.emplace_back(row.id);
  EXPECT_EQ(ids, rows);
  EXPECT_FALSE(observer_by_id("system"));
  ASSERT_TRUE(observer_by_id("codex"));
  EXPECT_EQ(observer_by_id("codex")->id(), "codex");
}

// An observer's line with a delivery id is told back once the journal holds it on disk, not
// when it is taken in; the same line sent again (a tail that read it again after a crash) is
// journalled once and told back again; one the scope holds is told once a decision journals it.
TEST_F(Observers, AnObserversLineIsAcknowledgedOnceTheJournalHoldsItOnDisk) {
  save(make_record());
  RecorderState state = open();
  auto line = [&](std::string id, Value payload) {
    schema::Envelope e;
    e.v = 1;
    e.source = "claude-code";
    e.surface = schema::Surface::Hook;
    e.received_at = clock.now();
    e.meta[std::string(schema::kDeliveryIdKey)] = std::move(id);
    e.payload = std::move(payload);
    return e;
  };
  const Value decided = {
      {"session_id", "c1"}, {"hook_event_name", "SessionStart"}, {"cwd", workspace.string()}};
  const Value undecided = {{"session_id", "c2"}, {"n", 1}};
  take_observer_envelope(state, line("00000000000000a1", decided));
  take_observer_envelope(state, line("00000000000000a2", undecided));
  acknowledge_journalled(state);
  EXPECT_TRUE(state.acks->take("claude-code").empty());
  ASSERT_TRUE(state.pipeline.sync().ok());
  acknowledge_journalled(state);
  EXPECT_EQ(state.acks->take("claude-code"), std::vector<std::string>{"00000000000000a1"});

  take_observer_envelope(state, line("00000000000000a1", decided));
  const Value deciding = {
      {"session_id", "c2"}, {"hook_event_name", "SessionStart"}, {"cwd", workspace.string()}};
  take_observer_envelope(state, line("00000000000000a3", deciding));
  ASSERT_TRUE(state.pipeline.sync().ok());
  acknowledge_journalled(state);
  EXPECT_EQ(state.acks->take("claude-code"),
            (std::vector<std::string>{"00000000000000a1", "00000000000000a3", "00000000000000a2"}));
  std::size_t copies = 0;
  for (const schema::Envelope& e : journal()) copies += e.delivery_id() == "00000000000000a1";
  EXPECT_EQ(copies, 1u);
}

// What an observer's end means, by observer: the browser's is the candidate closing it, an AI
// tool's transcripts or the file watcher ending means the recording lacks them from then on,
// the others end with nothing to say; an error always fails the observer.
TEST_F(Observers, WhatAnObserversEndMeans) {
  save(make_record());
  RecorderState state = open();
  struct Case {
    std::string id;
    std::optional<std::string> error;
    std::optional<ObserverHealth> health;  // none: no health record
  };
  using S = schema::HealthStatus;
  const std::vector<Case> cases = {
      {"claude-code", std::nullopt, ObserverHealth{S::Degraded, "observer stopped"}},
      {"codex", std::nullopt, ObserverHealth{S::Degraded, "observer stopped"}},
      {"cursor", std::nullopt, std::nullopt},
      {"workspace", std::nullopt, ObserverHealth{S::Degraded, "observer stopped"}},
      {"shell", std::nullopt, std::nullopt},
      {"browser", std::nullopt, ObserverHealth{S::Ok, "browser closed"}},
      {"mcp", std::nullopt, std::nullopt},
      {"system", std::nullopt, std::nullopt},
      {"mcp", "pipe gone", ObserverHealth{S::Failed, "pipe gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.error ? " with an error" : ""));
    const std::uint64_t before = state.pipeline.head().first;
    const std::map<std::string, ObserverHealth> was = state.health;
    observer_ended(state, ObserverEnded{c.id, c.error});
    if (!c.health) {
      EXPECT_EQ(state.health, was);
      EXPECT_EQ(state.pipeline.head().first, before);
      continue;
    }
    ASSERT_EQ(state.health.count(c.id), 1u);
    EXPECT_EQ(state.health.at(c.id), *c.health);
    EXPECT_EQ(state.pipeline.head().first, before + 1);
  }
}

TEST_F(Observers, TheRollbackUndoesEveryStepAndKeepsWhatFailed) {
  save(make_record());
  EXPECT_TRUE(uninstall(session_dir(), {}).value().empty());
  EXPECT_FALSE(fs::exists(session_dir() / "install.json"));

  const fs::path settings = workspace / ".claude" / "settings.local.json";
  testing::write_file(settings, "{\"hooks\":1}\n");
  auto loaded = observers::InstallTxn::load(session_dir() / "install.json");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->push(observers::RestoreFile{settings, "{}\n"}).ok());
  ASSERT_TRUE(loaded->push(observers::CustomStep{"cursor", Value{{"op", "unhook"}}}).ok());
  ASSERT_TRUE(loaded->push(observers::CustomStep{"codex", Value{{"op", "unhook"}}}).ok());

  const observers::ObserverList list = {std::make_shared<FakeObserver>("cursor", seen),
                                        std::make_shared<FakeObserver>("codex", seen, true)};
  auto problems = uninstall(session_dir(), list);
  ASSERT_TRUE(problems.ok()) << problems.error().to_string();
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_NE(problems->front().find("the hooks file is locked"), std::string::npos);
  EXPECT_EQ(testing::read_file(settings), "{}\n");
  EXPECT_EQ(seen->undone.size(), 2u);
  auto left = observers::InstallTxn::from_json(testing::read_file(session_dir() / "install.json"));
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->steps().size(), 1u);
  EXPECT_EQ(std::get<observers::CustomStep>(left->steps()[0]).observer, "codex");
}

TEST_F(Observers, ThePlanStartsEveryObserverThatCanRunWithItsContext) {
  session::SessionRecord r = make_record();  // claude-code armed, shell degraded, cursor failed
  r.observers.push_back(observer("browser", session::ObserverStatus::Armed));
  r.observers.push_back(observer("workspace", session::ObserverStatus::Armed));
  r.observers.push_back(observer("mcp", session::ObserverStatus::Armed));
  schema::ObserverSpec spec;
  spec.id = "shell";
  spec.config = Value{{"prompt", true}};
  r.manifest.observer.push_back(spec);
  save(r);
  testing::write_file(workspace / "main.c", "int main() {}\n");
  {
    // mcp is the real registration: it has nothing to run while recording, so its task ends
    // at once.
    RecorderState state =
        open_with(with_fakes({"claude-code", "shell", "cursor", "browser", "workspace"}));
    start_observers(state);

    std::vector<std::string> ended, sources;
    await_ends(state, 4, ended, sources);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"claude-code", "mcp", "shell", "workspace"}));
    EXPECT_EQ(state.observer_tasks.size(), 4u);
    {
      std::lock_guard lock(seen->mu);
      for (const auto& ctx : seen->started) {
        EXPECT_EQ(ctx.session, id);
        EXPECT_EQ(ctx.workspace, workspace);
        EXPECT_EQ(ctx.session_dir, session_dir());
        EXPECT_EQ(ctx.home, home.user_home);
        EXPECT_EQ(ctx.exe, "/opt/vq/vantorque");
        EXPECT_EQ(ctx.recording_start, clock.now());
        EXPECT_EQ(ctx.observer.config, ctx.observer.id == "shell" ? spec.config : Value());
      }
    }
    // The workspace's baseline snapshot arrives as an envelope of its own.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::count(sources.begin(), sources.end(), "workspace") < 2 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      while (auto env = state.envelope_rx.try_recv()) {
        if (env->source == "workspace" && env->payload.contains("reason")) {
          EXPECT_EQ(env->payload["reason"], "start");
        }
        sources.push_back(env->source);
      }
    }
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "workspace"), 2);
    EXPECT_TRUE(fs::exists(session_dir() / "shadow.git"));
  }

  // Without a workspace no context can be made, so nothing starts.
  r.workspace.reset();
  save(r);
  RecorderState bare = open_with(with_fakes({"claude-code", "shell"}));
  start_observers(bare);
  EXPECT_TRUE(bare.observer_tasks.empty());
}

// A shadow repository that git can make but not write in (a data home too deep for git's
// objects): the start snapshot fails, and so does the watcher's, and each says so as the
// workspace observer's health rather than only in the log.
TEST_F(Observers, ASnapshotThatFailsDegradesTheWorkspaceObserver) {
  if (!observers::workspace::snapshots_on()) GTEST_SKIP() << "needs git on PATH";
  session::SessionRecord r = make_record();
  r.observers.push_back(observer("workspace", session::ObserverStatus::Armed));
  save(r);
  testing::write_file(workspace / "main.c", "int main() {}\n");
  testing::write_file(session_dir() / "shadow.git" / "HEAD", "no ref at all\n");
  RecorderState state = open_with(with_fakes({"claude-code", "shell"}));
  start_observers(state);
  const std::shared_ptr<ObserverReadiness> readiness =
      state.observer_tasks.at("workspace").readiness;
  ASSERT_NE(readiness, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!readiness->done && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(readiness->done);
  {
    std::lock_guard hold(readiness->mu);
    ASSERT_TRUE(readiness->problem.has_value());
    EXPECT_TRUE(readiness->problem->starts_with("start snapshot failed: git add "))
        << *readiness->problem;
  }
  // The watcher's baseline fails the same way; its notice sets the observer's health, and a
  // later notice of a problem changes nothing: the first reason stays.
  std::optional<schema::Envelope> notice;
  while (!notice && std::chrono::steady_clock::now() < give_up) {
    auto env = state.envelope_rx.recv_for(100ms);
    if (env && env->source == "system") notice = std::move(env);
  }
  ASSERT_TRUE(notice.has_value());
  const std::uint64_t before = state.pipeline.head().first;
  EXPECT_TRUE(take_health_notice(state, *notice));
  const ObserverHealth& health = state.health.at("workspace");
  EXPECT_EQ(health.status, schema::HealthStatus::Degraded);
  EXPECT_TRUE(health.detail.value_or("").starts_with("baseline snapshot failed: git add "))
      << health.detail.value_or("");
  EXPECT_EQ(state.pipeline.head().first, before + 1);
  notice->payload["data"]["detail"] = "periodic snapshot failed: later";
  EXPECT_TRUE(take_health_notice(state, *notice));
  EXPECT_EQ(state.pipeline.head().first, before + 1);
  EXPECT_TRUE(state.health.at("workspace").detail.value_or("").starts_with("baseline snapshot"));
  EXPECT_FALSE(take_health_notice(state, hook(1)));
  EXPECT_TRUE(stop_observers(state, state.steady().after(30s)));
}

TEST_F(Observers, TheSessionBrowserOnRequest) {
  session::SessionRecord r = make_record();
  r.observers.push_back(observer("browser", session::ObserverStatus::Degraded));
  save(r);
  {
    RecorderState state = open_with(with_fakes({"browser"}));
    auto opened = open_browser(state, "https://example.test/start");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, "opening the session browser at https://example.test/start");
    std::vector<std::string> ended, sources;
    await_ends(state, 1, ended, sources);
    {
      std::lock_guard lock(seen->mu);
      ASSERT_EQ(seen->started.size(), 1u);
      // A null configuration becomes an object with the start address alone.
      EXPECT_EQ(seen->started[0].observer.config,
                (Value{{"start_url", "https://example.test/start"}}));
    }
    EXPECT_EQ(state.health.at("browser"), (ObserverHealth{schema::HealthStatus::Ok, std::nullopt}));

    // A task that ended does not block a new one; a running one does.
    ASSERT_TRUE(open_browser(state, std::nullopt).ok());
    // Shared with the tasks, which are not joined and may look once more after the test.
    auto release = std::make_shared<std::atomic<bool>>(false);
    spawn_observer(state, "browser", [release]() -> Result<void> {
      while (!*release) std::this_thread::sleep_for(5ms);
      return {};
    });
    auto again = open_browser(state, std::nullopt);
    *release = true;
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "the session browser is already open");
  }

  struct Case {
    std::optional<session::ObserverStatus> browser;  // none: no browser observer
    bool workspace;
    const char* refusal;
  };
  const Case cases[] = {
      {std::nullopt, true, "this session does not record a browser (no armed `browser` observer)"},
      {session::ObserverStatus::Failed, true,
       "this session does not record a browser (no armed `browser` observer)"},
      {session::ObserverStatus::Armed, false, "no workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    session::SessionRecord rec = make_record();
    if (c.browser) rec.observers.push_back(observer("browser", *c.browser));
    if (!c.workspace) rec.workspace.reset();
    save(rec);
    RecorderState s = open_with(with_fakes({"browser"}));
    auto refused = open_browser(s, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_TRUE(s.observer_tasks.empty());
  }
}

}  // namespace
}  // namespace vq::recorder
