// The process environment behind one seam: the data home, the front end's terminal facts, the
// hooks and the observers read variables through an EnvLookup, so a test hands in its own and
// never reads or changes the real environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::platform {

// Looks up an environment variable: its raw bytes, or none when it is not set (an empty value
// is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
const EnvLookup& process_env();

// Sets a variable of the process environment, for this process and the programs it starts
// afterwards (replacing any value). The bare OS error on failure.
Result<void> set_env(const char* name, std::string_view value);
// Removes a variable of the process environment (nothing to do when it is not set).
Result<void> unset_env(const char* name);

// The arguments the program was started with, after its own name, as UTF-8 text: on POSIX
// systems `argv` as it is; on Windows the process's command line read as Unicode, split as the
// C runtime splits it (its `argv` holds the ANSI code page's form, which loses every character
// that page lacks).
// It also keeps where `argv` lies, for blank_program_argument.
std::vector<std::string> program_arguments(int argc, char** argv);

// Overwrites with NUL bytes the `length` bytes from `offset` of each argument given to
// program_arguments (after the program's name) whose text is `argument`, in the process's own
// argument memory: what the system shows other processes of its command line (`ps`,
// /proc/<pid>/cmdline) then lacks them, a secret read from the command line included. The texts
// program_arguments returned are unchanged. Nothing on Windows (see its side).
void blank_program_argument(std::string_view argument, std::size_t offset, std::size_t length);

// The folder machine-wide files are found under: "/" on POSIX systems; on Windows the system's
// folder for programs' machine-wide data (%ProgramData%, its known folder, which need not be
// "C:\ProgramData"), where the tools keep their machine-managed files. Asked of the system once.
const std::filesystem::path& machine_root();

// Whether cmd.exe, started without /V, expands "!" in the lines it runs: its DelayedExpansion
// setting, the user's over the machine's (asked anew each time). False where there is no cmd.exe.
bool cmd_delayed_expansion();

// How the system writes a list of directories (PATH): the separator, and whether an entry may
// stand in double quotes.
#if defined(_WIN32)
inline constexpr char kPathListSeparator = ';';
inline constexpr bool kPathListQuotes = true;
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr bool kPathListQuotes = false;
#endif

// The directories of a search-path list in order, split by the system's rule (double quotes
// around an entry removed where they may stand); empty entries are dropped.
std::vector<std::string> split_path_list(std::string_view list);

}  // namespace vq::platform
