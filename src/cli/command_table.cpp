#include "cli/command_table.hpp"

#include <initializer_list>
#include <span>

#include "base/path_text.hpp"
#include "base/version.hpp"
#include "browser/native_host/host.hpp"
#include "cli/cmds/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/errors.hpp"
#include "cli/mcp/session_server.hpp"
#include "cli/ui/ui.hpp"
#include "recorder/daemon.hpp"

namespace vq::cli {
namespace {

using platform::Stream;

constexpr const char* kJsonHelp = "Print JSON for scripts (stable; no colour, no spinners)";
constexpr const char* kApiHelp = "Backend URL (default: VANTORQUE_API or config.toml)";
constexpr const char* kSessionHelp = "The session to act on (default: the one started last)";
constexpr const char* kDontAsk = "Don't ask";
constexpr const char* kDryRun = "Show the request; send nothing";

Arg json_flag() {
  return flag("json", kJsonHelp);
}
Arg api_opt() {
  return opt("api", "URL", kApiHelp);
}
Arg session_opt() {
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

// ---- handlers that adapt a command's words to the function doing its work ----

Result<void> check_options(const CliArgs& args, std::initializer_list<std::string_view> allowed) {
  auto checked = args.reject_unknown(allowed);
  if (!checked.ok()) return UsageError::make(checked.error().message());
  return ok();
}

Result<int> code_of(Result<void> served) {
  if (!served.ok()) return std::move(served).error();
  return 0;
}

Result<int> run_start(const session::DataHome& home, const CliArgs& cli) {
  StartOptions options;
  if (cli.positionals.size() >= 2) options.session = cli.positionals[1];
  options.api = cli.value("api");
  if (auto dir = cli.value("dir")) options.dir = path_from_text(*dir);
  options.yes = cli.has("yes");
  options.json = cli.has("json");
  options.verbose = cli.has("verbose");
  return start::run(home, options);
}

Result<int> run_replay(const session::DataHome&, const CliArgs& cli) {
  return cmds::cmd_replay(cli);
}

Result<int> run_dev(const session::DataHome& home, const CliArgs& cli) {
  const auto& words = cli.positionals;
  if (words.size() >= 2 && words[1] == "observe") return observe::cmd_dev_observe(home, cli);
  if (words.size() >= 3 && words[1] == "manifest" && words[2] == "validate")
    return cmds::cmd_manifest_validate(cli);
  return UsageError::make("usage: vantorque dev observe | dev manifest validate FILE");
}

Result<int> run_completions(const session::DataHome&, const CliArgs& cli) {
  return print_completions(cli.positionals.size() >= 2 ? cli.positionals[1] : "");
}

Result<int> run_version(const session::DataHome&, const CliArgs&) {
  return print_version();
}

// The overview's row names every shell the grammar accepts.
std::vector<UsageRow> completions_rows(const Command& c) {
  std::string shells;
  for (const auto& name : c.args.front().possible_values) {
    shells += (shells.empty() ? "" : ", ") + name;
  }
  return {{UsageSection::Machine, 40, "completions <shell>", "Shell completions (" + shells + ")"}};
}

// ---- the internal commands, parsed by hand ----

Result<int> run_mcp(const session::DataHome& home, const CliArgs& cli) {
  if (cli.has("help")) {
    ui::write_text(Stream::Out, mcp_help_text());
    return 0;
  }
  if (auto session_id = cli.value("session")) {
    VQ_TRY(check_options(cli, {"session"}));
    return code_of(mcp::run_session_server(home, *session_id));
  }
  VQ_TRY(check_options(cli, {"api", "token", "org"}));
  if (platform::real_terminal().is_terminal(Stream::In)) {
    ui::write_text(Stream::Err,
                   "vantorque mcp is a stdio MCP server for an agent to start, not a command to "
                   "run by hand; it is now waiting for JSON-RPC on stdin (Ctrl-C to quit). Set "
                   "it up with: claude mcp add vantorque -- vantorque mcp\n");
  }
  return mcp::run_org_server(home, cli);
}

Result<int> run_agent(const session::DataHome& home, const CliArgs& cli) {
  VQ_TRY(check_options(cli, {"bootstrap", "api", "timeout"}));
  if (!cli.has("bootstrap")) return UsageError::make("usage: vantorque agent --bootstrap");
  return start::agent_bootstrap(home, cli.value("api"), agent_timeout(cli));
}

Result<int> run_daemon(const session::DataHome& home, const CliArgs& cli) {
  VQ_TRY(check_options(cli, {"session"}));
  auto session_id = cli.value("session");
  if (!session_id) return UsageError::make("daemon needs --session");
  return code_of(recorder::run_daemon(home, *session_id));
}

Result<int> run_native_host(const session::DataHome& home, const CliArgs& cli) {
  // One reading of the pointer, under the user home the rest of the program uses, gives the
  // host every session fact it works with.
  const std::span<const std::string> rest(cli.positionals.begin() + 1, cli.positionals.end());
  return browser::native_host::run_command(
      home, browser::native_host::read_active_session(home.user_home), rest);
}

// "hook" never gets here: main sends it down the fast path before the dispatcher.
void add_internal(std::vector<CommandRecord>& out) {
  CommandRecord mcp{command("mcp", ""), run_mcp, {}, true};
  mcp.usage.push_back(
      {UsageSection::Org, 100, "mcp", "The org tools for Claude Code and other agents"});
  out.push_back(std::move(mcp));
  out.push_back({command("agent", ""), run_agent, {}, true});
  out.push_back({command("daemon", ""), run_daemon, {}, true});
  out.push_back({command("shell-init", ""), cmds::cmd_shell_init, {}, true});
  out.push_back({command("native-host", ""), run_native_host, {}, true});
}

void add_user_commands(std::vector<CommandRecord>& out) {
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
    c.arg(api_opt());
    c.arg(opt("dir", "DIR", "Create the workspace in DIR (default: the current directory)"));
    c.arg(flag("verbose", "Show the backend's error codes too"));
    c.arg(json_flag());
    out.push_back({std::move(c),
                   run_start,
                   {{UsageSection::Assessment, 10, "start <invite>",
                     "Review what is recorded, then start (or resume)"}}});
  }
  {
    Command c = command("status", "Time left, observer health and what has been captured");
    c.arg(session_opt()).arg(json_flag());
    out.push_back({std::move(c),
                   cmds::cmd_status,
                   {{UsageSection::Assessment, 20, "status",
                     "Time left, observer health, what has been captured"}}});
  }
  {
    Command c = command("inspect", "Every captured event, one per line");
    c.arg(session_opt()).arg(json_flag());
    c.arg(flag("follow", "Keep printing new events as they arrive").with_short('f'));
    out.push_back({std::move(c),
                   cmds::cmd_inspect,
                   {{UsageSection::Assessment, 30, "inspect", "Every captured event [--follow]"}}});
  }
  {
    Command c = command("shell", "Open a recorded shell in the workspace");
    c.arg(session_opt()).arg(opt("shell", "SHELL", "zsh, bash or pwsh (default: $SHELL)"));
    out.push_back(
        {std::move(c),
         cmds::cmd_shell,
         {{UsageSection::Assessment, 40, "shell", "Open a recorded shell in the workspace"}}});
  }
  {
    Command c = command("browser", "Open the session's recorded browser window");
    c.arg(positional("url", "URL", "Page to open", false)).arg(session_opt());
    out.push_back({std::move(c),
                   cmds::cmd_browser,
                   {{UsageSection::Assessment, 50, "browser [url]",
                     "Open the session's recorded browser window"}}});
  }
  {
    Command c = command("submit", "Final snapshot, upload, remove every hook, print the receipt");
    c.arg(session_opt()).arg(json_flag()).arg(yes(kDontAsk));
    out.push_back({std::move(c),
                   cmds::cmd_submit,
                   {{UsageSection::Assessment, 60, "submit",
                     "Upload, remove every hook, print your receipt"}}});
  }
  {
    Command c = command("record", "A link to your record and scorecard in the browser");
    c.arg(session_opt()).arg(json_flag());
    out.push_back(
        {std::move(c),
         cmds::cmd_record,
         {{UsageSection::Assessment, 70, "record", "A link to your record and scorecard"}}});
  }
  {
    Command c = command("abort", "Stop recording and remove every hook");
    c.arg(session_opt());
    c.arg(flag("upload", "Upload what was captured so far"));
    c.arg(flag("discard", "Throw away what was captured").conflicts("upload"));
    c.arg(yes("Same as --upload"));
    c.arg(json_flag());
    out.push_back({std::move(c),
                   cmds::cmd_abort,
                   {{UsageSection::Assessment, 80, "abort",
                     "Stop and remove hooks [--upload | --discard]"}}});
  }
  {
    Command c = command("cleanup", "Remove anything a crashed session left behind");
    c.arg(session_opt()).arg(flag("force", "Also clean up a session that is still recording"));
    out.push_back({std::move(c),
                   cmds::cmd_cleanup,
                   {{UsageSection::Assessment, 90, "cleanup",
                     "Remove anything a crashed session left behind"}}});
  }
  {
    Command c = command("doctor", "Check tools, trust prompts, permissions and connectivity");
    c.arg(json_flag()).arg(api_opt()).arg(flag("offline", "Skip the backend check"));
    out.push_back(
        {std::move(c),
         doctor::cmd_doctor,
         {{UsageSection::Machine, 10, "doctor", "Check tools, trust prompts, connectivity"}}});
  }
  {
    Command c = command("update", "Update to the newest release, or say how");
    c.arg(flag("check", "Only say whether an update is available")).arg(json_flag());
    out.push_back(
        {std::move(c),
         update::cmd_update,
         {{UsageSection::Machine, 20, "update", "Update to the newest release [--check]"}}});
  }
  {
    Command c = command("uninstall", "Remove every hook and all local data");
    c.arg(yes(kDontAsk));
    out.push_back({std::move(c),
                   cmds::cmd_uninstall,
                   {{UsageSection::Machine, 30, "uninstall", "Remove all hooks and local data"}}});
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
    c.arg(api_opt()).arg(json_flag());
    out.push_back({std::move(c),
                   login::run_login,
                   {{UsageSection::Org, 10, "login", "Sign in through the browser [--device]"}}});
  }
  {
    Command c = command("whoami", "The org and key you are logged in with");
    c.arg(opt("token", "TOKEN", "Check this token instead of the stored one"));
    c.arg(opt("org", "ORG", "Which logged-in org (id or name)"));
    c.arg(api_opt()).arg(json_flag());
    out.push_back(
        {std::move(c),
         login::run_whoami,
         {{UsageSection::Org, 110, "whoami / logout", "Who you are signed in as; sign out"}}});
  }
  {
    Command c = command("logout", "Revoke the stored key and remove it from this computer");
    c.arg(opt("org", "ORG", "Log out of this org (id or name; default: the main login)"));
    c.arg(api_opt());
    out.push_back({std::move(c), login::run_logout, {}});
  }
  {
    Command c = command("export", "Pull a session's events");
    c.arg(positional("id", "SESSION", "", true));
    c.arg(opt("format", "FORMAT", "ndjson (parquet is not available yet)"));
    c.arg(opt("out", "FILE", "Write to FILE instead of stdout"));
    c.arg(opt("token", "TOKEN", "Org API token (default: the stored one)"));
    c.arg(api_opt());
    out.push_back(
        {std::move(c),
         cmds::cmd_export,
         {{UsageSection::Org, 120, "export <session>", "Pull a session's events as NDJSON"}}});
  }
  {
    Command c = command("replay", "Re-derive events and summary from a bundle");
    c.arg(positional("bundle", "BUNDLE", "", true)).arg(json_flag());
    c.arg(flag("events", "Print every event"));
    out.push_back({std::move(c),
                   run_replay,
                   {{UsageSection::Org, 130, "replay <bundle>",
                     "Re-derive events and summary from a bundle"}}});
  }
  {
    Command dev = group("dev", "Development tools");
    Command observe = command("observe", "Record without a session and print events");
    observe.arg(opt("cwd", "DIR", "Directory to watch (default: the current one)"));
    observe.arg(json_flag()).arg(flag("keep", "Keep the installed hooks when done"));
    dev.sub(std::move(observe));
    Command manifest = group("manifest", "Manifest tools");
    Command validate = command("validate", "Lint a manifest");
    validate.arg(positional("file", "FILE", "", true)).arg(json_flag());
    manifest.sub(std::move(validate));
    dev.sub(std::move(manifest));
    out.push_back(
        {std::move(dev),
         run_dev,
         {{UsageSection::Org, 140, "dev observe", "Record without a session and print events"},
          {UsageSection::Org, 150, "dev manifest validate", "Lint a manifest"}}});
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
    std::vector<UsageRow> rows = completions_rows(c);
    out.push_back({std::move(c), run_completions, std::move(rows)});
  }
  out.push_back({command("version", "Print the version"), run_version, {}});
}

// The organisation command groups, after `version`.
void add_org_commands(std::vector<CommandRecord>& out) {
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
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 50, "assessments",
                     "list, show, create (from a scenario or template)"}}});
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
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 40, "jobs", "list, show, create, update, close"}}});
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
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 20, "candidates", "list, search, show"}}});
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
    out.push_back(
        {std::move(c),
         org::run_org_command,
         {{UsageSection::Org, 30, "invite", "To an assessment or a job stage; --csv for many"}}});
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
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 60, "sessions", "list, show, cancel, decide"}}});
  }
  {
    Command g = group("scorecard", "Scorecards");
    Command show = command("show", "A session's latest scorecard");
    show.arg(positional("session", "SESSION", "", true));
    org_opts(show);
    g.sub(std::move(show));
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 70, "scorecard show", "A session's scorecard"}}});
  }
  {
    Command g = group("review", "The review queue");
    Command list = command("list", "Sessions waiting for your decision, oldest first");
    org_list_opts(list);
    list.arg(opt("job", "ID", "Only this job's"));
    list.arg(opt("stage", "ID", "Only this stage's"));
    list.arg(flag("all", "Everyone's queue, not just yours"));
    g.sub(std::move(list));
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 80, "review list", "Your review queue"}}});
  }
  {
    Command g = group("members", "The org's members");
    Command list = command("list", "Members and their roles");
    org_list_opts(list);
    g.sub(std::move(list));
    out.push_back({std::move(g),
                   org::run_org_command,
                   {{UsageSection::Org, 90, "members list", "Who is in the org"}}});
  }
}

}  // namespace

std::vector<CommandRecord> command_records() {
  std::vector<CommandRecord> out;
  add_user_commands(out);
  add_org_commands(out);
  add_internal(out);
  return out;
}

const CommandRecord* find_record(const std::vector<CommandRecord>& records, std::string_view word) {
  for (const auto& record : records) {
    if (record.grammar.name == word) return &record;
  }
  return nullptr;
}

Command full_cli() {
  return full_cli(command_records());
}

Command full_cli(const std::vector<CommandRecord>& records) {
  Command root = command("vantorque", std::string(kAbout));
  root.version = std::string(kVersion);
  root.arg(opt("home", "DIR", "").hide().make_global());
  root.arg(opt("color", "WHEN",
               "Colour: auto (default; honours NO_COLOR and CLICOLOR_FORCE), always, never")
               .values({"auto", "always", "never"})
               .make_global());
  for (const auto& record : records) {
    if (!record.internal) root.sub(record.grammar);
  }
  return root;
}

}  // namespace vq::cli
