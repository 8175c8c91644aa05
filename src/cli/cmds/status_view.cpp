#include "cli/cmds/status_view.hpp"

#include <algorithm>

#include "base/text/path_text.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/cmds/observer_line.hpp"

namespace vq::cli::cmds {
namespace {

namespace st = ui::styles;
using session::SessionPhase;
using ui::paint;
using ui::Styled;

constexpr std::size_t kLabelWidth = 12;

// Two blanks, the label dimmed and padded, then the value; an empty label continues a row.
Styled row(std::string_view label, const Styled& value) {
  return "  " + ui::pad_right(label.empty() ? Styled() : paint(st::dim, label), kLabelWidth) +
         value + "\n";
}

Styled header(const Ui& ui, const StatusInputs& in) {
  const session::SessionRecord& r = *in.record;
  const bool stopped = !in.listening && r.phase == SessionPhase::Recording;
  Styled out = paint(st::accent_heading, "Session") + " " + paint(st::emphasis, r.session);
  const std::string phase(session::name(r.phase));
  Styled dot, word;
  if (in.listening) {
    dot = paint(st::ok, "●");
    word = paint(ui::Style{ui::Style::Color::Green, -1, true}, phase);
  } else if (stopped) {
    dot = paint(st::failure, "●");
    word = paint(st::failure, "recorder not running");
  } else {
    dot = paint(st::dim, "○");
    word = paint(st::emphasis, phase);
  }
  if (ui.unicode) out += "  " + dot;
  out += "  " + word;
  if (in.listening && in.daemon)
    out += "  " + paint(st::dim, "pid " + std::to_string(in.daemon->pid));
  return out + "\n";
}

Styled time_left(const Ui& ui, const session::SessionRecord& r, std::int64_t remaining) {
  if (remaining < 0) return paint(st::failure, "over by " + format_clock(-remaining));
  auto limit = r.manifest.time_limit_secs();
  if (!limit.ok() || *limit == 0) return paint(st::emphasis, format_clock(remaining));
  const double fraction = static_cast<double>(remaining) / static_cast<double>(*limit);
  const ui::Style& bar = fraction < 0.1 ? st::failure : fraction < 0.25 ? st::warning : st::accent;
  return ui::meter_bar(ui, fraction, 24, bar) + "  " +
         paint(st::emphasis, format_clock(remaining)) + " " +
         paint(st::dim, "of " + format_clock(static_cast<std::int64_t>(*limit)));
}

Styled captured(const Ui& ui, const recorder::DaemonStatus& d) {
  const Styled sep = ui.unicode ? paint(st::dim, " · ") : ", ";
  const auto count = [](std::uint64_t n, std::string_view what) {
    return paint(st::emphasis, std::to_string(n)) + " " + std::string(what);
  };
  Styled out =
      row("Captured", count(d.events, "events") + sep + count(d.summary.prompts, "prompts") + sep +
                          count(d.summary.responses, "responses") + sep +
                          count(d.summary.turns, "turns"));
  if (!d.summary.tool_calls.empty()) {
    std::vector<std::string> calls;
    for (const auto& [name, n] : d.summary.tool_calls)
      calls.push_back(name + " " + std::to_string(n));
    out += row("", paint(st::dim, "tool calls  " + join_limited(calls, 6)));
  }
  if (!d.summary.files_touched.empty()) {
    out += row("", paint(st::dim, "files       " + join_limited(d.summary.files_touched, 4)));
  }
  if (d.scope_pending != 0) {
    out += row("", paint(st::dim, std::to_string(d.scope_pending) +
                                      " envelopes wait for their tool session to be placed in "
                                      "scope"));
  }
  const recorder::UploadView& u = d.upload;
  if (!u.online) return out + row("Upload", "offline session, kept on this machine");
  const double fraction =
      d.head_seq == 0 ? 1.0
                      : static_cast<double>(u.stored_through) / static_cast<double>(d.head_seq);
  out += row("Upload",
             ui::meter_bar(ui, fraction, 12, st::ok) + "  " + std::to_string(u.stored_through) +
                 " of " + std::to_string(d.head_seq) + " stored" + sep +
                 paint(st::dim, "heartbeat " + (u.last_heartbeat ? format_ago(*u.last_heartbeat)
                                                                 : std::string("none yet"))));
  if (u.fatal) {
    out += row("", ui::glyph(ui, ui::GlyphKind::Fail) + " " +
                       paint(st::failure, "upload stopped: " + *u.fatal));
  } else if (u.last_error) {
    out += row("", paint(st::warning, "!") + " " + paint(st::dim, "retrying: " + *u.last_error));
  }
  return out;
}

}  // namespace

std::string join_limited(const std::vector<std::string>& texts, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  if (texts.size() > limit) out += " (+" + std::to_string(texts.size() - limit) + " more)";
  return out;
}

Styled render_status(const Ui& ui, const StatusInputs& in) {
  const session::SessionRecord& r = *in.record;
  const bool stopped = !in.listening && r.phase == SessionPhase::Recording;
  Styled out = header(ui, in);
  if (stopped) {
    out += "  " + ui::glyph(ui, ui::GlyphKind::Arrow) + " " +
           ui::style_code_spans(st::plain,
                                "The recorder stopped (the computer slept or restarted?). Nothing "
                                "is lost. Resume with `vantorque start " +
                                    r.session + "`.") +
           "\n";
  }
  if (r.workspace) out += row("Workspace", path_lossy(*r.workspace));
  if (auto remaining = r.remaining_secs(in.now); remaining && r.phase < SessionPhase::Uploaded) {
    out += row("Time left", time_left(ui, r, *remaining));
  }
  // The recorder's own health records (its journal, the disk, the spool, its pid file) that
  // say something is wrong, after the record's observers.
  std::vector<session::ObserverState> others;
  if (in.daemon) {
    for (const auto& [id, view] : in.daemon->observers) {
      if (view.status == schema::HealthStatus::Ok) continue;
      const bool listed = std::any_of(r.observers.begin(), r.observers.end(),
                                      [&](const session::ObserverState& o) { return o.id == id; });
      if (listed) continue;
      session::ObserverState o;
      o.id = id;
      o.status = session::ObserverStatus::Armed;
      others.push_back(std::move(o));
    }
  }
  if (!r.observers.empty() || !others.empty()) {
    out += "\n  " + paint(st::accent_heading, "Observers") + "\n";
    for (const session::ObserverState& o : r.observers) {
      std::optional<schema::HealthStatus> health;
      std::optional<std::string> detail = o.detail;
      if (in.daemon) {
        if (auto it = in.daemon->observers.find(o.id); it != in.daemon->observers.end()) {
          health = it->second.status;
          if (it->second.detail) detail = it->second.detail;
        }
      }
      out += observer_status_line(ui, o, health, detail) + "\n";
    }
    for (const session::ObserverState& o : others) {
      const auto& view = in.daemon->observers.at(o.id);
      out += observer_status_line(ui, o, view.status, view.detail) + "\n";
    }
  }
  if (in.daemon) out += "\n" + captured(ui, *in.daemon);
  if (r.receipt) out += row("Receipt", *r.receipt);
  if (r.error) out += row("Error", paint(st::failure, *r.error));
  if (!in.listening && in.pending_steps > 0) {
    out += "\n  " + ui::glyph(ui, ui::GlyphKind::Arrow) + " " +
           ui::style_code_spans(st::plain, std::to_string(in.pending_steps) +
                                               " installed changes are still in place; "
                                               "`vantorque cleanup` removes them.") +
           "\n";
  }
  return out;
}

}  // namespace vq::cli::cmds
