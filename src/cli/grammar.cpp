#include "cli/grammar.hpp"

#include "base/version.hpp"

namespace vq::cli {
namespace {

constexpr const char* kJsonHelp = "Print JSON for scripts (stable; no colour, no spinners)";
constexpr const char* kApiHelp = "Backend URL (default: VANTORQUE_API or config.toml)";
constexpr const char* kSessionHelp = "The session to act on (default: the one started last)";
constexpr const char* kDontAsk = "Don't ask";

Arg json() {
  return flag("json", kJsonHelp);
}
Arg api() {
  return opt("api", "URL", kApiHelp);
}
Arg session() {
  return opt("session", "ID", kSessionHelp);
}
Arg yes(const char* help) {
  return flag("yes", help).with_short('y');
}

Command command(std::string name, std::string about, std::string long_about = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  return c;
}

Command group(std::string name, std::string about) {
  Command c = command(std::move(name), std::move(about));
  c.subcommand_required = true;
  return c;
}

Arg id_arg() {
  return positional("id", "ID", "", true);
}

}  // namespace

const Command* Command::find_sub(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

const Arg* Command::find_long(std::string_view long_name) const {
  for (const auto& a : args) {
    if (a.is_option() && a.id == long_name) return &a;
  }
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const auto& a : args) {
    if (a.is_option() && a.short_name == c) return &a;
  }
  return nullptr;
}

Arg flag(std::string name, std::string help) {
  Arg a;
  a.kind = Arg::Kind::Flag;
  a.id = std::move(name);
  a.help = std::move(help);
  return a;
}

Arg opt(std::string name, std::string value_name, std::string help) {
  Arg a;
  a.kind = Arg::Kind::Value;
  a.id = std::move(name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg positional(std::string id, std::string value_name, std::string help, bool required) {
  Arg a;
  a.kind = Arg::Kind::Positional;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = required;
  return a;
}

Command build_cli() {
  Command root = command("vantorque", std::string(kAbout));
  root.version = std::string(kVersion);
  root.arg(opt("home", "DIR", "").hide().make_global());
  root.arg(opt("color", "WHEN",
               "Colour: auto (default; honours NO_COLOR and CLICOLOR_FORCE), always, never")
               .values({"auto", "always", "never"})
               .make_global());

  {
    Command c = command(
        "start", "Show what is recorded, open your invite, prepare the workspace, start recording",
        "Show exactly what will be recorded and ask for your consent, then open your invite, "
        "prepare the workspace, install the observers, self-test them and start recording. "
        "Saying no, or a setup step that fails, leaves your invite usable: run the same command "
        "again.\n\n"
        "SESSION is the invite link from your email, `<id>#<token>`, or a local manifest.toml. "
        "With a session id alone, or with nothing, it resumes a session already on this "
        "computer.");
    c.arg(positional("session", "SESSION",
                     "Invite link, id#token, or manifest.toml; a session id or nothing resumes",
                     false));
    c.arg(yes("Accept the consent screen without asking"));
    c.arg(api());
    c.arg(opt("dir", "DIR", "Create the workspace in DIR (default: the current directory)"));
    c.arg(flag("verbose", "Show the backend's error codes too"));
    c.arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("status", "Time left, observer health and what has been captured");
    c.arg(session()).arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("inspect", "Every captured event, one per line");
    c.arg(session()).arg(json());
    c.arg(flag("follow", "Keep printing new events as they arrive").with_short('f'));
    root.sub(std::move(c));
  }
  {
    Command c = command("shell", "Open a recorded shell in the workspace");
    c.arg(session()).arg(opt("shell", "SHELL", "zsh, bash or pwsh (default: $SHELL)"));
    root.sub(std::move(c));
  }
  {
    Command c = command("browser", "Open the session's recorded browser window");
    c.arg(positional("url", "URL", "Page to open", false)).arg(session());
    root.sub(std::move(c));
  }
  {
    Command c = command("submit", "Final snapshot, upload, remove every hook, print the receipt");
    c.arg(session()).arg(json()).arg(yes(kDontAsk));
    root.sub(std::move(c));
  }
  {
    Command c = command("record", "A link to your record and scorecard in the browser");
    c.arg(session()).arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("abort", "Stop recording and remove every hook");
    c.arg(session());
    c.arg(flag("upload", "Upload what was captured so far"));
    c.arg(flag("discard", "Throw away what was captured").conflicts("upload"));
    c.arg(yes("Same as --upload"));
    c.arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("cleanup", "Remove anything a crashed session left behind");
    c.arg(session()).arg(flag("force", "Also clean up a session that is still recording"));
    root.sub(std::move(c));
  }
  {
    Command c = command("doctor", "Check tools, trust prompts, permissions and connectivity");
    c.arg(json()).arg(api()).arg(flag("offline", "Skip the backend check"));
    root.sub(std::move(c));
  }
  {
    Command c = command("update", "Update to the newest release, or say how");
    c.arg(flag("check", "Only say whether an update is available")).arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("uninstall", "Remove every hook and all local data");
    c.arg(yes(kDontAsk));
    root.sub(std::move(c));
  }
  {
    Command c = command(
        "login", "Sign in through the browser (org members only)",
        "Sign in through the browser (org members only; candidates never need to).\n\n"
        "Opens the web app, where you approve this computer for your organization; the org API "
        "key it gets is kept in the OS keychain. Over SSH or without a display (or with "
        "--device) it prints a page and a code to enter on any device instead.\n\n"
        "For CI: --token or VANTORQUE_ORG_TOKEN stores a token as given.");
    c.arg(flag("device", "Print a code to enter on any device instead of opening a browser here"));
    c.arg(opt("token", "TOKEN", "Store this token instead (CI; default VANTORQUE_ORG_TOKEN)"));
    c.arg(api()).arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("whoami", "The org and key you are logged in with");
    c.arg(opt("token", "TOKEN", "Check this token instead of the stored one"));
    c.arg(opt("org", "ORG", "Which logged-in org (id or name)"));
    c.arg(api()).arg(json());
    root.sub(std::move(c));
  }
  {
    Command c = command("logout", "Revoke the stored key and remove it from this computer");
    c.arg(opt("org", "ORG", "Log out of this org (id or name; default: the main login)"));
    c.arg(api());
    root.sub(std::move(c));
  }
  {
    Command c = command("export", "Pull a session's events");
    c.arg(positional("id", "SESSION", "", true));
    c.arg(opt("format", "FORMAT", "ndjson (parquet is not available yet)"));
    c.arg(opt("out", "FILE", "Write to FILE instead of stdout"));
    c.arg(opt("token", "TOKEN", "Org API token (default: the stored one)"));
    c.arg(api());
    root.sub(std::move(c));
  }
  {
    Command c = command("replay", "Re-derive events and summary from a bundle");
    c.arg(positional("bundle", "BUNDLE", "", true)).arg(json());
    c.arg(flag("events", "Print every event"));
    root.sub(std::move(c));
  }
  {
    Command dev = group("dev", "Development tools");
    Command observe = command("observe", "Record without a session and print events");
    observe.arg(opt("cwd", "DIR", "Directory to watch (default: the current one)"));
    observe.arg(json()).arg(flag("keep", "Keep the installed hooks when done"));
    dev.sub(std::move(observe));
    Command manifest = group("manifest", "Manifest tools");
    Command validate = command("validate", "Lint a manifest");
    validate.arg(positional("file", "FILE", "", true)).arg(json());
    manifest.sub(std::move(validate));
    dev.sub(std::move(manifest));
    root.sub(std::move(dev));
  }
  {
    Command c = command("completions", "Print shell completions",
                        "Print shell completions.\n\n"
                        "zsh:        vantorque completions zsh > \"${fpath[1]}/_vantorque\"\n"
                        "bash:       vantorque completions bash > "
                        "~/.local/share/bash-completion/completions/vantorque\n"
                        "fish:       vantorque completions fish > "
                        "~/.config/fish/completions/vantorque.fish\n"
                        "PowerShell: vantorque completions powershell >> $PROFILE");
    c.arg(positional("shell", "SHELL", "", true)
              .values({"bash", "elvish", "fish", "powershell", "zsh"}));
    root.sub(std::move(c));
  }
  root.sub(command("version", "Print the version"));
  return root;
}

Command& org_opts(Command& c) {
  c.arg(flag("json", kJsonHelp));
  c.arg(opt("org", "ORG", "Which logged-in org (id or name; default: the last one logged in to)"));
  c.arg(opt("api", "URL", kApiHelp));
  c.arg(
      opt("token", "TOKEN", "Use this API key (default: VANTORQUE_TOKEN, else the stored login)"));
  return c;
}

Command& org_list_opts(Command& c) {
  org_opts(c);
  c.arg(opt("limit", "N", "At most N rows (1 to 100, default 50)"));
  c.arg(opt("cursor", "CURSOR", "Continue after a previous page (its next_cursor)"));
  return c;
}

Command build_org_cli(Command root) {
  const char* kDryRun = "Show the request; send nothing";
  {
    Command g = group("assessments", "Assessments candidates can be invited to");
    Command list = command("list", "List assessments");
    org_list_opts(list);
    Command show = command("show", "Show one assessment");
    show.arg(id_arg());
    org_opts(show);
    Command create =
        command("create", "Create an assessment from a published scenario or a library template");
    org_opts(create);
    create.arg(opt("scenario", "SCN", "One of your published scenarios (scn_…)"));
    create.arg(opt("version", "N", "The scenario's version (default: its latest)"));
    create.arg(opt("template", "SLUG", "A library template, instead of --scenario"));
    create.arg(opt("name", "NAME", "Default: the scenario's title"));
    create.arg(opt("content", "LEVEL", "What is captured: full, redacted or metadata"));
    create.arg(opt("run-as", "WHERE", "vm (Zerare) or local (Vorid); default the scenario's"));
    create.arg(flag("dry-run", kDryRun));
    g.sub(std::move(list)).sub(std::move(show)).sub(std::move(create));
    root.sub(std::move(g));
  }
  {
    Command g = group("jobs", "Jobs and their stages");
    Command list = command("list", "List jobs");
    org_list_opts(list);
    list.arg(opt("q", "TEXT", "Title contains TEXT"));
    list.arg(opt("state", "STATE", "open, closed or archived"));
    Command show = command("show", "Show one job and its stages");
    show.arg(id_arg());
    org_opts(show);
    Command create = command("create", "Create a job with its assessment stages");
    org_opts(create);
    create.arg(opt("title", "TITLE", "The job's title"));
    create.arg(opt("assessments", "ASM,…", "Its assessment stages, in order (asm_1,asm_2)"));
    create.arg(opt("copy-from", "JOB", "Copy another job's stages instead"));
    create.arg(flag("dry-run", kDryRun));
    Command update = command("update", "Rename a job or change its state");
    org_opts(update);
    update.arg(id_arg());
    update.arg(opt("title", "TITLE", "The new title"));
    update.arg(opt("state", "STATE", "open, closed or archived"));
    update.arg(opt("expected-version", "N", "Refuse if the job changed since this version"));
    update.arg(flag("dry-run", kDryRun));
    Command close =
        command("close", "Close a job to new candidates (asks first; --yes without a terminal)");
    org_opts(close);
    close.arg(id_arg());
    close.arg(flag("yes", kDontAsk).with_short('y'));
    close.arg(flag("dry-run", "Show what would close; change nothing"));
    g.sub(std::move(list)).sub(std::move(show)).sub(std::move(create));
    g.sub(std::move(update)).sub(std::move(close));
    root.sub(std::move(g));
  }
  {
    Command g = group("candidates", "The people you invited");
    Command list = command("list", "List candidates, latest invite first");
    org_list_opts(list);
    list.arg(opt("status", "STATUS", "Only candidates with this status"));
    list.arg(opt("assessment", "ID", "Only candidates invited to this assessment"));
    Command search = command("search", "Find candidates by name or email");
    org_list_opts(search);
    search.arg(positional("query", "QUERY", "", true));
    search.arg(opt("status", "STATUS", "Only candidates with this status"));
    search.arg(opt("assessment", "ID", "Only candidates invited to this assessment"));
    Command show = command("show", "A candidate, their addresses and sessions");
    show.arg(id_arg());
    org_opts(show);
    g.sub(std::move(list)).sub(std::move(search)).sub(std::move(show));
    root.sub(std::move(g));
  }
  {
    Command c = command(
        "invite", "Invite one person, or many from a CSV",
        "Invite one person (--email) or many (--csv FILE, or --csv - for stdin) to an assessment "
        "or a job stage. A list is read as the web app reads one: a line per person (`Name "
        "<email>`, `Name, email`, `;` or tabs, an address alone), or a CSV with a header row "
        "(`email`/`e-mail`, `name`, `first name`, `last name`, `external_id`); a bad line stops "
        "it, by line number. An address the org has seen before is linked to that candidate.\n\n"
        "A bulk invite asks first on a terminal; without one it needs --yes. --dry-run shows "
        "what would be sent.");
    org_opts(c);
    c.arg(opt("assessment", "ID", "The assessment to invite to"));
    c.arg(opt("job", "ID",
              "The job to invite to (with --stage, unless it has one assessment stage)"));
    c.arg(opt("stage", "ID", "The job's stage (id or name)"));
    c.arg(opt("email", "ADDRESS", "Invite this person"));
    c.arg(opt("name", "NAME", "How reviewers see them"));
    c.arg(opt("external-id", "REF", "Your own reference, e.g. an ATS id"));
    c.arg(opt("expires", "DATE", "The invite expires then (2026-12-31 or an RFC 3339 time)"));
    c.arg(opt("csv", "FILE", "Invite everyone in FILE (- for stdin)"));
    c.arg(flag("yes", "Don't ask before a bulk invite").with_short('y'));
    c.arg(flag("dry-run", "Show what would be sent; send nothing"));
    root.sub(std::move(c));
  }
  {
    Command g = group("sessions", "Sessions: state, score, review link");
    Command list = command("list", "List sessions, newest first");
    org_list_opts(list);
    list.arg(opt("assessment", "ID", "Only this assessment's"));
    list.arg(opt("state", "STATE", "Only sessions in this state"));
    Command show = command("show", "One session, with its score");
    show.arg(id_arg());
    org_opts(show);
    Command cancel =
        command("cancel",
                "Cancel an invite: its link stops working (asks first; --yes without a terminal)");
    org_opts(cancel);
    cancel.arg(id_arg());
    cancel.arg(flag("yes", kDontAsk).with_short('y'));
    cancel.arg(flag("dry-run", "Show what would be cancelled; change nothing"));
    Command decide =
        command("decide", "Record the decision on a submitted session, with its reason");
    org_opts(decide);
    decide.arg(id_arg());
    decide.arg(opt("outcome", "OUTCOME", "advance, reject or hold"));
    decide.arg(opt("reason", "TEXT", "Why (required)"));
    decide.arg(opt("scorecard-version", "N", "The scorecard version it is based on"));
    decide.arg(flag("dry-run", kDryRun));
    g.sub(std::move(list)).sub(std::move(show)).sub(std::move(cancel)).sub(std::move(decide));
    root.sub(std::move(g));
  }
  {
    Command g = group("scorecard", "Scorecards");
    Command show = command("show", "A session's latest scorecard");
    show.arg(positional("session", "SESSION", "", true));
    org_opts(show);
    g.sub(std::move(show));
    root.sub(std::move(g));
  }
  {
    Command g = group("review", "The review queue");
    Command list = command("list", "Sessions waiting for your decision, oldest first");
    org_list_opts(list);
    list.arg(opt("job", "ID", "Only this job's"));
    list.arg(opt("stage", "ID", "Only this stage's"));
    list.arg(flag("all", "Everyone's queue, not just yours"));
    g.sub(std::move(list));
    root.sub(std::move(g));
  }
  {
    Command g = group("members", "The org's members");
    Command list = command("list", "Members and their roles");
    org_list_opts(list);
    g.sub(std::move(list));
    root.sub(std::move(g));
  }
  return root;
}

Command full_cli() {
  return build_org_cli(build_cli());
}

}  // namespace vq::cli
