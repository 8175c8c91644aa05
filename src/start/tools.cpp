#include "start/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/time.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/observer_table.hpp"
#include "start/arm.hpp"

namespace vq::start::arm {
namespace {

constexpr std::string_view kProbeManifest =
    "schema = 1\nsession = \"probe\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"1m\"\n";

}  // namespace

std::vector<ToolProbe> probe_agent_tools(const std::filesystem::path& home,
                                         const std::vector<std::string>& ids) {
  auto parsed = schema::Manifest::parse_toml(kProbeManifest);
  if (!parsed.ok()) {  // a constant that always parses; anything else is a defect
    std::fputs("probe manifest\n", stderr);
    std::abort();
  }
  const auto manifest = std::make_shared<const schema::Manifest>(std::move(*parsed));
  std::vector<ToolProbe> rows;
  for (const std::string& id : ids) {
    const session::ObserverRow* tool = session::observer_row(id);
    if (tool == nullptr || tool->kind != session::ObserverKind::kAgent) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const ToolProbe& r) { return r.id == id; }))
      continue;
    const observers::ObserverHandle observer = observer_by_id(id);
    if (!observer) continue;
    observers::ObserverContext ctx;
    ctx.session = "probe";
    ctx.observer = schema::ObserverSpec{id, false, std::nullopt, nullptr};
    ctx.workspace = ctx.home = ctx.session_dir = home;
    ctx.manifest = manifest;
    ctx.recording_start = time::system_clock().now();
    const observers::Detection found = observer->detect(ctx);
    rows.push_back(ToolProbe{id, found.version, std::string(tool->name), std::string(tool->command),
                             found.found && found.ready});
  }
  return rows;
}

}  // namespace vq::start::arm
