// The options record of each user and internal command: the fields the command table's
// grammar fills (cli/command_table.cpp names each option once, beside its field). A field
// holds what was given; its command decides what an empty value means.
#pragma once

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/spec.hpp"

namespace vq::cli {

struct StartLine {
  OptionText session;  // SESSION
  OptionText api, dir;
  bool yes = false, verbose = false, json = false;
};

struct StatusOptions {
  OptionText session;
  bool json = false;
};

struct InspectOptions {
  OptionText session;
  bool json = false, follow = false;
};

struct ShellOptions : Globals {
  OptionText session, shell;
};

struct BrowserOptions {
  OptionText url, session;
};

struct SubmitOptions {
  OptionText session;
  bool json = false, yes = false;
};

struct RecordOptions {
  OptionText session;
  bool json = false;
};

struct AbortOptions {
  OptionText session;
  bool upload = false, discard = false, yes = false, json = false;
};

struct CleanupOptions {
  OptionText session;
  bool force = false;
};

struct UninstallOptions {
  bool yes = false;
};

struct DoctorOptions {
  bool json = false, offline = false;
  OptionText api;
};

struct UpdateOptions {
  bool check = false, json = false;
};

struct LoginArgs {
  bool device = false, json = false;
  OptionText token, api;
};

struct WhoamiArgs {
  OptionText token, org, api;
  bool json = false;
};

struct LogoutArgs {
  OptionText org, api;
};

struct ExportOptions {
  OptionText id, format, out, token, api;
};

struct ReplayOptions {
  OptionText bundle;
  bool json = false, events = false;
};

struct ObserveOptions {
  OptionText cwd;
  bool json = false, keep = false;
};

struct ValidateOptions {
  OptionText file;
  bool json = false;
};

struct CompletionsOptions {
  OptionText shell;
};

struct NoOptions {};

// The internal commands, parsed by hand.
struct McpOptions {
  bool help = false;
  OptionText session, api, token, org;
};

struct AgentOptions {
  bool bootstrap = false;
  OptionText api, timeout;
};

struct DaemonOptions {
  OptionText session;
};

struct ShellInitOptions : Globals {
  OptionText shell, session;
};

struct NativeHostOptions {
  std::vector<std::string> words;
};

}  // namespace vq::cli
