// The `mcp` observer: registers the session MCP server as "vantorque" in the workspace's
// `.mcp.json`, so the candidate's agent can reach it, and takes exactly that change back at the
// end of the session without disturbing what the user or another tool changed in the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "observers/observer.hpp"

namespace vq::observers::mcp {

// {"type": "stdio", "command": exe, "args": ["mcp", "--session", id]}, with "--home" and the
// VANTORQUE_HOME value appended when that is set and not empty.
json::Value session_server_entry(const std::filesystem::path& exe, std::string_view session);

// Adds the entry under mcpServers.vantorque, recording a custom undo step before the file is
// written. A file that is not a JSON object, or whose mcpServers is not one, is left alone.
Result<void> register_session_server(const ObserverContext& ctx, InstallTxn& txn);

// Undoes one registration step: when the file is as written, its earlier text comes back byte
// for byte (or it goes when there was none); otherwise only our entry is taken out (an entry
// someone changed is kept) and an earlier entry under the same name is put back.
Result<void> undo_register(const json::Value& data);

class McpAdapter final : public Observer {
 public:
  std::string_view id() const override { return "mcp"; }
  Detection detect(const ObserverContext& ctx) const override;
  Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const override;
  Result<void> uninstall(const json::Value& data) const override;
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;
};

}  // namespace vq::observers::mcp
