#include "observers/normalizers/lib.hpp"

#include <nlohmann/json.hpp>

#include "observers/agents/claude_code/normalizer.hpp"
#include "observers/agents/codex/normalizer.hpp"
#include "observers/agents/cursor/normalizer.hpp"
#include "observers/gateway/normalizer.hpp"
#include "observers/normalizers/browser.hpp"
#include "observers/normalizers/editor.hpp"
#include "observers/normalizers/preview.hpp"
#include "observers/normalizers/system.hpp"
#include "observers/shell/normalizer.hpp"
#include "observers/workspace/normalizer.hpp"

namespace vq::observers {

namespace {

// A source whose normaliser is not written yet: it is registered under its name, so the order
// and the name match of the registry hold already, and its envelopes give no events.
class NoEvents final : public Normalizer {
 public:
  explicit NoEvents(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  std::vector<schema::Event> normalize(const schema::Envelope&, NormalizerState&) const override {
    return {};
  }

 private:
  std::string_view name_;
};

}  // namespace

namespace lib {

Registry normalizers() {
  Registry registry;
  registry.reserve(10);
  registry.push_back(std::make_unique<ClaudeCodeNormalizer>());
  registry.push_back(std::make_unique<CodexNormalizer>());
  registry.push_back(std::make_unique<CursorNormalizer>());
  registry.push_back(std::make_unique<VscodeNormalizer>());
  registry.push_back(std::make_unique<WorkspaceNormalizer>());
  registry.push_back(std::make_unique<ShellNormalizer>());
  registry.push_back(std::make_unique<BrowserNormalizer>());
  registry.push_back(std::make_unique<GatewayNormalizer>());
  registry.push_back(std::make_unique<PreviewNormalizer>());
  registry.push_back(std::make_unique<SystemNormalizer>());
  return registry;
}

std::vector<schema::Event> normalize_record(const Registry& registry,
                                            const schema::Envelope& envelope,
                                            NormalizerState& state) {
  for (const auto& normalizer : registry) {
    if (normalizer->name() == envelope.source) return normalizer->normalize(envelope, state);
  }
  return {};
}

schema::Event make_event(const schema::Envelope& envelope, schema::Actor actor,
                         schema::EventKind kind) {
  schema::Event event;
  event.v = 1;
  event.seq = 0;
  event.session = envelope.session;
  event.ts = envelope.received_at;
  event.observed_at = envelope.received_at;
  event.source = envelope.source;
  event.surface = envelope.surface;
  event.actor = actor;
  event.kind = std::move(kind);
  event.envelopes = {envelope.seq};
  return event;
}

schema::EventKind custom_kind(std::string_view kind, json::Value data) {
  return schema::EventKind::custom(std::string(kind), std::move(data));
}

schema::Event with_ref(schema::Event event, std::string_view key, std::string value) {
  event.refs.insert_or_assign(std::string(key), std::move(value));
  return event;
}

schema::Event with_ref_str(schema::Event event, std::string_view key, std::string_view value) {
  return with_ref(std::move(event), key, std::string(value));
}

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> get_str(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> unsigned_value(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint64_t get_u64(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  return m == nullptr ? 0 : unsigned_value(*m).value_or(0);
}

std::optional<time::Instant> get_time(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  auto parsed = time::parse_rfc3339(m->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace lib
}  // namespace vq::observers
