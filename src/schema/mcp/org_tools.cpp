#include "schema/mcp/org_tools.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace vq::schema::mcp {

namespace {

using json::Value;

// Stops a builder at the first refusal.
#define VQ_READ(var, expr)                  \
  auto var = (expr);                        \
  if (var.refusal) return *var.refusal

#define VQ_CHECK(expr)                      \
  if (auto refused_ = (expr)) return *refused_

Value text_schema(std::string_view description) {
  return {{"type", "string"}, {"description", std::string(description)}};
}

Value enum_schema(std::initializer_list<std::string_view> values) {
  Value list = Value::array();
  for (std::string_view v : values) list.push_back(std::string(v));
  return {{"type", "string"}, {"enum", std::move(list)}};
}

Value integer_schema(std::optional<std::uint64_t> min, std::optional<std::uint64_t> max,
                     std::string_view description) {
  Value s = {{"type", "integer"}, {"description", std::string(description)}};
  if (min) s["minimum"] = *min;
  if (max) s["maximum"] = *max;
  return s;
}

Value object_schema(Value properties, std::initializer_list<std::string_view> required = {}) {
  Value s = {{"type", "object"}, {"properties", std::move(properties)},
             {"additionalProperties", false}};
  if (required.size() > 0) {
    Value list = Value::array();
    for (std::string_view r : required) list.push_back(std::string(r));
    s["required"] = std::move(list);
  }
  return s;
}

ToolRequest get(std::string path) {
  return ToolRequest{"GET", std::move(path), {}, std::nullopt, std::nullopt};
}

ToolRequest with_body(std::string method, std::string path, Value body) {
  return ToolRequest{std::move(method), std::move(path), {}, std::nullopt, std::move(body)};
}

// ---- look-ups and lists ----

Value no_argument_schema() { return object_schema(Value::object()); }

Value paged_schema(Value properties) {
  properties["limit"] = integer_schema(1, 100, "page size, default 50");
  properties["cursor"] = text_schema("`next_cursor` of the previous page");
  return object_schema(std::move(properties));
}

Value paging_only_schema() { return paged_schema(Value::object()); }

using Filters = std::vector<std::pair<std::string, std::optional<std::string>>>;

Built paged_get(std::string path, const Value& args, Filters filters) {
  ToolRequest request = get(std::move(path));
  for (auto& [name, value] : filters)
    if (value) request.query.emplace_back(name, std::move(*value));
  VQ_READ(cursor, optional_text_argument(args, "cursor"));
  if (cursor.value) request.query.emplace_back("cursor", *cursor.value);
  auto limit = integer_argument(args, "limit", 1, 100);
  if (limit.refusal) return std::string("`limit` must be an integer from 1 to 100");
  if (limit.value) request.query.emplace_back("limit", std::to_string(*limit.value));
  return request;
}

Built whoami_request(const Value&) { return get("/public/v1/whoami"); }
Built list_referral_links_request(const Value&) { return get("/public/v1/referral-links"); }
Built get_referral_stats_request(const Value&) { return get("/public/v1/referral-links/stats"); }

Value list_candidates_schema() {
  return paged_schema(
      {{"q", short_text_schema("search: name or email address")},
       {"status", enum_schema({"invited", "active", "review", "decided", "expired"})},
       {"assessment", text_schema("only candidates invited to this assessment (asm_…)")}});
}

Built list_candidates_request(const Value& args) {
  VQ_READ(q, short_text_argument(args, "q"));
  VQ_READ(status, choice_argument(args, "status",
                                  {"invited", "active", "review", "decided", "expired"}));
  VQ_READ(assessment, optional_text_argument(args, "assessment"));
  return paged_get("/public/v1/candidates", args,
                   {{"q", q.value}, {"status", status.value}, {"assessment", assessment.value}});
}

Value get_candidate_schema() { return single_id_schema("candidate", "cnd_…"); }
Built get_candidate_request(const Value& args) {
  return get_by_id_request(args, "candidate", "/public/v1/candidates/{id}");
}

Value list_jobs_schema() {
  return paged_schema({{"q", short_text_schema("search: job title")},
                       {"state", enum_schema({"open", "closed", "archived"})}});
}

Built list_jobs_request(const Value& args) {
  VQ_READ(q, short_text_argument(args, "q"));
  VQ_READ(state, choice_argument(args, "state", {"open", "closed", "archived"}));
  return paged_get("/public/v1/jobs", args, {{"q", q.value}, {"state", state.value}});
}

Value get_job_schema() { return single_id_schema("job", "job_…"); }
Built get_job_request(const Value& args) {
  return get_by_id_request(args, "job", "/public/v1/jobs/{id}");
}

Built list_assessments_request(const Value& args) {
  return paged_get("/public/v1/assessments", args, {});
}

Value get_assessment_schema() { return single_id_schema("assessment", "asm_…"); }
Built get_assessment_request(const Value& args) {
  return get_by_id_request(args, "assessment", "/public/v1/assessments/{id}");
}

Value list_sessions_schema() {
  return paged_schema(
      {{"assessment", text_schema("asm_…")},
       {"state",
        enum_schema({"invited", "claimed", "recording", "submitted", "finished", "expired"})}});
}

Built list_sessions_request(const Value& args) {
  VQ_READ(assessment, optional_text_argument(args, "assessment"));
  VQ_READ(state, choice_argument(args, "state", {"invited", "claimed", "recording", "submitted",
                                                 "finished", "expired"}));
  return paged_get("/public/v1/sessions", args,
                   {{"assessment", assessment.value}, {"state", state.value}});
}

Value session_id_schema() { return single_id_schema("session", "ses_…"); }
Built get_session_request(const Value& args) {
  return get_by_id_request(args, "session", "/public/v1/sessions/{id}");
}
Built get_scorecard_request(const Value& args) {
  return get_by_id_request(args, "session", "/public/v1/sessions/{id}/scorecard");
}

Value review_queue_schema() {
  return paged_schema(
      {{"scope", enum_schema({"mine", "assigned_to_me", "unassigned", "all"})},
       {"job", text_schema("job_…")},
       {"stage", text_schema("stg_…")},
       {"q", short_text_schema("search: candidate name, address or job title")}});
}

Built review_queue_request(const Value& args) {
  VQ_READ(scope, choice_argument(args, "scope", {"mine", "assigned_to_me", "unassigned", "all"}));
  VQ_READ(job, optional_text_argument(args, "job"));
  VQ_READ(stage, optional_text_argument(args, "stage"));
  VQ_READ(q, short_text_argument(args, "q"));
  return paged_get(
      "/public/v1/review/queue", args,
      {{"scope", scope.value}, {"job", job.value}, {"stage", stage.value}, {"q", q.value}});
}

Built list_members_request(const Value& args) { return paged_get("/public/v1/members", args, {}); }

Value session_events_schema() {
  return object_schema(
      {{"session", {{"type", "string"}, {"minLength", 1}, {"description", "ses_…"}}},
       {"after_seq",
        integer_schema(0, std::nullopt, "events after this seq (default 0: from the start)")},
       {"limit", integer_schema(1, 5000, "page size, default 500")},
       {"kind", short_text_schema("an event kind (`ai.prompt`) or namespace (`ai.`)")},
       {"full_text",
        {{"type", "boolean"},
         {"description",
          "every text as recorded, uncut (default false: long text and injected prompts are "
          "cut)"}}}},
      {"session"});
}

Built session_events_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"session", "after_seq", "limit", "kind", "full_text"}));
  VQ_READ(session, check_id_argument(args, "session"));
  ToolRequest request = get(fill_path_id("/public/v1/sessions/{id}/events", *session.value));
  VQ_READ(after, integer_argument(args, "after_seq", 0, UINT64_MAX));
  if (after.value) request.query.emplace_back("after_seq", std::to_string(*after.value));
  VQ_READ(limit, integer_argument(args, "limit", 1, 5000));
  if (limit.value) request.query.emplace_back("limit", std::to_string(*limit.value));
  VQ_READ(kind, short_text_argument(args, "kind"));
  if (kind.value) request.query.emplace_back("kind", *kind.value);
  if (auto it = args.find("full_text"); it != args.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::string("`full_text` must be true or false");
    if (it->get<bool>()) request.query.emplace_back("text", "full");
  }
  return request;
}

// ---- decisions, cancellations and referral links ----

Value cancel_invite_schema() { return single_id_schema("session", "ses_… (the invite's `id`)"); }

Built cancel_invite_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"session"}));
  VQ_READ(session, check_id_argument(args, "session"));
  return with_body("POST", fill_path_id("/public/v1/invites/{id}/cancel", *session.value),
                   Value::object());
}

Value record_decision_schema() {
  return object_schema(
      {{"session", {{"type", "string"}, {"minLength", 1}, {"description", "ses_…"}}},
       {"outcome", enum_schema({"advance", "reject", "hold"})},
       {"reason",
        {{"type", "string"},
         {"minLength", 1},
         {"maxLength", 4000},
         {"description", "why, in a sentence or two"}}},
       {"scorecard_version",
        integer_schema(1, std::nullopt, "the scorecard version the decision is based on")}},
      {"session", "outcome", "reason"});
}

Built record_decision_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"session", "outcome", "reason", "scorecard_version"}));
  VQ_READ(session, check_id_argument(args, "session"));
  VQ_READ(outcome, choice_argument(args, "outcome", {"advance", "reject", "hold"}));
  if (!outcome.value) return std::string("`outcome` is required: advance, reject or hold");
  VQ_READ(reason, limited_text_argument(args, "reason", 4000));
  if (!reason.value) return std::string("`reason` is required");
  VQ_READ(version, positive_u32_argument(args, "scorecard_version"));
  Value body = Value::object();
  put_text(body, "outcome", outcome.value);
  put_text(body, "reason", reason.value);
  put_number(body, "scorecard_version", version.value);
  return with_body("POST", fill_path_id("/public/v1/sessions/{id}/decision", *session.value),
                   std::move(body));
}

constexpr std::array<std::string_view, 6> kReferralTexts = {
    "label", "utm_source", "utm_medium", "utm_campaign", "utm_content", "campaign"};

Value referral_link_schema() {
  const std::array<std::string_view, 6> descriptions = {
      "how the org tells its links apart", "e.g. apollo, linkedin", "e.g. email, social",
      "the experiment's name",             "the variant",           "staff: a named campaign link"};
  Value properties = Value::object();
  for (std::size_t i = 0; i < kReferralTexts.size(); ++i) {
    properties[std::string(kReferralTexts[i])] = {
        {"type", "string"}, {"maxLength", 100}, {"description", std::string(descriptions[i])}};
  }
  properties["max_uses"] =
      integer_schema(1, 10000, "staff, with campaign: how many sign-ups it allows");
  properties["expires_in_days"] = integer_schema(1, 365, "staff: days until the link stops working");
  properties["emails"] = {{"type", "array"},
                          {"minItems", 1},
                          {"maxItems", 200},
                          {"items", {{"type", "string"}}},
                          {"description", "staff: one personal, one-use link per address"}};
  return object_schema(std::move(properties));
}

Built create_referral_link_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"label", "utm_source", "utm_medium", "utm_campaign",
                                       "utm_content", "campaign", "max_uses", "expires_in_days",
                                       "emails"}));
  Value body = Value::object();
  for (std::string_view name : kReferralTexts) {
    VQ_READ(text, limited_text_argument(args, name, 100));
    put_text(body, name, text.value);
  }
  VQ_READ(max_uses, integer_argument(args, "max_uses", 1, 10000));
  put_number(body, "max_uses", max_uses.value);
  VQ_READ(expires, integer_argument(args, "expires_in_days", 1, 365));
  put_number(body, "expires_in_days", expires.value);
  if (auto it = args.find("emails"); it != args.end() && !it->is_null()) {
    if (!it->is_array() || it->empty() || it->size() > 200)
      return std::string("`emails` must be a list of 1 to 200 addresses");
    for (const Value& address : *it)
      if (!address.is_string()) return std::string("`emails` must be a list of addresses");
    body["emails"] = *it;
  }
  return with_body("POST", "/public/v1/referral-links", std::move(body));
}

// ---- inviting ----

Value invite_candidates_schema() {
  Value item = object_schema(
      {{"candidate", text_schema("an existing candidate (cnd_…)")},
       {"email", text_schema("emails the access link")},
       {"name", short_text_schema("how reviewers see the candidate")},
       {"external_id", short_text_schema("your own reference, echoed on the session")}});
  return object_schema(
      {{"assessment",
        text_schema("asm_…; required unless `job` is given (then the stage's assessment)")},
       {"job", text_schema("job_…: invite into this job")},
       {"stage", text_schema("stg_…: the job's stage (default: the job's only assessment stage, "
                             "or its first one with `assessment`)")},
       {"expires_at",
        {{"type", "string"},
         {"format", "date-time"},
         {"description", "when the link stops working; default 7 days, at most 30"}}},
       {"idempotency_key",
        {{"type", "string"},
         {"maxLength", 190},
         {"description",
          "makes a retry safe: the same key and arguments within 24 hours make no second "
          "invite"}}},
       {"invites",
        {{"type", "array"}, {"minItems", 1}, {"maxItems", 100}, {"items", std::move(item)}}}},
      {"invites"});
}

bool visible_ascii(std::string_view key) {
  if (key.size() > 190) return false;
  for (unsigned char c : key)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

Built invite_candidates_request(const Value& args) {
  VQ_READ(assessment, optional_text_argument(args, "assessment"));
  VQ_READ(job, optional_text_argument(args, "job"));
  VQ_READ(stage, optional_text_argument(args, "stage"));
  if (stage.value && !job.value) return std::string("`stage` needs `job`");
  if (!assessment.value && !job.value)
    return std::string(
        "`assessment` is required, or `job` (and `stage`) to invite into a job stage");
  VQ_READ(expires, optional_text_argument(args, "expires_at"));
  VQ_READ(key, optional_text_argument(args, "idempotency_key"));
  if (key.value && !visible_ascii(*key.value))
    return std::string("`idempotency_key` must be 1 to 190 visible ASCII characters");
  auto invites = args.find("invites");
  if (invites == args.end() || !invites->is_array())
    return std::string("`invites` is required: a list of {candidate | email, name}");
  if (invites->empty() || invites->size() > 100) return std::string("send 1 to 100 invites");
  Value list = Value::array();
  for (std::size_t i = 0; i < invites->size(); ++i) {
    const Value& element = (*invites)[i];
    const std::string index = std::to_string(i);
    if (!element.is_object()) return "`invites[" + index + "]` must be an object";
    if (auto unknown = first_unknown_invite_key(element))
      return "`invites[" + index + "]." + *unknown +
             "` is not a field (candidate, email, name, external_id)";
    Value invite = Value::object();
    put_text(invite, "assessment", assessment.value);
    const std::array<std::pair<std::string_view, std::string_view>, 4> fields = {
        {{"candidate", "candidate"},
         {"email", "email"},
         {"name", "candidate_label"},
         {"external_id", "external_id"}}};
    for (const auto& [field, body_key] : fields) {
      auto read = short_text_argument(element, field);
      if (read.refusal) return element_error(i, *read.refusal);
      put_text(invite, body_key, read.value);
    }
    put_text(invite, "job", job.value);
    put_text(invite, "stage", stage.value);
    put_text(invite, "expires_at", expires.value);
    list.push_back(std::move(invite));
  }
  ToolRequest request = with_body("POST", "/public/v1/invites/bulk", {{"invites", list}});
  request.idempotency_key = key.value;
  return request;
}

// ---- assessments and jobs ----

Value create_assessment_schema() {
  return object_schema(
      {{"name", short_text_schema("default: the scenario's title")},
       {"scenario", text_schema("scn_…: a published scenario of the org")},
       {"version", integer_schema(1, std::nullopt, "the scenario's version (default: its latest)")},
       {"template", text_schema("a library template's slug, instead of `scenario`")},
       {"content", [] {
          Value s = enum_schema({"full", "redacted", "metadata"});
          s["description"] = "what is captured (default: the scenario's, else full)";
          return s;
        }()},
       {"run_as", [] {
          Value s = enum_schema({"vm", "local"});
          s["description"] = "vm (Vindle) or local (Quorel); default the scenario's own";
          return s;
        }()}});
}

Built create_assessment_request(const Value& args) {
  VQ_CHECK(
      check_argument_names(args, {"name", "scenario", "version", "template", "content", "run_as"}));
  VQ_READ(scenario, optional_text_argument(args, "scenario"));
  VQ_READ(templ, optional_text_argument(args, "template"));
  if (scenario.value.has_value() == templ.value.has_value())
    return std::string("give `scenario` (scn_…) or `template` (a library slug), one of them");
  if (auto it = args.find("version"); templ.value && it != args.end() && !it->is_null())
    return std::string("`version` goes with `scenario`");
  VQ_READ(name, short_text_argument(args, "name"));
  VQ_READ(version, positive_u32_argument(args, "version"));
  VQ_READ(content, choice_argument(args, "content", {"full", "redacted", "metadata"}));
  VQ_READ(run_as, choice_argument(args, "run_as", {"vm", "local"}));
  Value body = Value::object();
  put_text(body, "name", name.value);
  put_text(body, "scenario", scenario.value);
  put_number(body, "version", version.value);
  put_text(body, "template", templ.value);
  put_text(body, "content", content.value);
  put_text(body, "run_as", run_as.value);
  return with_body("POST", "/public/v1/assessments", std::move(body));
}

Value stages_schema() {
  Value item = object_schema(
      {{"id", text_schema("stg_…: keep this existing stage (update_job)")},
       {"assessment", text_schema("asm_…")},
       {"name", short_text_schema("default: the assessment's name")},
       {"expires_days", integer_schema(1, 30, "how long its invite links work")}},
      {"assessment"});
  return {{"type", "array"},
          {"minItems", 1},
          {"description", "assessment stages, in order"},
          {"items", std::move(item)}};
}

}  // namespace

Read<std::vector<Value>> read_stages(const Value& args) {
  auto it = args.find("stages");
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_array()) return {std::nullopt, "`stages` must be a list"};
  std::vector<Value> stages;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Value& element = (*it)[i];
    const std::string index = std::to_string(i);
    if (!element.is_object()) return {std::nullopt, "`stages[" + index + "]` must be an object"};
    auto refuse = [&](const std::string& message) -> Read<std::vector<Value>> {
      return {std::nullopt, "stages[" + index + "]: " + message};
    };
    if (auto bad = check_argument_names(element, {"id", "assessment", "name", "expires_days"}))
      return refuse(*bad);
    auto id = optional_text_argument(element, "id");
    if (id.refusal) return refuse(*id.refusal);
    auto assessment = optional_text_argument(element, "assessment");
    if (assessment.refusal) return refuse(*assessment.refusal);
    if (!assessment.value) return refuse("`assessment` is required");
    auto name = short_text_argument(element, "name");
    if (name.refusal) return refuse(*name.refusal);
    auto days = integer_argument(element, "expires_days", 1, 30);
    if (days.refusal) return refuse(*days.refusal);
    Value stage = Value::object();
    put_text(stage, "assessment", assessment.value);
    put_text(stage, "id", id.value);
    put_text(stage, "name", name.value);
    put_number(stage, "expires_days", days.value);
    stages.push_back(std::move(stage));
  }
  return {std::move(stages), std::nullopt};
}

namespace {

Value create_job_schema() {
  return object_schema({{"title", short_text_schema("the job's title")},
                        {"stages", stages_schema()},
                        {"copy_from", text_schema("job_…: take that job's stages")}},
                       {"title"});
}

Built create_job_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"title", "stages", "copy_from"}));
  VQ_READ(title, short_text_argument(args, "title"));
  if (!title.value) return std::string("`title` is required");
  VQ_READ(stages, read_stages(args));
  VQ_READ(copy_from, optional_text_argument(args, "copy_from"));
  if (!stages.value && !copy_from.value)
    return std::string("give `stages` (assessments in order) or `copy_from` (job_…)");
  Value body = Value::object();
  put_text(body, "title", title.value);
  put_stages(body, std::move(stages.value));
  put_text(body, "copy_from", copy_from.value);
  return with_body("POST", "/public/v1/jobs", std::move(body));
}

Value update_job_schema() {
  return object_schema(
      {{"job", {{"type", "string"}, {"minLength", 1}, {"description", "job_…"}}},
       {"title", short_text_schema("the new title")},
       {"stages", stages_schema()},
       {"state", enum_schema({"open", "closed", "archived"})},
       {"expected_version", integer_schema(1, std::nullopt, "the version you read (get_job)")}},
      {"job"});
}

Built update_job_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"job", "title", "stages", "state", "expected_version"}));
  VQ_READ(job, check_id_argument(args, "job"));
  VQ_READ(title, short_text_argument(args, "title"));
  VQ_READ(stages, read_stages(args));
  VQ_READ(state, choice_argument(args, "state", {"open", "closed", "archived"}));
  VQ_READ(version, positive_u32_argument(args, "expected_version"));
  Value body = Value::object();
  put_text(body, "title", title.value);
  put_stages(body, std::move(stages.value));
  put_text(body, "state", state.value);
  put_number(body, "expected_version", version.value);
  if (!body_has_change(body)) return std::string("nothing to change: give `title`, `stages` or `state`");
  return with_body("PATCH", fill_path_id("/public/v1/jobs/{id}", *job.value), std::move(body));
}

Built close_job_request(const Value& args) {
  VQ_CHECK(check_argument_names(args, {"job"}));
  VQ_READ(job, check_id_argument(args, "job"));
  return with_body("POST", fill_path_id("/public/v1/jobs/{id}/close", *job.value), Value::object());
}

#undef VQ_READ
#undef VQ_CHECK

// ---- the table ----

constexpr std::string_view kWhoami =
    "The org this key belongs to (id and name), the role of the member who made the key, whether "
    "that is Vantorque platform staff (`staff`: only staff may use `campaign`, `emails` and the "
    "other staff-only options of create_referral_link), the scopes the key can use now, and the "
    "key itself. Call this first.";

OrgTool read_tool(std::string_view name, std::string_view title, std::string_view description,
                  Value (*schema)(), Built (*build)(const Value&),
                  std::optional<std::string_view> scope) {
  return OrgTool{name, title, description, schema, build, scope, true, false, false};
}

OrgTool write_tool(std::string_view name, std::string_view title, std::string_view description,
                   Value (*schema)(), Built (*build)(const Value&), std::string_view scope,
                   bool destructive = false, bool open_world = false) {
  return OrgTool{name, title, description, schema, build, scope, false, destructive, open_world};
}

std::vector<OrgTool> build_table() {
  return {
      read_tool("whoami", "Who am I", kWhoami, no_argument_schema, whoami_request, std::nullopt),
      read_tool("list_candidates", "List candidates",
                "The org's candidates, latest invite first. `q` searches names and email "
                "addresses. Each has status, session counts, latest score and decision.",
                list_candidates_schema, list_candidates_request, "candidates:read"),
      read_tool("get_candidate", "Show a candidate",
                "One candidate: addresses and every session (assessment, state, score, decision, "
                "review link). Written to the access log.",
                get_candidate_schema, get_candidate_request, "candidates:read"),
      read_tool("list_jobs", "List jobs",
                "The org's jobs (not archived unless state=archived), latest activity first, with "
                "their stages. Assessment stages name the assessment to invite with.",
                list_jobs_schema, list_jobs_request, "jobs:read"),
      read_tool("get_job", "Show a job",
                "One job with its stages and per-stage counts (applications, completed, waiting "
                "for review).",
                get_job_schema, get_job_request, "jobs:read"),
      read_tool("list_assessments", "List assessments",
                "What candidates can be invited to: id, name, version, where it runs (local, "
                "browser, vm) and time limit.",
                paging_only_schema, list_assessments_request, "assessments:read"),
      read_tool("get_assessment", "Show an assessment", "One assessment.", get_assessment_schema,
                get_assessment_request, "assessments:read"),
      write_tool("invite_candidates", "Invite candidates",
                 "Invite one or more candidates (up to 100) to an assessment, or with `job` (and "
                 "`stage`) to that job stage. Each invite names an existing candidate (cnd_…) or "
                 "an email address (emailed the link; an existing candidate with that address is "
                 "reused). Uses credits and sends email: confirm with the user first. Results are "
                 "per invite, in order; without an email, `start_url` is the only copy of the "
                 "candidate's link.",
                 invite_candidates_schema, invite_candidates_request, "invites:write", false, true),
      read_tool("list_sessions", "List sessions",
                "Sessions (one per invite), newest first: state, candidate, times, review link "
                "and, once scored, `score` (overall after reviewer overrides, the same number "
                "get_scorecard, list_candidates and review_queue show) and `ai_score` (before "
                "overrides).",
                list_sessions_schema, list_sessions_request, "sessions:read"),
      read_tool("get_session", "Show a session",
                "One session: state, candidate, times, review link, `score` (after reviewer "
                "overrides) and `ai_score` (before). Written to the access log.",
                session_id_schema, get_session_request, "sessions:read"),
      read_tool("review_queue", "Review queue",
                "Submitted sessions waiting for a decision, oldest first. scope: mine (assigned to "
                "me or to nobody, the default), assigned_to_me, unassigned, all. \"Me\" is the "
                "member who made this key.",
                review_queue_schema, review_queue_request, "sessions:read"),
      read_tool("get_scorecard", "Show a scorecard",
                "A session's latest scorecard: each dimension's score (1-5, a reviewer's override "
                "wins), overall (the mean of the scored dimensions, unscored ones left out, to 3 "
                "decimals: the session's `score`) and status. not_found until it is scored.",
                session_id_schema, get_scorecard_request, "scorecards:read"),
      read_tool("list_members", "List members",
                "The org's members (the people who review): user id, name, email, role.",
                paging_only_schema, list_members_request, "members:read"),
      read_tool("get_session_events", "Session events",
                "A session's recorded events (prompts, tool calls, commands, file changes) in "
                "`seq` order, a page at a time: pass the last event's `seq` as `after_seq` for "
                "the next page; an empty list is the end. `kind` filters by an exact kind or a "
                "namespace (`ai.`). Long text is cut (2,000 characters; prompts the candidate "
                "didn't type, such as captured system prompts, to 200) and the event marked "
                "`truncated`, keeping the text's length and SHA-256; `full_text: true` returns it "
                "whole. The first page is written to the access log.",
                session_events_schema, session_events_request, "sessions:read"),
      write_tool("create_assessment", "Create an assessment",
                 "Make an assessment candidates can be invited to, from one of the org's "
                 "published scenarios (`scenario`, `version` default latest) or a library "
                 "template (`template`: the org's own scenario is made from it and published "
                 "first). Returns the assessment (asm_…).",
                 create_assessment_schema, create_assessment_request, "assessments:write"),
      write_tool("create_job", "Create a job",
                 "Make a job (open, invite only) with its assessment stages in order, or a copy of "
                 "another job's stages (`copy_from`). Returns the job with stage ids (stg_…) to "
                 "invite into.",
                 create_job_schema, create_job_request, "jobs:write"),
      write_tool("update_job", "Update a job",
                 "Change a job's title, its stages (the whole list, in order: a stage left out is "
                 "removed; give a stage's `id` to keep it) or its state (open, closed, archived). "
                 "`expected_version` refuses the change if someone else changed the job "
                 "meanwhile.",
                 update_job_schema, update_job_request, "jobs:write"),
      write_tool("close_job", "Close a job",
                 "Close a job: it takes no new candidates (its apply page, if any, stops taking "
                 "applications); applications under way carry on. Reopen with update_job "
                 "state=open. Confirm with the user first.",
                 get_job_schema, close_job_request, "jobs:write", true),
      write_tool("cancel_invite", "Cancel an invite",
                 "Cancel an invite: its link stops working, and a session under way is ended "
                 "(revoked). It can't be undone; invite again instead. Confirm with the user "
                 "first.",
                 cancel_invite_schema, cancel_invite_request, "invites:write", true),
      write_tool("record_decision", "Record a decision",
                 "Record the decision on a submitted session: advance, reject or hold, with the "
                 "reason (required; reviewers and the candidate's decision record see it). "
                 "Recorded as the member who made this key. The latest decision is the session's "
                 "current one. Confirm with the user first.",
                 record_decision_schema, record_decision_request, "decisions:write"),
      write_tool("create_referral_link", "Create a referral link",
                 "Make a sign-up link for this org: someone who signs up with it gets their own "
                 "organization, and this org earns credits once that organization submits its "
                 "first candidate session or buys credits. The utm_* values travel with every "
                 "sign-up (analytics), so give each outreach experiment its own. Returns `data`: "
                 "one entry per link with `id`, `url` (the link to send) and the utm values. "
                 "Vantorque staff (house org owners and admins) can also pass `campaign` (a named "
                 "link, with `max_uses` and `expires_in_days`) or `emails` (one personal, one-use "
                 "link per address, up to 200; their `url` is shown only now: keep it). Other "
                 "orgs get 403 for those.",
                 referral_link_schema, create_referral_link_request, "referrals:write"),
      read_tool("list_referral_links", "List referral links",
                "This org's referral links, newest first: `id`, `kind` (referral, campaign, "
                "personal), `state`, `url` (null for personal links), the utm values, `signups` "
                "and `rewards_paid`.",
                no_argument_schema, list_referral_links_request, "referrals:read"),
      read_tool("get_referral_stats", "Referral stats",
                "Sign-ups and rewards per referral link (`data`, with each link's utm values) and "
                "in total, with `paid_this_month` against `monthly_cap`. Compare utm_campaign or "
                "utm_content values to see which outreach worked.",
                no_argument_schema, get_referral_stats_request, "referrals:read"),
  };
}

}  // namespace

std::span<const OrgTool> org_tool_table() {
  static const std::vector<OrgTool> table = build_table();
  return table;
}

const OrgTool* find_org_tool(std::string_view name) {
  for (const OrgTool& tool : org_tool_table())
    if (tool.name == name) return &tool;
  return nullptr;
}

Value org_tool_to_json(const OrgTool& tool) {
  Value annotations = {{"title", std::string(tool.title)},
                       {"readOnlyHint", tool.read_only},
                       {"openWorldHint", tool.open_world}};
  if (!tool.read_only) {
    annotations["destructiveHint"] = tool.destructive;
    annotations["idempotentHint"] = false;
  }
  return {{"name", std::string(tool.name)},
          {"title", std::string(tool.title)},
          {"description", std::string(tool.description)},
          {"inputSchema", tool.schema()},
          {"annotations", std::move(annotations)}};
}

Value collect_tools_json(std::span<const OrgTool> tools) {
  Value list = Value::array();
  for (const OrgTool& tool : tools) list.push_back(org_tool_to_json(tool));
  return list;
}

Value text_content(std::string text) {
  return Value::array({{{"type", "text"}, {"text", std::move(text)}}});
}

Value tool_success_result(const Value& answer) {
  Value structured = answer.is_object() ? answer : Value{{"data", answer}};
  return {{"content", text_content(json::to_compact(structured))},
          {"structuredContent", structured},
          {"isError", false}};
}

Value tool_error_result(std::string_view code, std::string_view message,
                        std::optional<int> status) {
  Value structured = {{"error", std::string(code)}, {"message", std::string(message)}};
  if (status) structured["status"] = *status;
  return {{"content", text_content(std::string(code) + ": " + std::string(message))},
          {"structuredContent", std::move(structured)},
          {"isError", true}};
}

}  // namespace vq::schema::mcp
