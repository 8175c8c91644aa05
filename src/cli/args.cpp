#include "cli/args.hpp"

#include <algorithm>
#include <array>

namespace vq::cli {
namespace {

// Names that take the next word as their value in the hand-parsed form.
constexpr std::array<std::string_view, 13> kValueNames = {
    "api",   "dir",   "cwd",    "org",     "out",     "home",      "token",
    "shell", "limit", "format", "session", "timeout", "after-seq",
};

constexpr std::array<std::string_view, 3> kAlwaysAllowed = {"color", "help", "home"};

std::string expand_short(std::string name) {
  if (name == "f") return "follow";
  if (name == "h") return "help";
  if (name == "y") return "yes";
  return name;
}

}  // namespace

CliArgs CliArgs::from_pairs(std::vector<std::string> positionals,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  CliArgs out;
  out.positionals = std::move(positionals);
  for (const auto& [name, value] : pairs) out.options[name].push_back(value);
  return out;
}

std::optional<std::string> nonempty(const OptionText& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Result<void> CliArgs::reject_unknown(std::span<const std::string_view> allowed) const {
  for (const auto& [name, values] : options) {
    (void)values;
    auto is = [&](std::string_view a) { return a == name; };
    if (std::any_of(allowed.begin(), allowed.end(), is)) continue;
    if (std::any_of(kAlwaysAllowed.begin(), kAlwaysAllowed.end(), is)) continue;
    return Error("unknown option --" + name);
  }
  return ok();
}

Result<CliArgs> parse_args_by_hand(std::span<const std::string> words) {
  CliArgs out;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || word.size() < 2 || word[0] != '-') {
      out.positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    std::string rest =
        word.substr(word.find_first_not_of('-') == std::string::npos ? word.size()
                                                                     : word.find_first_not_of('-'));
    std::string name = rest;
    std::optional<std::string> inline_value;
    if (auto eq = rest.find('='); eq != std::string::npos) {
      name = rest.substr(0, eq);
      inline_value = rest.substr(eq + 1);
    }
    if (name.size() == 1) name = expand_short(name);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (std::find(kValueNames.begin(), kValueNames.end(), name) != kValueNames.end()) {
      if (i + 1 >= words.size()) return Error("--" + name + " needs a value");
      value = words[++i];
    }
    out.options[name].push_back(std::move(value));
  }
  return out;
}

std::vector<std::string> strip_color_args(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w.rfind("--color", 0) == 0) continue;
    out.push_back(w);
  }
  return out;
}

}  // namespace vq::cli
