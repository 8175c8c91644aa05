// The parsed command line every handler takes, the small hand parser of the internal
// commands, and the --color filter of the dispatcher.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vq::cli {

struct CliArgs {
  // The positional words in order; the first is the command name.
  std::vector<std::string> positionals;
  // Every value given per option name (without dashes), in order; a flag contributes "".
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  static CliArgs from_pairs(std::vector<std::string> positionals,
                            const std::vector<std::pair<std::string, std::string>>& pairs);

  // The last value given for the name; none when absent or when that value is empty.
  std::optional<std::string> value(std::string_view name) const;
  // Whether the name was given at all.
  bool has(std::string_view name) const;
  // Fails with "unknown option --{}" unless every name is allowed or is color, help or home.
  Result<void> reject_unknown(std::initializer_list<std::string_view> allowed) const;
  Result<void> reject_unknown(std::span<const std::string_view> allowed) const;
};

// Parses the words of an internal command (the command word first). The only failure is the
// text "--{} needs a value".
Result<CliArgs> parse_args_by_hand(std::span<const std::string> words);

// The words without every word that begins with "--color" (a separate value stays).
std::vector<std::string> strip_color_args(std::span<const std::string> words);

}  // namespace vq::cli
