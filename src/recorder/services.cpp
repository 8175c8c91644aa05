#include "recorder/services.hpp"

#include "recorder/observers/observer_table.hpp"
#include "recorder/upload/final_upload.hpp"
#include "session/api.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

}  // namespace

Services Services::real() {
  Services s;
  s.observers = observer_registry;
  s.uninstall = [](const fs::path& session_dir) -> Result<std::vector<std::string>> {
    return recorder::uninstall(session_dir, observer_registry());
  };
  s.final_upload = [](UploadPart& state, const fs::path& bundle,
                      std::string_view reason) -> Result<Delivered> {
    return recorder::final_upload(state, bundle, reason);
  };
  s.fetch_record_link = [](std::string_view api, std::string_view session,
                           std::string_view token) -> Result<std::string> {
    VQ_ASSIGN(schema::RecordLink link, session::resolve::fetch_record_link(api, session, token));
    return std::move(link.url);
  };
  s.fetch_workspace_access = session::resolve::fetch_workspace_access;
  s.push_workspace = git::push_workspace;
  return s;
}

}  // namespace vq::recorder
