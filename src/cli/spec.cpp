#include "cli/spec.hpp"

#include <algorithm>

#include "cli/errors.hpp"

namespace vq::cli {

Given given_after(const CliArgs& cli, std::size_t path_words) {
  std::span<const std::string> words(cli.positionals);
  return Given{cli.options, words.subspan(std::min(path_words, words.size()))};
}

Result<void> refuse_unknown(const CliArgs& cli, const Command& grammar) {
  std::vector<std::string_view> allowed;
  for (const auto& a : grammar.args) {
    if (a.is_option()) allowed.push_back(a.id);
  }
  auto checked = cli.reject_unknown(allowed);
  if (!checked.ok()) return UsageError::make(checked.error().message());
  return ok();
}

}  // namespace vq::cli
