#include "replay/replay.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "derive/merger.hpp"
#include "pipeline/pipeline.hpp"
#include "schema/chain.hpp"

namespace vq::replay {
namespace {

// The first 25 signals of each kind stay in place; the rest are counted, per kind in ascending
// order, in one closing signal with the severity of the first one dropped.
std::vector<ReplaySignal> cap_signals(std::vector<ReplaySignal> signals) {
  std::map<std::string, std::size_t> seen;
  std::map<std::string, std::pair<std::size_t, Severity>> dropped;
  std::vector<ReplaySignal> kept;
  kept.reserve(signals.size());
  for (ReplaySignal& s : signals) {
    if (++seen[s.kind] <= kSignalsPerKind) {
      kept.push_back(std::move(s));
      continue;
    }
    auto [it, fresh] = dropped.try_emplace(s.kind, 0, s.severity);
    it->second.first += 1;
  }
  for (const auto& [kind, d] : dropped) {
    kept.push_back({std::nullopt, kind,
                    std::to_string(d.first) + " more " + kind + " signal(s) not listed", d.second});
  }
  return kept;
}

}  // namespace

std::vector<schema::JournalRecord> check_records(std::span<const schema::JournalRecord> records,
                                                 std::vector<ReplaySignal>& signals) {
  std::vector<schema::JournalRecord> sorted(records.begin(), records.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<schema::JournalRecord> kept;
  kept.reserve(sorted.size());
  std::uint64_t expected = 1;
  std::optional<std::string> head = std::string(schema::chain::kGenesis);
  for (schema::JournalRecord& record : sorted) {
    const std::uint64_t seq = record.seq;
    if (!kept.empty() && kept.back().seq == seq) {
      if (!(kept.back() == record)) {
        signals.push_back({seq, "chain_break",
                           "two different records with seq " + std::to_string(seq),
                           Severity::Critical});
      }
      continue;
    }
    if (seq > expected) {
      signals.push_back({expected, "seq_gap",
                         seq == expected + 1 ? "record " + std::to_string(expected) + " is missing"
                                             : "records " + std::to_string(expected) +
                                                   "..=" + std::to_string(seq - 1) + " are missing",
                         Severity::Critical});
      head.reset();
    } else if (head && record.prev != *head) {
      signals.push_back({seq, "chain_break",
                         "record " + std::to_string(seq) + " does not link to its predecessor",
                         Severity::Critical});
    }
    if (!record.hash_ok()) {
      signals.push_back({seq, "chain_break",
                         "record " + std::to_string(seq) + " hash does not match its content",
                         Severity::Critical});
    }
    head = record.hash;
    expected = seq + 1;
    kept.push_back(std::move(record));
  }
  return kept;
}

ReplayResult replay_core(std::vector<schema::JournalRecord> records,
                         const ReplayThresholds& thresholds, std::vector<ReplaySignal> signals,
                         observers::Registry registry,
                         const std::optional<std::string>& workspace_root, PathRules path_rules) {
  std::vector<schema::Envelope> envelopes;
  envelopes.reserve(records.size());
  for (schema::JournalRecord& record : records) envelopes.push_back(std::move(record.envelope));
  records.clear();

  derive::DeriveState state = pipeline::make_derive_state(std::move(registry));
  for (const schema::Envelope& envelope : envelopes)
    (void)derive::merger::derive_record(state, envelope);
  derive::DeriveState::Finished finished = std::move(state).finish();

  derive::SummaryOptions options = derive::summary::options_with({}, finished.stats);
  options.workspace_root = workspace_root;
  options.path_rules = path_rules;
  ReplayResult result;
  result.summary = derive::summary::summarize(options, finished.events);
  if (result.summary.extra.is_object()) {
    result.summary.extra["envelopes"] = envelopes.size();
    result.summary.extra["server_envelopes"] = 0;
  }
  run_integrity_passes(envelopes, finished.events, thresholds, signals);
  result.signals = cap_signals(std::move(signals));
  result.events = std::move(finished.events);
  return result;
}

namespace {

// The payload of the first "session.start" record of source "system".
const json::Value* start_payload(std::span<const schema::JournalRecord> records) {
  for (const schema::JournalRecord& record : records) {
    const schema::Envelope& e = record.envelope;
    if (e.source != "system" || !e.payload.is_object()) continue;
    auto kind = e.payload.find("kind");
    if (kind == e.payload.end() || *kind != "session.start") continue;
    return &e.payload;
  }
  return nullptr;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::optional<std::string> workspace_root_of(std::span<const schema::JournalRecord> records) {
  const json::Value* payload = start_payload(records);
  if (payload == nullptr) return std::nullopt;
  return text_member(*payload, pipeline::kWorkspaceRootKey);
}

PathRules path_rules_of(std::span<const schema::JournalRecord> records) {
  const json::Value* payload = start_payload(records);
  if (payload == nullptr) return PathRules::kPosix;
  auto data = payload->find("data");
  if (data == payload->end()) return PathRules::kPosix;
  const std::optional<std::string> platform = text_member(*data, "platform");
  return platform ? path_rules_of_platform(*platform) : PathRules::kPosix;
}

ReplayResult run(std::span<const schema::JournalRecord> records) {
  std::vector<ReplaySignal> signals;
  std::vector<schema::JournalRecord> checked = check_records(records, signals);
  // The root comes from the checked records, so a duplicate dropped above cannot supply it.
  const std::optional<std::string> root = workspace_root_of(checked);
  const PathRules rules = path_rules_of(checked);
  return replay_core(std::move(checked), ReplayThresholds{}, std::move(signals),
                     observers::lib::normalizers(), root, rules);
}

}  // namespace vq::replay
