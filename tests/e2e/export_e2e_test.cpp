// `export` through the built executable against the fake backend's events listing: paging, the
// two API paths, standard output and --out, and the failures that must leave no file behind
// and never show the token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binary.hpp"
#include "session/config.hpp"
#include "session/paths.hpp"
#include "support/backend_double.hpp"
#include "support/export_backend.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace export_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSession = "ses_export1";
constexpr const char* kToken = "tok_static_secret";
constexpr const char* kKey = "vqk_org_key_secret";

class ExportE2E : public ::testing::Test {
 protected:
  ExportE2E() : events_(backend_, {kToken, kKey}) {
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", tmp_.path().string()},
            {"VANTORQUE_HOME", (tmp_.path() / "data").string()},
            {"VANTORQUE_KEYRING", "file"},
            {"NO_COLOR", "1"}};
  }

  Ran run(std::vector<std::string> words) {
    words.insert(words.begin(), vantorque_binary().string());
    return run_program(words, env_);
  }
  Ran run_export(std::vector<std::string> more, const std::string& token = kToken) {
    std::vector<std::string> words = {"export",       kSession,  "--api",
                                      backend_.url(), "--token", token};
    words.insert(words.end(), more.begin(), more.end());
    return run(words);
  }
  // Runs the export with `more` after its words, its output in the files "stdout" and "stderr"
  // of the temporary folder; its exit status (-1 when it did not exit) and peak memory in MiB.
  std::pair<int, long> run_measured(const std::vector<std::string>& more) {
    std::vector<std::string> words = {vantorque_binary().string(),
                                      "export",
                                      kSession,
                                      "--api",
                                      backend_.url(),
                                      "--token",
                                      kToken};
    words.insert(words.end(), more.begin(), more.end());
    // The child's peak starts from its parent's at the start (the two share their memory until
    // the program is loaded), so the test's own peak is set back to what it holds now first.
    std::ofstream("/proc/self/clear_refs") << "5";
    const pid_t pid = spawn(words, env_entries(env_),
                            {.out = tmp_.path() / "stdout", .err = tmp_.path() / "stderr"});
    if (pid <= 0) return {-1, 0};
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
    return {WEXITSTATUS(status), usage.ru_maxrss / 1024};
  }
  // The after_seq of every listing request, in order.
  std::vector<std::string> asked(std::string_view route = testkit::ExportBackend::kEvents) {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests(route)) out.push_back(r.query);
    return out;
  }
  static std::string query(std::uint64_t after) {
    return "after_seq=" + std::to_string(after) + "&limit=500&text=full";
  }
  // Nothing but `names` in the folder of the --out file.
  void expect_folder_holds(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out_dir())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }
  fs::path out_dir() {
    fs::create_directories(tmp_.path() / "out");
    return tmp_.path() / "out";
  }
  void expect_secret_kept(const Ran& r) {
    for (const std::string secret : {kToken, kKey}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }

  testkit::TempDir tmp_;
  testkit::BackendDouble backend_;
  testkit::ExportBackend events_;
  std::map<std::string, std::string> env_;
};

TEST_F(ExportE2E, ThreePagesToStandardOutputWithSortedKeys) {
  // Two full pages, then the empty page that shows there is nothing more.
  events_.set_events(kSession, testkit::ExportBackend::numbered(1000));
  Ran r = run_export({"--format", "ndjson"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "exported 1000 events\n");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines[0], R"({"data":{"text":"p1"},"kind":"ai.prompt","seq":1})");
  EXPECT_EQ(lines[999], R"({"data":{"text":"p1000"},"kind":"ai.prompt","seq":1000})");
  EXPECT_EQ(asked(), (std::vector<std::string>{query(0), query(500), query(1000)}));
  const auto requests = backend_.requests(testkit::ExportBackend::kEvents);
  EXPECT_EQ(requests[0].path, std::string("/v1/sessions/") + kSession + "/events");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  expect_secret_kept(r);

  // No --format is the same.
  backend_.clear_requests();
  Ran again = run_export({});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
}

TEST_F(ExportE2E, ALargePageIsHeldOnce) {
  // One page of 160 events of 1 MiB each: held as its text alone, not beside its parse.
  constexpr std::size_t kEvents = 160;
  std::vector<nlohmann::ordered_json> events;
  for (std::size_t i = 1; i <= kEvents; ++i) {
    events.push_back({{"seq", i},
                      {"kind", "ai.prompt"},
                      {"data", {{"text", std::string(std::size_t{1} << 20, 'a' + i % 26)}}}});
  }
  events_.set_events(kSession, std::move(events));
  const fs::path out = out_dir() / "events.ndjson";
  const auto [code, peak_mib] = run_measured({"--out", out.string()});
  EXPECT_EQ(code, 0) << slurp(tmp_.path() / "stderr");
  EXPECT_EQ(lines_of(slurp(out)).size(), kEvents);
  RecordProperty("peak_mib", static_cast<int>(peak_mib));
  // The page is 160 MiB; holding it twice would pass 320.
  EXPECT_LT(peak_mib, 240);
}

TEST_F(ExportE2E, OneHugeEventIsWrittenAsItIsSerialised) {
  // One event of 128 MiB of transcript text with escapes, a DEL and a C1 control in every
  // line: held as the page's text and its parse, never again as its line, in a file or on
  // standard output.
  const std::string unit = "a line of the transcript, \"quoted\"\tand \x7f\xC2\x85 caf\xC3\xA9\n";
  const std::string written =
      "a line of the transcript, \\\"quoted\\\"\\tand \x7f\xC2\x85 caf\xC3\xA9\\n";
  const std::string shown =
      "a line of the transcript, \\\"quoted\\\"\\tand \\u007f\\u0085 caf\xC3\xA9\\n";
  constexpr std::size_t kEventBytes = std::size_t{128} << 20;
  const std::size_t units = kEventBytes / unit.size();
  {
    std::string text;
    text.reserve(units * unit.size());
    for (std::size_t i = 0; i < units; ++i) text += unit;
    std::vector<nlohmann::ordered_json> events;
    events.push_back(
        {{"seq", std::uint64_t{1}}, {"kind", "ai.prompt"}, {"data", {{"text", std::move(text)}}}});
    events_.set_events(kSession, std::move(events));
  }
  auto expected_line = [&](const std::string& escaped) {
    std::string line = R"({"data":{"text":")";
    line.reserve(units * escaped.size() + 64);
    for (std::size_t i = 0; i < units; ++i) line += escaped;
    return line + R"("},"kind":"ai.prompt","seq":1})" + "\n";
  };
  const fs::path file = out_dir() / "events.ndjson";
  for (const bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "--out" : "standard output");
    const auto [code, peak_mib] = run_measured(
        to_file ? std::vector<std::string>{"--out", file.string()} : std::vector<std::string>{});
    EXPECT_EQ(code, 0) << slurp(tmp_.path() / "stderr");
    EXPECT_EQ(slurp(tmp_.path() / "stderr"), "exported 1 events\n");
    const std::string out = slurp(to_file ? file : tmp_.path() / "stdout");
    EXPECT_TRUE(out == expected_line(to_file ? written : shown)) << "the line differs";
    RecordProperty(to_file ? "peak_mib_file" : "peak_mib_stdout", static_cast<int>(peak_mib));
    // The page's text and the parsed event are about 128 MiB each; one more whole copy of
    // either would pass 400.
    EXPECT_LT(peak_mib, 360) << "peak " << peak_mib << " MiB";
  }
  // A later test of this process that measures a child starts from what the process holds,
  // not from this test's peak.
  events_.set_events(kSession, {});
  std::ofstream("/proc/self/clear_refs") << "5";
}

TEST_F(ExportE2E, OrgKeyUsesThePublicPathAndOutWritesTheFileWhole) {
  events_.set_events(kSession, testkit::ExportBackend::numbered(501));
  const fs::path out = out_dir() / "events.ndjson";
  // The key from the environment, not --token.
  env_["VANTORQUE_TOKEN"] = kKey;
  Ran r = run({"export", kSession, "--api", backend_.url(), "--out", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exported 501 events\n");
  EXPECT_EQ(lines_of(slurp(out)).size(), 501u);
  EXPECT_EQ(asked(testkit::ExportBackend::kPublicEvents),
            (std::vector<std::string>{query(0), query(500)}));
  EXPECT_TRUE(backend_.requests(testkit::ExportBackend::kEvents).empty());
  expect_folder_holds({"events.ndjson"});
}

TEST_F(ExportE2E, TokenOfTheStoredLogin) {
  events_.set_events(kSession, testkit::ExportBackend::numbered(2));
  session::UserConfig config;
  session::LoginInfo login;
  login.api = backend_.url();
  login.storage = "file";
  login.token = kKey;
  config.login = login;
  const auto home = session::DataHome::with_root(tmp_.path() / "data");
  fs::create_directories(home.root);
  ASSERT_TRUE(config.save(session::paths::config_file(home)).ok());
  Ran r = run({"export", kSession, "--api", backend_.url()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 2u);
  EXPECT_EQ(asked(testkit::ExportBackend::kPublicEvents).size(), 1u);
}

TEST_F(ExportE2E, EmptySession) {
  events_.set_events(kSession, {});
  Ran r = run_export({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exported 0 events\n");
  const fs::path out = out_dir() / "empty.ndjson";
  r = run_export({"--out", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(slurp(out), "");
  expect_folder_holds({"empty.ndjson"});
}

TEST_F(ExportE2E, ShortPageWithoutSeqEndsTheListing) {
  events_.set_events(kSession, {{{"kind", "a"}}, {{"kind", "b"}}});
  Ran r = run_export({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"kind\":\"a\"}\n{\"kind\":\"b\"}\n");
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ExportE2E, FullPageWhoseSeqDoesNotGrowStopsInsteadOfLooping) {
  std::vector<nlohmann::ordered_json> same(500, {{"kind", "no seq"}});
  events_.set_events(kSession, same);
  const fs::path out = out_dir() / "loop.ndjson";
  Ran r = run_export({"--out", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the backend sent a full page of events with no seq above 0"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(asked().size(), 1u);
  expect_folder_holds({});
}

TEST_F(ExportE2E, RejectedTokenShowsNeitherTokenNorFile) {
  events_.set_events(kSession, testkit::ExportBackend::numbered(3));
  const fs::path out = out_dir() / "denied.ndjson";
  Ran r = run_export({"--out", out.string()}, "tok_wrong_secret");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unknown token (unauthorized, HTTP 401)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tok_wrong_secret"), std::string::npos) << r.err;
  expect_folder_holds({});

  // A backend that echoes the token it was sent.
  events_.fail_request(
      1, testkit::Answer::error(401, "unauthorized", std::string("bad token ") + kToken));
  r = run_export({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bad token <redacted> (unauthorized, HTTP 401)"), std::string::npos)
      << r.err;
  expect_secret_kept(r);
}

TEST_F(ExportE2E, ServerErrorInTheMiddle) {
  events_.set_events(kSession, testkit::ExportBackend::numbered(1200));
  events_.fail_request(1, testkit::Answer::error(503, "unavailable", "try later"));
  const fs::path out = out_dir() / "events.ndjson";
  Ran r = run_export({"--out", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("try later (unavailable, HTTP 503)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("exported"), std::string::npos) << r.err;
  // Neither a half file at FILE nor its temporary sibling.
  expect_folder_holds({});

  // An earlier export at FILE stays as it was.
  std::ofstream(out) << "earlier\n";
  events_.fail_request(4, testkit::Answer::error(500, "", "boom"));
  r = run_export({"--out", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(slurp(out), "earlier\n");
  expect_folder_holds({"events.ndjson"});

  // To standard output the lines of the pages that arrived stay written.
  events_.fail_request(6, testkit::Answer::raw(502, "<html>bad gateway</html>"));
  r = run_export({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines_of(r.out).size(), 500u);
  EXPECT_NE(r.err.find("<html>bad gateway</html> (HTTP 502)"), std::string::npos) << r.err;
}

// --out replaces only a missing or regular file, and that one keeps its mode; through a link the
// link's file is replaced and the link stays; anything else is written as it is or refused.
TEST_F(ExportE2E, OutReplacesOnlyAFileAndWritesEverythingElseAsItIs) {
  events_.set_events(kSession, testkit::ExportBackend::numbered(3));
  const fs::path file = out_dir() / "mine.ndjson";
  std::ofstream(file) << "earlier\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  Ran r = run_export({"--out", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(slurp(file)).size(), 3u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A link is written through: its file gets the events, the link stays a link.
  const fs::path link = out_dir() / "latest.ndjson";
  fs::create_symlink("mine.ndjson", link);
  std::ofstream(file) << "earlier\n";
  r = run_export({"--out", link.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(lines_of(slurp(file)).size(), 3u);
  expect_folder_holds({"latest.ndjson", "mine.ndjson"});

  // A link to this process's own standard output is standard output, the file behind it
  // untouched as a file.
  const fs::path to_stdout = tmp_.path() / "stdout";
  fs::create_symlink("/proc/self/fd/1", to_stdout);
  r = run_export({"--out", to_stdout.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 3u);
  EXPECT_TRUE(fs::is_symlink(to_stdout));

  // A FIFO is written to, not replaced.
  const fs::path fifo = tmp_.path() / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both ends held open here, so neither the export nor this test waits on the other.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  r = run_export({"--out", fifo.string()});
  ::close(writer);
  std::string read_back;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
    read_back.append(buf, static_cast<std::size_t>(n));
  }
  ::close(reader);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(read_back).size(), 3u);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // So is a device (a null device of the test's own, when one can be made).
  const fs::path device = tmp_.path() / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    r = run_export({"--out", device.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(device));
  }

  // A folder is refused before any page is asked for.
  backend_.clear_requests();
  const fs::path folder = out_dir() / "folder";
  fs::create_directories(folder);
  r = run_export({"--out", folder.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(folder.string() + " is a folder"), std::string::npos) << r.err;
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(fs::is_empty(folder));
}

// A link at the output name that another user may change (planted in a shared folder) is
// never written through, whoever owns the next link on the way; the file it leads to, the
// candidate's own, stays as it was, and nothing is asked of the backend.
TEST_F(ExportE2E, OutRefusesALinkOfAnotherUser) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  events_.set_events(kSession, testkit::ExportBackend::numbered(1));
  const fs::path bashrc = tmp_.path() / ".bashrc";
  const fs::path shared = out_dir();
  struct Case {
    std::string name;
    std::function<fs::path()> plant;  // gives the path handed to --out
  };
  const std::vector<Case> cases = {
      {"their link to the file",
       [&] {
         fs::create_symlink(bashrc, shared / "events.ndjson");
         other.owns(shared / "events.ndjson");
         return shared / "events.ndjson";
       }},
      {"a link of ours to their link",
       [&] {
         fs::create_symlink(bashrc, shared / "theirs");
         other.owns(shared / "theirs");
         fs::create_symlink("theirs", shared / "events.ndjson");
         return shared / "events.ndjson";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
    std::ofstream(bashrc) << "alias ll='ls -l'\n";
    const fs::path out = c.plant();
    Ran r = run_export({"--out", out.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(out.string() + " is a link that belongs to user " + other.name()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(bashrc), "alias ll='ls -l'\n");
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_TRUE(asked().empty());
  }
  // Their link as a folder on the way: the file at the name, or a new one, would be the
  // candidate's, in whatever folder they point it at.
  for (const char* name : {".bashrc", "new.ndjson"}) {
    SCOPED_TRACE(name);
    for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
    fs::create_symlink(bashrc.parent_path(), shared / "dir");
    other.owns(shared / "dir");
    const fs::path out = shared / "dir" / name;
    Ran r = run_export({"--out", out.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(out.string() + " is reached through a link that belongs to user " +
                         other.name()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(bashrc), "alias ll='ls -l'\n");
    EXPECT_FALSE(fs::exists(bashrc.parent_path() / "new.ndjson"));
    EXPECT_TRUE(asked().empty());
  }
}

// Another user's FIFO or file at the output name, in a sticky shared folder or in one that
// lets anybody replace names, is theirs: the export refuses it before asking for a page, writes
// nothing into it and leaves it as it was, owner and mode too.
TEST_F(ExportE2E, OutRefusesAFifoOrFileOfAnotherUser) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  events_.set_events(kSession, testkit::ExportBackend::numbered(3));
  struct Case {
    std::string name;
    fs::perms folder;
    bool fifo;
  };
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  const std::vector<Case> cases = {
      {"their FIFO in a sticky folder", sticky, true},
      {"their FIFO in an open folder", fs::perms::all, true},
      {"their file in an open folder", fs::perms::all, false},
      {"their file in a sticky folder", sticky, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = tmp_.path() / "shared";
    fs::remove_all(shared);
    fs::create_directories(shared);
    fs::permissions(shared, c.folder);
    const fs::path out = shared / "events.ndjson";
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
      // Their reader is waiting: a write would not block, and would reach them.
      reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      std::ofstream(out) << "theirs\n";
    }
    ::chmod(out.c_str(), 0666);
    other.owns(out);
    backend_.clear_requests();
    Ran r = run_export({"--out", out.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string kind = c.fifo ? "a FIFO" : "a file";
    EXPECT_NE(r.err.find(out.string() + " is " + kind + " that belongs to user " + other.name()),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(asked().empty());
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.uid());
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (c.fifo) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0);
      ::close(reader);
    } else {
      EXPECT_EQ(slurp(out), "theirs\n");
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(shared)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"events.ndjson"});
  }
}

// Ctrl-C while a page is on its way: the temporary file goes, FILE is left as it was.
TEST_F(ExportE2E, InterruptedExportLeavesNoTemporaryFile) {
  std::vector<nlohmann::ordered_json> page = testkit::ExportBackend::numbered(500);
  backend_.script(testkit::ExportBackend::kEvents,
                  {testkit::Answer::json(200, nlohmann::json(page)),
                   testkit::Answer{200, "[]", {}, std::chrono::seconds(5)}});
  const fs::path out = out_dir() / "events.ndjson";
  std::ofstream(out) << "earlier\n";
  std::vector<std::string> words = {vantorque_binary().string(),
                                    "export",
                                    kSession,
                                    "--api",
                                    backend_.url(),
                                    "--token",
                                    kToken,
                                    "--out",
                                    out.string()};
  const pid_t pid = spawn(words, env_entries(env_),
                          {.out = tmp_.path() / "export.out", .err = tmp_.path() / "export.err"});
  ASSERT_GT(pid, 0);
  // The first page is written to the temporary sibling before the second is asked for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend_.requests(testkit::ExportBackend::kEvents).size() < 2 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(backend_.requests(testkit::ExportBackend::kEvents).size(), 2u);
  // It waits for the second page with the first in the temporary sibling beside FILE.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_dir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "events.ndjson");
  EXPECT_TRUE(names[1].starts_with("events.ndjson.part")) << names[1];
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_TRUE(wait_exit(pid, std::chrono::seconds(30)).has_value());
  EXPECT_EQ(slurp(out), "earlier\n");
  expect_folder_holds({"events.ndjson"});
}

TEST_F(ExportE2E, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string api = backend_.url();
  const std::vector<Case> cases = {
      {{"export", kSession, "--api", api, "--token", kToken, "--format", "parquet"},
       2,
       "parquet export is not available yet; use --format ndjson"},
      {{"export", kSession, "--api", api, "--token", kToken, "--format", "csv"},
       2,
       "unknown format csv"},
      {{"export", kSession, "--api", api},
       2,
       "not logged in to " + api + "; run `vantorque login` (or pass --token)"},
      {{"export", "../etc", "--api", api, "--token", kToken}, 2, "invalid session id"},
      {{"export", kSession, "--api", api, "--token", kToken, "--out",
        (tmp_.path() / "missing" / "x.ndjson").string()},
       1,
       "create " + (tmp_.path() / "missing" / "x.ndjson").string()},
      // Nothing listens there.
      {{"export", kSession, "--api", "http://127.0.0.1:1", "--token", kToken},
       1,
       "GET http://127.0.0.1:1/v1/sessions/ses_export1/events"},
      // Refused before anything is sent: the token would cross the network in the clear.
      {{"export", kSession, "--api", "http://backend.invalid", "--token", kToken},
       1,
       "an org token is sent only over https, or over http to this machine"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    expect_secret_kept(r);
  }
  EXPECT_TRUE(backend_.requests(testkit::ExportBackend::kEvents).empty());
}

}  // namespace
}  // namespace export_e2e_test
}  // namespace vq::e2e
