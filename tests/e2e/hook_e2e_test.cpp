// The built `vantorque hook ...` against a listening recorder socket, no recorder, a recorder
// that accepts and never reads, and malformed input; the libraries it opens.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"
#include "support/stopped_lock.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace hook_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::slurp;
using e2e::vantorque_binary;
using nlohmann::json;

struct Outcome {
  int status = -1;  // the exit code; -1 when the process did not exit normally
  std::string out, err;
  Clock::duration took{};
};

struct Invocation {
  std::vector<std::string> args;          // after "vantorque"
  std::optional<std::string> stdin_data;  // /dev/null when none
  bool stdin_tty = false;
  bool stdin_write_only = false;  // standard input open for writing only: every read fails
  bool stdin_held_open = false;   // stdin_data through a pipe whose end stays open until the exit
  std::vector<std::string> env;   // the whole environment of the child
  fs::path cwd;

  explicit Invocation(std::vector<std::string> words) : args(std::move(words)) {}
  Invocation&& input(std::string data) && {
    stdin_data = std::move(data);
    return std::move(*this);
  }
  Invocation&& tty() && {
    stdin_tty = true;
    return std::move(*this);
  }
  Invocation&& write_only() && {
    stdin_write_only = true;
    return std::move(*this);
  }
  Invocation&& held_open() && {
    stdin_held_open = true;
    return std::move(*this);
  }
  Invocation&& with_env(std::vector<std::string> vars) && {
    env = std::move(vars);
    return std::move(*this);
  }
  Invocation&& in(fs::path dir) && {
    cwd = std::move(dir);
    return std::move(*this);
  }
};

class HookE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "home";
    ASSERT_TRUE(fs::exists(vantorque_binary())) << vantorque_binary() << " is not built";
  }

  std::vector<std::string> base_env() const {
    return {"HOME=" + (dir_ / "user").string(), "PATH=/usr/bin:/bin"};
  }

  ipc::Endpoint endpoint(const std::string& session) const {
    return ipc::Endpoint{
        session::paths::control_endpoint(session::DataHome::with_root(root_), session)};
  }
  fs::path spool(const std::string& session) const {
    return root_ / "spool" / (session + ".ndjson");
  }

  Outcome run(const Invocation& inv) {
    fs::path in_file = dir_ / "stdin";
    if (inv.stdin_data) std::ofstream(in_file, std::ios::binary) << *inv.stdin_data;
    fs::path out_file = dir_ / "stdout", err_file = dir_ / "stderr";
    int pty_slave = -1;
    if (inv.stdin_tty) {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      ::grantpt(master);
      ::unlockpt(master);
      pty_slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      EXPECT_GE(pty_slave, 0);
      pty_master_ = master;
    }
    std::string exe = vantorque_binary().string();
    std::vector<std::string> argv_s = {exe};
    argv_s.insert(argv_s.end(), inv.args.begin(), inv.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = inv.env;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int held[2] = {-1, -1};
    if (inv.stdin_held_open) {
      EXPECT_EQ(::pipe(held), 0);
    }
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!inv.cwd.empty() && ::chdir(inv.cwd.c_str()) != 0) ::_exit(120);
      if (held[1] >= 0) ::close(held[1]);
      int in = held[0] >= 0     ? held[0]
               : pty_slave >= 0 ? pty_slave
                                : ::open(inv.stdin_data ? in_file.c_str() : "/dev/null",
                                         inv.stdin_write_only ? O_WRONLY : O_RDONLY);
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) ::_exit(121);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(122);
    }
    if (held[0] >= 0) {
      ::close(held[0]);
      const std::string data = inv.stdin_data.value_or("");
      EXPECT_EQ(::write(held[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // A hook that hangs fails the test instead of hanging it.
    int status = 0;
    auto give_up = start + 20s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the hook did not end within 20 s";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    Outcome o;
    o.took = Clock::now() - start;
    if (pty_slave >= 0) ::close(pty_slave);
    if (held[1] >= 0) ::close(held[1]);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    return o;
  }

  ~HookE2e() override {
    if (pty_master_ >= 0) ::close(pty_master_);
  }

  testkit::TempDir tmp_{"vq-e2e-hook"};
  fs::path dir_ = tmp_.path();
  fs::path root_;
  int pty_master_ = -1;
};

void expect_silent_success(const Outcome& o) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST_F(HookE2e, ListeningRecorderGetsTheEnvelopeByteForByte) {
  auto server = ipc::serve(endpoint("ses_live"));
  ASSERT_TRUE(server) << server.error().to_string();
  std::vector<std::string> env = base_env();
  env.push_back("CLAUDE_PROJECT_DIR=/work/proj");
  env.push_back("CODEX_HOME=");
  Outcome o =
      run(Invocation({"hook", "claude-code", "--session", "ses_live", "--home", root_.string()})
              .input(R"({"user_email":"a@b.c","hook_event_name":"Stop",)"
                     R"("data":{"user_email":"keep"},"text":"caf\u00e9 ü"})")
              .with_env(env));
  expect_silent_success(o);

  auto line = server->lines().recv_for(5s);
  ASSERT_TRUE(line.has_value());
  // The line is the envelope's own compact form: reading and writing it again is the identity.
  auto envelope = schema::Envelope::from_json(*line);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  EXPECT_EQ(envelope->to_json(), *line);
  json j = json::parse(*line);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["seq"], 0);
  EXPECT_EQ(j["session"], "ses_live");
  EXPECT_EQ(j["source"], "claude-code");
  EXPECT_EQ(j["surface"], "hook");
  // The environment the hook saw, and the delivery id it gave the envelope.
  ASSERT_TRUE(j["meta"].contains("vq_delivery")) << *line;
  EXPECT_EQ(j["meta"]["vq_delivery"].get<std::string>().size(), 16u);
  j["meta"].erase("vq_delivery");
  EXPECT_EQ(j["meta"], json::parse(R"({"CLAUDE_PROJECT_DIR":"/work/proj","CODEX_HOME":""})"));
  EXPECT_EQ(j["payload"], json::parse(R"({"data":{"user_email":"keep"},"hook_event_name":"Stop",)"
                                      R"("text":"café ü"})"));
  EXPECT_FALSE(fs::exists(spool("ses_live")));
}

TEST_F(HookE2e, WithoutARecorderTheLineLandsInTheSpoolFile) {
  std::vector<std::string> env = base_env();
  env.push_back("VANTORQUE_HOME=" + root_.string());
  Outcome o = run(Invocation({"hook", "shell", R"({"a":1})", "[2]", "--session=ses_spool"})
                      .input(R"({"ignored":true})")
                      .with_env(env));
  expect_silent_success(o);
  EXPECT_LT(o.took, 2500ms);
  std::string text = slurp(spool("ses_spool"));
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  json j = json::parse(text);
  EXPECT_EQ(j["surface"], "shell");
  EXPECT_EQ(j["payload"], json::parse("[2]"));  // the last positional word wins
  EXPECT_EQ(j["meta"].size(), 1u) << text;      // the delivery id alone
  EXPECT_TRUE(j["meta"].contains("vq_delivery")) << text;

  // A second hook appends its own line.
  expect_silent_success(
      run(Invocation({"hook", "mcp", "{}", "--session", "ses_spool"}).with_env(env)));
  std::string two = slurp(spool("ses_spool"));
  EXPECT_EQ(two.substr(0, text.size()), text);
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
}

TEST_F(HookE2e, RelativeHomeResolvesAgainstTheHooksFolder) {
  fs::create_directories(dir_ / "cwd");
  Outcome o = run(Invocation({"hook", "codex", "{}", "--home", "rel", "--session", "ses_rel"})
                      .with_env(base_env())
                      .in(dir_ / "cwd"));
  expect_silent_success(o);
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "rel" / "spool" / "ses_rel.ndjson"));
}

TEST_F(HookE2e, HomeJoinedWithEqualsIsNotAnOverride) {
  Outcome o =
      run(Invocation({"hook", "codex", "{}", "--home=" + root_.string(), "--session", "ses_eq"})
              .with_env(base_env()));
  expect_silent_success(o);
  EXPECT_FALSE(fs::exists(spool("ses_eq")));
  EXPECT_TRUE(fs::exists(dir_ / "user" / ".vantorque" / "spool" / "ses_eq.ndjson"));
}

TEST_F(HookE2e, ARecorderThatNeverReadsCannotHoldTheHook) {
  ipc::Endpoint ep = endpoint("ses_hung");
  fs::create_directories(fs::path(ep.path).parent_path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ep.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  int held = -1;
  std::thread acceptor([&] { held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });

  // Far more than the socket buffers hold, so the write itself has to give up.
  std::string payload = R"({"blob":")" + std::string(8 << 20, 'x') + R"("})";
  Outcome o =
      run(Invocation({"hook", "claude-code", "--session", "ses_hung", "--home", root_.string()})
              .input(payload)
              .with_env(base_env()));
  expect_silent_success(o);
  // The hook's own bound on the write is 250 ms; this only has to tell that bound from a hook
  // held for good, on a machine that may be busy with other work.
  EXPECT_LT(o.took, 25s) << "the 250 ms bound covers the write";
  const std::string spooled = slurp(spool("ses_hung"));
  json j = json::parse(spooled);
  EXPECT_EQ(j["payload"]["blob"].get<std::string>().size(), std::size_t{8 << 20});
  acceptor.join();
  ASSERT_GE(held, 0);
  // Read late, the connection holds only a cut-off piece: the spooled envelope is the one copy.
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(held, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(held);
  EXPECT_LT(got.size() + 1, spooled.size());
  ::close(listener);
}

TEST_F(HookE2e, ASpoolLockHeldByAStoppedProcessCostsTheHookABoundedWaitAndNotItsLine) {
  // No recorder, and a writer that took the spool file's lock was stopped before it let go.
  fs::create_directories(root_ / "spool");
  std::ofstream(spool("ses_stuck")) << "";
  testkit::StoppedLockHolder holder(spool("ses_stuck"));
  ASSERT_TRUE(holder.holds());
  Outcome o = run(Invocation({"hook", "shell", R"({"cmd":"make"})", "--session", "ses_stuck",
                              "--home", root_.string()})
                      .with_env(base_env()));
  holder.release();
  expect_silent_success(o);
  EXPECT_LT(o.took, 10s) << "the wait for the lock is bounded";
  EXPECT_EQ(slurp(spool("ses_stuck")), "");
  // The line went to a spool file of its own, which the recorder drains like the others.
  std::vector<std::string> own;
  for (const auto& entry : fs::directory_iterator(root_ / "spool")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ses_stuck.draining")) own.push_back(slurp(entry.path()));
  }
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].find(R"("cmd":"make")"), std::string::npos) << own[0];
  EXPECT_FALSE(fs::exists(root_ / "delivery.log")) << "nothing was lost";
}

TEST_F(HookE2e, MalformedInputDeliversNothingAndPrintsNothing) {
  auto server = ipc::serve(endpoint("ses_bad"));
  ASSERT_TRUE(server) << server.error().to_string();
  const std::string home = root_.string();
  auto hook = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "hook");
    return Invocation(std::move(words));
  };
  struct Case {
    const char* name;
    Invocation inv;
  } cases[] = {
      {"empty stdin", hook({"codex", "--session", "ses_bad", "--home", home}).input("")},
      {"blank stdin", hook({"codex", "--session", "ses_bad", "--home", home}).input(" \r\n\t")},
      {"stdin a terminal", hook({"codex", "--session", "ses_bad", "--home", home}).tty()},
      {"no session", hook({"codex", "{}", "--home", home})},
      {"session as the last word", hook({"codex", "{}", "--home", home, "--session"})},
      {"empty session", hook({"codex", "{}", "--session=", "--home", home})},
      {"no source", hook({"--session", "ses_bad", "--home", home})},
      {"session id not in the session-id form",
       hook({"codex", "{}", "--session", "../ses_bad", "--home", home})},
      {"spool folder impossible (root is a file)",
       hook({"codex", "{}", "--session", "ses_none", "--home", (dir_ / "a-file").string()})},
  };
  std::ofstream(dir_ / "a-file") << "x";
  for (Case& c : cases) {
    c.inv.env = base_env();
    Outcome o = run(c.inv);
    SCOPED_TRACE(c.name);
    expect_silent_success(o);
  }
  EXPECT_FALSE(server->lines().recv_for(100ms).has_value());
  EXPECT_FALSE(fs::exists(root_ / "spool"));
  EXPECT_FALSE(fs::exists(dir_ / "ses_bad.ndjson"));
}

// A hook whose input is there but is no JSON is not recorded, but the recording counts it.
TEST_F(HookE2e, AHookWhoseInputIsNoJsonIsCountedInTheRecording) {
  auto server = ipc::serve(endpoint("ses_nojson"));
  ASSERT_TRUE(server) << server.error().to_string();
  const std::string home = root_.string();
  struct Case {
    const char* name;
    Invocation inv;
    std::string detail;
  } cases[] = {
      {"invalid JSON argument",
       Invocation({"hook", "codex", "{not json", "--session", "ses_nojson", "--home", home})
           .input("{}"),
       "dropped a codex hook whose input is not JSON (key must be a string at line 1 column 2)"},
      {"invalid JSON on stdin",
       Invocation({"hook", "claude-code", "--session", "ses_nojson", "--home", home})
           .input("{\"a\":"),
       "dropped a claude-code hook whose input is not JSON (EOF while parsing a value at line 1 "
       "column 5)"},
      {"Latin-1 on stdin",
       Invocation({"hook", "codex", "--session", "ses_nojson", "--home", home})
           .input("{\"a\":\"caf\xe9\"}"),
       "dropped a codex hook whose input is not JSON (invalid unicode code point at line 1 "
       "column 11)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inv.env = base_env();
    expect_silent_success(run(c.inv));
    auto line = server->lines().recv_for(10s);
    ASSERT_TRUE(line.has_value());
    json j = json::parse(*line);
    EXPECT_EQ(j["source"], "system");
    EXPECT_EQ(j["session"], "ses_nojson");
    EXPECT_EQ(j["payload"]["kind"], "session.health");
    EXPECT_EQ(j["payload"]["data"],
              json({{"observer", "hook"}, {"status", "degraded"}, {"detail", c.detail}}));
  }
}

// A tool that keeps its end of the pipe open after it wrote: a whole event is recorded once the
// input has been still for the hook's wait; one cut off partway is counted, never dropped unsaid.
TEST_F(HookE2e, InputThatStopsComingBeforeItsEndIsRecordedOrCounted) {
  auto server = ipc::serve(endpoint("ses_stalled"));
  ASSERT_TRUE(server) << server.error().to_string();
  const std::string home = root_.string();
  auto hook = [&](std::string input) {
    return Invocation({"hook", "claude-code", "--session", "ses_stalled", "--home", home})
        .input(std::move(input))
        .held_open()
        .with_env(base_env());
  };
  expect_silent_success(run(hook(R"({"hook_event_name":"Stop","session_id":"s1"})")));
  auto whole = server->lines().recv_for(10s);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(json::parse(*whole)["payload"]["hook_event_name"], "Stop");

  expect_silent_success(run(hook(R"({"hook_event_name":"Sto)")));
  auto cut = server->lines().recv_for(10s);
  ASSERT_TRUE(cut.has_value());
  json j = json::parse(*cut);
  EXPECT_EQ(j["payload"]["kind"], "session.health");
  EXPECT_EQ(j["payload"]["data"]["detail"],
            "dropped a claude-code hook whose input stopped after 23 bytes without its end "
            "(nothing more came for 10 s)");
}

// A tool that cuts a text inside a character by UTF-16 units writes half a pair as an escape: the
// hook is recorded with U+FFFD in its place, the rest of the text kept.
TEST_F(HookE2e, AHookHoldingHalfACharacterIsRecorded) {
  auto server = ipc::serve(endpoint("ses_cut"));
  ASSERT_TRUE(server) << server.error().to_string();
  Outcome o =
      run(Invocation({"hook", "claude-code", "--session", "ses_cut", "--home", root_.string()})
              .input(R"({"hook_event_name":"UserPromptSubmit","prompt":"see \ud83d",)"
                     R"("tool_response":"\udc00 and \ud83d\ude00"})")
              .with_env(base_env()));
  expect_silent_success(o);
  auto line = server->lines().recv_for(10s);
  ASSERT_TRUE(line.has_value());
  json j = json::parse(*line);
  EXPECT_EQ(j["source"], "claude-code");
  EXPECT_EQ(j["payload"]["prompt"], "see \uFFFD");
  EXPECT_EQ(j["payload"]["tool_response"], "\uFFFD and \U0001F600");
}

// A hook whose input is over 32 MiB is not recorded, but the recording counts it.
TEST_F(HookE2e, AHookOverTheInputLimitIsCountedInTheRecording) {
  auto server = ipc::serve(endpoint("ses_big"));
  ASSERT_TRUE(server) << server.error().to_string();
  Outcome o = run(Invocation({"hook", "codex", "--session", "ses_big", "--home", root_.string()})
                      .input("[" + std::string(33'554'432, ' ') + "1]")
                      .with_env(base_env()));
  expect_silent_success(o);
  auto line = server->lines().recv_for(10s);
  ASSERT_TRUE(line.has_value());
  json j = json::parse(*line);
  EXPECT_EQ(j["source"], "system");
  EXPECT_EQ(j["session"], "ses_big");
  EXPECT_EQ(j["payload"]["kind"], "session.health");
  EXPECT_EQ(j["payload"]["data"],
            json::parse(R"({"observer":"hook","status":"degraded","detail":"dropped a codex hook )"
                        R"(whose input is over 33554432 bytes"})"));
  // Exactly at the limit it is an ordinary hook.
  Outcome at = run(Invocation({"hook", "codex", "--session", "ses_big", "--home", root_.string()})
                       .input("[" + std::string(33'554'429, ' ') + "1]")
                       .with_env(base_env()));
  expect_silent_success(at);
  line = server->lines().recv_for(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line)["source"], "codex");
}

// Input that cannot be read is not recorded either, and is counted the same way.
TEST_F(HookE2e, AHookWhoseInputCannotBeReadIsCountedInTheRecording) {
  auto server = ipc::serve(endpoint("ses_unread"));
  ASSERT_TRUE(server) << server.error().to_string();
  Outcome o = run(Invocation({"hook", "codex", "--session", "ses_unread", "--home", root_.string()})
                      .input("{}")
                      .write_only()
                      .with_env(base_env()));
  expect_silent_success(o);
  auto line = server->lines().recv_for(10s);
  ASSERT_TRUE(line.has_value());
  json j = json::parse(*line);
  EXPECT_EQ(j["payload"]["kind"], "session.health");
  EXPECT_EQ(j["payload"]["data"]["observer"], "hook");
  EXPECT_TRUE(j["payload"]["data"]["detail"].get<std::string>().starts_with(
      "dropped a codex hook whose input could not be read: "))
      << *line;
}

// A data home too deep for a socket path: the hook reaches the recorder at the hashed stand-in,
// whose hash is the first call the hook makes into a library opened on first use.
TEST_F(HookE2e, ADeepHomeReachesTheRecorderAtItsHashedEndpoint) {
  root_ = dir_ / std::string(120, 'd') / "home";
  // The server chooses the stand-in's folder and notes it; the hook finds it from the note.
  auto chosen = session::paths::serving_endpoint(session::DataHome::with_root(root_), "ses_deep");
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  ipc::Endpoint at{*chosen};
  ASSERT_FALSE(at.path.starts_with(root_.string())) << "not the hashed stand-in: " << at.path;
  EXPECT_EQ(endpoint("ses_deep"), at);
  auto server = ipc::serve(at);
  ASSERT_TRUE(server) << server.error().to_string();
  Outcome o = run(
      Invocation({"hook", "codex", R"({"a":1})", "--session", "ses_deep", "--home", root_.string()})
          .with_env(base_env()));
  expect_silent_success(o);
  auto line = server->lines().recv_for(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line)["payload"], json::parse(R"({"a":1})"));
  EXPECT_FALSE(fs::exists(spool("ses_deep")));
  fs::remove_all(fs::path(at.path).parent_path());
}

// The shared libraries the executable names as needed (its DT_NEEDED entries).
std::vector<std::string> needed_libraries(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  auto read_at = [&](std::uint64_t off, void* out, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(off));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<bool>(in);
  };
  Elf64_Ehdr eh{};
  if (!read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return {};
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!read_at(eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return {};
  auto file_offset = [&](std::uint64_t addr) -> std::uint64_t {
    for (const auto& p : ph) {
      if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz)
        return addr - p.p_vaddr + p.p_offset;
    }
    return 0;
  };
  std::vector<Elf64_Dyn> dyn;
  for (const auto& p : ph) {
    if (p.p_type != PT_DYNAMIC) continue;
    dyn.resize(p.p_filesz / sizeof(Elf64_Dyn));
    if (!read_at(p.p_offset, dyn.data(), dyn.size() * sizeof(Elf64_Dyn))) return {};
  }
  std::uint64_t strtab = 0;
  for (const auto& d : dyn) {
    if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
  }
  std::vector<std::string> out;
  for (const auto& d : dyn) {
    if (d.d_tag != DT_NEEDED) continue;
    char name[256] = {};
    read_at(strtab + d.d_un.d_val, name, sizeof name - 1);
    out.emplace_back(name);
  }
  return out;
}

// Every hook event starts this executable, so starting it must not load libcrypto, libcurl,
// libgit2, libarchive, libstdc++ or libm: a library linked the usual way would undo that
// unnoticed.
TEST(HookExecutable, NamesOnlyTheCLibrariesAsNeeded) {
#ifndef VQ_LAZY_LIBS
  GTEST_SKIP() << "built without VQ_LAZY_LIBS";
#endif
  std::vector<std::string> needed = needed_libraries(vantorque_binary());
  ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << vantorque_binary();
  for (const std::string& lib : needed) {
    EXPECT_TRUE(lib == "libc.so.6" || lib.starts_with("ld-linux")) << lib;
  }
}

// The shared libraries the loader reported opening (LD_DEBUG=files, written to `prefix`.PID),
// each with how it came: "needed by ..." at start, "dynamically loaded by ..." later.
std::vector<std::pair<std::string, std::string>> libraries_opened(const fs::path& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
    if (!entry.path().filename().string().starts_with(prefix.filename().string() + ".")) continue;
    std::istringstream lines(slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("file=");
      const std::size_t how = line.find("];  ", at);
      if (at == std::string::npos || how == std::string::npos) continue;
      std::string how_text = line.substr(how + 4);
      if (how_text.starts_with("generating link map")) continue;
      out.emplace_back(line.substr(at + 5, line.find(' ', at) - at - 5), std::move(how_text));
    }
  }
  return out;
}

// The libraries opened on first use (libcrypto, libcurl, libgit2...) cost a hook most of its
// time, so on its ordinary roads, to a listening recorder and to the spool, the hook opens none:
// nothing but what the executable starts with.
TEST_F(HookE2e, OpensNoLibraryBeyondThoseTheExecutableStartsWith) {
  auto server = ipc::serve(endpoint("ses_libs"));
  ASSERT_TRUE(server) << server.error().to_string();
  const std::vector<std::string> needed = needed_libraries(vantorque_binary());
  ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << vantorque_binary();
  struct Road {
    const char* name;
    std::string session;
  } roads[] = {{"live", "ses_libs"}, {"spool", "ses_nolive"}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path trace = dir_ / ("ld-" + road.session);
    std::vector<std::string> env = base_env();
    env.push_back("LD_DEBUG=files");
    env.push_back("LD_DEBUG_OUTPUT=" + trace.string());
    env.push_back("CLAUDE_PROJECT_DIR=/work/proj");
    expect_silent_success(
        run(Invocation({"hook", "claude-code", "--session", road.session, "--home", root_.string()})
                .input(R"({"hook_event_name":"Stop"})")
                .with_env(env)));
    if (road.session == "ses_libs") {
      EXPECT_TRUE(server->lines().recv_for(5s).has_value()) << "the line did not arrive";
    } else {
      EXPECT_FALSE(slurp(spool(road.session)).empty()) << "the line was not spooled";
    }
    const auto opened = libraries_opened(trace);
    ASSERT_FALSE(opened.empty()) << "the loader wrote no trace to " << trace;
    for (const auto& [lib, how] : opened) {
      EXPECT_TRUE(how.starts_with("needed by ")) << lib << ": " << how;
#ifdef VQ_LAZY_LIBS
      EXPECT_NE(std::find(needed.begin(), needed.end(), lib), needed.end()) << lib << ": " << how;
#endif
    }
  }
}

}  // namespace
}  // namespace hook_e2e_test
}  // namespace vq
