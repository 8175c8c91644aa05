// `vantorque inspect`: the events of a session's journal, derived the way the recorder derives
// them, one line each; with --follow, as they arrive.
#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "base/json/json.hpp"
#include "base/sync/wait.hpp"
#include "cli/cmds/event_line.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/text.hpp"
#include "derive/merger.hpp"
#include "ipc/transport.hpp"
#include "pipeline/journal_error.hpp"
#include "pipeline/journal_reader.hpp"
#include "pipeline/pipeline.hpp"
#include "schema/journal_record.hpp"
#include "session/record.hpp"

namespace vq::cli::cmds {
namespace {

namespace fs = std::filesystem;
using session::SessionPhase;

constexpr std::uint64_t kBatchRecords = 1000;
constexpr std::uint64_t kBatchBytes = 16 * 1024 * 1024;
constexpr auto kFollowPause = std::chrono::milliseconds(500);

bool active(SessionPhase phase) {
  return phase >= SessionPhase::Claimed && phase <= SessionPhase::Finishing;
}

// Whether following should go on after a read that found nothing new: while the session is in
// an active phase, else while its recorder still listens. A record that cannot be read (caught
// mid-write by another process, or gone) only leaves the pipe to decide.
bool keep_following(const session::DataHome& home, const std::string& id) {
  auto record = session::SessionRecord::load(session::paths::state_file(home, id));
  if (record.ok() && active(record->phase)) return true;
  return ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home, id)});
}

// Shows the journal's next batch of events: at most 1000 records or 16 MiB of lines. Lines are
// taken one at a time so that what came before a bad line is still shown. The records read
// (damaged ones too), or the error that stopped the reading, once what came before it is shown.
Result<std::uint64_t> show_batch(pipeline::JournalReader& reader, derive::DeriveState& state,
                                 bool as_json, std::uint64_t& skipped) {
  std::string out;
  Result<void> failed = ok();
  std::uint64_t records = 0, bytes = 0;
  while (records < kBatchRecords && bytes < kBatchBytes) {
    auto next = reader.next_line();
    if (!next.ok()) {
      // A damaged line (the recorder sets it aside when it next opens the journal) is passed
      // over with a word, so the records after it are still shown.
      const pipeline::JournalError* bad = pipeline::journal_error_of(next.error());
      if (bad == nullptr || std::holds_alternative<pipeline::JournalError::Io>(bad->value)) {
        failed = std::move(next).error();
        break;
      }
      ui::write_text(platform::Stream::Err, "skipping " + next.error().message() + "\n");
      ++records;
      ++skipped;
      continue;
    }
    if (!*next) break;
    ++records;
    bytes += (*next)->text.size() + 1;
    auto record = schema::JournalRecord::from_json_text((*next)->text);
    if (!record) {
      ui::write_text(platform::Stream::Err, "skipping journal line " +
                                                std::to_string((*next)->seq) + ": " +
                                                record.error().message() + "\n");
      ++skipped;
      continue;
    }
    for (const schema::Event& event : derive::merger::derive_record(state, record->envelope)) {
      if (as_json) {
        out += escape_terminal_controls(json::to_compact(event.to_json()));
      } else {
        out += format_event_line(event);
      }
      out += '\n';
    }
  }
  if (!out.empty()) ui::write_text(platform::Stream::Out, std::move(out));
  if (!failed.ok()) return std::move(failed).error();
  return records;
}

}  // namespace

Result<int> cmd_inspect(const session::DataHome& home, const InspectOptions& options) {
  VQ_ASSIGN(std::string id, resolve_session(home, options.session));
  const fs::path journal = session::paths::session_dir(home, id) / "journal.ndjson";
  std::error_code ec;
  if (!fs::exists(journal, ec) || ec) {
    return Exit::make(exit_code::kNotFound, "nothing recorded on this machine yet for " + id);
  }
  VQ_ASSIGN(pipeline::JournalReader reader, pipeline::JournalReader::open(journal));
  derive::DeriveState state = pipeline::make_derive_state();
  const bool as_json = options.json;
  const bool follow = options.follow;

  std::uint64_t skipped = 0;  // damaged lines passed over
  std::optional<Result<int>> outcome;
  // Each look shows every event recorded so far (batches bound the memory, not what is shown);
  // with --follow the journal is looked at again after a pause for as long as the session may
  // still record, however long that is.
  wait::poll_until(
      wait::real_clock(), wait::TimePoint::max(), wait::Backoff::fixed(kFollowPause), [&] {
        for (;;) {
          Result<std::uint64_t> shown = show_batch(reader, state, as_json, skipped);
          if (!shown.ok()) {
            outcome.emplace(std::move(shown).error());
            return true;
          }
          if (*shown == 0) break;
        }
        if (follow && keep_following(home, id)) return false;
        if (skipped > 0) {
          outcome.emplace(Error(std::to_string(skipped) + " journal line(s) could not be read"));
        } else {
          outcome.emplace(exit_code::kOk);
        }
        return true;
      });
  return std::move(*outcome);
}

}  // namespace vq::cli::cmds
