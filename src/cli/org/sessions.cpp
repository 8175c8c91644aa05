// Commands on one candidate session: show (with its latest score), cancel its invite, record
// the decision, and the scorecard drawn as a small report.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/output.hpp"
#include "cli/ui/streams.hpp"
#include "org/url.hpp"

namespace vq::cli::org {
namespace {

using nlohmann::json;
using ::vq::org::call_api;
using ::vq::org::escape_path_segment;
namespace st = ui::styles;

std::string session_path(const std::string& id) {
  return "/public/v1/sessions/" + escape_path_segment(id);
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace

OrgResult<int> sessions_show(const OrgCall& call, const ShowOptions& options) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(std::string id, required_word(options.id, "the session id"));
  const std::string path = session_path(id);
  VQ_ASSIGN(json session, call_api(context, "GET", path, {}, std::nullopt, std::nullopt));
  // A session without a scorecard (not submitted yet) shows as it came.
  auto scorecard = call_api(context, "GET", path + "/scorecard", {}, std::nullopt, std::nullopt);
  if (scorecard.ok() && session.is_object()) {
    const json& card = *scorecard;
    auto member = [&](const char* key) {
      return card.is_object() && card.contains(key) ? card[key] : json(nullptr);
    };
    session["overall"] = member("overall");
    session["scorecard_status"] = member("status");
  }
  return print_record(ui_of(context, call.terminal), session);
}

OrgResult<int> sessions_cancel(const OrgCall& call, const ConfirmOptions& options) {
  VQ_ASSIGN(std::string id, required_word(options.id, "the session id"));
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(json session,
            call_api(context, "GET", session_path(id), {}, std::nullopt, std::nullopt));
  const std::string question =
      "Cancel the invite of " + text_member(session, "candidate_label", "this candidate") + " (" +
      id + ", " + text_member(session, "state", "-") +
      ")? Its link stops working and a session under way ends. This can't be undone.";
  VQ_ASSIGN(bool proceed, confirm_destructive(context, options, question, session, call.terminal));
  if (!proceed) return 0;
  VQ_ASSIGN(json answer,
            call_api(context, "POST", "/public/v1/invites/" + escape_path_segment(id) + "/cancel",
                     {}, json::object(), std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

OrgResult<int> sessions_decide(const OrgCall& call, const DecideOptions& options) {
  VQ_ASSIGN(std::string id, required_word(options.id, "the session id"));
  const OptionText& outcome = options.outcome;
  if (!outcome) return usage_failure("--outcome advance, reject or hold");
  VQ_TRY(check_choice("outcome", *outcome, {"advance", "reject", "hold"}));
  const std::string reason(utf8::trim(options.reason.value_or("")));
  if (reason.empty()) return usage_failure("every decision needs a --reason");
  json body = {{"outcome", *outcome}, {"reason", reason}};
  if (options.scorecard_version) {
    auto version = parse_u32(*options.scorecard_version);
    if (!version) return usage_failure("--scorecard-version is a number");
    body["scorecard_version"] = *version;
  }
  if (options.dry_run) {
    return print_dry_run(
        Ui::make(80, Ui::detect(call.terminal).unicode, options.json, call.terminal), options.json,
        "record " + *outcome + " on " + id, body);
  }
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(json answer,
            call_api(context, "POST", session_path(id) + "/decision", {}, body, std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

OrgResult<int> scorecard_show(const OrgCall& call, const ShowOptions& options) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(std::string id, required_word(options.id, "the session id"));
  VQ_ASSIGN(json card, call_api(context, "GET", session_path(id) + "/scorecard", {}, std::nullopt,
                                std::nullopt));
  const Ui ui = ui_of(context, call.terminal);
  if (context.json) return print_record(ui, card);
  ui::write_text(platform::Stream::Out, render_scorecard(ui, card), call.terminal);
  return 0;
}

ui::Styled render_scorecard(const Ui& ui, const json& card) {
  const json empty = json::object();
  const json& c = card.is_object() ? card : empty;
  const std::string version = vq::json::to_compact(c.contains("version") ? c["version"] : json());
  ui::Styled out = ui::paint(st::accent_heading, "Scorecard") + " " +
                   ui::paint(st::emphasis, text_member(c, "session", "")) + "  " +
                   ui::paint(st::dim, text_member(c, "status", "-") + " · version " + version) +
                   "\n";
  out += "  " + ui::pad_right(ui::paint(st::dim, "overall"), 22);
  if (c.contains("overall") && c["overall"].is_number()) {
    out += ui::paint(st::emphasis, one_decimal(c["overall"].get<double>()) + " / 5");
  } else {
    out += "-";
  }
  out += "\n";
  if (c.contains("dimensions") && c["dimensions"].is_array()) {
    for (const auto& d : c["dimensions"]) {
      out += "  " + ui::pad_right(ui::Styled(text_member(d, "id", "")), 22);
      const json* score = d.is_object() && d.contains("score") ? &d["score"] : nullptr;
      if (score && score->is_number_integer() && score->get<std::int64_t>() >= 0) {
        const auto n = score->get<std::int64_t>();
        const ui::Style style = n >= 4 ? st::ok : n == 3 ? st::accent : st::failure;
        out +=
            ui::meter_bar(ui, static_cast<double>(n) / 5.0, 10, style) + "  " + std::to_string(n);
      } else {
        out += ui::paint(st::dim, ui::meter_bar(ui, 0, 10, st::dim)) + "  -";
      }
      out += "\n";
    }
  }
  if (c.contains("review_url") && c["review_url"].is_string()) {
    ui::Style link = st::code;
    link.underline = true;
    out += "\n  " + ui::paint(link, text_member(c, "review_url", "")) + "\n";
  }
  return out;
}

}  // namespace vq::cli::org
