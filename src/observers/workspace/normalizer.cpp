#include "observers/workspace/normalizer.hpp"

#include <nlohmann/json.hpp>

namespace vq::observers {
namespace {

// A non-negative JSON integer; anything else (negative, fractional, text, null) is none.
std::optional<std::uint64_t> unsigned_member(const json::Value& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Counts are cut to their low 32 bits.
std::uint32_t count_member(const json::Value& payload, std::string_view key) {
  return static_cast<std::uint32_t>(unsigned_member(payload, key).value_or(0));
}

schema::FsOp op_of(const json::Value& payload) {
  const std::string op = lib::get_str(payload, "op").value_or("");
  if (op == "create") return schema::FsOp::Create;
  if (op == "delete") return schema::FsOp::Delete;
  if (op == "rename") return schema::FsOp::Rename;
  return schema::FsOp::Modify;
}

}  // namespace

std::vector<schema::Event> WorkspaceNormalizer::normalize(const schema::Envelope& envelope,
                                                          NormalizerState&) const {
  const json::Value& payload = envelope.payload;
  const std::optional<std::string> type = lib::get_str(payload, "type");
  schema::EventKind kind;
  if (type == "snapshot") {
    schema::events::VcsSnapshot snapshot;
    snapshot.commit = lib::get_str(payload, "commit").value_or("");
    snapshot.files_changed = count_member(payload, "files_changed");
    snapshot.insertions = count_member(payload, "insertions");
    snapshot.deletions = count_member(payload, "deletions");
    kind = std::move(snapshot);
  } else if (type == "fs_change") {
    schema::events::FsChange change;
    change.path = lib::get_str(payload, "path").value_or("");
    change.op = op_of(payload);
    change.size = unsigned_member(payload, "size");
    change.sha256 = lib::get_str(payload, "sha256");
    kind = std::move(change);
  } else {
    return {};
  }
  schema::Event event = lib::make_event(envelope, schema::Actor::System, std::move(kind));
  if (auto reason = lib::get_str(payload, "reason"))
    event = lib::with_ref(std::move(event), "reason", *reason);
  std::vector<schema::Event> events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace vq::observers
