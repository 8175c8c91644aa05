#include "observers/agents/claude_code_project.hpp"

#include "base/text/utf8.hpp"

namespace vq::observers::claude_code {

void dash_non_alnum(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(text, pos, c)) {
    const bool alnum =
        (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out.push_back(alnum ? static_cast<char>(c) : '-');
  }
}

}  // namespace vq::observers::claude_code
