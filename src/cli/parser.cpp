#include "cli/parser.hpp"

#include <algorithm>
#include <optional>

#include "cli/ui/text.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli {
namespace {

namespace st = ui::styles;
using ui::paint;
using ui::Styled;

// The parser's help styles.
constexpr ui::Style kHeader = st::accent_heading;
constexpr ui::Style kError = st::failure;
constexpr ui::Style kLiteral = st::emphasis;
constexpr ui::Style kPlaceholder = st::dim;
constexpr ui::Style kValid = st::code;
constexpr ui::Style kInvalid = st::warning;

constexpr std::string_view kHelpSubAbout =
    "Print this message or the help of the given subcommand(s)";

// The `help` subcommand that every command with subcommands has, as a table entry of its own so
// that `help help` and `help -h` can show its page and its usage.
const Command& help_command() {
  static const Command help = [] {
    Command c;
    c.name = "help";
    c.about = std::string(kHelpSubAbout);
    return c;
  }();
  return help;
}

std::string command_path_name(const std::vector<const Command*>& path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string placeholder_of(const Arg& a) {
  if (a.kind == Arg::Kind::Positional)
    return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  return "<" + a.value_name + ">";
}

// The visible options of a command: its own, then the root's globals (for a subcommand).
std::vector<const Arg*> visible_options(const std::vector<const Command*>& path) {
  std::vector<const Arg*> out;
  const Command* cmd = path.back();
  for (const auto& a : cmd->args) {
    if (a.is_option() && !a.hidden) out.push_back(&a);
  }
  if (path.size() > 1) {
    for (const auto& a : path.front()->args) {
      if (a.global && !a.hidden) out.push_back(&a);
    }
  }
  return out;
}

Styled usage_line(const std::vector<const Command*>& path) {
  const Command* cmd = path.back();
  Styled out = paint(kLiteral, command_path_name(path));
  // Every command takes the global options and its help flag.
  out += " " + paint(kPlaceholder, "[OPTIONS]");
  for (const auto& a : cmd->args) {
    if (a.kind == Arg::Kind::Positional && !a.hidden)
      out += " " + paint(kPlaceholder, placeholder_of(a));
  }
  if (!cmd->subcommands.empty())
    out += " " + paint(kPlaceholder, cmd->subcommand_required ? "<COMMAND>" : "[COMMAND]");
  return out;
}

Styled possible_values_text(const Arg& a) {
  Styled out = "[possible values: ";
  for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
    if (i > 0) out += ", ";
    out += paint(kValid, a.possible_values[i]);
  }
  return out + "]";
}

struct Row {
  Styled left;
  Styled right;
};

// A description narrower than this beside its row reads badly; it goes under the row instead.
constexpr std::size_t kMinDescription = 30;
constexpr std::size_t kUnderIndent = 10;

// Rows of a section: the left parts padded to `col`, the descriptions beside them from column
// col + 2 and wrapped to `width` in that column, so that a long description does not run on
// from the terminal's left edge. Where that column leaves too little room, the description goes
// on the lines under its row.
void emit_section(Styled& out, std::string_view title, const std::vector<Row>& rows,
                  std::size_t col, std::size_t width) {
  if (rows.empty()) return;
  Ui ui;
  ui.width = width;
  out += "\n" + paint(kHeader, title) + "\n";
  for (const auto& r : rows) {
    Styled line = "  " + r.left;
    if (r.right.empty()) {
      out += line + "\n";
    } else if (col + 2 + kMinDescription <= width) {
      out += ui::pad_right(line, col) + "  " + ui::wrap(ui, r.right, col + 2, col + 2) + "\n";
    } else {
      out += line + "\n" + std::string(kUnderIndent, ' ') +
             ui::wrap(ui, r.right, kUnderIndent, kUnderIndent) + "\n";
    }
  }
}

Styled option_left(const Arg& a) {
  Styled out = a.short_name ? paint(kLiteral, std::string("-") + a.short_name) + ", " : "    ";
  out += paint(kLiteral, "--" + a.id);
  if (a.takes_value()) out += " " + paint(kPlaceholder, placeholder_of(a));
  return out;
}

Styled with_values(const Arg& a) {
  Styled help = a.help;
  if (!a.possible_values.empty()) help += (help.empty() ? "" : " ") + possible_values_text(a);
  return help;
}

struct Failure {
  Styled message;             // after "error: "
  std::vector<Styled> extra;  // lines shown under it
};

ParseResult error_result(const std::vector<const Command*>& path, const Failure& f) {
  ParseResult r;
  r.kind = ParseResult::Kind::Error;
  r.text = paint(kError, "error:") + " " + f.message + "\n";
  for (const auto& line : f.extra) r.text += line + "\n";
  r.text += "\n" + paint(kHeader, "Usage:") + " " + usage_line(path) + "\n\n";
  r.text += "For more information, try '" + paint(kLiteral, "--help") + "'.\n";
  return r;
}

ParseResult help_result(const std::vector<const Command*>& path, bool long_form,
                        std::size_t width) {
  ParseResult r;
  r.kind = ParseResult::Kind::Help;
  r.text = render_help(path, long_form, width);
  return r;
}

Styled quoted_invalid(std::string_view word) {
  return "'" + paint(kInvalid, word) + "'";
}
Styled quoted_literal(std::string_view word) {
  return "'" + paint(kLiteral, word) + "'";
}

std::optional<Failure> check_value(const Arg& a, const std::string& value) {
  if (a.possible_values.empty()) return std::nullopt;
  if (std::find(a.possible_values.begin(), a.possible_values.end(), value) !=
      a.possible_values.end())
    return std::nullopt;
  std::string target =
      a.kind == Arg::Kind::Positional ? placeholder_of(a) : "--" + a.id + " <" + a.value_name + ">";
  return Failure{"invalid value " + quoted_invalid(value) + " for " + quoted_literal(target),
                 {"  " + possible_values_text(a)}};
}

class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> words, std::size_t width)
      : words_(words), width_(width) {
    path_.push_back(&root);
    result_.matches.command = &root;
    levels_.push_back(&result_.matches);
  }

  ParseResult run() {
    for (i_ = 0; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      std::optional<ParseResult> stop;
      if (positional_only_ || w.size() < 2 || w[0] != '-') {
        stop = word(w);
      } else if (w == "--") {
        positional_only_ = true;
      } else if (w[1] == '-') {
        stop = long_option(w);
      } else {
        stop = short_options(w);
      }
      if (stop) return std::move(*stop);
    }
    if (auto f = validate()) return std::move(*f);
    result_.kind = ParseResult::Kind::Matched;
    return std::move(result_);
  }

 private:
  const Command& cmd() const { return *path_.back(); }
  Matches& level() { return *levels_.back(); }

  const Arg* global_arg(std::string_view name) const {
    for (const auto& a : path_.front()->args) {
      if (a.global && a.id == name) return &a;
    }
    return nullptr;
  }

  void store(const Arg& a, std::string value) {
    Matches& m = a.global ? *levels_.front() : level();
    m.values[a.id].push_back(std::move(value));
  }

  std::optional<ParseResult> word(const std::string& w) {
    if (!positional_only_ && !cmd().subcommands.empty()) {
      if (w == "help") return help_subcommand();
      const Command* sub = cmd().find_sub(w);
      if (sub == nullptr) {
        return error_result(path_, {"unrecognized subcommand " + quoted_invalid(w), {}});
      }
      level().sub_name = sub->name;
      level().sub = std::make_unique<Matches>();
      level().sub->command = sub;
      levels_.push_back(level().sub.get());
      path_.push_back(sub);
      positional_index_ = 0;
      return std::nullopt;
    }
    std::size_t seen = 0;
    for (const auto& a : cmd().args) {
      if (a.kind != Arg::Kind::Positional) continue;
      if (seen++ < positional_index_) continue;
      if (auto f = check_value(a, w)) return error_result(path_, *f);
      store(a, w);
      ++positional_index_;
      return std::nullopt;
    }
    return error_result(path_, {"unexpected argument " + quoted_invalid(w) + " found", {}});
  }

  // `help [COMMAND]...`: the long help of the named command. Global options may stand among
  // the names, as they may anywhere else, so `help start --color never` is the page of
  // `start --help --color never`.
  std::optional<ParseResult> help_subcommand() {
    std::vector<const Command*> target = path_;
    for (std::size_t k = i_ + 1; k < words_.size(); ++k) {
      const std::string& w = words_[k];
      if (w.starts_with("--") && global_arg(w.substr(2, w.find('=') - 2)) != nullptr) {
        i_ = k;
        if (auto stop = long_option(w)) return stop;
        k = i_;
        continue;
      }
      if (k == i_ + 1 && (w == "-h" || w == "--help")) {
        target.push_back(&help_command());
        return help_result(target, true, width_);
      }
      const Command* sub = w == "help" && !target.back()->subcommands.empty()
                               ? &help_command()
                               : target.back()->find_sub(w);
      if (sub == nullptr) {
        return error_result(target, {"unrecognized subcommand " + quoted_invalid(words_[k]), {}});
      }
      target.push_back(sub);
    }
    return help_result(target, true, width_);
  }

  std::optional<ParseResult> take_value(const Arg& a, const std::string& shown,
                                        std::optional<std::string> inline_value) {
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (i_ + 1 < words_.size()) {
      value = words_[++i_];  // a value may begin with a hyphen
    } else {
      return error_result(
          path_, {"a value is required for " + quoted_literal(shown + " <" + a.value_name + ">") +
                      " but none was supplied",
                  a.possible_values.empty() ? std::vector<Styled>{}
                                            : std::vector<Styled>{"  " + possible_values_text(a)}});
    }
    if (auto f = check_value(a, value)) return error_result(path_, *f);
    store(a, std::move(value));
    return std::nullopt;
  }

  std::optional<ParseResult> long_option(const std::string& w) {
    std::string name = w.substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Arg* a = cmd().find_long(name);
    if (a == nullptr) a = global_arg(name);
    if (a == nullptr) {
      if (name == "help" && !inline_value) return help_result(path_, true, width_);
      if (name == "version" && path_.size() == 1 && !inline_value) return version_result();
      return error_result(path_,
                          {"unexpected argument " + quoted_invalid("--" + name) + " found", {}});
    }
    if (!a->takes_value()) {
      if (inline_value) {
        return error_result(path_,
                            {"unexpected value " + quoted_invalid(*inline_value) + " for " +
                                 quoted_literal("--" + name) + " found; no more were expected",
                             {}});
      }
      store(*a, "");
      return std::nullopt;
    }
    return take_value(*a, "--" + name, std::move(inline_value));
  }

  std::optional<ParseResult> short_options(const std::string& w) {
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      const Arg* a = cmd().find_short(c);
      if (a == nullptr) {
        if (c == 'h') return help_result(path_, false, width_);
        if (c == 'V' && path_.size() == 1) return version_result();
        return error_result(
            path_, {"unexpected argument " + quoted_invalid(std::string("-") + c) + " found", {}});
      }
      if (!a->takes_value()) {
        store(*a, "");
        continue;
      }
      std::optional<std::string> rest;
      if (k + 1 < w.size()) rest = w.substr(w[k + 1] == '=' ? k + 2 : k + 1);
      return take_value(*a, std::string("-") + c, std::move(rest));
    }
    return std::nullopt;
  }

  ParseResult version_result() const {
    ParseResult r;
    r.kind = ParseResult::Kind::Version;
    r.text = path_.front()->name + " " + path_.front()->version + "\n";
    return r;
  }

  std::optional<ParseResult> validate() {
    for (std::size_t depth = 0; depth < path_.size(); ++depth) {
      std::vector<const Command*> here(path_.begin(), path_.begin() + depth + 1);
      const Matches& m = *levels_[depth];
      const Command& c = *path_[depth];
      for (const auto& a : c.args) {
        if (!m.values.count(a.id)) continue;
        for (const auto& other : a.conflicts_with) {
          if (!m.values.count(other)) continue;
          const Arg* o = c.find_long(other);
          std::string other_name = o ? "--" + o->id : other;
          return error_result(here, {"the argument " + quoted_literal("--" + a.id) +
                                         " cannot be used with " + quoted_literal(other_name),
                                     {}});
        }
      }
      std::vector<Styled> missing;
      for (const auto& a : c.args) {
        if (a.kind == Arg::Kind::Positional && a.required && !m.values.count(a.id))
          missing.push_back("  " + paint(kLiteral, placeholder_of(a)));
      }
      if (!missing.empty()) {
        return error_result(here, {"the following required arguments were not provided:", missing});
      }
      if (depth + 1 == path_.size() && c.subcommand_required && m.sub == nullptr) {
        Styled names;
        for (const auto& s : c.subcommands)
          names += (names.empty() ? "" : ", ") + paint(kValid, s.name);
        names += ", " + paint(kValid, "help");
        return error_result(here, {quoted_literal(command_path_name(here)) +
                                       " requires a subcommand but one was not provided",
                                   {"  [subcommands: " + names + "]"}});
      }
    }
    return std::nullopt;
  }

  std::span<const std::string> words_;
  std::size_t width_;
  std::size_t i_ = 0;
  bool positional_only_ = false;
  std::size_t positional_index_ = 0;
  std::vector<const Command*> path_;
  std::vector<Matches*> levels_;
  ParseResult result_;
};

}  // namespace

ParseResult parse_command_line(const Command& root, std::span<const std::string> words,
                               std::size_t width) {
  return Parser(root, words, width).run();
}

CliArgs to_cli_args(const Matches& root) {
  CliArgs out;
  const Matches* m = &root;
  while (m != nullptr && m->command != nullptr) {
    for (const auto& a : m->command->args) {
      auto it = m->values.find(a.id);
      if (it == m->values.end()) continue;
      switch (a.kind) {
        case Arg::Kind::Positional:
          out.positionals.insert(out.positionals.end(), it->second.begin(), it->second.end());
          break;
        case Arg::Kind::Flag:
          out.options[a.id] = {""};
          break;
        case Arg::Kind::Value: {
          auto& list = out.options[a.id];
          list.insert(list.end(), it->second.begin(), it->second.end());
          break;
        }
      }
    }
    if (m->sub == nullptr) break;
    out.positionals.push_back(m->sub_name);
    m = m->sub.get();
  }
  return out;
}

Styled render_help(const std::vector<const Command*>& path, bool long_form, std::size_t width) {
  const Command* cmd = path.back();
  if (cmd == &help_command()) {
    Styled out = cmd->about + "\n";
    out += "\n" + paint(kHeader, "Usage:") + " " + paint(kLiteral, command_path_name(path)) + " " +
           paint(kPlaceholder, "[COMMAND]...") + "\n";
    const Row row{paint(kPlaceholder, "[COMMAND]..."), "Print help for the subcommand(s)"};
    emit_section(out, "Arguments:", {row}, 2 + row.left.width(), width);
    return out;
  }
  const bool has_long = !cmd->long_about.empty();
  Styled out = (long_form && has_long ? cmd->long_about : cmd->about) + "\n";
  out += "\n" + paint(kHeader, "Usage:") + " " + usage_line(path) + "\n";

  std::vector<Row> commands, arguments, options;
  for (const auto& s : cmd->subcommands) commands.push_back({paint(kLiteral, s.name), s.about});
  if (!cmd->subcommands.empty())
    commands.push_back({paint(kLiteral, "help"), std::string(kHelpSubAbout)});
  for (const auto& a : cmd->args) {
    if (a.kind == Arg::Kind::Positional && !a.hidden)
      arguments.push_back({paint(kPlaceholder, placeholder_of(a)), with_values(a)});
  }
  for (const Arg* a : visible_options(path)) options.push_back({option_left(*a), with_values(*a)});
  std::string help_text = "Print help";
  if (has_long) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({paint(kLiteral, "-h") + ", " + paint(kLiteral, "--help"), help_text});
  if (path.size() == 1 && !cmd->version.empty())
    options.push_back(
        {paint(kLiteral, "-V") + ", " + paint(kLiteral, "--version"), "Print version"});

  std::size_t col = 0;
  for (const auto* rows : {&commands, &arguments, &options}) {
    for (const auto& r : *rows) col = std::max(col, 2 + r.left.width());
  }
  emit_section(out, "Commands:", commands, col, width);
  emit_section(out, "Arguments:", arguments, col, width);
  emit_section(out, "Options:", options, col, width);
  return out;
}

}  // namespace vq::cli
