#include "cli/completions.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/shell_quote.hpp"

namespace vq::resources {
extern const std::string_view completion_bash;
extern const std::string_view completion_elvish;
extern const std::string_view completion_fish;
extern const std::string_view completion_powershell;
extern const std::string_view completion_zsh;
}  // namespace vq::resources

namespace vq::cli {
namespace {

struct OptionInfo {
  std::string long_name;   // "--api"
  std::string short_name;  // "-y" or empty
  bool takes_value = false;
  std::vector<std::string> values;
  std::string help;
  bool hidden = false;  // not offered, but its value must still be skipped
};

struct SubInfo {
  std::string name;
  std::string about;
  std::string node;  // id of the node it leads to
};

// One command level as the scripts see it.
struct Node {
  std::string id;  // "vantorque__dev__manifest"
  std::vector<SubInfo> subs;
  std::vector<OptionInfo> options;
  std::vector<std::string> positional_values;
  bool file_positional = false;  // a positional without fixed values: complete paths
};

OptionInfo option_of(const Arg& a) {
  OptionInfo o;
  o.long_name = "--" + a.id;
  if (a.short_name) o.short_name = std::string("-") + a.short_name;
  o.takes_value = a.takes_value();
  o.values = a.possible_values;
  o.help = a.help;
  o.hidden = a.hidden;
  return o;
}

std::vector<Node> collect(const Command& root) {
  std::vector<Node> nodes;
  std::vector<const Arg*> globals;
  for (const auto& a : root.args) {
    if (a.global) globals.push_back(&a);
  }
  std::function<void(const Command&, const std::string&, bool)> walk =
      [&](const Command& c, const std::string& id, bool is_root) {
        Node n;
        n.id = id;
        for (const auto& a : c.args) {
          if (a.is_option()) {
            n.options.push_back(option_of(a));
          } else if (!a.possible_values.empty()) {
            n.positional_values.insert(n.positional_values.end(), a.possible_values.begin(),
                                       a.possible_values.end());
          } else {
            n.file_positional = true;
          }
        }
        if (!is_root) {
          for (const Arg* g : globals) n.options.push_back(option_of(*g));
        }
        n.options.push_back({"--help", "-h", false, {}, "Print help"});
        if (is_root && !c.version.empty())
          n.options.push_back({"--version", "-V", false, {}, "Print version"});
        for (const auto& s : c.subcommands) n.subs.push_back({s.name, s.about, id + "__" + s.name});
        if (!c.subcommands.empty()) {
          n.subs.push_back(
              {"help", "Print this message or the help of the given subcommand(s)", id + "__help"});
        }
        nodes.push_back(n);
        if (!c.subcommands.empty()) {
          Node help;
          help.id = id + "__help";
          for (const auto& s : c.subcommands) help.subs.push_back({s.name, s.about, ""});
          nodes.push_back(help);
        }
        for (const auto& s : c.subcommands) walk(s, id + "__" + s.name, false);
      };
  walk(root, root.name, true);
  return nodes;
}

// The shell's fixed script with each line "@NAME@" replaced by the table of that name (each
// table is whole lines, and may be empty).
std::string fill(std::string_view script,
                 std::initializer_list<std::pair<std::string_view, const std::string&>> tables) {
  std::string out;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    end = end == std::string_view::npos ? script.size() : end + 1;
    const std::string_view line = script.substr(at, end - at);
    const auto table = std::find_if(tables.begin(), tables.end(), [&](const auto& t) {
      return line.size() == t.first.size() + 3 && line.front() == '@' &&
             line.substr(1, t.first.size()) == t.first && line.substr(t.first.size() + 1) == "@\n";
    });
    if (table != tables.end()) {
      out += table->second;
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

bool hidden(const OptionInfo& o) {
  return o.hidden;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// Single-quoted for fish: backslash and quote escaped.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted for elvish: a quote is doubled.
std::string doubled_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Names of the value-taking options (long and short) of a node.
std::vector<std::string> valued_names(const Node& n) {
  std::vector<std::string> out;
  for (const auto& o : n.options) {
    if (!o.takes_value) continue;
    out.push_back(o.long_name);
    if (!o.short_name.empty()) out.push_back(o.short_name);
  }
  return out;
}

// The `case` pattern that matches an option of a node after it: "node:--long|node:-s".
std::string case_pattern(const Node& n, const OptionInfo& o) {
  std::string pattern = n.id + ":" + o.long_name;
  if (!o.short_name.empty()) pattern += "|" + n.id + ":" + o.short_name;
  return pattern;
}

std::vector<std::string> offered_options(const Node& n) {
  std::vector<std::string> out;
  for (const auto& o : n.options) {
    if (hidden(o)) continue;
    if (!o.short_name.empty()) out.push_back(o.short_name);
    out.push_back(o.long_name);
  }
  return out;
}

// ---- bash ----

std::string bash_script(const std::vector<Node>& nodes) {
  std::string valued_cases, sub_cases, value_cases, file_cases, word_cases;
  for (const auto& n : nodes) {
    for (const auto& name : valued_names(n))
      valued_cases += "            " + n.id + ":" + name + ") skip=1 ;;\n";
    for (const auto& s : n.subs) {
      if (!s.node.empty())
        sub_cases += "            " + n.id + ":" + s.name + ") cmd=" + s.node + " ;;\n";
    }
    for (const auto& o : n.options) {
      if (!o.takes_value) continue;
      std::string pattern = case_pattern(n, o);
      if (o.values.empty()) {
        file_cases +=
            "        " + pattern +
            ")\n            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return 0 ;;\n";
      } else {
        value_cases += "        " + pattern + ")\n            COMPREPLY=($(compgen -W " +
                       platform::shell_literal(join(o.values, " ")) +
                       " -- \"$cur\"))\n            return 0 ;;\n";
      }
    }
    std::vector<std::string> words;
    for (const auto& s : n.subs) words.push_back(s.name);
    words.insert(words.end(), n.positional_values.begin(), n.positional_values.end());
    word_cases += "        " + n.id +
                  ")\n            opts=" + platform::shell_literal(join(offered_options(n), " ")) +
                  "\n            words=" + platform::shell_literal(join(words, " ")) + " ;;\n";
  }
  return fill(resources::completion_bash, {{"valued", valued_cases},
                                           {"subs", sub_cases},
                                           {"values", value_cases},
                                           {"files", file_cases},
                                           {"words", word_cases}});
}

// ---- zsh ----

std::string zsh_item(std::string_view name, std::string_view help) {
  std::string escaped;
  for (char c : name) {
    if (c == ':') escaped += '\\';
    escaped += c;
  }
  return platform::shell_literal(help.empty() ? escaped : escaped + ":" + std::string(help));
}

std::string zsh_script(const std::vector<Node>& nodes) {
  std::string valued_cases, sub_cases, value_cases, file_cases, node_cases;
  for (const auto& n : nodes) {
    for (const auto& name : valued_names(n))
      valued_cases += "            (" + n.id + ":" + name + ") skip=1 ;;\n";
    for (const auto& s : n.subs) {
      if (!s.node.empty())
        sub_cases += "        (" + n.id + ":" + s.name + ") cmd=" + s.node + " ;;\n";
    }
    for (const auto& o : n.options) {
      if (!o.takes_value) continue;
      std::string pattern = case_pattern(n, o);
      if (o.values.empty()) {
        file_cases += "        (" + pattern + ") _files; return ;;\n";
      } else {
        std::string vals;
        for (const auto& v : o.values) vals += " " + platform::shell_literal(v);
        value_cases += "        (" + pattern + ") compadd --" + vals + "; return ;;\n";
      }
    }
    node_cases += "        (" + n.id + ")\n";
    std::string subs, opts, vals;
    for (const auto& s : n.subs) subs += "\n                " + zsh_item(s.name, s.about);
    for (const auto& o : n.options) {
      if (hidden(o)) continue;
      if (!o.short_name.empty()) opts += "\n                " + zsh_item(o.short_name, o.help);
      opts += "\n                " + zsh_item(o.long_name, o.help);
    }
    for (const auto& v : n.positional_values) vals += " " + platform::shell_literal(v);
    if (!subs.empty()) node_cases += "            subs=(" + subs + "\n            )\n";
    node_cases += "            opts=(" + opts + "\n            )\n";
    if (!vals.empty()) node_cases += "            vals=(" + vals + " )\n";
    if (n.file_positional) node_cases += "            files=1\n";
    node_cases += "            ;;\n";
  }
  return fill(resources::completion_zsh, {{"valued", valued_cases},
                                          {"subs", sub_cases},
                                          {"values", value_cases},
                                          {"files", file_cases},
                                          {"nodes", node_cases}});
}

// ---- fish ----

std::string fish_script(const std::vector<Node>& nodes) {
  std::string valued_cases, sub_cases, lines;
  for (const auto& n : nodes) {
    auto valued = valued_names(n);
    if (!valued.empty()) {
      valued_cases += "                case";
      for (const auto& name : valued)
        valued_cases += " " + fish_quote(n.id + ":" + name);
      valued_cases += "\n                    set skip 1\n";
    }
    for (const auto& s : n.subs) {
      if (s.node.empty()) continue;
      sub_cases += "            case " + fish_quote(n.id + ":" + s.name) +
                   "\n                set cmd " + s.node + "\n";
    }
    const std::string cond = "-n " + fish_quote("__vantorque_at " + n.id);
    for (const auto& s : n.subs) {
      lines += "complete -c vantorque " + cond + " -a " + fish_quote(s.name) +
               " -d " + fish_quote(s.about) + "\n";
    }
    for (const auto& o : n.options) {
      if (hidden(o)) continue;
      std::string line = "complete -c vantorque " + cond;
      if (!o.short_name.empty()) line += " -s " + o.short_name.substr(1);
      line += " -l " + o.long_name.substr(2);
      if (o.takes_value) {
        line += o.values.empty() ? " -r -F"
                                 : " -x -a " + fish_quote(join(o.values, " "));
      }
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      lines += line + "\n";
    }
    if (!n.positional_values.empty())
      lines += "complete -c vantorque " + cond + " -a " +
               fish_quote(join(n.positional_values, " ")) + "\n";
    if (n.file_positional) lines += "complete -c vantorque " + cond + " -F\n";
  }
  return fill(resources::completion_fish,
              {{"valued", valued_cases}, {"subs", sub_cases}, {"lines", lines}});
}

// ---- elvish ----

std::string elvish_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + doubled_quote(items[i]);
  return out + "]";
}

std::string elvish_script(const std::vector<Node>& nodes) {
  std::string subs, valued, values, files, cands, opts;
  for (const auto& n : nodes) {
    std::string q = doubled_quote(n.id);
    std::string sub_map;
    for (const auto& s : n.subs) {
      if (!s.node.empty()) sub_map += " &" + doubled_quote(s.name) + "=" + doubled_quote(s.node);
    }
    if (!sub_map.empty()) subs += "        &" + q + "=[" + sub_map + "]\n";
    auto v = valued_names(n);
    if (!v.empty()) valued += "        &" + q + "=" + elvish_list(v) + "\n";
    for (const auto& o : n.options) {
      if (!o.takes_value) continue;
      std::vector<std::string> keys = {o.long_name};
      if (!o.short_name.empty()) keys.push_back(o.short_name);
      for (const auto& k : keys) {
        std::string key = doubled_quote(n.id + ":" + k);
        if (o.values.empty()) {
          files += "        &" + key + "=$true\n";
        } else {
          values += "        &" + key + "=" + elvish_list(o.values) + "\n";
        }
      }
    }
    std::string c;
    for (const auto& s : n.subs)
      c += " [" + doubled_quote(s.name) + " " + doubled_quote(s.about) + "]";
    for (const auto& pv : n.positional_values) c += " [" + doubled_quote(pv) + " '']";
    cands += "        &" + q + "=[" + c + "]\n";
    std::string o_list;
    for (const auto& o : n.options) {
      if (hidden(o)) continue;
      if (!o.short_name.empty())
        o_list += " [" + doubled_quote(o.short_name) + " " + doubled_quote(o.help) + "]";
      o_list += " [" + doubled_quote(o.long_name) + " " + doubled_quote(o.help) + "]";
    }
    opts += "        &" + q + "=[" + o_list + "]\n";
    if (n.file_positional) files += "        &" + doubled_quote(n.id + ":") + "=$true\n";
  }
  return fill(resources::completion_elvish, {{"subs", subs},
                                             {"valued", valued},
                                             {"values", values},
                                             {"files", files},
                                             {"cands", cands},
                                             {"opts", opts}});
}

// ---- PowerShell ----

// Type names are spelled out: a `using namespace` line is only allowed at the top of a script,
// and the script is meant to be appended to a profile that may already hold statements.
constexpr std::string_view kPsResult = "[System.Management.Automation.CompletionResult]";
constexpr std::string_view kPsResultType = "[System.Management.Automation.CompletionResultType]";

std::string ps_result(std::string_view text, std::string_view help, std::string_view type) {
  std::string h = help.empty() ? std::string(text) : std::string(help);
  return std::string(kPsResult) + "::new(" + platform::powershell_literal(text) + ", " +
         platform::powershell_literal(text) + ", " + std::string(kPsResultType) +
         "::" + std::string(type) + ", " + platform::powershell_literal(h) + ")";
}

std::string powershell_script(const std::vector<Node>& nodes) {
  std::string subs, valued, values, cases;
  for (const auto& n : nodes) {
    std::string q = platform::powershell_literal(n.id);
    std::string sub_map;
    for (const auto& s : n.subs) {
      if (!s.node.empty())
        sub_map += " " + platform::powershell_literal(s.name) + " = " +
                   platform::powershell_literal(s.node) + ";";
    }
    if (!sub_map.empty()) subs += "        " + q + " = @{" + sub_map + " }\n";
    auto v = valued_names(n);
    if (!v.empty()) {
      std::string list;
      for (std::size_t i = 0; i < v.size(); ++i)
        list += (i ? ", " : "") + platform::powershell_literal(v[i]);
      valued += "        " + q + " = @(" + list + ")\n";
    }
    for (const auto& o : n.options) {
      if (o.values.empty()) continue;
      std::string list;
      for (std::size_t i = 0; i < o.values.size(); ++i)
        list += (i ? ", " : "") + platform::powershell_literal(o.values[i]);
      values += "        " + platform::powershell_literal(n.id + ":" + o.long_name) + " = @(" +
                list + ")\n";
    }
    cases += "        " + q + " {\n";
    for (const auto& s : n.subs)
      cases += "            " + ps_result(s.name, s.about, "ParameterValue") + "\n";
    for (const auto& pv : n.positional_values)
      cases += "            " + ps_result(pv, "", "ParameterValue") + "\n";
    for (const auto& o : n.options) {
      if (hidden(o)) continue;
      if (!o.short_name.empty())
        cases += "            " + ps_result(o.short_name, o.help, "ParameterName") + "\n";
      cases += "            " + ps_result(o.long_name, o.help, "ParameterName") + "\n";
    }
    cases += "            break\n        }\n";
  }
  return fill(resources::completion_powershell,
              {{"subs", subs}, {"valued", valued}, {"values", values}, {"cases", cases}});
}

}  // namespace

Result<std::string> completion_script(const Command& root, std::string_view shell) {
  std::vector<Node> nodes = collect(root);
  if (shell == "bash") return bash_script(nodes);
  if (shell == "elvish") return elvish_script(nodes);
  if (shell == "fish") return fish_script(nodes);
  if (shell == "powershell") return powershell_script(nodes);
  if (shell == "zsh") return zsh_script(nodes);
  return Error("invalid variant: " + std::string(shell));
}

}  // namespace vq::cli
