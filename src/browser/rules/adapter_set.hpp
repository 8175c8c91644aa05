// Where an adapter set comes from (the three built-ins, or every adapter file of one
// directory, never merged), the summaries that identify its adapters and the adapters hash,
// one fingerprint of the whole set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "browser/rules/adapter.hpp"
#include "platform/env.hpp"

namespace vq::browser {

// An ordered list of adapters: the order of evaluation and of every list derived from it.
using AdapterSet = std::vector<LoadedAdapter>;

namespace adapter {

struct BuiltinAdapter {
  std::string_view file_name;
  std::string_view text;
};
// generic-chat.toml, chatgpt.toml and claude-ai.toml, in that order, as shipped.
const std::vector<BuiltinAdapter>& builtin_adapters();

// The built-ins parsed in order, every call anew. A built-in that fails is a fault of the
// program, which stops with "builtin adapter {file}: {error chain}".
AdapterSet parse_builtins();

// Every regular file (links followed) of `dir` whose extension is exactly "toml", in
// ascending byte order of the names; subdirectories are not read. Fails with "read adapters
// dir {}", "read {}" (invalid UTF-8: "stream did not contain valid UTF-8"), "adapter {}" over
// the parse error, or "duplicate adapter id {}"; nothing partial is returned.
Result<AdapterSet> load_dir_adapters(const std::filesystem::path& dir);

// The recorded browser's choice of source: `adapters_dir` when set, else the directory named
// by VANTORQUE_ADAPTERS when that is set (even empty), else the built-ins.
Result<AdapterSet> load_adapters(const std::optional<std::filesystem::path>& adapters_dir,
                                 const platform::EnvLookup& env);

std::vector<AdapterSummary> summaries(const AdapterSet& set);
json::Value summaries_json(const std::vector<AdapterSummary>& summaries);

// SHA-256 (lowercase hex) of the lines "{id}@{version}:{sha256}" sorted by bytes and joined by
// line feeds: independent of the set's order, changed by any byte of any adapter text.
std::string adapters_hash(const AdapterSet& set);

}  // namespace adapter
}  // namespace vq::browser
