// Network rule matching: for one captured exchange, the extraction document that describes it,
// every network rule of every adapter that matches it, and the fields each matching rule
// extracts. Also the narrower question of the capture: does any response-phase rule want a
// request at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "browser/rules/adapter.hpp"
#include "browser/rules/adapter_set.hpp"
#include "browser/rules/origin.hpp"

namespace vq::browser {

// One request and its response as the rules and the record builders see it. The status is
// present exactly when the exchange is in its response phase.
struct NetExchange {
  std::string method;
  std::string url;
  std::optional<std::string> request_body;
  std::optional<std::string> mime;
  std::optional<std::string> response_body;
  std::optional<std::uint16_t> status;
};

// One hit of an adapter rule.
struct RuleHit {
  AdapterSummary adapter;
  std::string rule;  // "network[{i}]" or "dom[{i}]"
  std::string emit;
  json::Value fields = json::Value::object();  // field name to value, by name
};

namespace adapter {

// {method, url, origin, host, path, query, body, text}, and in the response phase status and
// chunks. `body` is the body read as JSON when it is one JSON value, else the body text.
json::Value extraction_document(const NetExchange& exchange, const ParsedUrl& url);

// The hits of every adapter, in set order, and within an adapter in rule order.
std::vector<RuleHit> collect_rule_hits(const AdapterSet& adapters, const NetExchange& exchange,
                                       json::Value& document, const ParsedUrl& url);
// One adapter's hits. A rule with a decoder reads the document with its own `stream` member,
// which is added for that rule and taken out again, so the caller's document is unchanged.
std::vector<RuleHit> apply_network_rules(const LoadedAdapter& adapter,
                                         const NetExchange& exchange, json::Value& document,
                                         const ParsedUrl& url);

// Method (ASCII case ignored) and path glob; the phase is the callers' to check.
bool rule_matches(const CompiledRule& rule, std::string_view method, const ParsedUrl& url);
// "*" is one segment, "**" any number of segments (none included), and a "*" inside a segment
// any run of characters. Linear in the path for each pattern segment, however many "**".
bool path_glob_matches(const std::vector<std::string>& pattern,
                       const std::vector<std::string>& path);
// Whether a response or response-stream rule of an adapter covering the URL matches.
bool any_rule_wants(const AdapterSet& adapters, std::string_view method, std::string_view url);
// Whether a rule of any phase of an adapter covering the URL matches method and path: the
// exchanges whose bodies a net record keeps.
bool any_rule_matches(const AdapterSet& adapters, std::string_view method, const ParsedUrl& url);

}  // namespace adapter
}  // namespace vq::browser
