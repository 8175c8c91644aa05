#include "recorder/control/control.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/contexts.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/text/path_text.hpp"
#include "ipc/transport.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "recorder/daemon.hpp"
#include "session/lib.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kOpNames = {"submit", "abort", "browser", "ping"};

// One member of the operation object, read once: a second occurrence fails the read.
struct TakenMember {
  bool seen = false;
  json::Value value;

  bool take(json::Reader& r, std::string_view key) {
    if (seen) return r.fail_data("duplicate field `" + std::string(key) + "`");
    seen = true;
    return r.read_value(value);
  }
};

struct ControlOpCodec {
  static bool read(json::Reader& r, ControlOp& v) { return ControlOp::read_json(r, v); }
  static void write(json::Writer& w, const ControlOp& v) { v.write_json(w); }
  static bool empty(const ControlOp&) { return false; }
};

const json::Record<ControlMsg>& msg_record() {
  static const json::Field<ControlMsg> fields[] = {
      json::field<&ControlMsg::op, ControlOpCodec>("vq_control"),
      json::field<&ControlMsg::id>("id"),
      json::field<&ControlMsg::session>("session"),
  };
  static const json::Record<ControlMsg> record("ControlMsg", fields);
  return record;
}

const json::Record<ControlResult>& result_record() {
  static const json::Field<ControlResult> fields[] = {
      json::field<&ControlResult::id>("id"),
      json::field<&ControlResult::ok>("ok"),
      json::field<&ControlResult::message>("message"),
      json::field<&ControlResult::receipt>("receipt", json::Presence::Optional),
      json::field<&ControlResult::data>("data", json::Presence::Defaulted),
  };
  static const json::Record<ControlResult> record("ControlResult", fields);
  return record;
}

}  // namespace

// ---- ControlOp

void ControlOp::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("op");
  w.string(kOpNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Abort) {
    w.key("upload");
    w.boolean(upload);
  } else if (kind == Kind::Browser) {
    w.key("url");
    if (url) {
      w.string(*url);
    } else {
      w.null();
    }
  }
  w.end_object();
}

std::string ControlOp::to_json() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

bool ControlOp::read_json(json::Reader& r, ControlOp& out) {
  if (!r.begin_object("internally tagged enum ControlOp")) return false;
  TakenMember op, upload, url;
  bool read = r.read_members([&](std::string key) {
    if (key == "op") return op.take(r, key);
    if (key == "upload") return upload.take(r, key);
    if (key == "url") return url.take(r, key);
    return r.skip_value();
  });
  if (!read) return false;
  if (!op.seen) return r.fail_data("missing field `op`");
  if (!op.value.is_string()) {
    return r.fail_invalid_type(json::describe(op.value), "variant identifier");
  }
  const std::string& name = op.value.get_ref<const std::string&>();
  auto index = json::variant_index(kOpNames, name);
  if (!index) return r.fail_data(json::unknown_variant_message(name, kOpNames));
  ControlOp parsed;
  parsed.kind = static_cast<Kind>(*index);
  if (parsed.kind == Kind::Abort) {
    if (!upload.seen) return r.fail_data("missing field `upload`");
    if (!upload.value.is_boolean()) {
      return r.fail_invalid_type(json::describe(upload.value), "a boolean");
    }
    parsed.upload = upload.value.get<bool>();
  } else if (parsed.kind == Kind::Browser && url.seen && !url.value.is_null()) {
    if (!url.value.is_string()) return r.fail_invalid_type(json::describe(url.value), "a string");
    parsed.url = url.value.get<std::string>();
  }
  out = std::move(parsed);
  return true;
}

Result<ControlOp> ControlOp::from_json(std::string_view text) {
  ControlOp out;
  VQ_TRY(json::read_document(text, json::Input::Bytes,
                             [&](json::Reader& r) { return read_json(r, out); }));
  return out;
}

// ---- ControlMsg and ControlResult

std::string ControlMsg::to_json() const {
  return json::to_json(msg_record(), *this);
}

Result<ControlMsg> ControlMsg::from_json(std::string_view line) {
  return json::read_json(line, msg_record(), json::Input::Bytes);
}

std::string ControlResult::to_json() const {
  return json::to_json(result_record(), *this, json::Writer::Style::Pretty);
}

Result<ControlResult> ControlResult::from_json(std::string_view text) {
  return json::read_json(text, result_record(), json::Input::Bytes);
}

// ---- the exchange

namespace control {

namespace {

// Far above any answer the recorder writes (a summary of a long session included).
constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{16} << 20;

// Less room than this on the session's disk is too little for an answer and its record.
constexpr std::uintmax_t kRoomToAnswer = 256 * 1024;

// Whether the recorder named by the session's pid file still runs. A file that cannot be read
// for a reason other than its absence says nothing, and counts as running.
bool recorder_running(const fs::path& pid_file) {
  auto text = platform::read_own_file(pid_file, platform::kMaxValueFileBytes);
  if (!text) {
    std::error_code ec;
    const bool there = fs::exists(pid_file, ec);
    return there || ec;
  }
  return pid_file_names_running(*text, system_process_probe());
}

}  // namespace

ProcessProbe system_process_probe() {
  return {platform::process_running, platform::process_start_time};
}

bool pid_file_names_running(std::string_view text, const ProcessProbe& probe) {
  const char* const last = text.data() + text.size();
  int pid = 0;
  const auto [end, err] = std::from_chars(text.data(), last, pid);
  if (err != std::errc()) return true;
  if (end == last) return probe.running(pid);
  std::uint64_t start = 0;
  if (*end != ' ') return true;
  const auto [start_end, start_err] = std::from_chars(end + 1, last, start);
  if (start_err != std::errc() || start_end != last) return true;
  if (!probe.running(pid)) return false;
  // A process whose start the system does not tell cannot be told apart: it counts.
  const std::optional<std::uint64_t> started = probe.start_time(pid);
  return !started || *started == start;
}

fs::path reply_path(const fs::path& session_dir, std::string_view id) {
  return session_dir / "control" / path_from_text(session::paths::sanitize_name(id) + ".json");
}

void write_reply(const fs::path& session_dir, const ControlResult& result) {
  (void)platform::write_atomic(reply_path(session_dir, result.id), result.to_json());
}

Result<ControlResult> request(const session::DataHome& home, std::string_view session_id,
                              const ControlOp& op, std::chrono::milliseconds timeout,
                              const wait::SteadyClock& clock) {
  VQ_TRY(session::paths::check_session_id(session_id));
  ControlMsg msg{op, session::lib::random_hex(8), std::string(session_id)};
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, session_id)};
  if (auto sent = ipc::send_line(endpoint, msg.to_json(), kSendTimeout); !sent) {
    return std::move(sent).error().context(ctx::recorder_not_running(session_id));
  }

  const fs::path dir = session::paths::session_dir(home, session_id);
  const fs::path reply = reply_path(dir, msg.id);
  const fs::path pid_file = dir / kPidFileName;
  const auto sent_at = clock.now();
  // A recorder that ended without a reply could not write one (a full disk, say), and one
  // killed leaves its pid file behind: waiting on would only run the time out. Whatever took
  // the line meanwhile (a process that inherited the pipe, say) answers nothing either.
  bool recorder_seen = false;
  std::optional<Result<ControlResult>> outcome;
  wait::poll_until(clock, sent_at + timeout, wait::Backoff::fixed(kPollInterval), [&] {
    const bool running = recorder_running(pid_file);
    if (auto text = platform::read_own_file(reply, kMaxReplyBytes)) {
      if (auto answer = ControlResult::from_json(*text)) {
        std::error_code ignored;
        fs::remove(reply, ignored);
        outcome.emplace(std::move(*answer));
        return true;
      }
    }
    if (!running && (recorder_seen || clock.now() - sent_at > kPidFileGrace)) {
      // Most often it could not write its answer because the disk is full: say so.
      std::error_code ec;
      const fs::space_info space = fs::space(dir, ec);
      if (!ec && space.available < kRoomToAnswer) {
        outcome.emplace(Error("the disk holding " + path_lossy(dir) +
                              " is full, so the recorder could not answer; free some space and "
                              "try again (its log is " +
                              path_lossy(dir / "daemon.log") + ")"));
      } else {
        outcome.emplace(Error("the recorder ended without answering; its log is " +
                              path_lossy(dir / "daemon.log")));
      }
      return true;
    }
    recorder_seen = recorder_seen || running;
    return false;
  });
  if (outcome) return std::move(*outcome);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return Error("no answer from the recorder within " + std::to_string(secs) + "s");
}

json::Value ping_data(std::uint32_t pid) {
  json::Value data = json::Value::object();
  data["pid"] = pid;
  return data;
}

std::optional<std::uint32_t> ping_pid(const ControlResult& answer) {
  if (!answer.data.is_object()) return std::nullopt;
  auto pid = answer.data.find("pid");
  if (pid == answer.data.end() || !pid->is_number_unsigned()) return std::nullopt;
  const auto value = pid->get<std::uint64_t>();
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace control
}  // namespace vq::recorder
