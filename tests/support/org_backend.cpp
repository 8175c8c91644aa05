#include "support/org_backend.hpp"

#include <cstdlib>
#include <map>

namespace vq::testkit {
namespace {

using nlohmann::json;

std::string decode_form(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

json seed() {
  json d;
  d["assessments"] = json::array({
      {{"id", "asm_api"},
       {"name", "API design"},
       {"profile", "local"},
       {"version", 3},
       {"created_at", "2026-01-05T09:00:00Z"}},
      {{"id", "asm_sql"},
       {"name", "SQL tuning"},
       {"profile", "vm"},
       {"version", 1},
       {"created_at", "2026-02-11T14:30:00Z"}},
      {{"id", "asm_ui"},
       {"name", "Front end pairing with a rather long assessment name"},
       {"profile", "local"},
       {"version", 2},
       {"created_at", "2026-03-01T10:00:00Z"}},
  });
  d["jobs"] = json::array({
      {{"id", "job_be"},
       {"title", "Backend engineer"},
       {"state", "open"},
       {"version", 4},
       {"stages",
        {{{"id", "st_screen"}, {"name", "Screen"}},
         {{"id", "st_design"}, {"name", "Design"}, {"assessment", "asm_api"}},
         {{"id", "st_sql"}, {"name", "SQL"}, {"assessment", "asm_sql"}}}},
       {"applications", 12},
       {"needs_review", 2}},
      {{"id", "job_fe"},
       {"title", "Front end engineer"},
       {"state", "open"},
       {"version", 1},
       {"stages",
        {{{"id", "st_intro"}, {"name", "Intro call"}},
         {{"id", "st_pair"}, {"name", "Pairing"}, {"assessment", "asm_ui"}}}},
       {"applications", 3},
       {"needs_review", 0}},
      {{"id", "job_old"},
       {"title", "Data analyst"},
       {"state", "archived"},
       {"version", 9},
       {"stages", json::array()},
       {"applications", 40},
       {"needs_review", 0}},
  });
  d["candidates"] = json::array({
      {{"id", "cand_ann"},
       {"name", "Ann Lee"},
       {"email", "ann@example.com"},
       {"sessions", 2},
       {"latest_score", 4.2},
       {"last_invited_at", "2026-03-02T08:00:00Z"},
       {"status", "review"},
       {"assessment", "asm_api"}},
      {{"id", "cand_bo"},
       {"name", "Bo Yi"},
       {"email", "bo@example.com"},
       {"sessions", 1},
       {"latest_score", nullptr},
       {"last_invited_at", "2026-03-04T08:00:00Z"},
       {"status", "active"},
       {"assessment", "asm_sql"}},
  });
  d["sessions"] = json::array({
      {{"id", "ses_ann1"},
       {"state", "submitted"},
       {"candidate_label", "Ann Lee"},
       {"assessment", "asm_api"},
       {"submitted_at", "2026-03-03T17:45:10Z"}},
      {{"id", "ses_bo1"},
       {"state", "recording"},
       {"candidate_label", "Bo Yi"},
       {"assessment", "asm_sql"},
       {"submitted_at", nullptr}},
  });
  d["scorecards"] = {
      {"ses_ann1",
       {{"session", "ses_ann1"},
        {"status", "final"},
        {"version", 2},
        {"overall", 3.84},
        {"dimensions",
         {{{"id", "design"}, {"score", 5}},
          {{"id", "testing"}, {"score", 3}},
          {{"id", "communication"}, {"score", 1}}}},
        {"review_url", "https://app.example.test/review/ses_ann1"}}},
  };
  d["review"] = json::array({
      {{"session", "ses_ann1"},
       {"name", "Ann Lee"},
       {"job_title", "Backend engineer"},
       {"stage_name", "Design"},
       {"submitted_at", "2026-03-03T17:45:10Z"},
       {"mine", true}},
      {{"session", "ses_cy1"},
       {"name", "Cy Ode"},
       {"job_title", "Front end engineer"},
       {"stage_name", "Pairing"},
       {"submitted_at", "2026-03-05T11:00:00Z"},
       {"mine", false}},
  });
  d["members"] = json::array({
      {{"name", "Owner One"}, {"email", "owner@example.com"}, {"role", "owner"}},
      {{"name", "Rev Iewer"}, {"email", "reviewer@example.com"}, {"role", "reviewer"}},
  });
  return d;
}

HttpReply reply(int status, const json& body) {
  return Answer::json(status, body).reply();
}

HttpReply not_found(std::string_view what, std::string_view id) {
  return Answer::error(404, "not_found", "no " + std::string(what) + " " + std::string(id)).reply();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(decode_form(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : decode_form(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

struct OrgBackend::State {
  mutable std::mutex mu;
  std::string key;
  json data = seed();
  std::set<std::string> refused;
  std::map<std::string, std::set<std::size_t>> drops;
  std::map<std::string, std::size_t> calls;
  std::map<std::string, json> replies_by_key;  // idempotency key -> the answer made for it
  std::size_t made = 0;

  std::optional<HttpReply> refuse_key(const RouteCall& call) const {
    if (call.request.header("Authorization") == "Bearer " + key) return std::nullopt;
    return Answer::error(401, "unauthorized", "that API key is not valid").reply();
  }

  // The answer after the route's drop rule: acted on, then cut off when so scripted.
  HttpReply finish(const std::string& route, HttpReply answer) {
    const std::size_t n = calls[route]++;
    auto it = drops.find(route);
    if (it != drops.end() && it->second.count(n)) answer.drop_connection = true;
    return answer;
  }

  HttpReply list(const RouteCall& call, const json& records, std::string_view q_field_a,
                 std::string_view q_field_b) {
    std::size_t limit = 50, offset = 0;
    bool everyone = false;
    std::vector<std::pair<std::string, std::string>> filters;
    for (auto& [name, value] : query_pairs(call.request.query)) {
      if (name == "limit") {
        limit = std::strtoul(value.c_str(), nullptr, 10);
      } else if (name == "cursor") {
        if (value.rfind("c", 0) != 0) return Answer::error(400, "bad_cursor", "bad cursor").reply();
        offset = std::strtoul(value.c_str() + 1, nullptr, 10);
      } else if (name == "scope") {
        everyone = value == "all";
      } else {
        filters.emplace_back(name, value);
      }
    }
    json rows = json::array();
    for (const auto& r : records) {
      if (r.contains("mine") && !everyone && !r["mine"].get<bool>()) continue;
      bool keep = true;
      for (const auto& [name, value] : filters) {
        if (name == "q") {
          auto has = [&](std::string_view f) {
            return r.contains(f) && r[f].is_string() &&
                   r[f].get<std::string>().find(value) != std::string::npos;
          };
          keep = keep && (has(q_field_a) || has(q_field_b));
        } else {
          keep = keep && r.contains(name) && r[name] == value;
        }
      }
      if (keep) rows.push_back(r);
    }
    json page = json::array();
    for (std::size_t i = offset; i < rows.size() && page.size() < limit; ++i)
      page.push_back(rows[i]);
    json next = offset + page.size() < rows.size()
                    ? json("c" + std::to_string(offset + page.size()))
                    : json(nullptr);
    return reply(200, {{"data", page}, {"next_cursor", next}});
  }

  json* find(std::string_view collection, std::string_view id) {
    for (auto& r : data[std::string(collection)]) {
      if (r.value("id", "") == id) return &r;
    }
    return nullptr;
  }

  json make_invite(const json& body) {
    ++made;
    const std::string id = "inv_" + std::to_string(made);
    json invite = {{"id", id},
                   {"session", "ses_" + id},
                   {"email", body.value("email", "")},
                   {"assessment", body.value("assessment", "")},
                   {"replayed", false}};
    for (const char* k : {"name", "external_id", "expires_at", "job", "stage"}) {
      if (body.contains(k)) invite[k] = body[k];
    }
    return invite;
  }

  bool refused_email(const json& body) const { return refused.count(body.value("email", "")) > 0; }

  static json replayed(json answer) {
    auto mark = [](json& invite) {
      if (invite.is_object()) invite["replayed"] = true;
    };
    if (answer.contains("results")) {
      for (auto& r : answer["results"]) {
        if (r.contains("invite")) mark(r["invite"]);
      }
    } else {
      mark(answer);
    }
    return answer;
  }
};

OrgBackend::OrgBackend(BackendDouble& backend, std::string key)
    : backend_(backend), state_(std::make_shared<State>()) {
  state_->key = std::move(key);
  auto s = state_;
  auto guarded = [s](std::string route, auto body) {
    return [s, route, body](RouteCall& call) -> HttpReply {
      std::lock_guard lock(s->mu);
      if (auto refused = s->refuse_key(call)) return *refused;
      return s->finish(route, body(call));
    };
  };
  auto add = [&](std::string route, auto body) { backend_.add_route(route, guarded(route, body)); };
  auto add_list = [&](std::string route, std::string collection, std::string qa, std::string qb) {
    add(route,
        [s, collection, qa, qb](RouteCall& c) { return s->list(c, s->data[collection], qa, qb); });
  };
  auto add_show = [&](std::string route, std::string collection, std::string what) {
    add(route, [s, collection, what](RouteCall& c) {
      const std::string& id = c.params.at("id");
      if (json* r = s->find(collection, id)) return reply(200, *r);
      return not_found(what, id);
    });
  };
  auto body_of = [](const RouteCall& c) { return json::parse(c.request.body, nullptr, false); };

  add_list("GET /public/v1/assessments", "assessments", "name", "name");
  add_show("GET /public/v1/assessments/{id}", "assessments", "assessment");
  add("POST /public/v1/assessments", [body_of](RouteCall& c) {
    json b = body_of(c);
    if (!b.is_object()) return Answer::error(400, "bad_request", "not a JSON object").reply();
    b["id"] = "asm_new";
    return reply(201, b);
  });
  add_list("GET /public/v1/jobs", "jobs", "title", "title");
  add_show("GET /public/v1/jobs/{id}", "jobs", "job");
  add("POST /public/v1/jobs", [body_of](RouteCall& c) {
    json b = body_of(c);
    if (!b.is_object()) return Answer::error(400, "bad_request", "not a JSON object").reply();
    b["id"] = "job_new";
    b["state"] = "open";
    b["version"] = 1;
    return reply(201, b);
  });
  add("PATCH /public/v1/jobs/{id}", [s, body_of](RouteCall& c) {
    json* job = s->find("jobs", c.params.at("id"));
    if (!job) return not_found("job", c.params.at("id"));
    json b = body_of(c);
    if (b.contains("expected_version") && b["expected_version"] != (*job)["version"])
      return Answer::error(409, "version_conflict", "the job changed since that version").reply();
    for (const char* k : {"title", "state"}) {
      if (b.contains(k)) (*job)[k] = b[k];
    }
    (*job)["version"] = (*job)["version"].get<int>() + 1;
    return reply(200, *job);
  });
  add("POST /public/v1/jobs/{id}/close", [s](RouteCall& c) {
    json* job = s->find("jobs", c.params.at("id"));
    if (!job) return not_found("job", c.params.at("id"));
    (*job)["state"] = "closed";
    return reply(200, *job);
  });
  add_list("GET /public/v1/candidates", "candidates", "name", "email");
  add_show("GET /public/v1/candidates/{id}", "candidates", "candidate");
  add_list("GET /public/v1/sessions", "sessions", "candidate_label", "candidate_label");
  add_show("GET /public/v1/sessions/{id}", "sessions", "session");
  add("GET /public/v1/sessions/{id}/scorecard", [s](RouteCall& c) {
    const std::string& id = c.params.at("id");
    auto& cards = s->data["scorecards"];
    if (!cards.contains(id)) return not_found("scorecard for", id);
    return reply(200, cards[id]);
  });
  add("POST /public/v1/sessions/{id}/decision", [s, body_of](RouteCall& c) {
    const std::string& id = c.params.at("id");
    if (!s->find("sessions", id)) return not_found("session", id);
    return reply(200, {{"session", id}, {"decision", body_of(c)}});
  });
  add("POST /public/v1/invites/{id}/cancel", [s](RouteCall& c) {
    const std::string& id = c.params.at("id");
    json* session = s->find("sessions", id);
    if (!session) return not_found("invite of session", id);
    (*session)["state"] = "expired";
    return reply(200, {{"session", id}, {"cancelled", true}});
  });
  add("POST /public/v1/invites", [s, body_of](RouteCall& c) {
    const auto key = c.request.header("idempotency-key").value_or("");
    if (auto it = s->replies_by_key.find(key); !key.empty() && it != s->replies_by_key.end())
      return reply(200, State::replayed(it->second));
    json b = body_of(c);
    if (s->refused_email(b))
      return Answer::error(422, "invalid_email", "that address cannot receive mail").reply();
    json invite = s->make_invite(b);
    if (!key.empty()) s->replies_by_key[key] = invite;
    return reply(201, invite);
  });
  add("POST /public/v1/invites/bulk", [s, body_of](RouteCall& c) {
    const auto key = c.request.header("idempotency-key").value_or("");
    if (auto it = s->replies_by_key.find(key); !key.empty() && it != s->replies_by_key.end())
      return reply(200, State::replayed(it->second));
    json b = body_of(c);
    json results = json::array();
    for (const auto& one : b.value("invites", json::array())) {
      if (s->refused_email(one)) {
        results.push_back(
            {{"email", one.value("email", "")},
             {"error",
              {{"error", "invalid_email"}, {"message", "that address cannot receive mail"}}}});
      } else {
        results.push_back({{"invite", s->make_invite(one)}});
      }
    }
    json answer = {{"results", results}};
    if (!key.empty()) s->replies_by_key[key] = answer;
    return reply(200, answer);
  });
  add_list("GET /public/v1/review/queue", "review", "name", "name");
  add_list("GET /public/v1/members", "members", "name", "email");
}

json OrgBackend::collection(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  return state_->data[std::string(name)];
}

void OrgBackend::set_collection(std::string_view name, json records) {
  std::lock_guard lock(state_->mu);
  state_->data[std::string(name)] = std::move(records);
}

void OrgBackend::refuse_email(std::string email) {
  std::lock_guard lock(state_->mu);
  state_->refused.insert(std::move(email));
}

void OrgBackend::drop_first_try(std::string route, std::size_t nth) {
  std::lock_guard lock(state_->mu);
  state_->drops[std::move(route)].insert(nth);
}

std::size_t OrgBackend::invites_made() const {
  std::lock_guard lock(state_->mu);
  return state_->made;
}

}  // namespace vq::testkit
