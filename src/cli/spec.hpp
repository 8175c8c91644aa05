// A command's grammar bound to its options record: each option is named once, where it is
// declared, together with the field of the record that receives it. The handler reads the
// record's fields, so it cannot read an option the grammar does not declare.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/grammar.hpp"
#include "session/paths.hpp"

namespace vq::cli {

// The options of the root, given at any level: --home and --color.
struct Globals {
  OptionText home;
  OptionText color;
};

// What a command was given: every option's values by name, and the positional words after
// the words that name the command.
struct Given {
  const CliArgs::Options& options;
  std::span<const std::string> words;
};

// The options of the line, and its positional words after the first `path_words`.
Given given_after(const CliArgs& cli, std::size_t path_words);

// Fails with "unknown option --{}" (a usage error) unless each option given is one of the
// command's or is color, help or home: the check of a command parsed by hand.
Result<void> refuse_unknown(const CliArgs& cli, const Command& grammar);

// The grammar of a command without subcommands, whose options fill a record of type O that its
// handler is run with. A handler that also needs the global options takes a record derived from
// Globals. A spec without a handler is only filled (the root's, the modes of `mcp`).
template <class O>
class Spec {
 public:
  using Handler = Result<int> (*)(const session::DataHome& home, const O& options);

  Spec(std::string name, std::string about, Handler handler, std::string long_about = {})
      : handler_(handler) {
    grammar_.name = std::move(name);
    grammar_.about = std::move(about);
    grammar_.long_about = std::move(long_about);
  }

  // --NAME without a value: the field says whether it was given.
  Spec& flag(std::string name, std::string help, bool O::*field) {
    grammar_.arg(cli::flag(name, std::move(help)));
    binds_.push_back([name, field](O& o, const Given& g) { o.*field = g.options.contains(name); });
    return *this;
  }
  // --NAME VALUE: the field holds the last value given (which may be empty).
  Spec& opt(std::string name, std::string value_name, std::string help, OptionText O::*field) {
    grammar_.arg(cli::opt(name, std::move(value_name), std::move(help)));
    binds_.push_back([name, field](O& o, const Given& g) {
      auto it = g.options.find(name);
      if (it != g.options.end() && !it->second.empty()) o.*field = it->second.back();
    });
    return *this;
  }
  // The next positional word.
  Spec& positional(std::string id, std::string value_name, std::string help, bool required,
                   OptionText O::*field) {
    grammar_.arg(cli::positional(std::move(id), std::move(value_name), std::move(help), required));
    binds_.push_back([index = positionals_++, field](O& o, const Given& g) {
      if (index < g.words.size()) o.*field = g.words[index];
    });
    return *this;
  }
  // Every positional word from here on.
  Spec& rest(std::string id, std::string value_name, std::vector<std::string> O::*field) {
    grammar_.arg(cli::positional(std::move(id), std::move(value_name), "", false));
    binds_.push_back([index = positionals_++, field](O& o, const Given& g) {
      if (index < g.words.size()) (o.*field).assign(g.words.begin() + index, g.words.end());
    });
    return *this;
  }

  // What the last argument declared also is.
  Spec& with_short(char c) {
    last().short_name = c;
    return *this;
  }
  Spec& hide() {
    last().hidden = true;
    return *this;
  }
  Spec& values(std::vector<std::string> v) {
    last().possible_values = std::move(v);
    return *this;
  }
  Spec& make_global() {
    last().global = true;
    return *this;
  }
  Spec& conflicts(std::string other) {
    last().conflicts_with.push_back(std::move(other));
    return *this;
  }
  // Options shared by several commands, as a function of this spec.
  template <class F>
  Spec& with(F&& add) {
    add(*this);
    return *this;
  }
  // A command parsed by hand refuses an option it does not declare.
  Spec& refusing_unknown() {
    refuse_unknown_ = true;
    return *this;
  }

  // The record as the words fill it.
  O fill(const Given& given, const Globals& globals = {}) const {
    O o{};
    if constexpr (std::is_base_of_v<Globals, O>) static_cast<Globals&>(o) = globals;
    fill_into(o, given);
    return o;
  }
  // Sets the fields this grammar binds, leaving the others as they are.
  void fill_into(O& o, const Given& given) const {
    for (const auto& bind : binds_) bind(o, given);
  }

  // The grammar node, running the handler with the filled record.
  operator Command() const {
    Command c = grammar_;
    c.run = [spec = *this](const session::DataHome& home, const Globals& globals,
                           const CliArgs& cli, std::size_t path_words) -> Result<int> {
      if (spec.refuse_unknown_) VQ_TRY(refuse_unknown(cli, spec.grammar_));
      return spec.handler_(home, spec.fill(given_after(cli, path_words), globals));
    };
    return c;
  }

  const Command& grammar() const { return grammar_; }

 private:
  Arg& last() { return grammar_.args.back(); }

  Command grammar_;
  Handler handler_ = nullptr;
  std::vector<std::function<void(O&, const Given&)>> binds_;
  std::size_t positionals_ = 0;
  bool refuse_unknown_ = false;
};

}  // namespace vq::cli
