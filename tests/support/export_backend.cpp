#include "support/export_backend.hpp"

#include <algorithm>
#include <cstdint>

namespace vq::testkit {

namespace {

// The value of `name` in a raw query text; empty when absent.
std::string query_value(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::uint64_t seq_of(const nlohmann::ordered_json& event) {
  auto it = event.find("seq");
  return it != event.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

ExportBackend::ExportBackend(BackendDouble& backend, std::vector<std::string> tokens)
    : backend_(backend), tokens_(std::move(tokens)) {
  backend_.add_route(kEvents, [this](RouteCall& c) { return list(c); });
  backend_.add_route(kPublicEvents, [this](RouteCall& c) { return list(c); });
}

void ExportBackend::set_events(const std::string& session,
                               std::vector<nlohmann::ordered_json> events) {
  std::lock_guard lock(mu_);
  events_[session] = std::move(events);
}

std::vector<nlohmann::ordered_json> ExportBackend::numbered(std::size_t count) {
  std::vector<nlohmann::ordered_json> out;
  for (std::size_t i = 1; i <= count; ++i) {
    // Keys out of order on purpose: the program sorts them.
    out.push_back(
        {{"seq", i}, {"kind", "ai.prompt"}, {"data", {{"text", "p" + std::to_string(i)}}}});
  }
  return out;
}

void ExportBackend::fail_request(std::size_t n, Answer answer) {
  std::lock_guard lock(mu_);
  failures_[n] = std::move(answer);
}

HttpReply ExportBackend::list(const RouteCall& call) {
  std::lock_guard lock(mu_);
  const std::size_t n = served_++;
  if (auto failure = failures_.find(n); failure != failures_.end()) return failure->second.reply();
  const std::string auth = call.request.header("Authorization").value_or("");
  if (std::none_of(tokens_.begin(), tokens_.end(),
                   [&](const std::string& t) { return auth == "Bearer " + t; })) {
    return Answer::error(401, "unauthorized", "unknown token").reply();
  }
  auto session = events_.find(call.params.at("id"));
  if (session == events_.end()) {
    return Answer::error(404, "not_found", "no such session").reply();
  }
  const std::string after_text = query_value(call.request.query, "after_seq");
  const std::string limit_text = query_value(call.request.query, "limit");
  const std::uint64_t after = after_text.empty() ? 0 : std::stoull(after_text);
  const std::size_t limit = std::min<std::size_t>(
      500, limit_text.empty() ? 500 : static_cast<std::size_t>(std::stoull(limit_text)));
  std::string body = "[";
  std::size_t taken = 0;
  for (const auto& event : session->second) {
    if (taken == limit) break;
    if (seq_of(event) <= after && event.contains("seq")) continue;
    if (taken++ > 0) body += ",";
    body += event.dump();
  }
  body += "]";
  return Answer::raw(200, std::move(body), {{"Content-Type", "application/json"}}).reply();
}

}  // namespace vq::testkit
