#include "cli/command_table.hpp"

#include <initializer_list>
#include <span>

#include "base/text/path_text.hpp"
#include "base/version.hpp"
#include "browser/native_host/host.hpp"
#include "cli/cmds/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/errors.hpp"
#include "cli/mcp/session_server.hpp"
#include "cli/org/commands.hpp"
#include "cli/ui/ui.hpp"
#include "recorder/daemon.hpp"
#include "session/paths.hpp"

namespace vq::cli {
namespace {

using platform::Stream;

constexpr const char* kJsonHelp = "Print JSON for scripts (stable; no colour, no spinners)";
constexpr const char* kApiHelp = "Backend URL (default: VANTORQUE_API or config.toml)";
constexpr const char* kSessionHelp = "The session to act on (default: the one started last)";
constexpr const char* kDontAsk = "Don't ask";
constexpr const char* kDryRun = "Show the request; send nothing";

Command group(std::string name, std::string about, std::initializer_list<Command> commands) {
  Command g;
  g.name = std::move(name);
  g.about = std::move(about);
  g.subcommand_required = true;
  for (const Command& c : commands) g.sub(c);
  return g;
}

// Options several commands share, each added to a spec as one step (`.with(org_opts<O>)`).
template <class O>
Spec<O>& session_opt(Spec<O>& c) {
  return c.opt("session", "ID", kSessionHelp, &O::session);
}

template <class O>
Spec<O>& json_opt(Spec<O>& c) {
  return c.flag("json", kJsonHelp, &O::json);
}

template <class O>
Spec<O>& api_opt(Spec<O>& c) {
  return c.opt("api", "URL", kApiHelp, &O::api);
}

template <class O>
Spec<O>& org_opts(Spec<O>& c) {
  return json_opt(c)
      .opt("org", "ORG", "Which logged-in org (id or name; default: the last one logged in to)",
           &O::org)
      .with(api_opt<O>)
      .opt("token", "TOKEN", "Use this API key (default: VANTORQUE_TOKEN, else the stored login)",
           &O::token);
}

template <class O>
Spec<O>& org_list_opts(Spec<O>& c) {
  return org_opts(c)
      .opt("limit", "N", "At most N rows (1 to 100, default 50)", &O::limit)
      .opt("cursor", "CURSOR", "Continue after a previous page (its next_cursor)", &O::cursor);
}

template <class O>
Spec<O>& id_arg(Spec<O>& c) {
  return c.positional("id", "ID", "", true, &O::id);
}

// ---- handlers that adapt a command's options to the function doing its work ----

Result<int> code_of(Result<void> served) {
  if (!served.ok()) return std::move(served).error();
  return 0;
}

Result<int> run_start(const session::DataHome& home, const StartLine& line) {
  StartOptions options;
  if (line.session) options.session = *line.session;
  options.api = nonempty(line.api);
  if (auto dir = nonempty(line.dir)) {
    options.dir = path_from_text(*dir);
    VQ_TRY(session::paths::check_folder_form(*options.dir, "--dir"));
  }
  options.yes = line.yes;
  options.json = line.json;
  options.verbose = line.verbose;
  return start::run(home, options);
}

Result<int> run_replay(const session::DataHome&, const ReplayOptions& options) {
  return cmds::cmd_replay(options);
}

Result<int> run_validate(const session::DataHome&, const ValidateOptions& options) {
  return cmds::cmd_manifest_validate(options);
}

Result<int> run_completions(const session::DataHome&, const CompletionsOptions& options) {
  return print_completions(options.shell.value_or(""));
}

Result<int> run_version(const session::DataHome&, const NoOptions&) {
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

// `mcp --session ID` serves one session's tools and takes nothing else; without it, the org
// tools, which take the org's options.
Spec<McpOptions> mcp_session_grammar() {
  return Spec<McpOptions>("mcp", "", nullptr)
      .flag("help", "", &McpOptions::help)
      .opt("session", "ID", "", &McpOptions::session);
}

Spec<McpOptions> mcp_org_grammar() {
  return Spec<McpOptions>("mcp", "", nullptr)
      .opt("api", "URL", "", &McpOptions::api)
      .opt("token", "TOKEN", "", &McpOptions::token)
      .opt("org", "ORG", "", &McpOptions::org);
}

Result<int> run_mcp(const session::DataHome& home, const Globals&, const CliArgs& cli,
                    std::size_t path_words) {
  const Spec<McpOptions> session_mode = mcp_session_grammar();
  const Spec<McpOptions> org_mode = mcp_org_grammar();
  const Given given = given_after(cli, path_words);
  McpOptions options;
  session_mode.fill_into(options, given);
  org_mode.fill_into(options, given);
  if (options.help) {
    ui::write_text(Stream::Out, mcp_help_text());
    return 0;
  }
  if (auto session_id = nonempty(options.session)) {
    VQ_TRY(refuse_unknown(cli, session_mode.grammar()));
    return code_of(mcp::run_session_server(home, *session_id));
  }
  VQ_TRY(refuse_unknown(cli, org_mode.grammar()));
  if (platform::real_terminal().is_terminal(Stream::In)) {
    ui::write_text(Stream::Err,
                   "vantorque mcp is a stdio MCP server for an agent to start, not a command to "
                   "run by hand; it is now waiting for JSON-RPC on stdin (Ctrl-C to quit). Set "
                   "it up with: claude mcp add vantorque -- vantorque mcp\n");
  }
  return mcp::run_org_server(home, options);
}

Result<int> run_agent(const session::DataHome& home, const AgentOptions& options) {
  if (!options.bootstrap) return UsageError::make("usage: vantorque agent --bootstrap");
  return start::agent_bootstrap(home, nonempty(options.api), agent_timeout(options.timeout));
}

Result<int> run_daemon(const session::DataHome& home, const DaemonOptions& options) {
  auto session_id = nonempty(options.session);
  if (!session_id) return UsageError::make("daemon needs --session");
  return code_of(recorder::run_daemon(home, *session_id));
}

Result<int> run_native_host(const session::DataHome& home, const NativeHostOptions& options) {
  // One reading of the pointer, under the user home the rest of the program uses, gives the
  // host every session fact it works with.
  return browser::native_host::run_command(
      home, browser::native_host::read_active_session(home.user_home), options.words);
}

Command mcp_command() {
  Command c;
  c.name = "mcp";
  c.run = run_mcp;
  return c;
}

// "hook" never gets here: main sends it down the fast path before the dispatcher. An internal
// command's options are for the hand parser; none shows in help or completions.
std::vector<CommandRecord> internal_commands() {
  const auto internal = [](Command c, std::vector<UsageRow> usage = {}) {
    return CommandRecord{std::move(c), std::move(usage), true};
  };
  return {
      internal(mcp_command(),
               {{UsageSection::Org, 100, "mcp", "The org tools for Claude Code and other agents"}}),
      internal(Spec<AgentOptions>("agent", "", run_agent)
                   .flag("bootstrap", "", &AgentOptions::bootstrap)
                   .opt("api", "URL", "", &AgentOptions::api)
                   .opt("timeout", "SECONDS", "", &AgentOptions::timeout)
                   .refusing_unknown()),
      internal(Spec<DaemonOptions>("daemon", "", run_daemon)
                   .opt("session", "ID", "", &DaemonOptions::session)
                   .refusing_unknown()),
      internal(Spec<ShellInitOptions>("shell-init", "", cmds::cmd_shell_init)
                   .positional("shell", "SHELL", "", false, &ShellInitOptions::shell)
                   .opt("session", "ID", "", &ShellInitOptions::session)
                   .refusing_unknown()),
      internal(Spec<NativeHostOptions>("native-host", "", run_native_host)
                   .rest("words", "WORDS", &NativeHostOptions::words)),
  };
}

std::vector<CommandRecord> user_commands() {
  using S = UsageSection;
  const Spec<CompletionsOptions> completions =
      Spec<CompletionsOptions>(
          "completions", "Print shell completions", run_completions,
          "Print shell completions.\n\n"
          "zsh:        vantorque completions zsh > \"${fpath[1]}/_vantorque\"\n"
          "bash:       vantorque completions bash > "
          "~/.local/share/bash-completion/completions/vantorque\n"
          "fish:       vantorque completions fish > "
          "~/.config/fish/completions/vantorque.fish\n"
          "PowerShell: vantorque completions powershell >> $PROFILE")
          .positional("shell", "SHELL", "", true, &CompletionsOptions::shell)
          .values({"bash", "elvish", "fish", "powershell", "zsh"});
  return {
      {Spec<StartLine>(
           "start",
           "Show what is recorded, open your invite, prepare the workspace, start recording",
           run_start,
           "Show exactly what will be recorded and ask for your consent, then open your invite, "
           "prepare the workspace, install the observers, self-test them and start recording. "
           "Saying no, or a setup step that fails, leaves your invite usable: run the same "
           "command again.\n\n"
           "SESSION is the invite link from your email, `<id>#<token>`, or a local manifest.toml. "
           "With a session id alone, or with nothing, it resumes a session already on this "
           "computer.")
           .positional("session", "SESSION",
                       "Invite link, id#token, or manifest.toml; a session id or nothing resumes",
                       false, &StartLine::session)
           .flag("yes", "Accept the consent screen without asking", &StartLine::yes)
           .with_short('y')
           .with(api_opt<StartLine>)
           .opt("dir", "DIR", "Create the workspace in DIR (default: the current directory)",
                &StartLine::dir)
           .flag("verbose", "Show the backend's error codes too", &StartLine::verbose)
           .with(json_opt<StartLine>),
       {{S::Assessment, 10, "start <invite>", "Review what is recorded, then start (or resume)"}}},
      {Spec<StatusOptions>("status", "Time left, observer health and what has been captured",
                           cmds::cmd_status)
           .with(session_opt<StatusOptions>)
           .with(json_opt<StatusOptions>),
       {{S::Assessment, 20, "status", "Time left, observer health, what has been captured"}}},
      {Spec<InspectOptions>("inspect", "Every captured event, one per line", cmds::cmd_inspect)
           .with(session_opt<InspectOptions>)
           .with(json_opt<InspectOptions>)
           .flag("follow", "Keep printing new events as they arrive", &InspectOptions::follow)
           .with_short('f'),
       {{S::Assessment, 30, "inspect", "Every captured event [--follow]"}}},
      {Spec<ShellOptions>("shell", "Open a recorded shell in the workspace", cmds::cmd_shell)
           .with(session_opt<ShellOptions>)
           .opt("shell", "SHELL", "zsh, bash or pwsh (default: $SHELL)", &ShellOptions::shell),
       {{S::Assessment, 40, "shell", "Open a recorded shell in the workspace"}}},
      {Spec<BrowserOptions>("browser", "Open the session's recorded browser window",
                            cmds::cmd_browser)
           .positional("url", "URL", "Page to open", false, &BrowserOptions::url)
           .with(session_opt<BrowserOptions>),
       {{S::Assessment, 50, "browser [url]", "Open the session's recorded browser window"}}},
      {Spec<SubmitOptions>("submit", "Final snapshot, upload, remove every hook, print the receipt",
                           cmds::cmd_submit)
           .with(session_opt<SubmitOptions>)
           .with(json_opt<SubmitOptions>)
           .flag("yes", kDontAsk, &SubmitOptions::yes)
           .with_short('y'),
       {{S::Assessment, 60, "submit", "Upload, remove every hook, print your receipt"}}},
      {Spec<RecordOptions>("record", "A link to your record and scorecard in the browser",
                           cmds::cmd_record)
           .with(session_opt<RecordOptions>)
           .with(json_opt<RecordOptions>),
       {{S::Assessment, 70, "record", "A link to your record and scorecard"}}},
      {Spec<AbortOptions>("abort", "Stop recording and remove every hook", cmds::cmd_abort)
           .with(session_opt<AbortOptions>)
           .flag("upload", "Upload what was captured so far", &AbortOptions::upload)
           .flag("discard", "Throw away what was captured", &AbortOptions::discard)
           .conflicts("upload")
           .flag("yes", "Same as --upload", &AbortOptions::yes)
           .with_short('y')
           .with(json_opt<AbortOptions>),
       {{S::Assessment, 80, "abort", "Stop and remove hooks [--upload | --discard]"}}},
      {Spec<CleanupOptions>("cleanup", "Remove anything a crashed session left behind",
                            cmds::cmd_cleanup)
           .with(session_opt<CleanupOptions>)
           .flag("force", "Also clean up a session that is still recording",
                 &CleanupOptions::force),
       {{S::Assessment, 90, "cleanup", "Remove anything a crashed session left behind"}}},
      {Spec<DoctorOptions>("doctor", "Check tools, trust prompts, permissions and connectivity",
                           doctor::cmd_doctor)
           .with(json_opt<DoctorOptions>)
           .with(api_opt<DoctorOptions>)
           .flag("offline", "Skip the backend check", &DoctorOptions::offline),
       {{S::Machine, 10, "doctor", "Check tools, trust prompts, connectivity"}}},
      {Spec<UpdateOptions>("update", "Update to the newest release, or say how", update::cmd_update)
           .flag("check", "Only say whether an update is available", &UpdateOptions::check)
           .with(json_opt<UpdateOptions>),
       {{S::Machine, 20, "update", "Update to the newest release [--check]"}}},
      {Spec<UninstallOptions>("uninstall", "Remove every hook and all local data",
                              cmds::cmd_uninstall)
           .flag("yes", kDontAsk, &UninstallOptions::yes)
           .with_short('y'),
       {{S::Machine, 30, "uninstall", "Remove all hooks and local data"}}},
      {Spec<LoginArgs>(
           "login", "Sign in through the browser (org members only)", login::run_login,
           "Sign in through the browser (org members only; candidates never need to).\n\n"
           "Opens the web app, where you approve this computer for your organization; the org "
           "API key it gets is kept in the OS keychain. Over SSH or without a display (or with "
           "--device) it prints a page and a code to enter on any device instead.\n\n"
           "For CI: --token or VANTORQUE_ORG_TOKEN stores a token as given.")
           .flag("device", "Print a code to enter on any device instead of opening a browser here",
                 &LoginArgs::device)
           .opt("token", "TOKEN", "Store this token instead (CI; default VANTORQUE_ORG_TOKEN)",
                &LoginArgs::token)
           .with(api_opt<LoginArgs>)
           .with(json_opt<LoginArgs>),
       {{S::Org, 10, "login", "Sign in through the browser [--device]"}}},
      {Spec<WhoamiArgs>("whoami", "The org and key you are logged in with", login::run_whoami)
           .opt("token", "TOKEN", "Check this token instead of the stored one", &WhoamiArgs::token)
           .opt("org", "ORG", "Which logged-in org (id or name)", &WhoamiArgs::org)
           .with(api_opt<WhoamiArgs>)
           .with(json_opt<WhoamiArgs>),
       {{S::Org, 110, "whoami / logout", "Who you are signed in as; sign out"}}},
      {Spec<LogoutArgs>("logout", "Revoke the stored key and remove it from this computer",
                        login::run_logout)
           .opt("org", "ORG", "Log out of this org (id or name; default: the main login)",
                &LogoutArgs::org)
           .with(api_opt<LogoutArgs>),
       {}},
      {Spec<ExportOptions>("export", "Pull a session's events", cmds::cmd_export)
           .positional("id", "SESSION", "", true, &ExportOptions::id)
           .opt("format", "FORMAT", "ndjson (parquet is not available yet)", &ExportOptions::format)
           .opt("out", "FILE", "Write to FILE instead of stdout", &ExportOptions::out)
           .opt("token", "TOKEN", "Org API token (default: the stored one)", &ExportOptions::token)
           .with(api_opt<ExportOptions>),
       {{S::Org, 120, "export <session>", "Pull a session's events as NDJSON"}}},
      {Spec<ReplayOptions>("replay", "Re-derive events and summary from a bundle", run_replay)
           .positional("bundle", "BUNDLE", "", true, &ReplayOptions::bundle)
           .with(json_opt<ReplayOptions>)
           .flag("events", "Print every event", &ReplayOptions::events),
       {{S::Org, 130, "replay <bundle>", "Re-derive events and summary from a bundle"}}},
      {group("dev", "Development tools",
             {Spec<ObserveOptions>("observe", "Record without a session and print events",
                                   observe::cmd_dev_observe)
                  .opt("cwd", "DIR", "Directory to watch (default: the current one)",
                       &ObserveOptions::cwd)
                  .with(json_opt<ObserveOptions>)
                  .flag("keep", "Keep the installed hooks when done", &ObserveOptions::keep),
              group("manifest", "Manifest tools",
                    {Spec<ValidateOptions>("validate", "Lint a manifest", run_validate)
                         .positional("file", "FILE", "", true, &ValidateOptions::file)
                         .with(json_opt<ValidateOptions>)})}),
       {{S::Org, 140, "dev observe", "Record without a session and print events"},
        {S::Org, 150, "dev manifest validate", "Lint a manifest"}}},
      {completions, completions_rows(completions.grammar())},
      {Spec<NoOptions>("version", "Print the version", run_version), {}},
  };
}

// The organisation command groups, after `version`.
std::vector<CommandRecord> org_commands() {
  using namespace org;
  using S = UsageSection;
  return {
      {group("assessments", "Assessments candidates can be invited to",
             {Spec<ListOptions>("list", "List assessments",
                                run_org_command<ListOptions, assessments_list>)
                  .with(org_list_opts<ListOptions>),
              Spec<ShowOptions>("show", "Show one assessment",
                                run_org_command<ShowOptions, assessments_show>)
                  .with(id_arg<ShowOptions>)
                  .with(org_opts<ShowOptions>),
              Spec<AssessmentsCreateOptions>(
                  "create", "Create an assessment from a published scenario or a library template",
                  run_org_command<AssessmentsCreateOptions, assessments_create>)
                  .with(org_opts<AssessmentsCreateOptions>)
                  .opt("scenario", "SCN", "One of your published scenarios (scn_…)",
                       &AssessmentsCreateOptions::scenario)
                  .opt("version", "N", "The scenario's version (default: its latest)",
                       &AssessmentsCreateOptions::version)
                  .opt("template", "SLUG", "A library template, instead of --scenario",
                       &AssessmentsCreateOptions::template_slug)
                  .opt("name", "NAME", "Default: the scenario's title",
                       &AssessmentsCreateOptions::name)
                  .opt("content", "LEVEL", "What is captured: full, redacted or metadata",
                       &AssessmentsCreateOptions::content)
                  .opt("run-as", "WHERE", "vm (Zerare) or local (Vorid); default the scenario's",
                       &AssessmentsCreateOptions::run_as)
                  .flag("dry-run", kDryRun, &AssessmentsCreateOptions::dry_run)}),
       {{S::Org, 50, "assessments", "list, show, create (from a scenario or template)"}}},
      {group(
           "jobs", "Jobs and their stages",
           {Spec<JobsListOptions>("list", "List jobs", run_org_command<JobsListOptions, jobs_list>)
                .with(org_list_opts<JobsListOptions>)
                .opt("q", "TEXT", "Title contains TEXT", &JobsListOptions::q)
                .opt("state", "STATE", "open, closed or archived", &JobsListOptions::state),
            Spec<ShowOptions>("show", "Show one job and its stages",
                              run_org_command<ShowOptions, jobs_show>)
                .with(id_arg<ShowOptions>)
                .with(org_opts<ShowOptions>),
            Spec<JobsCreateOptions>("create", "Create a job with its assessment stages",
                                    run_org_command<JobsCreateOptions, jobs_create>)
                .with(org_opts<JobsCreateOptions>)
                .opt("title", "TITLE", "The job's title", &JobsCreateOptions::title)
                .opt("assessments", "ASM,…", "Its assessment stages, in order (asm_1,asm_2)",
                     &JobsCreateOptions::assessments)
                .opt("copy-from", "JOB", "Copy another job's stages instead",
                     &JobsCreateOptions::copy_from)
                .flag("dry-run", kDryRun, &JobsCreateOptions::dry_run),
            Spec<JobsUpdateOptions>("update", "Rename a job or change its state",
                                    run_org_command<JobsUpdateOptions, jobs_update>)
                .with(org_opts<JobsUpdateOptions>)
                .with(id_arg<JobsUpdateOptions>)
                .opt("title", "TITLE", "The new title", &JobsUpdateOptions::title)
                .opt("state", "STATE", "open, closed or archived", &JobsUpdateOptions::state)
                .opt("expected-version", "N", "Refuse if the job changed since this version",
                     &JobsUpdateOptions::expected_version)
                .flag("dry-run", kDryRun, &JobsUpdateOptions::dry_run),
            Spec<ConfirmOptions>(
                "close", "Close a job to new candidates (asks first; --yes without a terminal)",
                run_org_command<ConfirmOptions, jobs_close>)
                .with(org_opts<ConfirmOptions>)
                .with(id_arg<ConfirmOptions>)
                .flag("yes", kDontAsk, &ConfirmOptions::yes)
                .with_short('y')
                .flag("dry-run", "Show what would close; change nothing",
                      &ConfirmOptions::dry_run)}),
       {{S::Org, 40, "jobs", "list, show, create, update, close"}}},
      {group("candidates", "The people you invited",
             {Spec<CandidatesListOptions>("list", "List candidates, latest invite first",
                                          run_org_command<CandidatesListOptions, candidates_list>)
                  .with(org_list_opts<CandidatesListOptions>)
                  .opt("status", "STATUS", "Only candidates with this status",
                       &CandidatesListOptions::status)
                  .opt("assessment", "ID", "Only candidates invited to this assessment",
                       &CandidatesListOptions::assessment),
              Spec<CandidatesSearchOptions>(
                  "search", "Find candidates by name or email",
                  run_org_command<CandidatesSearchOptions, candidates_search>)
                  .with(org_list_opts<CandidatesSearchOptions>)
                  .positional("query", "QUERY", "", true, &CandidatesSearchOptions::query)
                  .opt("status", "STATUS", "Only candidates with this status",
                       &CandidatesSearchOptions::status)
                  .opt("assessment", "ID", "Only candidates invited to this assessment",
                       &CandidatesSearchOptions::assessment),
              Spec<ShowOptions>("show", "A candidate, their addresses and sessions",
                                run_org_command<ShowOptions, candidates_show>)
                  .with(id_arg<ShowOptions>)
                  .with(org_opts<ShowOptions>)}),
       {{S::Org, 20, "candidates", "list, search, show"}}},
      {Spec<InviteOptions>(
           "invite", "Invite one person, or many from a CSV",
           run_org_command<InviteOptions, run_invite>,
           "Invite one person (--email) or many (--csv FILE, or --csv - for stdin) to an "
           "assessment or a job stage. A list is read as the web app reads one: a line per "
           "person (`Name <email>`, `Name, email`, `;` or tabs, an address alone), or a CSV with "
           "a header row (`email`/`e-mail`, `name`, `first name`, `last name`, `external_id`); a "
           "bad line stops it, by line number. An address the org has seen before is linked to "
           "that candidate.\n\n"
           "A bulk invite asks first on a terminal; without one it needs --yes. --dry-run shows "
           "what would be sent.")
           .with(org_opts<InviteOptions>)
           .opt("assessment", "ID", "The assessment to invite to", &InviteOptions::assessment)
           .opt("job", "ID",
                "The job to invite to (with --stage, unless it has one assessment stage)",
                &InviteOptions::job)
           .opt("stage", "ID", "The job's stage (id or name)", &InviteOptions::stage)
           .opt("email", "ADDRESS", "Invite this person", &InviteOptions::email)
           .opt("name", "NAME", "How reviewers see them", &InviteOptions::name)
           .opt("external-id", "REF", "Your own reference, e.g. an ATS id",
                &InviteOptions::external_id)
           .opt("expires", "DATE", "The invite expires then (2026-12-31 or an RFC 3339 time)",
                &InviteOptions::expires)
           .opt("csv", "FILE", "Invite everyone in FILE (- for stdin)", &InviteOptions::csv)
           .flag("yes", "Don't ask before a bulk invite", &InviteOptions::yes)
           .with_short('y')
           .flag("dry-run", "Show what would be sent; send nothing", &InviteOptions::dry_run),
       {{S::Org, 30, "invite", "To an assessment or a job stage; --csv for many"}}},
      {group(
           "sessions", "Sessions: state, score, review link",
           {Spec<SessionsListOptions>("list", "List sessions, newest first",
                                      run_org_command<SessionsListOptions, sessions_list>)
                .with(org_list_opts<SessionsListOptions>)
                .opt("assessment", "ID", "Only this assessment's", &SessionsListOptions::assessment)
                .opt("state", "STATE", "Only sessions in this state", &SessionsListOptions::state),
            Spec<ShowOptions>("show", "One session, with its score",
                              run_org_command<ShowOptions, sessions_show>)
                .with(id_arg<ShowOptions>)
                .with(org_opts<ShowOptions>),
            Spec<ConfirmOptions>("cancel",
                                 "Cancel an invite: its link stops working (asks first; --yes "
                                 "without a terminal)",
                                 run_org_command<ConfirmOptions, sessions_cancel>)
                .with(org_opts<ConfirmOptions>)
                .with(id_arg<ConfirmOptions>)
                .flag("yes", kDontAsk, &ConfirmOptions::yes)
                .with_short('y')
                .flag("dry-run", "Show what would be cancelled; change nothing",
                      &ConfirmOptions::dry_run),
            Spec<DecideOptions>("decide",
                                "Record the decision on a submitted session, with its reason",
                                run_org_command<DecideOptions, sessions_decide>)
                .with(org_opts<DecideOptions>)
                .with(id_arg<DecideOptions>)
                .opt("outcome", "OUTCOME", "advance, reject or hold", &DecideOptions::outcome)
                .opt("reason", "TEXT", "Why (required)", &DecideOptions::reason)
                .opt("scorecard-version", "N", "The scorecard version it is based on",
                     &DecideOptions::scorecard_version)
                .flag("dry-run", kDryRun, &DecideOptions::dry_run)}),
       {{S::Org, 60, "sessions", "list, show, cancel, decide"}}},
      {group("scorecard", "Scorecards",
             {Spec<ShowOptions>("show", "A session's latest scorecard",
                                run_org_command<ShowOptions, scorecard_show>)
                  .positional("session", "SESSION", "", true, &ShowOptions::id)
                  .with(org_opts<ShowOptions>)}),
       {{S::Org, 70, "scorecard show", "A session's scorecard"}}},
      {group("review", "The review queue",
             {Spec<ReviewListOptions>("list", "Sessions waiting for your decision, oldest first",
                                      run_org_command<ReviewListOptions, review_list>)
                  .with(org_list_opts<ReviewListOptions>)
                  .opt("job", "ID", "Only this job's", &ReviewListOptions::job)
                  .opt("stage", "ID", "Only this stage's", &ReviewListOptions::stage)
                  .flag("all", "Everyone's queue, not just yours", &ReviewListOptions::all)}),
       {{S::Org, 80, "review list", "Your review queue"}}},
      {group("members", "The org's members",
             {Spec<ListOptions>("list", "Members and their roles",
                                run_org_command<ListOptions, members_list>)
                  .with(org_list_opts<ListOptions>)}),
       {{S::Org, 90, "members list", "Who is in the org"}}},
  };
}

// The root: the program and the options every level takes.
Spec<Globals> global_options() {
  return Spec<Globals>("vantorque", std::string(kAbout), nullptr)
      .opt("home", "DIR", "", &Globals::home)
      .hide()
      .make_global()
      .opt("color", "WHEN",
           "Colour: auto (default; honours NO_COLOR and CLICOLOR_FORCE), always, never",
           &Globals::color)
      .values({"auto", "always", "never"})
      .make_global();
}

}  // namespace

std::vector<CommandRecord> command_records() {
  std::vector<CommandRecord> out = user_commands();
  for (auto* part : {org_commands, internal_commands}) {
    std::vector<CommandRecord> more = part();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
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

Globals read_globals(const CliArgs& cli) {
  return global_options().fill(given_after(cli, cli.positionals.size()));
}

Command full_cli(const std::vector<CommandRecord>& records) {
  Command root = global_options().grammar();
  root.version = std::string(kVersion);
  for (const auto& record : records) {
    if (!record.internal) root.sub(record.grammar);
  }
  return root;
}

}  // namespace vq::cli
