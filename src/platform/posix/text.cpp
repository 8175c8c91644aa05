#include "platform/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/text/utf8.hpp"

namespace vq::platform {

std::string lower_case(std::string_view text) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8_locale == locale_t{}) return utf8::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(text, pos, c)) {
    utf8::append(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale)));
  }
  return out;
}

std::optional<std::string> batch_file_text(std::string_view text) {
  return std::string(text);
}

}  // namespace vq::platform
