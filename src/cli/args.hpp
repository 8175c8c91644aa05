// The parsed command line the options records are filled from (cli/spec.hpp), the small hand
// parser of the internal commands, and the --color filter of the dispatcher.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vq::cli {

// An option's value in an options record: the last value given (which may be empty); none
// when the option was not given.
using OptionText = std::optional<std::string>;

// The value when it was given and is not empty: how most options read "--api=".
std::optional<std::string> nonempty(const OptionText& text);

struct CliArgs {
  using Options = std::map<std::string, std::vector<std::string>, std::less<>>;
  // The positional words in order; the first is the command name.
  std::vector<std::string> positionals;
  // Every value given per option name (without dashes), in order; a flag contributes "".
  Options options;

  static CliArgs from_pairs(std::vector<std::string> positionals,
                            const std::vector<std::pair<std::string, std::string>>& pairs);

  // Fails with "unknown option --{}" unless every name is allowed or is color, help or home.
  Result<void> reject_unknown(std::span<const std::string_view> allowed) const;
};

// Parses the words of an internal command (the command word first). The only failure is the
// text "--{} needs a value".
Result<CliArgs> parse_args_by_hand(std::span<const std::string> words);

// The words without every word that begins with "--color" (a separate value stays).
std::vector<std::string> strip_color_args(std::span<const std::string> words);

}  // namespace vq::cli
