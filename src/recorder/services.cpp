#include "recorder/services.hpp"

#include "platform/files.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

}  // namespace

Services Services::real() {
  Services s;
  s.uninstall = [](const fs::path& session_dir) -> Result<std::vector<std::string>> {
    std::error_code ec;
    if (!fs::exists(session_dir / "install.json", ec)) return std::vector<std::string>{};
    return Error("the install transaction cannot be undone by this build");
  };
  s.final_upload = [](RecorderState&, const fs::path&, std::string_view) -> Result<std::string> {
    return Error("uploading is not available in this build");
  };
  s.fetch_record_link = [](std::string_view, std::string_view,
                           std::string_view) -> Result<std::string> {
    return Error("backend calls are not available in this build");
  };
  s.fetch_workspace_access = [](std::string_view, std::string_view,
                                std::string_view) -> Result<schema::WorkspaceCredential> {
    return Error("backend calls are not available in this build");
  };
  s.push_workspace = git::push_workspace;
  return s;
}

}  // namespace vq::recorder
