#include "recorder/intake.hpp"

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "recorder/log.hpp"
#include "session/lib.hpp"

namespace vq::recorder {

namespace {

json::Value health_data(std::string_view observer, schema::HealthStatus status,
                        const std::optional<std::string>& detail) {
  json::Value data = json::Value::object();
  data["observer"] = std::string(observer);
  data["status"] = std::string(schema::name(status));
  data["detail"] = detail ? json::Value(*detail) : json::Value(nullptr);
  return data;
}

}  // namespace

schema::Envelope system_envelope(std::string_view kind, json::Value data, time::Instant at) {
  schema::Envelope env;
  env.source = "system";
  env.surface = schema::Surface::System;
  env.received_at = at;
  env.payload = json::Value::object();
  env.payload["kind"] = std::string(kind);
  env.payload["data"] = std::move(data);
  return env;
}

schema::Envelope system_envelope(std::string_view kind, json::Value data) {
  return system_envelope(kind, std::move(data), time::now_utc());
}

void ingest(RecorderState& state, schema::Envelope envelope) {
  if (envelope.payload.is_object()) {
    auto canary = envelope.payload.find(kCanaryKey);
    if (canary != envelope.payload.end()) {
      const time::Instant now = state.now();
      state.canaries.insert_or_assign(envelope.source, now);
      state.canary_unwritten = true;
      json::Value data = json::Value::object();
      data["observer"] = envelope.source;
      data["surface"] = std::string(schema::name(envelope.surface));
      data["nonce"] = *canary;
      envelope = system_envelope("session.canary", std::move(data), now);
    }
  }
  if (!envelope.session) envelope.session = state.session;
  auto taken = state.pipeline.ingest(std::move(envelope));
  if (!taken) {
    const std::string text = taken.error().message();
    log_line("journal append failed: " + text);
    state.health.insert_or_assign("journal", ObserverHealth{schema::HealthStatus::Failed, text});
  }
  take_journal_reports(state);
}

void take_journal_reports(RecorderState& state) {
  for (pipeline::JournalReport& report : state.pipeline.take_reports()) {
    log_line(report.text);
    state.health.insert_or_assign(
        "journal", ObserverHealth{schema::HealthStatus::Failed, std::move(report.text)});
  }
}

void health_event(RecorderState& state, std::string_view observer, schema::HealthStatus status,
                  std::optional<std::string> detail) {
  ObserverHealth next{status, std::move(detail)};
  auto it = state.health.find(std::string(observer));
  const bool changed = it == state.health.end() || it->second != next;
  json::Value data = health_data(observer, next.status, next.detail);
  state.health.insert_or_assign(std::string(observer), std::move(next));
  if (changed) ingest(state, system_envelope("session.health", std::move(data), state.now()));
}

std::optional<ControlMsg> take_pipe_line(RecorderState& state, std::string_view line) {
  if (control::has_marker(line)) {
    if (auto msg = ControlMsg::from_json(line)) return std::move(*msg);
  }
  // The transport delivers only UTF-8 lines.
  auto envelope = schema::Envelope::from_json_text(line);
  if (!envelope) {
    log_line("ignoring malformed line: " + envelope.error().message());
    return std::nullopt;
  }
  ingest(state, std::move(*envelope));
  return std::nullopt;
}

void take_in_flight(RecorderState& state) {
  if (state.pipe) {
    // Senders from now on spool; what was written before is read to its end while it is taken
    // in here, so the server's queue stays bounded.
    state.pipe->stop_accepting();
    while (auto line = state.pipe->lines().recv()) {
      if (take_pipe_line(state, *line)) {
        log_line("not answering a control request that came in while stopping");
      }
    }
    state.pipe->stop();
  }
  while (auto envelope = state.envelope_rx.try_recv()) ingest(state, std::move(*envelope));
}

std::string consent_time_text(time::Instant at) {
  std::string text = time::format_rfc3339(at);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

void emit_start_events(RecorderState& state) {
  if (state.pipeline.head().first != 0) return;
  const session::SessionRecord& record = state.record;
  if (const auto& consent = record.consent) {
    json::Value data = json::Value::object();
    data["accepted"] = consent->accepted;
    data["text_sha256"] = consent->text_sha256;
    data["observers"] = consent->observers;
    schema::Envelope env = system_envelope("session.consent", std::move(data), state.now());
    env.payload["text"] = consent->text;
    env.payload["ts"] = consent_time_text(consent->at);
    ingest(state, std::move(env));
  }
  json::Value start = json::Value::object();
  start["profile"] = std::string(schema::name(state.manifest->profile));
  start["cli_version"] = std::string(kVersion);
  start["platform"] = session::lib::platform();
  schema::Envelope start_env = system_envelope("session.start", std::move(start), state.now());
  // Beside the event data: replay summarises with the same root, taken from the journal.
  if (const auto& root = state.pipeline.workspace_root())
    start_env.payload[std::string(pipeline::kWorkspaceRootKey)] = pipeline::summary_root(*root);
  ingest(state, std::move(start_env));
  for (const session::ObserverState& o : record.observers) {
    if (o.status == session::ObserverStatus::Armed) continue;
    const auto status = o.status == session::ObserverStatus::Failed
                            ? schema::HealthStatus::Failed
                            : schema::HealthStatus::Degraded;
    ingest(state,
           system_envelope("session.health", health_data(o.id, status, o.detail), state.now()));
  }
}

}  // namespace vq::recorder
