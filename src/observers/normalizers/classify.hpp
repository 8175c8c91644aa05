// What a command line and its output say about tests and checks: whether a command runs tests,
// which kind of check it is, whether its tests passed judging by the exit status of the whole
// line, and the counts and failed test names a runner printed. Shared by the shell normaliser and
// the agent normalisers, so a test run in the recorded shell and one run by an agent give the
// same events. Every function is total: any text gives an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "schema/events/enums.hpp"

namespace vq::observers::util {

// What a runner's output says; an absent count means it did not say.
struct TestCounts {
  std::optional<std::uint32_t> passed;
  std::optional<std::uint32_t> failed;

  friend bool operator==(const TestCounts&, const TestCounts&) = default;
};

// One simple command of a command line and the operator that ends it ("\n", ";", "&", "&&",
// "|", "||", or empty for the last one).
struct CommandSegment {
  std::string text;
  std::string separator;

  friend bool operator==(const CommandSegment&, const CommandSegment&) = default;
};

// The command text without here-document bodies and their terminator lines; every kept line
// ends with "\n". Quotes are not respected: the first "<<" of a line starts a body.
std::string strip_heredocs(std::string_view command);

// `word` without surrounding quote characters and without any directory part.
std::string_view program_name(std::string_view word);

// The first positional word of a word list, skipping options (and the value of those options
// that take one).
std::optional<std::string_view> first_positional(const std::vector<std::string_view>& words);

// Whether the words of one simple command run tests.
bool is_test_invocation(const std::vector<std::string_view>& words);

// Whether some simple command of the command line runs tests.
bool is_test_command(std::string_view command);

// The kind of check the command line runs (never `other`); none for a test command.
std::optional<schema::CheckKind> check_kind_of(std::string_view command);

// The check kind a package script name stands for ("lint:fix" is lint).
std::optional<schema::CheckKind> script_check_kind(std::string_view script);

// The command line, here-documents stripped, cut at its command separators.
std::vector<CommandSegment> split_compound_command(std::string_view command);

// Whether the tests of a command line passed, given whether the whole line exited with 0:
// none when the line's status does not tell (the tests ran in a pipe or the background, or
// other commands follow in a way that hides their status).
std::optional<bool> test_outcome(std::string_view command, bool exit_ok);

TestCounts parse_test_counts(std::string_view output);

// Names of failed tests in a runner's output, in order of first appearance, at most 50.
std::vector<std::string> parse_failed_test_names(std::string_view output);

// Whether an agent tool does work on the candidate's files or only serves the agent's host.
schema::ToolCategory tool_category(std::string_view tool_name);

// The text of a message content value: a string, or the "text" members of an array's objects
// joined with "\n"; anything else gives "".
std::string value_text(const json::Value& value);

// SHA-256 of the text without surrounding white space, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace vq::observers::util
