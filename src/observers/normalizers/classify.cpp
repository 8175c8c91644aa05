#include "observers/normalizers/classify.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text/utf8.hpp"

namespace vq::observers::util {

namespace {

using Words = std::vector<std::string_view>;
using schema::CheckKind;

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of a text: pieces between line feeds, one trailing carriage return removed, no
// empty last line after a final line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Appends the maximal runs of `text` that hold no character for which `is_cut` holds.
template <class Cut>
void append_runs(std::string_view text, Cut is_cut, Words& out) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = 0;
    utf8::next(text, pos, c);
    if (is_cut(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
}

// Appends the words of `text`: its runs of characters that are not Unicode white space.
void append_words(std::string_view text, Words& out) {
  append_runs(text, utf8::is_whitespace, out);
}

// The simple commands of a command line, here-documents stripped, cut at "(", ")", "\n", "&",
// ";" and "|", each as its words. `storage` keeps the stripped text the words point into.
std::vector<Words> pieces(std::string_view command, std::string& storage) {
  storage = strip_heredocs(command);
  std::vector<Words> out;
  std::string_view text = storage;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || std::string_view("()\n&;|").find(text[i]) != std::string_view::npos) {
      Words words;
      append_words(text.substr(start, i - start), words);
      out.push_back(std::move(words));
      start = i + 1;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 6> kWrappers = {"env",  "sudo", "time",
                                                       "exec", "nice", "command"};

bool is_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && word.front() != '-' && word.front() != '=';
}

// The index of the program word: the first word that is neither an assignment nor a wrapper.
std::optional<std::size_t> program_index(const Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_assignment(words[i]) || one_of(program_name(words[i]), kWrappers)) continue;
    return i;
  }
  return std::nullopt;
}

// The words after the first word of `rest` that is one of `names`; none without such a word.
template <std::size_t N>
std::optional<Words> after_first(const Words& rest, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (one_of(rest[i], names)) return Words(rest.begin() + i + 1, rest.end());
  }
  return std::nullopt;
}

Words without_leading_options(const Words& rest) {
  auto it = std::find_if(rest.begin(), rest.end(), [](std::string_view w) { return w[0] != '-'; });
  return Words(it, rest.end());
}

constexpr std::array<std::string_view, 2> kRun = {"run", "run-script"};
constexpr std::array<std::string_view, 2> kDlxExec = {"dlx", "exec"};
constexpr std::array<std::string_view, 1> kRunOnly = {"run"};
constexpr std::array<std::string_view, 1> kModule = {"-m"};
constexpr std::array<std::string_view, 4> kRunners = {"npx", "pnpx", "bunx", "uvx"};
constexpr std::array<std::string_view, 6> kProjectTools = {"uv",    "pdm",    "rye",
                                                           "hatch", "poetry", "pipenv"};
constexpr std::array<std::string_view, 3> kNodePackagers = {"npm", "yarn", "pnpm"};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

std::optional<CheckKind> piece_check_kind(const Words& words);

std::optional<CheckKind> build_tool_kind(std::optional<std::string_view> positional) {
  if (!positional) return CheckKind::Build;
  if (*positional == "lint") return CheckKind::Lint;
  if (*positional == "build" || *positional == "compile" || *positional == "package") {
    return CheckKind::Build;
  }
  return std::nullopt;
}

std::optional<CheckKind> piece_check_kind(const Words& words) {
  auto p = program_index(words);
  if (!p) return std::nullopt;
  std::string_view name = program_name(words[*p]);
  Words rest(words.begin() + *p + 1, words.end());
  auto positional = first_positional(rest);

  static constexpr std::array<std::string_view, 12> kLinters = {
      "eslint",  "flake8",    "pylint",    "oxlint",     "clippy",       "ktlint",
      "rubocop", "stylelint", "swiftlint", "shellcheck", "cargo-clippy", "golangci-lint"};
  static constexpr std::array<std::string_view, 6> kTypecheckers = {
      "tsc", "mypy", "flow", "pyright", "basedpyright", "vue-tsc"};
  static constexpr std::array<std::string_view, 6> kFormatters = {"black",   "isort",    "gofmt",
                                                                  "rustfmt", "prettier", "dprint"};
  static constexpr std::array<std::string_view, 5> kBuildTools = {"mvn", "gradle", "gradlew",
                                                                  "dotnet", "bazel"};
  static constexpr std::array<std::string_view, 4> kScriptRunners = {"npm", "yarn", "pnpm", "bun"};

  if (one_of(name, kLinters)) return CheckKind::Lint;
  if (name == "ruff" || name == "biome") {
    return positional == "format" ? CheckKind::Format : CheckKind::Lint;
  }
  if (one_of(name, kTypecheckers)) return CheckKind::Typecheck;
  if (one_of(name, kFormatters)) return CheckKind::Format;
  if (one_of(name, kBuildTools)) return build_tool_kind(positional);
  if (name == "make") return positional ? build_tool_kind(positional) : std::nullopt;
  if (name == "go") {
    if (positional == "vet") return CheckKind::Lint;
    if (positional == "fmt") return CheckKind::Format;
    if (positional == "build") return CheckKind::Build;
    return std::nullopt;
  }
  if (name == "cargo") {
    if (positional == "clippy") return CheckKind::Lint;
    if (positional == "check") return CheckKind::Typecheck;
    if (positional == "build") return CheckKind::Build;
    if (positional == "fmt") return CheckKind::Format;
    return std::nullopt;
  }
  if (one_of(name, kScriptRunners)) {
    if (!positional) return std::nullopt;
    if (one_of(*positional, kRun)) {
      auto script = first_positional(*after_first(rest, kRun));
      return script ? script_check_kind(*script) : std::nullopt;
    }
    if (one_of(*positional, kDlxExec)) return piece_check_kind(*after_first(rest, kDlxExec));
    return script_check_kind(*positional);
  }
  if (one_of(name, kRunners)) return piece_check_kind(without_leading_options(rest));
  if (one_of(name, kProjectTools)) {
    auto after = after_first(rest, kRunOnly);
    return after ? piece_check_kind(*after) : std::nullopt;
  }
  if (starts_with(name, "python")) {
    auto after = after_first(rest, kModule);
    return after ? piece_check_kind(*after) : std::nullopt;
  }
  return std::nullopt;
}

// Words of a compound command's segment: parentheses count as white space.
Words segment_words(std::string_view text) {
  Words out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '(' || text[i] == ')') {
      append_words(text.substr(start, i - start), out);
      start = i + 1;
    }
  }
  return out;
}

// A token that reads as an unsigned 32-bit decimal, with an optional leading "+".
std::optional<std::uint32_t> read_count(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty() || token.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Adds `n` to an optional count, saturating rather than wrapping.
void add_to(std::optional<std::uint32_t>& count, std::uint32_t n) {
  std::uint64_t sum = static_cast<std::uint64_t>(count.value_or(0)) + n;
  count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

Words count_tokens(std::string_view output) {
  Words out;
  append_runs(
      output,
      [](char32_t c) {
        return utf8::is_whitespace(c) || c == '(' || c == ')' || c == ',' || c == '.' || c == ':' ||
               c == ';';
      },
      out);
  return out;
}

// The candidate name of one trimmed output line, or none.
std::optional<std::string_view> failed_name_candidate(std::string_view line) {
  constexpr std::string_view kFailedLine = "FAILED ";
  constexpr std::string_view kTestLine = "test ";
  constexpr std::string_view kTestFailed = " ... FAILED";
  constexpr std::string_view kGoFail = "--- FAIL: ";
  constexpr std::string_view kFailColon = "FAIL: ";
  constexpr std::string_view kCross = "\u2715";
  constexpr std::string_view kTimes = "\u00d7";
  constexpr std::string_view kFailSpace = "FAIL ";

  if (line.starts_with(kFailedLine)) {
    std::string_view rest = line.substr(kFailedLine.size());
    if (rest.starts_with("(")) return std::nullopt;
    return rest.substr(0, rest.find(" - "));
  }
  if (line.starts_with(kTestLine) && line.ends_with(kTestFailed) &&
      line.size() >= kTestLine.size() + kTestFailed.size()) {
    return line.substr(kTestLine.size(), line.size() - kTestLine.size() - kTestFailed.size());
  }
  if (line.starts_with(kGoFail)) {
    std::string_view rest = line.substr(kGoFail.size());
    return rest.substr(0, rest.find(" ("));
  }
  if (line.starts_with(kFailColon)) return line.substr(kFailColon.size());
  for (std::string_view mark : {kCross, kTimes}) {
    if (!line.starts_with(mark)) continue;
    std::string_view rest = utf8::trim(line.substr(mark.size()));
    if (rest.ends_with(")")) {
      std::size_t open = rest.rfind(" (");
      if (open != std::string_view::npos &&
          rest.substr(open + 2).find("ms") != std::string_view::npos) {
        return rest.substr(0, open);
      }
    }
    return rest;
  }
  if (line.starts_with(kFailSpace)) {
    std::string_view rest = line.substr(kFailSpace.size());
    if (rest.find(" > ") != std::string_view::npos) return rest;
  }
  return std::nullopt;
}

}  // namespace

std::string strip_heredocs(std::string_view command) {
  std::string out;
  out.reserve(command.size() + 1);
  std::string delimiter;
  for_each_line(command, [&](std::string_view line) {
    if (!delimiter.empty()) {
      if (utf8::trim(line) == delimiter) delimiter.clear();
      return;
    }
    out.append(line);
    out.push_back('\n');
    std::size_t at = line.find("<<");
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + 2);
    while (!rest.empty() && (rest.front() == '-' || rest.front() == '~')) rest.remove_prefix(1);
    rest = utf8::trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      std::size_t next = end;
      char32_t c = 0;
      utf8::next(rest, next, c);
      if (utf8::is_whitespace(c) || c == ';' || c == '&' || c == ')' || c == '|') break;
      end = next;
    }
    std::string_view word = trim_quotes(rest.substr(0, end));
    if (!word.empty() && word.front() != '<') delimiter = word;
  });
  return out;
}

std::string_view program_name(std::string_view word) {
  word = trim_quotes(word);
  std::size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::optional<std::string_view> first_positional(const std::vector<std::string_view>& words) {
  static constexpr std::array<std::string_view, 10> kWithValue = {
      "-F", "-C", "-w", "-f", "--dir", "--cwd", "--file", "--filter", "--prefix", "--workspace"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (one_of(words[i], kWithValue)) {
      ++i;
      continue;
    }
    if (words[i][0] == '-' || words[i][0] == '+') continue;
    return words[i];
  }
  return std::nullopt;
}

bool is_test_invocation(const std::vector<std::string_view>& words) {
  auto p = program_index(words);
  if (!p) return false;
  std::string_view name = program_name(words[*p]);
  Words rest(words.begin() + *p + 1, words.end());
  std::optional<std::string_view> sub;
  for (std::string_view w : rest) {
    if (w[0] != '-' && w[0] != '+') {
      sub = w;
      break;
    }
  }

  static constexpr std::array<std::string_view, 11> kAlways = {
      "pytest", "py.test", "vitest",  "jest", "mocha", "ava",
      "rspec",  "phpunit", "nextest", "tox",  "nox"};
  static constexpr std::array<std::string_view, 9> kTestSub = {
      "go", "mvn", "gradle", "gradlew", "dotnet", "deno", "make", "bun", "mix"};

  if (one_of(name, kAlways)) return true;
  if (one_of(name, kTestSub)) return sub == "test";
  if (name == "cargo") return sub == "test" || sub == "nextest";
  if (one_of(name, kNodePackagers)) {
    if (sub == "t" || sub == "test") return true;
    if (sub && one_of(*sub, kRun)) {
      Words after = *after_first(rest, kRun);
      return !after.empty() && after.front().starts_with("test");
    }
    if (sub && one_of(*sub, kDlxExec)) return is_test_invocation(*after_first(rest, kDlxExec));
    return false;
  }
  if (one_of(name, kRunners)) return is_test_invocation(without_leading_options(rest));
  if (one_of(name, kProjectTools)) {
    auto after = after_first(rest, kRunOnly);
    return after && is_test_invocation(*after);
  }
  if (starts_with(name, "python")) {
    if (rest.size() < 2) return false;
    static constexpr std::array<std::string_view, 4> kModules = {"pytest", "unittest", "nose2",
                                                                 "tox"};
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "-m" && one_of(rest[i + 1], kModules)) return true;
    }
    return false;
  }
  return false;
}

bool is_test_command(std::string_view command) {
  std::string storage;
  for (const Words& words : pieces(command, storage)) {
    if (is_test_invocation(words)) return true;
  }
  return false;
}

std::optional<schema::CheckKind> check_kind_of(std::string_view command) {
  std::string storage;
  auto all = pieces(command, storage);
  for (const Words& words : all) {
    if (is_test_invocation(words)) return std::nullopt;
  }
  for (const Words& words : all) {
    if (auto kind = piece_check_kind(words)) return kind;
  }
  return std::nullopt;
}

std::optional<schema::CheckKind> script_check_kind(std::string_view script) {
  script = script.substr(0, script.find(':'));
  static constexpr std::array<std::string_view, 5> kTypecheck = {"tsc", "types", "typecheck",
                                                                 "type-check", "check-types"};
  if (script == "lint" || script == "eslint") return CheckKind::Lint;
  if (one_of(script, kTypecheck)) return CheckKind::Typecheck;
  if (script == "build" || script == "compile") return CheckKind::Build;
  if (script == "fmt" || script == "format" || script == "prettier") return CheckKind::Format;
  return std::nullopt;
}

std::vector<CommandSegment> split_compound_command(std::string_view command) {
  const std::string text = strip_heredocs(command);
  std::vector<CommandSegment> out;
  std::size_t start = 0;
  auto cut = [&](std::size_t end, std::string separator, std::size_t next) {
    out.push_back(CommandSegment{text.substr(start, end - start), std::move(separator)});
    start = next;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = i > 0 ? text[i - 1] : '\0';
    const char after = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n' || c == ';') {
      cut(i, std::string(1, c), i + 1);
    } else if (c == '&') {
      if (before == '<' || before == '>' || after == '>') continue;
      if (after == '&') {
        cut(i, "&&", i + 2);
        ++i;
      } else {
        cut(i, "&", i + 1);
      }
    } else if (c == '|') {
      if (after == '|') {
        cut(i, "||", i + 2);
        ++i;
      } else {
        cut(i, "|", i + 1);
      }
    }
  }
  out.push_back(CommandSegment{text.substr(start), ""});
  return out;
}

std::optional<bool> test_outcome(std::string_view command, bool exit_ok) {
  const auto segments = split_compound_command(command);
  std::vector<Words> words;
  words.reserve(segments.size());
  for (const auto& s : segments) words.push_back(segment_words(s.text));

  std::size_t test = segments.size();
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (is_test_invocation(words[i])) {
      test = i;
      break;
    }
  }
  if (test == segments.size()) return std::nullopt;
  if (segments[test].separator == "&" || segments[test].separator == "|") return std::nullopt;

  std::size_t first_later = segments.size();
  for (std::size_t i = test + 1; i < segments.size(); ++i) {
    if (!words[i].empty()) {
      first_later = i;
      break;
    }
  }
  if (first_later == segments.size()) return exit_ok;
  if (!exit_ok) return std::nullopt;
  if (segments[first_later - 1].separator != "&&") return std::nullopt;
  for (std::size_t i = first_later + 1; i < segments.size(); ++i) {
    if (!words[i].empty() && segments[i - 1].separator != "&&") return std::nullopt;
  }
  return true;
}

TestCounts parse_test_counts(std::string_view output) {
  TestCounts counts;
  const Words tokens = count_tokens(output);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto n = read_count(tokens[i]);
    if (!n) continue;
    std::string word = utf8::ascii_lower(tokens[i + 1]);
    if (word.starts_with("passed") || word.starts_with("passing")) {
      add_to(counts.passed, *n);
    } else if (word.starts_with("failed") || word.starts_with("failing") ||
               word.starts_with("error")) {
      add_to(counts.failed, *n);
    }
  }
  for (std::string_view token : tokens) {
    for (std::string_view prefix : {std::string_view("failures="), std::string_view("errors=")}) {
      if (!token.starts_with(prefix)) continue;
      if (auto n = read_count(token.substr(prefix.size()))) add_to(counts.failed, *n);
    }
  }
  if (!counts.passed && tokens.size() >= 3) {
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
      if (tokens[i] != "Ran" || (tokens[i + 2] != "test" && tokens[i + 2] != "tests")) continue;
      if (auto ran = read_count(tokens[i + 1])) {
        std::uint32_t failed = counts.failed.value_or(0);
        counts.passed = *ran > failed ? *ran - failed : 0;
      }
      break;
    }
  }
  return counts;
}

std::vector<std::string> parse_failed_test_names(std::string_view output) {
  constexpr std::size_t kMaxNames = 50;
  constexpr std::size_t kMaxChars = 200;
  std::vector<std::string> names;
  for_each_line(output, [&](std::string_view raw) {
    auto candidate = failed_name_candidate(utf8::trim(raw));
    if (!candidate) return;
    std::string_view name = utf8::first_scalars(utf8::trim(*candidate), kMaxChars);
    if (name.empty() || names.size() >= kMaxNames) return;
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    names.emplace_back(name);
  });
  return names;
}

schema::ToolCategory tool_category(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 11> kHost = {
      "TodoWrite",     "TaskCreate",      "TaskUpdate",      "TaskGet",
      "TaskList",      "ToolSearch",      "update_plan",     "ExitPlanMode",
      "EnterPlanMode", "AskUserQuestion", "SubagentHandback"};
  if (tool_name.empty()) return schema::ToolCategory::Unknown;
  if (one_of(tool_name, kHost) || tool_name.starts_with("mcp__ccd_")) {
    return schema::ToolCategory::Host;
  }
  return schema::ToolCategory::Work;
}

std::string value_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    auto it = item.find("text");
    if (it == item.end() || !it->is_string()) continue;
    if (!first) out.push_back('\n');
    out += it->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return crypto::sha256_hex(utf8::trim(text));
}

}  // namespace vq::observers::util
