#include "cli/grammar.hpp"

namespace vq::cli {

const Command* Command::find_sub(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

const Arg* Command::find_long(std::string_view long_name) const {
  for (const auto& a : args) {
    if (a.is_option() && a.id == long_name) return &a;
  }
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const auto& a : args) {
    if (a.is_option() && a.short_name == c) return &a;
  }
  return nullptr;
}

Arg flag(std::string name, std::string help) {
  Arg a;
  a.kind = Arg::Kind::Flag;
  a.id = std::move(name);
  a.help = std::move(help);
  return a;
}

Arg opt(std::string name, std::string value_name, std::string help) {
  Arg a;
  a.kind = Arg::Kind::Value;
  a.id = std::move(name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg positional(std::string id, std::string value_name, std::string help, bool required) {
  Arg a;
  a.kind = Arg::Kind::Positional;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = required;
  return a;
}

}  // namespace vq::cli
