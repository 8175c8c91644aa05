#include "replay/bundle_signals.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "schema/events/intake_health.hpp"

namespace vq::replay {
namespace {

// The unsigned number at summary.extra.{key} (a member of `within` below it, when given).
std::optional<std::uint64_t> extra_count(const json::Value& summary, const char* key,
                                         const char* within = nullptr) {
  if (!summary.is_object()) return std::nullopt;
  auto extra = summary.find("extra");
  if (extra == summary.end() || !extra->is_object()) return std::nullopt;
  const json::Value* at = &*extra;
  if (within != nullptr) {
    auto inner = at->find(within);
    if (inner == at->end() || !inner->is_object()) return std::nullopt;
    at = &*inner;
  }
  auto value = at->find(key);
  if (value == at->end() || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> incomplete_journal(const json::Value& recorded,
                                              const json::Value& replayed) {
  std::string detail;
  const auto add = [&](std::string part) {
    if (!detail.empty()) detail += "; ";
    detail += part;
  };
  // Every bundle is written after its session.end, so a journal without one was cut, whatever
  // the summary (which the same hand may have edited) says.
  if (extra_count(replayed, "session.end", "events_by_kind").value_or(0) == 0) {
    const std::optional<std::uint64_t> ends =
        extra_count(recorded, "session.end", "events_by_kind");
    add("the journal has no session.end record" +
        (ends && *ends > 0 ? ", though summary.json counts " + std::to_string(*ends)
                           : std::string()));
  }
  const std::optional<std::uint64_t> counted = extra_count(recorded, "events");
  const std::optional<std::uint64_t> found = extra_count(replayed, "events");
  if (counted && found && *found < *counted)
    add("the journal gives " + std::to_string(*found) + " events where summary.json counts " +
        std::to_string(*counted));
  if (detail.empty()) return std::nullopt;
  return detail;
}

void reconcile_damage(const BundleContents& bundle, std::vector<ReplaySignal>& signals) {
  // A record of intake lines kept in intake.damaged names an entry the bundle should carry, and
  // an entry that no such record explains is as telling as its journal.damaged twin.
  const auto kept_aside = [](const ReplaySignal& s) {
    const std::string_view detail(s.detail);
    return (s.kind == "intake_damaged" &&
            detail.starts_with(schema::events::kIntakeSetAsidePrefix)) ||
           (s.kind == "intake_torn_tail" &&
            detail.starts_with(schema::events::kIntakeTornTailPrefix));
  };
  if (!bundle.intake_damaged_bytes) {
    for (ReplaySignal& s : signals) {
      if (kept_aside(s)) s.detail += "; intake.damaged is missing from the bundle";
    }
  } else if (*bundle.intake_damaged_bytes > 0 &&
             std::none_of(signals.begin(), signals.end(), kept_aside)) {
    signals.push_back({std::nullopt, "intake_damaged",
                       "intake.damaged holds " + std::to_string(*bundle.intake_damaged_bytes) +
                           " bytes set aside from the intake file, which the journal records "
                           "no setting aside of",
                       Severity::Critical});
  }
  auto recorded = std::find_if(signals.begin(), signals.end(),
                               [](const ReplaySignal& s) { return s.kind == "journal_damaged"; });
  const bool carried = bundle.damaged_bytes && *bundle.damaged_bytes > 0;
  if (recorded != signals.end()) {
    if (!bundle.damaged_bytes) recorded->detail += "; journal.damaged is missing from the bundle";
    return;
  }
  if (!carried) return;
  signals.push_back({std::nullopt, "journal_damaged",
                     "journal.damaged holds " + std::to_string(*bundle.damaged_bytes) +
                         " bytes set aside from the journal, which records no damage",
                     Severity::Critical});
}

}  // namespace

void add_bundle_signals(const BundleContents& bundle, const json::Value& replayed_summary,
                        std::vector<ReplaySignal>& signals) {
  signals.insert(signals.end(), bundle.findings.begin(), bundle.findings.end());
  const bool unreadable =
      std::any_of(bundle.findings.begin(), bundle.findings.end(),
                  [](const ReplaySignal& s) { return s.kind == "summary_unreadable"; });
  if (!bundle.summary && !unreadable) {
    signals.push_back({std::nullopt, "summary_missing",
                       "the bundle has no summary.json, which every bundle is written with",
                       Severity::Critical});
  }
  const json::Value none;
  if (auto detail = incomplete_journal(bundle.summary ? *bundle.summary : none, replayed_summary)) {
    signals.push_back({std::nullopt, "journal_incomplete", std::move(*detail), Severity::Critical});
  }
  reconcile_damage(bundle, signals);
}

}  // namespace vq::replay
