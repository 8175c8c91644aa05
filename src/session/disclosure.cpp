#include "session/disclosure.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text/utf8.hpp"
#include "schema/consent.hpp"
#include "session/observer_table.hpp"

namespace vq::session::disclosure {

namespace {

// Fills the one "{}" of `pattern`.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A file in the workspace as the text names it: relative parts joined with its separator.
std::string in_workspace(const ConsentTextInput& in, std::string_view relative) {
  std::string out = in.workspace_dir;
  out += in.separator;
  for (char c : relative) out += c == '/' ? in.separator : c;
  return out;
}

// The sites the browser line names.
std::string site_text(const ObserverSpec& observer, bool company_sites) {
  std::string sites;
  if (observer.config.is_object()) {
    auto origins = observer.config.find("origins");
    if (origins != observer.config.end() && origins->is_array()) {
      for (const json::Value& item : *origins) {
        if (!item.is_string()) continue;
        if (!sites.empty()) sites += ", ";
        sites += item.get_ref<const std::string&>();
      }
    }
  }
  if (!sites.empty()) return sites;
  return company_sites ? "the sites the company chose" : "no sites";
}

}  // namespace

// The consent lines of the observers, which their rows name.
namespace lines {

std::string claude_code(const ObserverSpec&, const ConsentTextInput& in) {
  if (in.sandbox) {
    return "Claude Code: this sandbox's managed hooks, and the transcripts of Claude Code "
           "sessions. Includes your prompts, the agent's replies, its tool calls and their "
           "results.";
  }
  return fill(
      "Claude Code: hooks added to {}, and the transcripts of Claude Code sessions started in "
      "the workspace (CLI and Desktop Code tab). Includes your prompts, the agent's replies, "
      "its tool calls and their results.",
      in_workspace(in, ".claude/settings.local.json"));
}

std::string codex(const ObserverSpec&, const ConsentTextInput& in) {
  if (in.sandbox) {
    return "Codex: this sandbox's managed hooks, and the rollout files of Codex sessions. "
           "Includes prompts, replies and tool calls.";
  }
  return fill(
      "Codex: hooks added to {} (Codex asks you to trust them), and the rollout files of "
      "Codex sessions started in the workspace. Includes prompts, replies and tool calls.",
      in_workspace(in, ".codex/hooks.json"));
}

std::string cursor(const ObserverSpec&, const ConsentTextInput& in) {
  return fill(
      "Cursor: hooks added to {} (they run once you trust the workspace in Cursor), for "
      "Cursor agent chats in the workspace. Includes your prompts, the agent's replies and "
      "reasoning summaries, its tool calls, file edits and accepted Tab completions.",
      in_workspace(in, ".cursor/hooks.json"));
}

std::string shell(const ObserverSpec&, const ConsentTextInput& in) {
  if (in.sandbox) {
    return "Shell: commands you run in this sandbox's terminals, with exit codes and timings.";
  }
  return "Shell: commands you run inside `vantorque shell`, with exit codes and timings. Other "
         "terminals are not recorded.";
}

std::string workspace(const ObserverSpec&, const ConsentTextInput& in) {
  const std::string& dir = in.workspace_dir;
  if (!in.snapshots) {
    return fill(
        "Workspace files: every change under {} (paths, sizes, hashes). Snapshots of the files "
        "are off because git is not installed on this computer.",
        dir);
  }
  return fill(
      "Workspace files: every change under {} (paths, sizes, hashes) and periodic snapshots "
      "of the files, kept in a private copy. Your own git history is not touched.",
      dir);
}

std::string browser(const ObserverSpec& observer, const ConsentTextInput& in) {
  return fill(
      "Browser: a separate, visibly marked browser window opened by `vantorque browser`. Page "
      "content and AI chats on {}; for other sites only the host name. Your own browser and "
      "its logins are never touched.",
      site_text(observer, in.company_sites));
}

std::string mcp(const ObserverSpec&, const ConsentTextInput& in) {
  return fill(
      "MCP: the `vantorque` task server registered in {}; every call your AI tools make to it.",
      in_workspace(in, ".mcp.json"));
}

std::string llm_gateway(const ObserverSpec&, const ConsentTextInput&) {
  return "Model calls: every request and response your AI tools send through the Vantorque "
         "gateway.";
}

}  // namespace lines

namespace {

std::string observer_line(const ObserverSpec& observer, const ConsentTextInput& in) {
  const std::string& id = observer.id;
  if (const ObserverRow* row = known_observer_row(id)) return row->disclosure(observer, in);
  return fill("{}: data from this observer (unknown to this CLI version; it will be skipped).", id);
}

std::string_view capture_line(ContentLevel content) {
  switch (content) {
    case ContentLevel::Full:
      return "Prompt and response text is kept in full.";
    case ContentLevel::Redacted:
      return "Prompt and response text is kept, with detected secrets (API keys, tokens, "
             "passwords) removed before upload.";
    case ContentLevel::Metadata:
      return "Only sizes and timings are kept, no prompt or response text.";
  }
  return "";
}

std::string duration_text(std::uint64_t secs) {
  if (secs < 3600) return std::to_string(secs / 60) + " min";
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t rest = secs % 3600;
  if (rest >= 60) return std::to_string(hours) + " h " + std::to_string(rest / 60) + " min";
  return std::to_string(hours) + " h";
}

void item(std::string& out, std::string_view text) {
  out += "  - ";
  out += text;
  out += '\n';
}

}  // namespace

std::string render(const ConsentTextInput& in) {
  std::string out;
  if (in.preamble) {
    std::string_view preamble = utf8::trim(*in.preamble);
    if (!preamble.empty()) {
      out += preamble;
      out += "\n\n";
    }
  }
  out += kHeaderPhrase;
  out += ":\n";
  for (const ObserverSpec& observer : in.observers) item(out, observer_line(observer, in));
  out += '\n';
  out += capture_line(in.content);
  out += '\n';
  if (in.call) {
    out +=
        "Video call: When you join the call, your audio, video and anything you share on screen "
        "are recorded, what is said is transcribed and chat messages are kept. Interviewers "
        "review these with your session, and they are deleted with it.\n";
  }
  out += "\nNot recorded:\n";
  if (in.sandbox) {
    item(out, "Anything on your own computer: only this sandbox is recorded.");
  } else {
    item(out, fill("Files outside {}, and the other apps on this computer.", in.workspace_dir));
    const bool shell = std::any_of(
        in.observers.begin(), in.observers.end(),
        [](const ObserverSpec& o) { return is_observer_kind(o.id, ObserverKind::kShell); });
    item(out, shell ? "Terminals other than `vantorque shell`."
                    : "Commands you type in your own terminals.");
    item(out, "Your own browser, its tabs and its logins.");
  }
  item(out, in.call ? "Your screen and keyboard; your camera and microphone when you are not in "
                      "the call."
                    : "Your screen, keyboard, camera and microphone.");
  item(out, "Anything after you submit or abort, or the time runs out.");
  if (in.disclosure) {
    out += "\nHow this is used:\n";
    for (const std::string& line : schema::consent::disclosure_lines(*in.disclosure)) {
      item(out, line);
    }
  }
  out += '\n';
  if (in.time_limit_secs) {
    out += "Time limit: " + duration_text(*in.time_limit_secs) + ".\n";
  }
  if (in.upload_to) {
    out += "The record is uploaded to " + *in.upload_to + " as you work and when you submit.\n";
    out +=
        "The company that invited you sees this record. You can see it too, after you "
        "submit.\n";
  } else {
    out += "This is an offline session: the record stays on this machine.\n";
  }
  out +=
      "Run `vantorque status` or `vantorque inspect` at any time to see everything captured. "
      "`vantorque submit` ends the session; `vantorque abort` stops it. Either one removes every "
      "hook and setting we added.\n";
  return out;
}

std::string consent_text(const InviteConsent& invite, std::string_view base_url) {
  ConsentTextInput in;
  const std::size_t header = invite.text.find(kHeaderPhrase);
  if (header != std::string::npos) {
    std::string before = invite.text.substr(0, header);
    if (!utf8::trim(before).empty()) in.preamble = std::move(before);
  }
  auto spec = [](std::string id) {
    ObserverSpec o;
    o.id = std::move(id);
    return o;
  };
  for (const std::string& id : invite.observers) in.observers.push_back(spec(id));
  if (invite.profile != Profile::Browser) {
    for (const ObserverRow& row : observer_rows()) {
      if (row.implicit && std::find(invite.observers.begin(), invite.observers.end(), row.id) ==
                              invite.observers.end()) {
        in.observers.push_back(spec(std::string(row.id)));
      }
    }
  }
  in.workspace_dir = "<task folder>";
  if (invite.time_limit_secs != 0) in.time_limit_secs = invite.time_limit_secs;
  in.upload_to = std::string(base_url);
  in.disclosure = invite.disclosure;
  in.sandbox = invite.profile == Profile::Vm;
  in.call = invite.call;
  in.company_sites = true;
  in.content = invite.content;
  return render(in);
}

std::string text_sha256(std::string_view text) {
  return crypto::sha256_hex(text);
}

}  // namespace vq::session::disclosure
