// The fake AI coding tools: one executable (vq-fake-agent) installed on a test's PATH as
// `claude`, `codex`, `cursor` and `cursor-agent`. It answers `--version` in the shapes the
// version probe must cope with, runs the hook commands an installed hooks file holds for one
// event the way the tools do (`sh -c`; on Windows `cmd /S /C "..."`, or PowerShell for Cursor's
// tools; the payload on standard input), and writes Claude Code
// transcript lines and Codex rollout lines where those tools keep them.
//
//   NAME --version                       the variant named by VQ_FAKE_AGENT_VERSION: unset or
//                                        any text prints "{text} (fake)"; "empty", "blank-first",
//                                        "crlf", "hang" (never exits), "huge" (1 MiB, one line)
//   NAME fire HOOKS-FILE EVENT PAYLOAD    runs each command of EVENT (nested or flat shape)
//                                        with PAYLOAD (its `hook_event_name` set to EVENT when
//                                        it is an object without one); exits with the first
//                                        non-zero status, 0 otherwise
//   NAME transcript SESSION LINE [--partial]   appends LINE to
//                                        $HOME/.claude/projects/{dashed cwd}/{SESSION}.jsonl
//   NAME rollout SESSION LINE [--partial]      appends LINE to today's (local date)
//                                        $CODEX_HOME/sessions/%Y/%m/%d/rollout-{SESSION}.jsonl
//                                        ($HOME/.codex when CODEX_HOME is unset)
//   NAME start-host MANIFEST ORIGIN       starts the native host that the host manifest MANIFEST
//                                        names, as a browser does (through `cmd.exe /d /c` on
//                                        Windows), standard input and output passed on
//   NAME short-name PATH                 prints the short (8.3) form the system keeps for PATH
//   NAME hold FILE READY                 (Windows) holds FILE open shared with no one, writes
//                                        READY once it does, and keeps it until killed
//   NAME hook ARGS... (or native-host ARGS...) stands in for the program's hook command (or
//                                        its native host): appends
//                                        {"args": ["hook", ARGS...], "input": standard input}
//                                        as one line to the file VQ_FAKE_AGENT_HOOK_LOG names
// `--partial` leaves the line without its line end, as a tool caught mid-write does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::testkit {

// The built fake tool: in VQ_TEST_BINARY_DIR, or beside the running test binary.
std::filesystem::path fake_agent_binary();

// Makes `dir` (created when missing) hold the four tool names (with the system's executable
// suffix), each a link to the fake tool or, where links cannot be made, a copy of it, and
// returns it, for the front of a test's PATH.
std::filesystem::path install_fake_agents(const std::filesystem::path& dir);

// Claude Code's project directory name for a working directory: every byte that is not an
// ASCII letter or digit, and every multi-byte character as a whole, becomes one "-".
std::string claude_project_name(std::string_view cwd);

// Where the fake tool writes: the transcript of a session run in `cwd`, and a session's rollout
// file for a day given as "%Y/%m/%d".
std::filesystem::path transcript_file(const std::filesystem::path& home, std::string_view cwd,
                                      std::string_view session);
std::filesystem::path rollout_file(const std::filesystem::path& codex_home, std::string_view day,
                                   std::string_view session);

// Appends one line (with its line end unless `partial`), creating the folders on the way.
void append_line(const std::filesystem::path& file, std::string_view line, bool partial = false);

}  // namespace vq::testkit
