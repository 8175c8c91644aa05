// Browser records: the JSON objects that the recorded browser contributes to a recording
// (navigations, tabs, copy and paste counts, network exchanges and adapter hits), and the
// builders that make them from what the browser or the page script reports.
//
// The builders apply the allowlist and its off-allowlist policy, cut long texts, and check
// every page report against the allowlist and the loaded adapters: nothing a page sends is
// trusted as it comes. They never fail; an observation that may not be recorded gives no
// record. Records are built as free-form JSON objects (keys in byte order, optional members
// left out).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "browser/rules/adapter_set.hpp"
#include "browser/rules/origin.hpp"
#include "browser/rules/rules.hpp"

namespace vq::browser {

// The capture context every builder receives; built once per capture and only read.
struct CaptureRules {
  Allowlist allowlist;
  AdapterSet adapters;
  std::size_t max_body_bytes = kMaxBodyBytes;

  static constexpr std::size_t kMaxBodyBytes = 2'097'152;
};

// Where a page report came from. The DevTools path's page script never sends network
// reports (the protocol sees the network itself), so "net" reports from its binding are a
// page's own invention and are refused.
enum class ReportPath { DevTools, Extension };

// Longest text of one DOM field in an adapter record.
inline constexpr std::size_t kMaxDomFieldBytes = 1'048'576;
// Longest URL kept of a request that a page off the allowlist made to an admitted address:
// what names an exchange of an admitted site is far shorter, and a longer path is that page's
// own text, which it could otherwise write into the journal as fast as it likes.
inline constexpr std::size_t kMaxBareUrlBytes = 4096;

namespace adapter {
// The first adapter of the set with this id whose own origins cover the URL.
const LoadedAdapter* find_for_url(const AdapterSet& adapters, std::string_view id,
                                  const ParsedUrl& url);
}  // namespace adapter

namespace ingest {

// The longest prefix of at most `limit` bytes that ends on a character boundary, and whether
// the text was cut.
std::pair<std::string_view, bool> truncate_text(std::string_view text, std::size_t limit);

void insert_tab(json::Value& record, const std::optional<std::string>& tab);
// A floating-point number of milliseconds since the Unix epoch.
void insert_ts_ms(json::Value& record, std::optional<double> ts_ms);

// {"type":"navigation"} with "url" (without query and fragment) for a URL on the allowlist,
// "host" for one recorded by its host only; nothing for a hidden one.
std::optional<json::Value> navigation_record(const CaptureRules& rules, std::string_view url,
                                             const std::optional<std::string>& tab,
                                             std::optional<double> ts_ms);

// {"type":"tab","tab","action"} with "opener" when known.
json::Value tab_record(std::string_view tab, std::string_view action,
                       const std::optional<std::string>& opener);

// The records of one page report ("copy", "paste", "dom", and on the extension path "net"):
// none or one, after checking the report against the allowlist and the adapters. A DOM hit
// records the page's address without query and fragment.
std::vector<json::Value> page_event_records(const CaptureRules& rules, const json::Value& report,
                                            const std::optional<std::string>& tab, ReportPath path);

// Whether the page that made a request is admitted: its document when the browser names one
// (none: a worker's or the browser's own request, which is). A blob: document is judged by the
// address it was made under; an empty one stands for a page that is not known (a document's own
// load), which is never admitted.
bool page_admitted(const CaptureRules& rules, const std::optional<std::string>& document_url);

// The URL up to its query or fragment, cut to kMaxBareUrlBytes.
std::string bare_url(std::string_view url);

// Whether an exchange is recorded whole (its bodies and query kept, the adapters' network
// rules run over it): its URL is admitted, some adapter rule matches it, and the page that made
// it, its document when the browser names one, is admitted as well. A page off the allowlist
// may send what it likes to an admitted chat site's address: that is not the candidate's
// exchange.
bool records_whole(const CaptureRules& rules, std::string_view method, const ParsedUrl& url,
                   const std::optional<std::string>& document_url);

// The net record of one request or finished exchange, followed by one adapter record per
// network-rule hit. Bodies are cut to the body limit before the rules see them. Only an
// exchange that some adapter rule matches keeps its bodies and its query; every other exchange
// of an admitted site, and every one an admitted page's document did not make, is recorded with
// its method, its URL without the query, its status and type, since an admitted site's own
// session and sign-in calls carry tokens. A request off the
// allowlist under an admitted document is recorded by its host alone under the policy `host`
// and not at all otherwise.
std::vector<json::Value> net_record(const CaptureRules& rules, NetExchange exchange,
                                    std::string_view request_id,
                                    const std::optional<std::string>& tab,
                                    const std::optional<std::string>& document_url,
                                    std::optional<double> ts_ms);

// {"type":"adapter","via","adapter","rule","emit","fields","url"} and the optional members.
json::Value adapter_record(const RuleHit& hit, std::string_view via, std::string_view url,
                           const std::optional<std::string>& tab,
                           const std::optional<std::string>& request_id,
                           std::optional<double> ts_ms);

}  // namespace ingest

namespace capture {
// {"type":"navigation","host","blocked":true} for a navigation refused under `block`; the host
// is "" when the URL does not parse.
json::Value blocked_navigation_record(std::string_view url, const std::optional<std::string>& tab);
}  // namespace capture

}  // namespace vq::browser
