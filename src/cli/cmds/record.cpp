#include "cli/cmds/record.hpp"

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "session/api.hpp"

namespace vq::cli::cmds {
namespace {

constexpr ui::Style kLinkStyle{ui::Style::Color::Cyan, -1, false, false, true};

}  // namespace

bool record_candidate(const session::SessionRecord& record) {
  return !record.offline && record.api.has_value() &&
         record.manifest.profile != schema::Profile::Vm;
}

std::optional<RecordCandidate> pick_record_session(std::span<const std::string> ids,
                                                   std::optional<RecordCandidate> best,
                                                   const session::DataHome& home) {
  for (const std::string& id : ids) {
    auto record = session::SessionRecord::load(session::paths::state_file(home, id));
    if (!record.ok() || !record_candidate(*record)) continue;
    if (!best || record->created_at >= best->second.created_at) {
      best = RecordCandidate{id, std::move(record).value()};
    }
  }
  return best;
}

Error record_link_error(const Error& error) {
  return Exit::make(exit_code::kError,
                    "could not get a link to your record: " + error_chain_line(error));
}

Result<int> cmd_record(const session::DataHome& home, const RecordOptions& options) {
  std::string id;
  if (auto resolved = resolve_session(home, options.session); resolved.ok()) {
    id = *resolved;
  } else {
    if (options.session) return std::move(resolved).error();
    const std::vector<std::string> ids = session::paths::list_sessions(home);
    auto picked = pick_record_session(ids, std::nullopt, home);
    if (!picked) return std::move(resolved).error();
    id = picked->first;
  }
  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, id)));
  if (record.offline) {
    return Exit::make(exit_code::kError,
                      "session " + id + " was recorded offline; it has no record on the web");
  }
  if (!record.api || !record.credential) {
    return Exit::make(exit_code::kError, "session " + id +
                                             " has no backend credential on this machine; it "
                                             "was never fully claimed");
  }
  if (record.manifest.profile == schema::Profile::Vm) {
    return Exit::make(
        exit_code::kError,
        "this is a cloud sandbox session: your record is in the browser where you agreed to it");
  }
  auto link = session::resolve::fetch_record_link(*record.api, id, *record.credential);
  if (!link.ok()) return record_link_error(link.error());

  if (options.json) {
    print_json({{"expires_at", time::format_rfc3339(link->expires_at)},
                {"session", id},
                {"url", link->url}});
    return exit_code::kOk;
  }
  ui::emit_line(false, "Your record and scorecard: " + ui::paint(kLinkStyle, link->url));
  ui::emit_line(false, ui::paint(ui::styles::dim,
                                 "The link works until " + format_date(link->expires_at) +
                                     " and replaces any earlier one. Keep it private: it opens "
                                     "your record."));
  return exit_code::kOk;
}

}  // namespace vq::cli::cmds
