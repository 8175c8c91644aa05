#include "cli/cmds/replay.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "cli/cmds/event_line.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/text.hpp"
#include "replay/bundle_reader.hpp"
#include "replay/bundle_signals.hpp"
#include "replay/replay.hpp"

namespace vq::cli::cmds {
namespace {

// JSON equality that also tells numbers of different kinds apart.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

const json::Value* key_of(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::vector<std::string> escaped(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) out.push_back(utf8::escape_controls(item));
  return out;
}

// A bundle that our writer made never holds such a name: worth a word beside the verdict.
std::string skipped_lines(const std::vector<std::string>& unsafe_entries) {
  std::string out;
  for (const std::string& name : unsafe_entries)
    out += "skipped bundle entry " + name + " (unsafe path)\n";
  return out;
}

std::string text_report(const replay::ReplayResult& result, std::uint64_t records,
                        std::optional<bool> matches,
                        const std::vector<std::string>& unsafe_entries) {
  std::string out;
  const derive::SessionSummary& s = result.summary;
  out += std::to_string(records) + " records -> " + std::to_string(result.events) + " events\n";
  out += "prompts " + std::to_string(s.prompts) + ", responses " + std::to_string(s.responses) +
         ", turns " + std::to_string(s.turns) + ", tool failures " +
         std::to_string(s.tool_failures) + "\n";
  // What the recording names (tools, files, clients, and the signals' details that quote them)
  // is shown escaped, so no recorded name can pass for a line of the report.
  std::vector<std::string> calls;
  for (const auto& [name, count] : s.tool_calls)
    calls.push_back(utf8::escape_controls(name) + " " + std::to_string(count));
  out += "tool calls: " + (calls.empty() ? std::string("none") : joined(calls)) + "\n";
  out += "files: " +
         (s.files_touched.empty() ? std::string("none") : joined(escaped(s.files_touched))) + "\n";
  out += "tokens: " + std::to_string(s.input_tokens) + " in, " + std::to_string(s.output_tokens) +
         " out; clients: " + joined(escaped(s.clients)) + "\n";
  out += skipped_lines(unsafe_entries);
  if (result.signals.empty()) {
    out += "integrity: no signals\n";
  } else {
    for (const replay::ReplaySignal& signal : result.signals) {
      out += "integrity " + std::string(replay::display_name(signal.severity)) + ": " +
             signal.kind + " (" + utf8::escape_controls(signal.detail) + ")\n";
    }
  }
  if (matches) {
    out += *matches ? "matches the summary recorded in the bundle\n"
                    : "DIFFERS from the summary recorded in the bundle\n";
  }
  return out;
}

}  // namespace

std::optional<bool> summaries_match(const json::Value& replayed,
                                    const std::optional<json::Value>& recorded) {
  if (!recorded) return std::nullopt;
  for (std::string_view key : replay::kSummaryKeys) {
    const json::Value* a = key_of(replayed, key);
    const json::Value* b = key_of(*recorded, key);
    if (a == nullptr && b == nullptr) continue;
    if (a == nullptr || b == nullptr || !same_json(*a, *b)) return false;
  }
  return true;
}

Result<int> cmd_replay(const ReplayOptions& options, platform::Terminal& terminal) {
  if (!options.bundle) {
    return Exit::make(exit_code::kUsage, "usage: vantorque replay BUNDLE");
  }
  const bool as_json = options.json;
  const bool with_events = !as_json && options.events;

  // The journal is replayed as it is read; with --events each event's line goes out as the
  // merger lets it through, in pieces, so that nothing grows with the journal.
  std::optional<replay::Replay> replay;
  std::uint64_t records = 0;
  std::string lines;
  auto flush_lines = [&] {
    if (!lines.empty()) ui::write_text(platform::Stream::Out, std::exchange(lines, {}), terminal);
  };
  // A line the same as the one before it is the same record, which the check then drops; it
  // is counted and not read again, so a journal of one line repeated is scanned quickly.
  std::string previous;
  replay::JournalSink sink;
  sink.start = [&] {
    // A later entry of the name replaces what an earlier one gave.
    replay.reset();
    records = 0;
    previous.clear();
    replay::Replay::EventSink on_event;
    if (with_events) {
      on_event = [&](const schema::Event& event) {
        lines += format_event_line(event) + "\n";
        if (lines.size() >= 64 * 1024) flush_lines();
      };
    }
    replay.emplace(observers::lib::normalizers(), replay::ReplayThresholds{}, std::move(on_event));
  };
  sink.line = [&](std::string_view line) -> Result<void> {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::trim(line).empty()) return {};
    ++records;
    if (line == previous && replay->absorbs_repeat()) return {};
    auto record = schema::JournalRecord::from_json_text(line);
    if (!record) return std::move(record).error().context(ctx::journal_line(records));
    previous.assign(line);
    replay->add(std::move(*record), line.size());
    return {};
  };
  VQ_ASSIGN(replay::BundleContents bundle,
            replay::read_bundle(path_from_text(*options.bundle), sink));
  if (!bundle.has_journal) return Error("bundle has no journal.ndjson");

  replay::ReplayResult result = replay->finish();
  flush_lines();
  const json::Value summary = result.summary.to_value();
  const std::optional<bool> matches = summaries_match(summary, bundle.summary);
  replay::add_bundle_signals(bundle, summary, result.signals);

  if (as_json) {
    json::Value signals = json::Value::array();
    for (const replay::ReplaySignal& signal : result.signals) signals.push_back(signal.to_json());
    print_json({{"events", result.events},
                {"integrity", std::move(signals)},
                {"matches_bundle_summary", matches ? json::Value(*matches) : json::Value()},
                {"records", records},
                {"summary", summary}},
               terminal);
    // Standard output holds the one object; the note goes beside it.
    ui::write_text(platform::Stream::Err, skipped_lines(bundle.unsafe_entries), terminal);
    return exit_code::kOk;
  }
  ui::write_text(platform::Stream::Out,
                 text_report(result, records, matches, bundle.unsafe_entries), terminal);
  return exit_code::kOk;
}

}  // namespace vq::cli::cmds
