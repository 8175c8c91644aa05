#include "base/text/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "base/text/decimal.hpp"

namespace vq::url {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::size_t authority_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i > 0 && text.substr(i).starts_with("://") ? i + 3 : 0;
}

std::optional<Url> parse(std::string_view text, SchemeRule rule, Fault* fault) {
  const auto refused = [fault](Fault why) -> std::optional<Url> {
    if (fault != nullptr) *fault = why;
    return std::nullopt;
  };
  // A C string ends at its first NUL: a text holding one is not the URL the parser would see.
  if (text.find('\0') != std::string_view::npos) return refused(Fault::kOther);
  const std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return refused(Fault::kOther);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (rule == SchemeRule::kOptional) flags |= CURLU_GUESS_SCHEME;
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags);
      code != CURLUE_OK) {
    return refused(code == CURLUE_BAD_PORT_NUMBER ? Fault::kPort : Fault::kOther);
  }
  Url out;
  out.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
  out.user = part(handle.get(), CURLUPART_USER);
  out.password = part(handle.get(), CURLUPART_PASSWORD);
  out.host = part(handle.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    const std::optional<std::uint64_t> number = decimal::parse_unsigned(*port);
    if (!number || *number > 65535) return refused(Fault::kPort);
    out.port = static_cast<std::uint16_t>(*number);
  }
  out.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  out.query = part(handle.get(), CURLUPART_QUERY);
  out.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  out.authority_start = authority_start(text);

  const std::optional<std::string> options = part(handle.get(), CURLUPART_OPTIONS);
  if (out.user || out.password || options) {
    // The login's parts as they stand in the text: "user", ":password" and ";options".
    std::size_t length = out.user ? out.user->size() : 0;
    if (out.password) length += 1 + out.password->size();
    if (options) length += 1 + options->size();
    const std::size_t at = out.authority_start + length;
    // A text that does not read the way the parser read it is no URL to trust.
    if (at >= text.size() || text[at] != '@') return refused(Fault::kOther);
    out.userinfo_end = at + 1;
  }
  return out;
}

std::string without_userinfo(std::string_view text, SchemeRule rule) {
  if (rule == SchemeRule::kRequired && authority_start(text) == 0) return std::string(text);
  if (const std::optional<Url> parsed = parse(text, rule)) {
    if (!parsed->userinfo_end) return std::string(text);
    return std::string(text.substr(0, parsed->authority_start)) +
           std::string(text.substr(*parsed->userinfo_end));
  }
  const std::size_t start = authority_start(text);
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace vq::url
