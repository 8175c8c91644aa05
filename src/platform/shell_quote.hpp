// Words quoted for the shells that read the program's command lines and scripts: POSIX sh (and
// bash and zsh), cmd.exe and PowerShell. Each shell's rule lives here once; a `_literal` form
// always quotes, a `_quote` form leaves a word alone when no shell could read it otherwise.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::platform {

// The word in single quotes, each single quote inside written as '\''. Nothing inside single
// quotes is special to sh, bash or zsh.
std::string shell_literal(std::string_view word);
// The word unchanged when it is not empty and holds only ASCII letters, digits and "-_./:@+,";
// otherwise shell_literal.
std::string shell_quote(std::string_view word);

// The word in double quotes, backslashes at its end written twice (the program splits its command
// line the C runtime's way, where they would escape the closing quote). cmd.exe expands "%" even
// between quotes and a quote inside would end them, so a word holding '"', "%", a line break or
// NUL is refused ("cmd.exe would not read {word} as it is").
Result<std::string> cmd_literal(std::string_view word);
// A word after the program's name on a line that cmd.exe reads: unchanged when it holds only
// ASCII letters, digits and "-_./:@+"; otherwise in double quotes as cmd_literal puts it, except
// that each "%" stands outside them ("100%" is "\"100\"%"), where no variable's name can reach
// across it. A quote, a line break or NUL is refused. "!" is written as it is: only delayed
// expansion, which the caller knows about, reads it.
Result<std::string> cmd_quote(std::string_view word);
// The program's name, the first word of such a line, which the program's C runtime reads to its
// first closing quote: as cmd_quote, but all in one pair of quotes, so a word holding a second
// "%" (two would enclose a variable's name) is refused too.
Result<std::string> cmd_program_quote(std::string_view word);

// The form of `path` for a line that cmd.exe reads, which expands "%" (and "!" with delayed
// expansion on): its short (8.3) form where the system keeps one that holds fewer of them, else
// the path itself.
std::filesystem::path cmd_path_form(const std::filesystem::path& path);
// An error ("cmd.exe would not read {text} as it is: its delayed expansion is on and reads "!"")
// when `text` holds "!" and cmd.exe's delayed expansion, as the user has it, is on: no form of a
// line keeps a "!" from it.
Result<void> cmd_delayed_check(std::string_view text);

// The word as a PowerShell string in single quotes, where nothing is special but a single quote;
// each one inside (PowerShell takes the typographic single quotes for one too) is written twice.
std::string powershell_literal(std::string_view word);
// The word unchanged when it holds only ASCII letters, digits and "-_./:"; otherwise
// powershell_literal.
std::string powershell_quote(std::string_view word);

}  // namespace vq::platform
