#include "observers/shell/normalizer.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "observers/normalizers/classify.hpp"

namespace vq::observers {

namespace {

const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// A string as it is, a number in its JSON form ("12.5"); none for anything else.
std::optional<std::string> id_text(const json::Value& payload, std::string_view key) {
  const json::Value* m = member(payload, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return json::to_compact(*m);
  return std::nullopt;
}

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> i64_member(const json::Value& payload, std::string_view key) {
  const json::Value* m = member(payload, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) {
    const auto n = m->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> u64_member(const json::Value& payload, std::string_view key) {
  const json::Value* m = member(payload, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  }
  return std::nullopt;
}

// The instant `millis` after the epoch, when it lies within the years that event times are read
// back within.
std::optional<time::Instant> from_unix_millis(std::int64_t millis) {
  constexpr std::int64_t kMinYear = -262'143;
  constexpr std::int64_t kMaxYear = 262'142;
  std::int64_t secs = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    secs -= 1;
    rest += 1000;
  }
  const time::Instant t{secs, static_cast<std::uint32_t>(rest * 1'000'000)};
  const std::int64_t year = time::to_civil(t).year;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return t;
}

void push(std::vector<schema::Event>& out, const schema::Envelope& envelope,
          const shell::ReportValues& values, schema::EventKind kind) {
  out.push_back(shell::make_shell_event(envelope, values, std::move(kind)));
}

}  // namespace

namespace shell {

schema::Event make_shell_event(const schema::Envelope& envelope, const ReportValues& values,
                               schema::EventKind kind) {
  schema::Event event = lib::make_event(envelope, schema::Actor::Human, std::move(kind));
  if (values.ts) event.ts = *values.ts;
  event.thread = "shell:" + values.pid;
  event.client = values.client;
  if (values.cmd_id) event = lib::with_ref_str(std::move(event), "cmd_id", *values.cmd_id);
  return event;
}

}  // namespace shell

std::vector<schema::Event> ShellNormalizer::normalize(const schema::Envelope& envelope,
                                                      NormalizerState& state) const {
  namespace events = schema::events;
  const json::Value& payload = envelope.payload;
  shell::ReportValues values;
  values.pid = id_text(payload, "pid").value_or("?");
  values.cmd_id = id_text(payload, "cmd_id");
  if (auto ms = i64_member(payload, "ts_ms")) values.ts = from_unix_millis(*ms);
  values.client = lib::get_str(payload, "shell");

  ShellState& shell_state = state.shell_state("shell/" + values.pid);
  const std::optional<std::string> report = lib::get_str(payload, "event");
  const time::Instant at = values.ts.value_or(envelope.received_at);
  std::vector<schema::Event> out;

  if (report == "start") {
    const std::string command = lib::get_str(payload, "command").value_or("");
    const bool test = util::is_test_command(command);
    const std::optional<schema::CheckKind> kind = util::check_kind_of(command);
    if (values.cmd_id) {
      shell_state.running.insert_or_assign(
          *values.cmd_id,
          RunningCommand{test ? std::optional<std::string>(command) : std::nullopt, kind, at});
    }
    push(out, envelope, values, events::ShellCommand{command, lib::get_str(payload, "cwd")});
    if (test) {
      push(out, envelope, values, events::TestRun{command});
    } else if (kind) {
      push(out, envelope, values, events::CheckRun{*kind, command});
    }
    return out;
  }
  if (report != "exit") return out;

  // Exit statuses are cut to their low 32 bits, as a wait status would be.
  const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(i64_member(payload, "code").value_or(0))));
  std::optional<RunningCommand> running;
  if (values.cmd_id) {
    if (auto it = shell_state.running.find(*values.cmd_id); it != shell_state.running.end()) {
      running = std::move(it->second);
      shell_state.running.erase(it);
    }
  }
  std::optional<std::uint64_t> duration = u64_member(payload, "duration_ms");
  if (!duration && running) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time::diff(at, running->started))
            .count();
    if (ms >= 0) duration = static_cast<std::uint64_t>(ms);
  }
  push(out, envelope, values, events::ShellExit{code, duration});
  if (running && running->test_command) {
    if (auto ok = util::test_outcome(*running->test_command, code == 0)) {
      events::TestResult result;
      result.ok = *ok;
      push(out, envelope, values, std::move(result));
    }
  } else if (running && running->check) {
    push(out, envelope, values, events::CheckResult{*running->check, code == 0});
  }
  return out;
}

}  // namespace vq::observers
