#include "platform/shell_quote.hpp"

#include <algorithm>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain(std::string_view word, std::string_view punctuation) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (!is_alnum(c) && punctuation.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "=" is left out of every shell's plain words: zsh replaces a word that begins with it by a
// program's path, sh takes "name=value" first on a line for an assignment, and cmd.exe ends a
// program's name at it (as at ",").
constexpr std::string_view kPosixPlain = "-_./:@+,";
constexpr std::string_view kCmdPlain = "-_./:@+";
constexpr std::string_view kPowerShellPlain = "-_./:";

// The UTF-8 forms of the characters PowerShell reads as a single quote: U+0027 and U+2018 to
// U+201B.
std::size_t powershell_quote_length(std::string_view rest) {
  if (!rest.empty() && rest[0] == '\'') return 1;
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x98 && static_cast<unsigned char>(rest[2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// The word in double quotes, backslashes at its end written twice: the program splits its command
// line the C runtime's way, where they would escape the closing quote.
std::string in_cmd_quotes(std::string_view word) {
  std::size_t trailing = 0;
  while (trailing < word.size() && word[word.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + std::string(word) + std::string(trailing, '\\') + "\"";
}

Error refused_by_cmd(std::string_view word) {
  return Error("cmd.exe would not read " + utf8::lossy(word) + " as it is");
}

}  // namespace

std::string shell_literal(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_quote(std::string_view word) {
  if (is_plain(word, kPosixPlain)) return std::string(word);
  return shell_literal(word);
}

Result<std::string> cmd_literal(std::string_view word) {
  if (word.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos) {
    return refused_by_cmd(word);
  }
  return in_cmd_quotes(word);
}

Result<std::string> cmd_program_quote(std::string_view word) {
  if (word.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos ||
      std::count(word.begin(), word.end(), '%') > 1) {
    return refused_by_cmd(word);
  }
  if (is_plain(word, kCmdPlain)) return std::string(word);
  return in_cmd_quotes(word);
}

Result<std::string> cmd_quote(std::string_view word) {
  if (is_plain(word, kCmdPlain)) return std::string(word);
  if (word.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos) {
    return refused_by_cmd(word);
  }
  if (word.empty()) return std::string("\"\"");
  // Each run of "%" stands outside the quotes, each stretch between them inside: any two "%"
  // then enclose a quote, and no variable's name holds one, so cmd.exe expands nothing; the C
  // runtime joins the pieces into one argument.
  std::string out;
  std::size_t at = 0;
  while (at < word.size()) {
    const std::size_t percent = std::min(word.find('%', at), word.size());
    if (percent > at) out += in_cmd_quotes(word.substr(at, percent - at));
    at = std::min(word.find_first_not_of('%', percent), word.size());
    out.append(at - percent, '%');
  }
  return out;
}

fs::path cmd_path_form(const fs::path& path) {
  auto expandable = [](const fs::path& p) {
    const std::string text = path_lossy(p);
    return std::count_if(text.begin(), text.end(), [](char c) { return c == '%' || c == '!'; });
  };
  const auto count = expandable(path);
  if (count == 0) return path;
  if (auto short_form = short_path_name(path); short_form && expandable(*short_form) < count) {
    return *short_form;
  }
  return path;
}

Result<void> cmd_delayed_check(std::string_view text) {
  if (text.find('!') == std::string_view::npos || !cmd_delayed_expansion()) return ok();
  return Error("cmd.exe would not read " + utf8::lossy(text) +
               " as it is: its delayed expansion is on and reads \"!\"");
}

std::string powershell_literal(std::string_view word) {
  std::string out = "'";
  for (std::size_t at = 0; at < word.size();) {
    if (const std::size_t n = powershell_quote_length(word.substr(at))) {
      out.append(word.substr(at, n));
      out.append(word.substr(at, n));
      at += n;
    } else {
      out.push_back(word[at++]);
    }
  }
  return out + "'";
}

std::string powershell_quote(std::string_view word) {
  if (is_plain(word, kPowerShellPlain)) return std::string(word);
  return powershell_literal(word);
}

}  // namespace vq::platform
