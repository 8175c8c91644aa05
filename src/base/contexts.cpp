#include "base/contexts.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

namespace vq::ctx {
namespace {

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

// Where the authority begins: after a leading "scheme://", else at the start (a URL without a
// scheme is sent as https).
std::size_t authority_start(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return i > 0 && url.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::string url_for_message(std::string_view url) {
  const std::string text(url);
  std::string_view shown = url;
  // The user-info is what the transfer would send as a login, so the transport's own URL
  // parser says where it ends (a password may hold "/", "?" or "#").
  CURLU* parsed = curl_url();
  std::size_t userinfo_end = std::string_view::npos;
  bool understood = false;
  if (parsed != nullptr &&
      curl_url_set(parsed, CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    understood = true;
    std::size_t length = 0;
    bool any = false;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
      char* value = nullptr;
      if (curl_url_get(parsed, part, &value, 0) == CURLUE_OK && value != nullptr) {
        // Each part after the first follows its ":" or ";".
        length += std::strlen(value) + (part == CURLUPART_USER ? 0 : 1);
        any = true;
        curl_free(value);
      }
    }
    if (any) {
      const std::size_t start = authority_start(shown);
      if (start + length < shown.size() && shown[start + length] == '@') {
        userinfo_end = start + length + 1;
      } else {
        understood = false;  // the raw text does not read as the parser read it
      }
    }
  }
  curl_url_cleanup(parsed);

  const std::size_t start = authority_start(shown);
  std::string out(shown.substr(0, start));
  if (understood) {
    if (userinfo_end != std::string_view::npos)
      shown.remove_prefix(userinfo_end);
    else
      shown.remove_prefix(start);
  } else {
    // Not a URL the transport could send: whatever stands before the last "@" may be a
    // login, so none of it is shown.
    const std::size_t at = shown.rfind('@');
    shown.remove_prefix(at == std::string_view::npos || at < start ? start : at + 1);
  }
  if (auto cut = shown.find_first_of("?#"); cut != std::string_view::npos) {
    shown = shown.substr(0, cut);
  }
  out += shown;
  return out;
}

std::string download(std::string_view url) {
  return cat("download ", url_for_message(url));
}
std::string cannot_reach(std::string_view url) {
  return cat("cannot reach ", url_for_message(url));
}
std::string push_to(std::string_view url) {
  return cat("push to ", url_for_message(url));
}
std::string get(std::string_view url) {
  return cat("GET ", url_for_message(url));
}

std::string prepare_clone_of(std::string_view url) {
  return cat("prepare clone of ", url_for_message(url));
}
std::string fetch(std::string_view url) {
  return cat("fetch ", url_for_message(url));
}
std::string open_git_repository(std::string_view path) {
  return cat("open the Git repository in ", path);
}
std::string convert(std::string_view path) {
  return cat("convert ", path);
}
std::string read_commit(std::string_view id) {
  return cat("read commit ", id);
}
std::string read_object(std::string_view id) {
  return cat("read object ", id);
}

std::string read(std::string_view path) {
  return cat("read ", path);
}
std::string create(std::string_view path) {
  return cat("create ", path);
}
std::string write(std::string_view path) {
  return cat("write ", path);
}
std::string open(std::string_view path) {
  return cat("open ", path);
}
std::string copy(std::string_view path) {
  return cat("copy ", path);
}
std::string move_into(std::string_view path) {
  return cat("move into ", path);
}
std::string not_empty(std::string_view path) {
  return cat(path, " is not empty");
}
std::string cloning(std::string_view url) {
  return cat("cloning ", url);
}
std::string journal_line(std::uint64_t line) {
  return "journal line " + std::to_string(line);
}

std::string listen_on(std::string_view endpoint) {
  return cat("listen on ", endpoint);
}
std::string recorder_not_running(std::string_view session_id) {
  return cat("the recorder for ", session_id, " is not running");
}

}  // namespace vq::ctx
