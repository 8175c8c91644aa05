#include "cli/report.hpp"

#include <array>

#include "base/text/utf8.hpp"

namespace vq::cli::ui {
namespace {

constexpr std::array<std::string_view, 6> kNetworkPhrases = {
    "error sending request", "connection refused",     "dns error", "timed out",
    "failed to lookup",      "network is unreachable",
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Lines split at line feeds, a carriage return before one belonging to the break; a final
// line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  return lines;
}

}  // namespace

std::string_view choose_hint(std::string_view message, const std::vector<std::string>& causes) {
  std::string hay(message);
  hay += ' ';
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) hay += ' ';
    hay += causes[i];
  }
  hay = utf8::ascii_lower(hay);
  if (contains(hay, "vantorque ") && contains(hay, "`")) return {};
  for (auto phrase : kNetworkPhrases) {
    if (contains(hay, phrase)) return kNetworkHint;
  }
  if (contains(hay, "permission denied") || contains(hay, "access is denied"))
    return kPermissionHint;
  return {};
}

Styled report_error(const Ui& ui, std::string_view message, const std::vector<std::string>& causes,
                    std::string_view hint) {
  std::vector<std::string_view> lines = split_lines(message);
  std::string headline = lines.empty() ? "" : std::string(lines.front());
  if (message.empty()) headline = "something went wrong";

  Styled out =
      glyph(ui, GlyphKind::Fail) + " " + style_code_spans(styles::emphasis, headline) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += "  " + style_code_spans(styles::plain, lines[i]) + "\n";
  }
  for (const auto& cause : causes) {
    // Causes are shown as they are, line feeds included.
    out += "  " + paint(styles::dim, "caused by:") + " " + cause + "\n";
  }
  if (hint.empty()) hint = choose_hint(message, causes);
  if (!hint.empty()) {
    out += "  " + glyph(ui, GlyphKind::Arrow) + " " + style_code_spans(styles::plain, hint) + "\n";
  }
  return out;
}

}  // namespace vq::cli::ui
