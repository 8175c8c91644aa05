// `invite`: one person (--email) or a list (--csv FILE, or - for standard input) to an
// assessment or to an assessment stage of a job. Who and what are read and checked first; a
// dry run shows the bodies; a list is sent in batches of 100, each with its own idempotency
// key, and reported per person.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/output.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/streams.hpp"
#include "org/invite_list.hpp"
#include "org/url.hpp"
#include "platform/files.hpp"
#include "platform/std_streams.hpp"
#include "session/lib.hpp"

namespace vq::cli::org {
namespace {

using nlohmann::json;
using ::vq::org::InvitePerson;
namespace st = ui::styles;

constexpr std::size_t kBatch = 100;

struct InviteTarget {
  std::string assessment;
  std::optional<std::string> expires_at, job, stage;
  std::string label;
};

json invite_body(const InviteTarget& target, const InvitePerson& person) {
  json body = {{"assessment", target.assessment}, {"email", person.email}};
  if (person.name) body["name"] = *person.name;
  if (person.external_id) body["external_id"] = *person.external_id;
  if (target.expires_at) body["expires_at"] = *target.expires_at;
  if (target.job) body["job"] = *target.job;
  if (target.stage) body["stage"] = *target.stage;
  return body;
}

std::optional<std::string> read_stdin(std::string& out) {
  char buf[65536];
  for (;;) {
    Result<std::size_t> n = platform::read_standard_input(buf, sizeof buf);
    if (!n.ok()) return n.error().to_string();
    if (*n == 0) return std::nullopt;
    if (out.size() + *n > ::vq::org::kMaxInviteListBytes)
      return platform::too_large(::vq::org::kMaxInviteListBytes).to_string();
    out.append(buf, *n);
  }
}

OrgResult<std::vector<InvitePerson>> read_people(const InviteOptions& options) {
  const bool email = options.email.has_value(), csv = options.csv.has_value();
  if (email && csv) return usage_failure("give --email or --csv, not both");
  if (!email && !csv)
    return usage_failure("who to invite: --email ADDRESS, or --csv FILE (or --csv - for stdin)");
  if (email) {
    InvitePerson person;
    person.email = std::string(utf8::trim(*options.email));
    person.name = options.name;
    person.external_id = options.external_id;
    return std::vector<InvitePerson>{std::move(person)};
  }
  const std::string& source = *options.csv;
  std::string text;
  if (source == "-") {
    if (auto failed = read_stdin(text)) return stdin_failure(*failed);
    if (!utf8::valid(text)) return stdin_failure("stream did not contain valid UTF-8");
  } else {
    auto read = platform::read_named_file(path_from_text(source), ::vq::org::kMaxInviteListBytes);
    if (!read.ok()) return usage_failure("read " + source + ": " + read.error().to_string());
    text = std::move(read).value();
    if (!utf8::valid(text))
      return usage_failure("read " + source + ": stream did not contain valid UTF-8");
  }
  VQ_ASSIGN(auto people, ::vq::org::parse_invite_list(text));
  if (options.name || options.external_id)
    return usage_failure("--name and --external-id are for one --email; a CSV has them as columns");
  return people;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A calendar date "YYYY-MM-DD" (one or two digits for month and day).
std::optional<time::Instant> read_date(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto y = text.substr(0, first), m = text.substr(first + 1, second - first - 1),
             d = text.substr(second + 1);
  if (!digits(y) || y.size() > 6 || !digits(m) || m.size() > 2 || !digits(d) || d.size() > 2)
    return std::nullopt;
  time::Civil civil;
  civil.year = std::stoll(std::string(y));
  civil.month = static_cast<unsigned>(std::stoul(std::string(m)));
  civil.day = static_cast<unsigned>(std::stoul(std::string(d)));
  civil.hour = 23;
  civil.minute = 59;
  civil.second = 59;
  if (!time::valid_civil(civil)) return std::nullopt;
  return time::from_civil(civil);
}

OrgResult<std::optional<std::string>> read_expires(const InviteOptions& options) {
  if (!options.expires) return std::optional<std::string>{};
  const std::string& value = *options.expires;
  std::optional<time::Instant> at;
  if (auto parsed = time::parse_rfc3339(value); parsed.ok()) {
    at = *parsed;
  } else {
    at = read_date(value);
  }
  if (!at) return usage_failure("--expires takes a date (2026-12-31) or a time (RFC 3339)");
  std::string text = time::format_rfc3339(*at);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return std::optional<std::string>(std::move(text));
}

OrgResult<InviteTarget> read_target(const OrgContext& context, const InviteOptions& options) {
  const bool assessment = options.assessment.has_value(), job = options.job.has_value();
  if (assessment && job) return usage_failure("give --assessment or --job, not both");
  if (assessment && options.stage) return usage_failure("--stage goes with --job");
  if (!assessment && !job)
    return usage_failure("invite to what: --assessment ID, or --job ID [--stage ID]");
  InviteTarget target;
  if (assessment) {
    target.assessment = *options.assessment;
    target.label = target.assessment;
    return target;
  }
  const std::string job_id = *options.job;
  VQ_ASSIGN(json answer,
            ::vq::org::call_api(context, "GET",
                                "/public/v1/jobs/" + ::vq::org::escape_path_segment(job_id), {},
                                std::nullopt, std::nullopt));
  json stages = json::array();
  if (answer.is_object() && answer.contains("stages") && answer["stages"].is_array()) {
    for (const auto& stage : answer["stages"]) {
      if (stage.is_object() && stage.contains("assessment") && stage["assessment"].is_string())
        stages.push_back(stage);
    }
  }
  const json* chosen = nullptr;
  if (options.stage) {
    const std::string& wanted = *options.stage;
    chosen = find_by_id_or_name(stages, wanted);
    if (!chosen) {
      return OrgError{"not_found", "job " + job_id + " has no assessment stage " + wanted, 404};
    }
  } else if (stages.size() == 1) {
    chosen = &stages[0];
  } else {
    return usage_failure("job " + job_id + " has " + std::to_string(stages.size()) +
                         " assessment stages; pick one with --stage");
  }
  target.assessment = (*chosen)["assessment"].get<std::string>();
  target.job = job_id;
  if (chosen->contains("id") && (*chosen)["id"].is_string())
    target.stage = (*chosen)["id"].get<std::string>();
  target.label =
      text_member(answer, "title", job_id) + " · " + text_member(*chosen, "name", "stage");
  return target;
}

void print_dry_run_invites(const Ui& ui, const std::vector<json>& bodies,
                           const std::vector<InvitePerson>& people, const InviteTarget& target) {
  if (ui.json) {
    print_record(ui, json{{"dry_run", true}, {"invites", bodies}});
    return;
  }
  ui::Styled out = ui::glyph(ui, ui::GlyphKind::Bullet) + " Would invite " +
                   people_text(people.size()) + " to " + ui::paint(st::emphasis, target.label) +
                   ":\n";
  for (const auto& person : people) {
    if (person.name) {
      out += "  " + ui::pad_right(ui::Styled(person.email), 32) + "  " +
             ui::paint(st::dim, *person.name) + "\n";
    } else {
      out += "  " + person.email + "\n";
    }
  }
  ui::write_text(platform::Stream::Out, out, *ui.terminal);
}

}  // namespace

std::string people_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " person" : " people");
}

const json* find_by_id_or_name(const json& objects, std::string_view text) {
  if (!objects.is_array()) return nullptr;
  for (const auto& o : objects) {
    if (!o.is_object()) continue;
    if (o.contains("id") && o["id"].is_string() && o["id"].get<std::string>() == text) return &o;
    if (o.contains("name") && o["name"].is_string() &&
        utf8::equals_ascii_nocase(o["name"].get<std::string>(), text))
      return &o;
  }
  return nullptr;
}

ui::Styled render_invite_results(bool unicode, const json& results, std::string_view label) {
  ui::Styled out;
  std::size_t failed = 0, total = 0;
  for (const auto& entry : results) {
    ++total;
    const ui::Styled email = ui::pad_right(ui::Styled(text_member(entry, "email", "")), 32);
    if (entry.is_object() && entry.contains("error")) {
      ++failed;
      const std::string message = text_member(entry["error"], "message", "failed");
      out += ui::paint(st::failure, unicode ? "✗" : "x") + " " + email + "  " +
             ui::paint(st::failure, message) + "\n";
      continue;
    }
    const json invite = entry.is_object() && entry.contains("invite") ? entry["invite"] : json();
    out += ui::paint(st::ok, unicode ? "✓" : "+") + " " + email + "  " +
           ui::paint(st::dim, text_member(invite, "session", ""));
    if (invite.is_object() && invite.value("replayed", json(false)) == json(true))
      out += ui::paint(st::dim, " (already invited)");
    out += "\n";
  }
  out += "\n" + ui::paint(st::emphasis, "Invited " + people_text(total - failed)) + " to " +
         std::string(label);
  if (failed > 0) out += ui::paint(st::failure, "; " + std::to_string(failed) + " failed");
  out += "\n";
  return out;
}

OrgResult<int> run_invite(const OrgCall& call, const InviteOptions& options) {
  VQ_ASSIGN(std::vector<InvitePerson> people, read_people(options));
  VQ_ASSIGN(std::optional<std::string> expires, read_expires(options));
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(InviteTarget target, read_target(context, options));
  target.expires_at = std::move(expires);
  const Ui ui = ui_of(context, call.terminal);

  std::vector<json> bodies;
  bodies.reserve(people.size());
  for (const auto& person : people) bodies.push_back(invite_body(target, person));

  if (options.dry_run) {
    print_dry_run_invites(ui, bodies, people, target);
    return 0;
  }
  if (people.size() > 1 && !options.yes) {
    // A list goes out only on a yes: asked on a terminal, else given with --yes.
    const bool terminal = call.terminal.is_terminal(platform::Stream::In) &&
                          call.terminal.is_terminal(platform::Stream::Out);
    if (!terminal || context.json) {
      return usage_failure("inviting " + people_text(people.size()) +
                           " needs a yes: pass --yes to go ahead (or --dry-run to see what it "
                           "would send)");
    }
    if (!ui::confirm("Invite " + people_text(people.size()) + " to " + target.label + "?",
                     call.terminal)) {
      ui::write_text(platform::Stream::Out, "Nothing sent.\n", call.terminal);
      return 0;
    }
  }
  const std::string key = "cli-" + session::lib::random_hex(12);
  std::vector<json> results;
  if (people.size() == 1) {
    VQ_ASSIGN(json invite,
              ::vq::org::post_with_retry(context, "/public/v1/invites", bodies[0], key));
    results.push_back({{"email", people[0].email}, {"invite", invite}});
  } else {
    for (std::size_t start = 0, k = 0; start < people.size(); start += kBatch, ++k) {
      const std::size_t end = std::min(people.size(), start + kBatch);
      std::optional<Spinner> spinner;
      if (!context.json)
        spinner.emplace(Spinner::start_owned(ui, "Inviting " + people_text(end - start)));
      json batch = json::array();
      for (std::size_t i = start; i < end; ++i) batch.push_back(bodies[i]);
      auto answer =
          ::vq::org::post_with_retry(context, "/public/v1/invites/bulk", json{{"invites", batch}},
                                     key + "-" + std::to_string(k));
      if (!answer.ok()) {
        for (std::size_t i = start; i < end; ++i) {
          results.push_back(
              {{"email", people[i].email},
               {"error", {{"error", answer.error().code}, {"message", answer.error().message}}}});
        }
        if (spinner) std::move(*spinner).fail(answer.error().message);
        continue;
      }
      const json& answered = *answer;
      const json listed =
          answered.is_object() && answered.contains("results") && answered["results"].is_array()
              ? answered["results"]
              : json::array();
      for (std::size_t i = start; i < end; ++i) {
        const std::size_t n = i - start;
        if (n >= listed.size()) {
          // An answer shorter than the batch: whoever it left out was not seen to be invited.
          results.push_back({{"email", people[i].email},
                             {"error",
                              {{"error", "no_result"},
                               {"message", "the backend gave no result for this person"}}}});
          continue;
        }
        const json& result = listed[n];
        if (result.is_object() && result.contains("invite") && result["invite"].is_object()) {
          results.push_back({{"email", people[i].email}, {"invite", result["invite"]}});
        } else {
          results.push_back(
              {{"email", people[i].email},
               {"error",
                result.is_object() && result.contains("error") ? result["error"] : json(nullptr)}});
        }
      }
      if (spinner) std::move(*spinner).ok();
    }
  }
  const std::size_t failed = count_failed(results);
  const std::size_t invited = results.size() - failed;
  if (context.json) {
    print_record(ui, json{{"failed", failed}, {"invited", invited}, {"results", results}});
  } else {
    ui::write_text(platform::Stream::Out,
                   render_invite_results(context.unicode, results, target.label), call.terminal);
  }
  return failed > 0 ? 5 : 0;
}

}  // namespace vq::cli::org
