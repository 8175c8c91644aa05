#include "base/contexts.hpp"

#include "base/text/url.hpp"

namespace vq::ctx {
namespace {

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

}  // namespace

std::string url_for_message(std::string_view url) {
  std::string shown = url::without_userinfo(url);
  if (auto cut = shown.find_first_of("?#"); cut != std::string::npos) shown.resize(cut);
  return shown;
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
