// The built program with AI-tool hooks that the recording holds back until their conversation is
// decided (a prompt handed over with the workspace as its folder, no transcript and no
// "SessionStart" yet): what the recorder keeps of them in its intake file across a SIGKILL, what
// it does with a line of that file that can no longer be read, and what becomes of those still
// undecided when the session is submitted. Nothing held is lost or dropped without a record in
// the journal that replay shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/wait.hpp"
#include "base/time.hpp"
#include "binary.hpp"
#include "ipc/client.hpp"
#include "ipc/transport.hpp"
#include "local_home.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "schema/envelope.hpp"
#include "schema/journal_record.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"
#include "support/fake_agent.hpp"

namespace vq {
namespace held_records_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;
using e2e::slurp;
using nlohmann::json;

const std::string kManifest =
    "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"claude-code\"\n";

class HeldRecordsE2e : public e2e::LocalHomeE2e {
 protected:
  void SetUp() override {
    LocalHomeE2e::SetUp();
    const fs::path bin = testkit::install_fake_agents(dir_.path() / "bin");
    env_["PATH"] = bin.string() + ":/usr/bin:/bin";
    claude_ = bin / "claude";
  }

  fs::path session_dir() const { return session::paths::session_dir(home(), id_); }
  fs::path bundle() const { return session_dir() / "bundle.tar.gz"; }

  void start_session(const fs::path& in) {
    const fs::path manifest = dir_.path() / "m.toml";
    std::ofstream(manifest) << kManifest;
    fs::create_directories(in);
    Ran r = run({"start", manifest.string(), "--yes", "--dir", in.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    id_ = current();
    ASSERT_FALSE(id_.empty());
    workspace_ = record(id_).workspace.value_or(fs::path());
    ASSERT_FALSE(workspace_.empty());
  }

  // The tool firing `event` in conversation `conversation`, its folder the workspace and no
  // transcript named.
  void fire(const std::string& event, const std::string& conversation,
            json extra = json::object()) {
    json payload = {{"session_id", conversation}, {"cwd", workspace_.string()}};
    payload.update(extra);
    const fs::path hooks = workspace_ / ".claude" / "settings.local.json";
    Ran fired = run_program(claude_, {"fire", hooks.string(), event, payload.dump()}, workspace_);
    ASSERT_EQ(fired.code, 0) << event << fired.out << fired.err;
  }
  void prompt(const std::string& conversation, const std::string& text) {
    fire("UserPromptSubmit", conversation, {{"prompt", text}});
  }

  // The bundle's entry `name`, or nothing when it has none.
  std::optional<std::string> bundle_entry(const std::string& name) const {
    const fs::path out = dir_.path() / ("entry-" + name);
    const std::string command =
        "tar -xzOf '" + bundle().string() + "' '" + name + "' > '" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return slurp(out);
  }

  std::vector<schema::JournalRecord> bundle_journal() const {
    std::vector<schema::JournalRecord> out;
    for (const std::string& line : e2e::lines_of(bundle_entry("journal.ndjson").value_or(""))) {
      auto r = schema::JournalRecord::from_json_text(line);
      EXPECT_TRUE(r.ok()) << line;
      if (r.ok()) out.push_back(std::move(*r));
    }
    return out;
  }

  // The prompts of the tool's hooks in `records`, by text.
  static std::map<std::string, int> prompts(const std::vector<schema::JournalRecord>& records) {
    std::map<std::string, int> seen;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "claude-code" && p.is_object() &&
          p.value("hook_event_name", "") == "UserPromptSubmit") {
        ++seen[p.value("prompt", "")];
      }
    }
    return seen;
  }

  // The data of the health records `observer` has in `records`.
  static std::vector<json> health_of(const std::vector<schema::JournalRecord>& records,
                                     const std::string& observer) {
    std::vector<json> out;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "system" && p.is_object() &&
          p.value("kind", "") == "session.health" && p["data"].value("observer", "") == observer) {
        out.push_back(p["data"]);
      }
    }
    return out;
  }

  // Replay's integrity signals of the bundle, by kind.
  std::map<std::string, std::vector<json>> replay_signals() {
    Ran replayed = run({"replay", "--json", bundle().string()});
    EXPECT_EQ(replayed.code, 0) << replayed.out << replayed.err;
    std::map<std::string, std::vector<json>> kinds;
    if (replayed.code != 0) return kinds;
    const json report = json::parse(replayed.out);
    EXPECT_EQ(report.at("matches_bundle_summary"), true) << replayed.out;
    for (const json& signal : report.at("integrity"))
      kinds[signal.value("kind", "")].push_back(signal);
    return kinds;
  }

  void kill_recorder() {
    auto status = recorder::read_daemon_status(session_dir());
    ASSERT_TRUE(status);
    const auto pid = static_cast<pid_t>(status->pid);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Gone once its pipe no longer listens (its parent, not this test, reaps it).
    const ipc::Endpoint pipe{session::paths::control_endpoint(home(), id_)};
    ASSERT_TRUE(wait::poll_until(wait::real_clock(), wait::real_clock().after(60s),
                                 wait::Backoff::fixed(50ms),
                                 [&] { return !ipc::is_listening(pipe); }));
  }

  // A prompt of `conversation` as the tool's hook delivers it, with delivery id `delivery` (in
  // hexadecimal) and `pad` bytes of padding.
  std::string prompt_line(const std::string& conversation, const std::string& text,
                          std::uint64_t delivery, std::size_t pad = 0) const {
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(delivery));
    const json envelope = {{"v", 1},
                           {"session", id_},
                           {"source", "claude-code"},
                           {"surface", "hook"},
                           {"received_at", time::format_rfc3339(time::now_utc())},
                           {"meta", {{std::string(schema::kDeliveryIdKey), id}}},
                           {"payload",
                            {{"hook_event_name", "UserPromptSubmit"},
                             {"session_id", conversation},
                             {"cwd", workspace_.string()},
                             {"prompt", text},
                             {"pad", std::string(pad, 'p')}}}};
    return envelope.dump();
  }

  // Delivers the lines as hooks fired together do, from `senders` at once; each must be kept
  // (answered by the recorder, or spooled).
  void deliver_all(const std::vector<std::string>& lines, std::size_t senders = 16) {
    const auto route = session::delivery_route(home(), id_);
    ASSERT_TRUE(route.has_value());
    std::vector<char> kept(lines.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min(senders, lines.size()); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < lines.size(); i += senders) {
          const Result<void> answered = ipc::deliver_line(route->endpoint, lines[i], 120s);
          kept[i] = session::deliver_line(*route, lines[i], answered);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(kept[i]) << "line " << i << " lost";
  }

  // Waits until the recorder holds `held` records.
  void expect_held(std::uint64_t held) {
    EXPECT_TRUE(wait::poll_until(wait::real_clock(), wait::real_clock().after(300s),
                                 wait::Backoff::fixed(100ms),
                                 [&] {
                                   auto status = recorder::read_daemon_status(session_dir());
                                   return status && status->scope_pending == held;
                                 }))
        << slurp(session_dir() / "daemon.log");
  }

  fs::path claude_;
  std::string id_;
  fs::path workspace_;
};

// Five prompts held in the intake file, the recorder killed and one line of the file made
// unreadable: the restarted recorder keeps that line aside byte for byte, the bundle carries it
// beside the journal, the journal records its loss, and replay reports it; the other four
// prompts are in the bundle once the conversation is decided. A last line cut off without its
// line feed is what a kill in the middle of its write leaves (its sender, never answered,
// spooled it): it is kept the same way, but noted as a torn tail, not reported as a loss.
TEST_F(HeldRecordsE2e, AnUnreadableIntakeLineIsSetAsideRecordedAndReported) {
  struct Case {
    const char* name;
    std::function<std::string(std::string&)> damage;  // edits the file, returns what is lost
    int lost;                                         // the prompt it held
    bool torn = false;
  };
  const Case cases[] = {
      {"a flipped byte",
       [](std::string& text) {
         const std::size_t at = text.find("\"prompt\":\"held-3\"");
         const std::size_t begin = text.rfind('\n', at) + 1;
         text[at + std::string("\"prompt\"").size()] = ';';
         return text.substr(begin, text.find('\n', at) + 1 - begin);
       },
       3},
      {"a line cut short at the end",
       [](std::string& text) {
         const std::size_t at = text.find("\"prompt\":\"held-5\"");
         const std::size_t begin = text.rfind('\n', at) + 1;
         text.resize(begin + (at - begin) / 2);
         return text.substr(begin);
       },
       5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_session(work_ / ("case-" + std::to_string(c.lost)));
    const std::string conversation = "conv-" + std::to_string(c.lost);
    for (int n = 1; n <= 5; ++n) prompt(conversation, "held-" + std::to_string(n));
    const fs::path intake = session_dir() / "intake.ndjson";
    // Each answered hook is in the intake file already.
    for (int n = 1; n <= 5; ++n) {
      ASSERT_NE(slurp(intake).find("\"prompt\":\"held-" + std::to_string(n) + "\""),
                std::string::npos)
          << slurp(intake);
    }
    kill_recorder();

    std::string text = slurp(intake);
    const std::string set_aside = c.damage(text);
    ASSERT_FALSE(set_aside.empty());
    { std::ofstream(intake, std::ios::binary | std::ios::trunc) << text; }

    Ran again = run({"start", id_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    fire("SessionStart", conversation, {{"source", "startup"}});
    Ran submitted = run({"submit"});
    ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;

    const std::vector<schema::JournalRecord> records = bundle_journal();
    const std::map<std::string, int> seen = prompts(records);
    for (int n = 1; n <= 5; ++n) {
      const std::string text_n = "held-" + std::to_string(n);
      EXPECT_EQ(seen.count(text_n) ? seen.at(text_n) : 0, n == c.lost ? 0 : 1) << text_n;
    }
    const std::vector<json> notes = health_of(records, "intake");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].value("status", ""), "degraded");
    const std::string detail = notes[0].value("detail", "");
    EXPECT_NE(detail.find(c.torn ? "kept the torn last line" : "set aside 1 unreadable line(s)"),
              std::string::npos)
        << detail;
    EXPECT_EQ(notes[0].value("torn_tail", false), c.torn);
    EXPECT_NE(detail.find(std::to_string(set_aside.size()) + " bytes"), std::string::npos)
        << detail;
    EXPECT_EQ(bundle_entry("intake.damaged"), set_aside);
    EXPECT_EQ(slurp(session_dir() / "intake.damaged"), set_aside);

    auto signals = replay_signals();
    const std::string kind = c.torn ? "intake_torn_tail" : "intake_damaged";
    EXPECT_EQ(signals.count(c.torn ? "intake_damaged" : "intake_torn_tail"), 0u);
    ASSERT_EQ(signals[kind].size(), 1u);
    EXPECT_EQ(signals[kind][0].value("severity", ""), c.torn ? "info" : "warning");
    EXPECT_EQ(signals[kind][0].value("detail", ""), detail);
    // The set-aside file is one the bundle is known to carry, and no journal damage is claimed.
    EXPECT_EQ(signals.count("bundle_entry") + signals.count("journal_damaged"), 0u);
  }
}

// A conversation never decided (prompts with the workspace as folder, no transcript, no
// "SessionStart") is dropped at the finish, as it should be, but the journal counts what was
// dropped and of which source, and replay shows it; a decided conversation's prompt is kept.
TEST_F(HeldRecordsE2e, HeldRecordsDroppedAtTheFinishAreCountedAndShown) {
  start_session(work_);
  fire("SessionStart", "conv-in", {{"source", "startup"}});
  prompt("conv-in", "kept");
  prompt("conv-open", "undecided-1");
  prompt("conv-open", "undecided-2");
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_FALSE(fs::exists(session_dir() / "intake.ndjson"));

  const std::vector<schema::JournalRecord> records = bundle_journal();
  EXPECT_EQ(prompts(records), (std::map<std::string, int>{{"kept", 1}}));
  const std::vector<json> notes = health_of(records, "scope");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].value("status", ""), "degraded");
  const std::string detail = notes[0].value("detail", "");
  EXPECT_NE(detail.find("2 held record(s)"), std::string::npos) << detail;
  EXPECT_NE(detail.find("2 from claude-code"), std::string::npos) << detail;
  // The count comes before the session's end, which stays the journal's last record.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().envelope.payload.value("kind", ""), "session.end");

  auto signals = replay_signals();
  ASSERT_EQ(signals["held_dropped"].size(), 1u);
  EXPECT_EQ(signals["held_dropped"][0].value("severity", ""), "warning");
  EXPECT_EQ(signals["held_dropped"][0].value("detail", ""), detail);
}

// A conversation whose folder lies outside the workspace is left out, as it should be, but not in
// silence: the journal counts what was left out and of which source, and replay shows it.
TEST_F(HeldRecordsE2e, RecordsOfAConversationElsewhereAreCountedAndShown) {
  start_session(work_);
  const std::string elsewhere = (work_.parent_path() / "elsewhere").string();
  fire("SessionStart", "conv-out", {{"source", "startup"}, {"cwd", elsewhere}});
  prompt("conv-out", "left-out");
  fire("SessionStart", "conv-in", {{"source", "startup"}});
  prompt("conv-in", "kept");
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;

  const std::vector<schema::JournalRecord> records = bundle_journal();
  EXPECT_EQ(prompts(records), (std::map<std::string, int>{{"kept", 1}}));
  std::uint64_t counted = 0;
  std::vector<std::string> details;
  for (const json& note : health_of(records, "scope")) {
    EXPECT_EQ(note.value("status", ""), "degraded");
    const std::string detail = note.value("detail", "");
    details.push_back(detail);
    ASSERT_TRUE(detail.starts_with("left out ")) << detail;
    EXPECT_NE(detail.find("from claude-code"), std::string::npos) << detail;
    counted += std::strtoull(detail.c_str() + 9, nullptr, 10);
  }
  EXPECT_EQ(counted, 2u);

  auto signals = replay_signals();
  std::vector<std::string> shown;
  for (const json& signal : signals["scope_left_out"]) {
    EXPECT_EQ(signal.value("severity", ""), "warning");
    shown.push_back(signal.value("detail", ""));
  }
  EXPECT_EQ(shown, details);
}

// The scope holds at most 10000 records: the intake file a killed recorder left with 10001 held
// prompts makes the next one push the oldest out. The journal counts that one when it is pushed
// out and the rest when the finish drops them, and replay shows both.
TEST_F(HeldRecordsE2e, HeldRecordsPushedOutOfAFullQueueAreCountedAndShown) {
  start_session(work_);
  prompt("conv-full", "held-0");
  kill_recorder();
  const fs::path intake = session_dir() / "intake.ndjson";
  std::vector<std::string> lines = e2e::lines_of(slurp(intake));
  std::erase(lines, "");  // a line feed alone closes off what an earlier writer may have torn
  ASSERT_EQ(lines.size(), 1u) << slurp(intake);
  json envelope = json::parse(lines[0]);
  const std::string key(schema::kDeliveryIdKey);
  const std::string id = envelope.at("meta").at(key).get<std::string>();
  ASSERT_GE(id.size(), 5u);
  std::string text;
  for (int n = 0; n <= 10000; ++n) {
    envelope["payload"]["prompt"] = "held-" + std::to_string(n);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%05x", n);
    envelope["meta"][key] = id.substr(0, id.size() - 5) + tail;
    text += envelope.dump() + "\n";
  }
  { std::ofstream(intake, std::ios::binary | std::ios::trunc) << text; }

  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;

  const std::vector<schema::JournalRecord> records = bundle_journal();
  EXPECT_TRUE(prompts(records).empty());
  std::vector<std::string> details;
  for (const json& note : health_of(records, "scope")) {
    EXPECT_EQ(note.value("status", ""), "degraded");
    details.push_back(note.value("detail", ""));
  }
  const std::vector<std::string> expected = {
      "dropped 1 held record(s) pushed out by newer ones at the limit of 10000 held, whose "
      "conversation no record had decided yet: 1 from claude-code",
      "dropped 10000 held record(s) at the finish, whose conversation no record decided to "
      "belong to the session: 10000 from claude-code"};
  EXPECT_EQ(details, expected);

  auto signals = replay_signals();
  std::vector<std::string> shown;
  for (const json& signal : signals["held_dropped"]) {
    EXPECT_EQ(signal.value("severity", ""), "warning");
    shown.push_back(signal.value("detail", ""));
  }
  EXPECT_EQ(shown, expected);
}

// How many held records the scope loss records of `journal` count as pushed out.
std::uint64_t pushed_out(const fs::path& journal) {
  std::uint64_t n = 0;
  std::ifstream in(journal, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("observer":"scope")") == std::string::npos) continue;
    const std::size_t at = line.find("dropped ");
    const std::size_t why = line.find("pushed out by newer ones");
    if (at != std::string::npos && why != std::string::npos)
      n += std::strtoull(line.c_str() + at + 8, nullptr, 10);
  }
  return n;
}

// The lines a file holds that are not empty.
std::size_t lines_in(const fs::path& file) {
  std::size_t n = 0;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Hooks of 30 MiB whose conversation nothing decides yet: the scope holds what fits its bound in
// bytes and counts the older ones pushed out, as its bound in number does, so the recorder stays
// far below what holding them all takes; so does the next recorder taking in the intake file a
// killed one left with every line still in it (as a kill before its rewrite leaves it). Once
// decided, each is journalled once or counted.
TEST_F(HeldRecordsE2e, LargeHeldHooksStayWithinTheBoundAndWhatPassesItIsCounted) {
  using namespace std::chrono_literals;
  start_session(work_);
  const fs::path dir = session_dir();
  auto recorder_pid = [&] {
    auto status = recorder::read_daemon_status(dir);
    return status ? static_cast<pid_t>(status->pid) : pid_t{-1};
  };
  const pid_t first = recorder_pid();
  ASSERT_GT(first, 0);
  constexpr int kHooks = 16;
  auto hook_line = [&](const std::string& tag, int i) {
    return prompt_line("conv-big", tag + "-" + std::to_string(i),
                       (std::uint64_t{tag == "a" ? 0xau : 0xbu} << 32) | static_cast<unsigned>(i),
                       30u << 20);
  };
  {
    std::vector<std::string> lines;
    for (int i = 0; i < kHooks; ++i) lines.push_back(hook_line("a", i));
    deliver_all(lines, kHooks);
  }
  const fs::path journal = dir / "journal.ndjson";
  const fs::path intake = dir / "intake.ndjson";
  // Every hook is held or counted, and the intake file holds just what is held.
  auto settled = [&](std::uint64_t hooks) {
    return wait::poll_until(
        wait::real_clock(), wait::real_clock().after(300s), wait::Backoff::fixed(200ms), [&] {
          auto status = recorder::read_daemon_status(dir);
          return status && status->scope_pending + pushed_out(journal) == hooks &&
                 lines_in(intake) == status->scope_pending;
        });
  };
  ASSERT_TRUE(settled(kHooks));
  EXPECT_GT(pushed_out(journal), 0u);
  const double peak = e2e::status_mib(first, "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 1024) << "peak resident MiB while holding";
  kill_recorder();

  {
    std::ofstream out(intake, std::ios::binary | std::ios::app);
    for (int i = 0; i < kHooks; ++i) out << "\n" << hook_line("b", i) << "\n";
  }
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const pid_t second = recorder_pid();
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  ASSERT_TRUE(settled(2 * kHooks));
  const double taken_in = e2e::status_mib(second, "VmHWM");
  ASSERT_GT(taken_in, 0);
  EXPECT_LT(taken_in, 1024) << "peak resident MiB taking the intake file in";

  fire("SessionStart", "conv-big", {{"source", "startup"}});
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const std::map<std::string, int> seen = prompts(bundle_journal());
  std::uint64_t journalled = 0;
  for (const auto& [prompt, count] : seen) {
    EXPECT_EQ(count, 1) << prompt;
    journalled += count;
  }
  EXPECT_GT(journalled, 0u);
  std::uint64_t counted = 0;
  for (const json& note : health_of(bundle_journal(), "scope")) {
    const std::string detail = note.value("detail", "");
    EXPECT_NE(detail.find(" bytes held, whose conversation no record had decided yet: "),
              std::string::npos)
        << detail;
    counted += std::strtoull(detail.c_str() + std::string("dropped ").size(), nullptr, 10);
  }
  EXPECT_EQ(journalled + counted, std::uint64_t{2 * kHooks});
}

// Hooks held until their conversation is decided and then released at once by the hook that
// decides it, thirty of 3 MiB and 4,400 small ones: each is journalled once, and nothing is given
// up while the journal takes appends, however many or large the release.
TEST_F(HeldRecordsE2e, AReleaseOfManyOrLargeHeldHooksJournalsEachOnce) {
  start_session(work_);
  const struct {
    std::string conversation;
    int hooks;
    std::size_t pad;
  } cases[] = {{"conv-large", 30, std::size_t{3} << 20}, {"conv-many", 4400, 0}};
  std::map<std::string, int> sent;
  std::uint64_t tag = 0xa;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation);
    std::vector<std::string> lines;
    for (int i = 0; i < c.hooks; ++i) {
      const std::string text = c.conversation + "-" + std::to_string(i);
      lines.push_back(
          prompt_line(c.conversation, text, (tag << 32) | static_cast<unsigned>(i), c.pad));
      sent[text] = 1;
    }
    ++tag;
    deliver_all(lines);
    expect_held(static_cast<std::uint64_t>(c.hooks));
    fire("SessionStart", c.conversation, {{"source", "startup"}});
    expect_held(0);
  }
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const std::vector<schema::JournalRecord> records = bundle_journal();
  EXPECT_EQ(prompts(records), sent);
  EXPECT_TRUE(health_of(records, "append").empty());
  EXPECT_TRUE(health_of(records, "scope").empty());
}

// The same release while the journal refuses appends (its disk is full): what the queue for the
// journal cannot hold in memory stays in the intake file, and once there is room every hook is
// journalled once, and no loss is said.
TEST_F(HeldRecordsE2e, AReleaseWhileTheJournalRefusesAppendsLosesNoHeldHook) {
  if (!mount_small_data_home()) GTEST_SKIP() << "mounting a size-limited tmpfs is not permitted";
  start_session(work_);
  constexpr int kHooks = 4400;
  std::vector<std::string> lines;
  for (int i = 0; i < kHooks; ++i) {
    lines.push_back(prompt_line("conv-full", "full-" + std::to_string(i), 0xc00000000u + i));
  }
  deliver_all(lines);
  expect_held(kHooks);
  {
    // Full to the last byte: the deciding hook cannot be written ahead of the journal, so its
    // sender hears only once the recorder has taken it in and the journal has refused it.
    std::FILE* filler = std::fopen((data_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    for (std::size_t block : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{1}}) {
      const std::string bytes(block, 'f');
      while (std::fwrite(bytes.data(), 1, bytes.size(), filler) == bytes.size()) {
      }
      std::clearerr(filler);
    }
    std::fclose(filler);
  }
  const fs::path hooks = workspace_ / ".claude" / "settings.local.json";
  const json deciding = {
      {"session_id", "conv-full"}, {"cwd", workspace_.string()}, {"source", "startup"}};
  (void)run_program(claude_, {"fire", hooks.string(), "SessionStart", deciding.dump()}, workspace_);
  // Room again a while after the refusal, as when the candidate frees some.
  std::this_thread::sleep_for(3s);
  fs::remove(data_ / "filler");
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;

  const std::vector<schema::JournalRecord> records = bundle_journal();
  const std::map<std::string, int> seen = prompts(records);
  EXPECT_EQ(seen.size(), std::size_t{kHooks});
  for (const auto& [prompt, count] : seen) EXPECT_EQ(count, 1) << prompt;
  EXPECT_TRUE(health_of(records, "append").empty());
  auto signals = replay_signals();
  EXPECT_EQ(signals.count("records_given_up"), 0u);
}

}  // namespace
}  // namespace held_records_e2e_test
}  // namespace vq
