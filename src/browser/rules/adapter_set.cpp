#include "browser/rules/adapter_set.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/files.hpp"

namespace vq::resources {
extern const std::string_view adapter_generic_chat;
extern const std::string_view adapter_chatgpt;
extern const std::string_view adapter_claude_ai;
}  // namespace vq::resources

namespace vq::browser::adapter {

namespace fs = std::filesystem;

namespace adapter_set_cpp {
// Far above any adapter's rules (the built-in ones are a few KiB): a larger file is refused.
constexpr std::uint64_t kMaxAdapterBytes = std::uint64_t{1} << 20;
}  // namespace adapter_set_cpp

const std::vector<BuiltinAdapter>& builtin_adapters() {
  static const std::vector<BuiltinAdapter> kBuiltins = {
      {"generic-chat.toml", resources::adapter_generic_chat},
      {"chatgpt.toml", resources::adapter_chatgpt},
      {"claude-ai.toml", resources::adapter_claude_ai},
  };
  return kBuiltins;
}

AdapterSet parse_builtins() {
  AdapterSet out;
  for (const BuiltinAdapter& b : builtin_adapters()) {
    auto loaded = parse_adapter(b.text);
    if (!loaded.ok()) {
      std::fprintf(stderr, "builtin adapter %.*s: %s\n", static_cast<int>(b.file_name.size()),
                   b.file_name.data(), loaded.error().to_string().c_str());
      std::abort();
    }
    out.push_back(std::move(loaded).value());
  }
  return out;
}

Result<AdapterSet> load_dir_adapters(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return platform::io_error(ec.value()).context("read adapters dir " + path_lossy(dir));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".toml" || path.stem().empty()) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec) || type_ec) continue;
    files.push_back(path);
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.native() < b.native();
  });

  AdapterSet out;
  for (const fs::path& path : files) {
    auto text = platform::read_file(path, adapter_set_cpp::kMaxAdapterBytes);
    if (!text.ok()) return std::move(text).error().context("read " + path_lossy(path));
    if (!utf8::valid(*text)) {
      return Error("stream did not contain valid UTF-8").context("read " + path_lossy(path));
    }
    auto loaded = parse_adapter(*text);
    if (!loaded.ok()) return std::move(loaded).error().context("adapter " + path_lossy(path));
    out.push_back(std::move(loaded).value());
  }

  std::vector<std::string_view> ids;
  for (const LoadedAdapter& a : out) ids.push_back(a.spec.id);
  std::sort(ids.begin(), ids.end());
  if (auto dup = std::adjacent_find(ids.begin(), ids.end()); dup != ids.end()) {
    return Error("duplicate adapter id " + std::string(*dup));
  }
  return out;
}

Result<AdapterSet> load_adapters(const std::optional<fs::path>& adapters_dir,
                                 const platform::EnvLookup& env) {
  if (adapters_dir) return load_dir_adapters(*adapters_dir);
  if (std::optional<std::string> dir = env("VANTORQUE_ADAPTERS"))
    return load_dir_adapters(path_from_text(*dir));
  return parse_builtins();
}

std::vector<AdapterSummary> summaries(const AdapterSet& set) {
  std::vector<AdapterSummary> out;
  out.reserve(set.size());
  for (const LoadedAdapter& a : set) out.push_back(a.summary);
  return out;
}

json::Value summaries_json(const std::vector<AdapterSummary>& list) {
  json::Value out = json::Value::array();
  for (const AdapterSummary& s : list) out.push_back(s.to_json());
  return out;
}

std::string adapters_hash(const AdapterSet& set) {
  std::vector<std::string> lines;
  for (const LoadedAdapter& a : set) {
    lines.push_back(a.summary.id + "@" + std::to_string(a.summary.version) + ":" +
                    a.summary.sha256);
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return crypto::sha256_hex(joined);
}

}  // namespace vq::browser::adapter
