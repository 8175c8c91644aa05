#include "observers/normalizers/browser.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text/utf8.hpp"

namespace vq::observers {
namespace {

// `ts_ms` as milliseconds, however the number is written: fractions cut toward zero, values
// beyond the 64-bit range saturated.
std::optional<time::Instant> record_time(const json::Value& record) {
  const json::Value* m = lib::member(record, "ts_ms");
  if (m == nullptr || !m->is_number()) return std::nullopt;
  std::int64_t ms = 0;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    ms = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(u);
  } else if (m->is_number_integer()) {
    ms = m->get<std::int64_t>();
  } else {
    const double d = m->get<double>();
    if (std::isnan(d)) {
      ms = 0;
    } else if (d >= 9223372036854775807.0) {
      ms = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -9223372036854775808.0) {
      ms = std::numeric_limits<std::int64_t>::min();
    } else {
      ms = static_cast<std::int64_t>(d);
    }
  }
  return time::from_unix_millis(ms);
}

// Runs of white space as one space, both ends trimmed: the text of a network body and the same
// text rendered on the page hash alike.
std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(text, pos, c)) {
    if (utf8::is_whitespace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    utf8::append(out, c);
  }
  return out;
}

std::uint64_t next_count(BrowserCounts& counts, const std::string& key) {
  return ++counts[key];
}

struct Made {
  schema::Actor actor;
  schema::EventKind kind;
  std::map<std::string, std::string> refs;
  std::optional<std::string> dedup_key;
  std::optional<std::string> thread;
  std::optional<std::string> client;
};

std::optional<Made> tab_event(const json::Value& record, const std::optional<std::string>& tab) {
  auto action = lib::get_str(record, "action");
  if (!action || !tab) return std::nullopt;
  Made made{schema::Actor::Human, schema::events::BrowserTab{*tab, *action}, {}, {}, {}, {}};
  if (auto opener = lib::get_str(record, "opener")) made.refs["opener"] = *opener;
  return made;
}

std::optional<Made> clipboard_event(const json::Value& record, const std::string& type,
                                    std::string_view surface, const std::optional<std::string>& tab,
                                    BrowserCounts& counts) {
  const std::uint64_t chars = lib::get_u64(record, "chars");
  std::optional<std::string> origin = lib::get_str(record, "origin");
  if (!origin) origin = lib::get_str(record, "host");
  const std::string count = std::to_string(chars);
  const std::uint64_t n = next_count(counts, type + "|" + std::string(surface) + "|" + count);
  Made made{schema::Actor::Human, {}, {}, {}, {}, {}};
  if (type == "copy") {
    made.kind = schema::events::BrowserCopy{chars, origin};
  } else {
    made.kind = schema::events::BrowserPaste{chars, origin};
  }
  if (tab) made.refs["tab"] = *tab;
  made.dedup_key = "browser." + type + ":" + count + "#" + std::to_string(n);
  return made;
}

std::optional<Made> navigation_event(const json::Value& record, std::string_view surface,
                                     const std::optional<std::string>& tab, BrowserCounts& counts) {
  std::string address;
  std::string mode;
  if (auto url = lib::get_str(record, "url")) {
    address = *url;
    mode = "full";
  } else if (auto host = lib::get_str(record, "host")) {
    address = *host;
    const json::Value* blocked = lib::member(record, "blocked");
    mode = blocked != nullptr && blocked->is_boolean() && blocked->get<bool>() ? "blocked" : "host";
  } else {
    return std::nullopt;
  }
  const std::uint64_t n =
      next_count(counts, "nav|" + std::string(surface) + "|" + mode + "|" + address);
  Made made{schema::Actor::Human, schema::events::BrowserNavigation{address, tab}, {}, {}, {}, {}};
  if (mode != "full") made.refs["gated"] = mode;
  made.dedup_key =
      "browser.navigation:" + mode + ":" + crypto::sha256_hex(address) + "#" + std::to_string(n);
  return made;
}

std::optional<Made> adapter_event(const json::Value& record, std::string_view surface,
                                  const std::optional<std::string>& tab, BrowserCounts& counts) {
  auto emit = lib::get_str(record, "emit");
  if (!emit) return std::nullopt;
  const json::Value* fields_member = lib::member(record, "fields");
  const json::Value fields = fields_member ? *fields_member : json::Value();
  const std::optional<std::string> text = lib::get_str(fields, "text");
  const std::optional<std::string> thread = lib::get_str(fields, "thread");
  const std::string via = lib::get_str(record, "via").value_or("network");

  Made made{schema::Actor::Human, {}, {}, {}, thread, {}};
  std::string hashed;
  if (*emit == "ai.response" || *emit == "ai.prompt") {
    if (!text) return std::nullopt;
    if (*emit == "ai.response") {
      made.actor = schema::Actor::Agent;
      made.kind = schema::events::AiResponse{*text};
    } else {
      made.kind = schema::events::AiPrompt{*text, false};
    }
    hashed = collapse_space(*text);
  } else {
    json::Value data = fields;
    if (data.is_object()) data.erase("thread");
    hashed = json::to_compact(data);
    made.kind = lib::custom_kind(*emit, std::move(data));
  }
  const std::string digest = crypto::sha256_hex(hashed);
  const std::uint64_t n = next_count(counts, "ai|" + std::string(surface) + "|" + via + "|" +
                                                 thread.value_or("") + "|" + *emit + "|" + digest);

  const json::Value* adapter = lib::member(record, "adapter");
  const json::Value none;
  const json::Value& a = adapter ? *adapter : none;
  made.client = lib::get_str(a, "id");
  if (made.client) made.refs["adapter"] = *made.client;
  if (a.is_object()) {
    if (const json::Value* version = lib::member(a, "version"))
      made.refs["adapter_version"] = json::to_compact(*version);
  }
  if (auto sha = lib::get_str(a, "sha256")) made.refs["adapter_sha256"] = *sha;
  if (auto rule = lib::get_str(record, "rule")) made.refs["rule"] = *rule;
  made.refs["via"] = via;
  if (auto request_id = lib::get_str(record, "request_id")) made.refs["request_id"] = *request_id;
  if (tab) made.refs["tab"] = *tab;
  if (auto model = lib::get_str(fields, "model")) made.refs["model"] = *model;
  made.dedup_key = *emit + ":" + digest + "#" + std::to_string(n);
  return made;
}

}  // namespace

std::vector<schema::Event> BrowserNormalizer::normalize(const schema::Envelope& envelope,
                                                        NormalizerState& state) const {
  std::vector<schema::Event> events;
  const json::Value& record = envelope.payload;
  const std::optional<std::string> type = lib::get_str(record, "type");
  if (!type) return events;
  const std::string_view surface = schema::name(envelope.surface);
  const std::optional<std::string> tab = lib::get_str(record, "tab");
  BrowserCounts& counts = state.browser_counts("browser/counts");

  std::optional<Made> made;
  if (*type == "tab") {
    made = tab_event(record, tab);
  } else if (*type == "copy" || *type == "paste") {
    made = clipboard_event(record, *type, surface, tab, counts);
  } else if (*type == "navigation") {
    made = navigation_event(record, surface, tab, counts);
  } else if (*type == "adapter") {
    made = adapter_event(record, surface, tab, counts);
  }
  if (!made) return events;

  schema::Event event = lib::make_event(envelope, made->actor, std::move(made->kind));
  if (auto ts = record_time(record)) event.ts = *ts;
  event.refs = std::move(made->refs);
  event.dedup_key = std::move(made->dedup_key);
  event.thread = std::move(made->thread);
  event.client = std::move(made->client);
  events.push_back(std::move(event));
  return events;
}

}  // namespace vq::observers
