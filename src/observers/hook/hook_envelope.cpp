#include "observers/hook/hook_envelope.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "session/observer_table.hpp"

namespace vq::observers {

namespace {

// The markers the agents set in their hooks' environment, in sorted order.
constexpr const char* kAgentVariables[] = {
    "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_PROJECT_DIR", "CODEX_HOME", "CODEX_THREAD_ID", "TERM_PROGRAM",
};

}  // namespace

json::Value agent_env(const platform::EnvLookup& env) {
  json::Value meta = json::Value::object();
  for (const char* name : kAgentVariables) {
    std::optional<std::string> value = env(name);
    if (value && utf8::valid(*value)) meta[name] = std::move(*value);
  }
  return meta;
}

schema::Surface surface_for_source(std::string_view source) {
  if (session::is_observer_kind(source, session::ObserverKind::kMcp)) return schema::Surface::Mcp;
  if (source == "system") return schema::Surface::System;
  if (session::is_observer_kind(source, session::ObserverKind::kShell))
    return schema::Surface::Shell;
  return schema::Surface::Hook;
}

schema::Envelope hook_envelope(std::string source, json::Value payload, json::Value meta,
                               const time::Clock& clock) {
  // The tools put the signed-in account's address there; it is not part of the event.
  if (payload.is_object()) payload.erase("user_email");
  schema::Envelope envelope;
  envelope.v = 1;
  envelope.seq = 0;
  envelope.surface = surface_for_source(source);
  envelope.source = std::move(source);
  envelope.received_at = clock.now();
  envelope.meta = std::move(meta);
  envelope.payload = std::move(payload);
  return envelope;
}

}  // namespace vq::observers
