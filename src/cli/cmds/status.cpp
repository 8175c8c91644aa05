#include "cli/cmds/status.hpp"

#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "ipc/transport.hpp"
#include "start/arm.hpp"

namespace vq::cli::cmds {
namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

json health_value(const recorder::ObserverHealthView& h) {
  return {{"detail", or_null(h.detail)},
          {"running", h.running},
          {"status", std::string(schema::name(h.status))}};
}

json upload_value(const recorder::UploadView& u) {
  return {
      {"api", u.api ? json(ctx::url_for_message(*u.api)) : json()},
      {"backlog", u.backlog},
      {"fatal", or_null(u.fatal)},
      {"last_error", or_null(u.last_error)},
      {"last_heartbeat", u.last_heartbeat ? json(time::format_rfc3339(*u.last_heartbeat)) : json()},
      {"online", u.online},
      {"stored_through", u.stored_through}};
}

}  // namespace

json status_document(const StatusInputs& in) {
  const session::SessionRecord& r = *in.record;
  const recorder::DaemonStatus* d = in.daemon;
  json observers = json::array();
  for (const session::ObserverState& o : r.observers) observers.push_back(o.to_value());
  json health;
  if (d) {
    health = json::object();
    for (const auto& [id, h] : d->observers) health[id] = health_value(h);
  }
  return {
      {"api", r.api ? json(ctx::url_for_message(*r.api)) : json()},
      {"cleanup_pending_steps", in.pending_steps},
      {"error", or_null(r.error)},
      {"events", d ? json(d->events) : json()},
      {"head_seq", d ? json(d->head_seq) : json()},
      {"health", std::move(health)},
      {"observers", std::move(observers)},
      {"offline", r.offline},
      {"phase", std::string(session::name(r.phase))},
      {"receipt", or_null(r.receipt)},
      {"recorder_running", in.listening},
      {"remaining_secs", or_null(r.remaining_secs(in.now))},
      {"scope_pending", d ? json(d->scope_pending) : json()},
      {"session", r.session},
      {"summary", d ? d->summary.to_value() : json()},
      {"upload", d ? upload_value(d->upload) : json()},
      {"workspace", r.workspace ? json(path_lossy(*r.workspace)) : json()},
  };
}

Result<int> cmd_status(const session::DataHome& home, const StatusOptions& options) {
  VQ_ASSIGN(std::string id, resolve_session(home, options.session));
  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, id)));
  const bool listening =
      ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home, id)});
  const std::filesystem::path dir = session::paths::session_dir(home, id);
  // Read whatever the probe said: a recorder that stopped leaves its last counts behind. A file
  // there that cannot be read leaves them out too, but is named, so it is not taken for none.
  std::optional<recorder::DaemonStatus> daemon;
  if (auto loaded = recorder::load_daemon_status(dir)) {
    daemon = std::move(*loaded);
  } else {
    ui::emit_line(true, ui::Styled("warning: " + error_chain_line(loaded.error()) +
                                   "; the recorder's figures are left out"));
  }
  StatusInputs inputs;
  inputs.record = &record;
  inputs.daemon = daemon ? &*daemon : nullptr;
  inputs.listening = listening;
  inputs.now = time::now_utc();
  if (auto steps = vq::start::arm::install_steps(dir)) {
    inputs.pending_steps = *steps;
  } else {
    ui::emit_line(true, ui::Styled("warning: " + error_chain_line(steps.error()) +
                                   "; the changes installed for the session are left out"));
  }
  if (options.json) {
    print_json(status_document(inputs));
    return exit_code::kOk;
  }
  ui::write_text(platform::Stream::Out, render_status(Ui::detect(), inputs));
  return exit_code::kOk;
}

}  // namespace vq::cli::cmds
