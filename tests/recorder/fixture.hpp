// A session written by hand in a temporary data home, the recorder's state opened on it with
// test services, and readers of what the recorder left behind.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/journal_fixture.hpp"
#include "recorder/state.hpp"
#include "schema/journal_record.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/file_ops.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace vq::recorder::testing {

namespace fs = std::filesystem;
using json::Value;

using pipeline::testing::read_file;
using pipeline::testing::write_file;

// The machine's file operations, except that intake.damaged cannot be opened for writing while
// `full`, as on a full disk.
class IntakeDamagedFull : public testkit::ForwardingFileOps {
 public:
  bool full = true;
  Result<platform::File> open(const fs::path& path, platform::OpenMode how) override {
    if (full && path.filename() == "intake.damaged" && how != platform::OpenMode::kRead) {
      return platform::io_error(ENOSPC);
    }
    return ForwardingFileOps::open(path, how);
  }
};

class SessionFixture : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  session::DataHome home{tmp.path() / "user", tmp.path() / "home"};
  std::string id = "ses_test1";
  fs::path workspace = tmp.path() / "ws";
  time::FixedClock clock{time::Instant{1'800'000'000, 0}};
  // What the services saw.
  std::vector<fs::path> uninstalled;
  std::vector<std::string> uninstall_problems;
  int uploads = 0;
  std::optional<std::string> upload_failure;
  bool upload_beyond_retry = false;  // the failure is one no later upload can mend
  std::vector<std::string> upload_warnings;

  fs::path session_dir() const { return session::paths::session_dir(home, id); }

  // An offline local session in phase recording with a workspace and three observers.
  session::SessionRecord make_record() {
    schema::Manifest m;
    m.schema = 1;
    m.session = id;
    m.profile = schema::Profile::Local;
    session::SessionRecord r = session::SessionRecord::create(id, m, "/opt/vq/vantorque", clock);
    EXPECT_TRUE(testkit::walk_phases(r, session::SessionPhase::Recording, clock));
    r.workspace = workspace;
    r.observers = {observer("claude-code", session::ObserverStatus::Armed),
                   observer("shell", session::ObserverStatus::Degraded, "no zsh"),
                   observer("cursor", session::ObserverStatus::Failed, "not found")};
    return r;
  }

  static session::ObserverState observer(std::string oid, session::ObserverStatus status,
                                         std::optional<std::string> detail = std::nullopt) {
    session::ObserverState o;
    o.id = std::move(oid);
    o.status = status;
    o.detail = std::move(detail);
    return o;
  }

  void save(const session::SessionRecord& r) {
    fs::create_directories(workspace);
    ASSERT_TRUE(r.save(session::paths::state_file(home, id)).ok());
  }

  session::SessionRecord load() {
    auto r = session::SessionRecord::load(session::paths::state_file(home, id));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : session::SessionRecord{};
  }

  Services services() {
    Services s = Services::real();
    s.clock = &clock;
    s.uninstall = [this](const fs::path& dir) -> Result<std::vector<std::string>> {
      uninstalled.push_back(dir);
      return uninstall_problems;
    };
    s.final_upload = [this](UploadPart&, const fs::path&, std::string_view) -> Result<Delivered> {
      ++uploads;
      if (upload_failure && upload_beyond_retry) return Error::with(BeyondRetry{}, *upload_failure);
      if (upload_failure) return Error(*upload_failure);
      return Delivered{"rcpt_1", upload_warnings};
    };
    return s;
  }

  RecorderState open() {
    auto state = open_state(home, id, services());
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().to_string());
    return std::move(state).value();
  }

  // The state with `files` for the journal's (and the intake file's) file operations.
  RecorderState open(platform::FileOps& files) {
    Services s = services();
    s.journal_env.files = &files;
    auto state = open_state(home, id, std::move(s));
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().to_string());
    return std::move(state).value();
  }

  // The journal's envelopes, in order.
  std::vector<schema::Envelope> journal() const {
    std::vector<schema::Envelope> out;
    std::istringstream in(read_file(session_dir() / "journal.ndjson"));
    for (std::string line; std::getline(in, line);) {
      auto record = schema::JournalRecord::from_json_text(line);
      EXPECT_TRUE(record.ok()) << line;
      if (record.ok()) out.push_back(record->envelope);
    }
    return out;
  }

  // The details of the journal's loss records of `observer` ("intake", "scope"), in order.
  std::vector<std::string> losses(const std::string& observer) const {
    std::vector<std::string> details;
    for (const auto& e : journal()) {
      if (e.payload.value("kind", "") == "session.health" &&
          e.payload["data"].value("observer", "") == observer) {
        EXPECT_EQ(e.payload["data"].value("status", ""), "degraded");
        details.push_back(e.payload["data"].value("detail", ""));
      }
    }
    return details;
  }

  // The kinds of the journal's system events ("" for other envelopes).
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : journal()) {
      out.push_back(e.source == "system" ? e.payload.value("kind", "") : "");
    }
    return out;
  }

  // A shell report: a source that always belongs to the session.
  static schema::Envelope hook(int n, std::optional<std::string> session = std::nullopt) {
    schema::Envelope e;
    e.session = std::move(session);
    e.source = "shell";
    e.surface = schema::Surface::Shell;
    e.received_at = time::Instant{1'800'000'000 + n, 0};
    e.payload = Value{{"type", "command"}, {"n", n}};
    return e;
  }
};

}  // namespace vq::recorder::testing
