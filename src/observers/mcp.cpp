#include "observers/mcp.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "observers/files.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/install_txn.hpp"

namespace vq::observers::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServerName = "vantorque";
constexpr std::string_view kOp = "unregister_mcp";

std::string render(const json::Value& document) {
  return json::to_pretty(document) + "\n";
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

Result<void> restore(const fs::path& path, const json::Value& data) {
  VQ_ASSIGN(std::optional<std::string> current, util::read_text_if_exists(path));
  if (!current) return ok();  // the user deleted it: nothing to take back
  std::optional<std::string> previous_text;
  if (auto it = data.find("previous_text"); it != data.end() && it->is_string()) {
    previous_text = it->get<std::string>();
  }
  bool previous_existed = previous_text.has_value();
  if (auto it = data.find("previous_existed"); it != data.end() && it->is_boolean()) {
    previous_existed = it->get<bool>();
  }
  const auto written = data.find("written_sha256");
  if (written != data.end() && written->is_string() &&
      written->get<std::string>() == crypto::sha256_hex(*current)) {
    if (previous_text) return platform::write_atomic(path, *previous_text, util::kSharedFileWrite);
    if (previous_existed) return ok();
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return platform::io_error(ec.value()).context("remove " + util::display_path(path));
    return ok();
  }

  auto parsed = json::parse_for_rewrite(*current);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(util::display_path(path) + " is no longer valid JSON");
  }
  json::Value document = std::move(*parsed);
  if (document.is_object()) {
    if (auto servers = document.find("mcpServers");
        servers != document.end() && servers->is_object()) {
      const auto ours = servers->find(std::string(kServerName));
      const auto entry = data.find("entry");
      const bool ours_present = ours != servers->end();
      const bool entry_present = entry != data.end();
      const bool match = ours_present == entry_present && (!ours_present || *ours == *entry);
      if (match) {
        const auto replaced = data.find("replaced");
        if (replaced != data.end() && !replaced->is_null()) {
          (*servers)[std::string(kServerName)] = *replaced;
        } else {
          servers->erase(std::string(kServerName));
        }
      }
      if (servers->empty()) document.erase("mcpServers");
    }
  }
  if (previous_text) {
    if (auto before = json::parse_for_rewrite(*previous_text); before.ok() && *before == document) {
      return platform::write_atomic(path, *previous_text, util::kSharedFileWrite);
    }
  }
  if (previous_existed || !document.is_object() || !document.empty()) {
    return platform::write_atomic(path, render(document), util::kSharedFileWrite);
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return platform::io_error(ec.value()).context("remove " + util::display_path(path));
  return ok();
}

}  // namespace

json::Value session_server_entry(const fs::path& exe, std::string_view session) {
  json::Value args = json::Value::array({"mcp", "--session", std::string(session)});
  if (auto home = util::home_env_override()) {
    args.push_back("--home");
    args.push_back(*home);
  }
  return json::Value{{"type", "stdio"}, {"command", path_lossy(exe)}, {"args", args}};
}

Result<void> register_session_server(const ObserverContext& ctx, InstallTxn& txn) {
  const fs::path path = ctx.workspace / ".mcp.json";
  const std::string shown = util::display_path(path);
  VQ_ASSIGN(std::optional<std::string> before, util::read_text_if_exists(path));
  json::Value document = json::Value::object();
  if (before && !is_blank(*before)) {
    auto parsed = json::parse_for_rewrite(*before);
    if (!parsed.ok()) {
      return std::move(parsed).error().context(shown +
                                               " is not valid JSON; refusing to overwrite it");
    }
    document = std::move(*parsed);
    if (!document.is_object()) return Error(shown + " is not a JSON object");
  }
  auto servers = document.find("mcpServers");
  if (servers == document.end()) {
    document["mcpServers"] = json::Value::object();
    servers = document.find("mcpServers");
  } else if (!servers->is_object()) {
    return Error("mcpServers in " + shown + " is not an object");
  }
  json::Value replaced = nullptr;
  if (auto earlier = servers->find(std::string(kServerName)); earlier != servers->end()) {
    replaced = *earlier;
  }
  const json::Value entry = session_server_entry(ctx.exe, ctx.session);
  (*servers)[std::string(kServerName)] = entry;
  const std::string text = render(document);

  json::Value data = json::Value::object();
  data["op"] = std::string(kOp);
  data["path"] = shown;
  data["entry"] = entry;
  data["replaced"] = replaced;
  data["previous_existed"] = before.has_value();
  data["previous_text"] = before ? json::Value(*before) : json::Value(nullptr);
  data["written_sha256"] = crypto::sha256_hex(text);
  VQ_TRY(txn.push(CustomStep{"mcp", std::move(data)}));
  return platform::write_atomic(path, text, util::kSharedFileWrite);
}

Result<void> undo_register(const json::Value& data) {
  const auto op = data.is_object() ? data.find("op") : data.end();
  if (!data.is_object() || op == data.end() || !op->is_string() || op->get<std::string>() != kOp) {
    return Error("unknown undo step " + json::to_compact(data));
  }
  const auto path = data.find("path");
  if (path == data.end() || !path->is_string()) return Error("undo step without path");
  return restore(path_from_text(path->get<std::string>()), data);
}

Detection McpAdapter::detect(const ObserverContext&) const {
  Detection d;
  d.notes = {"Claude Code asks once whether to enable project MCP servers from .mcp.json"};
  d.version = std::string(kVersion);
  d.found = true;
  d.ready = true;
  return d;
}

Result<void> McpAdapter::install(const ObserverContext& ctx, InstallTxn& txn) const {
  return register_session_server(ctx, txn);
}

Result<void> McpAdapter::uninstall(const json::Value& data) const {
  return undo_register(data);
}

ObserverRun McpAdapter::start(std::shared_ptr<const Observer>, ObserverContext,
                              EnvelopeSender) const {
  return finished_run();
}

}  // namespace vq::observers::mcp
