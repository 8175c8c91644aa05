#include "cli/update/release.hpp"

#include "base/contexts.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "platform/system.hpp"
#include "session/lib.hpp"

namespace vq::cli::update {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

ReleaseAsset this_platform_asset() {
  return ReleaseAsset{
      std::string(platform::kArchName) + "-" + std::string(platform::kReleaseTargetSystem),
      std::string(platform::kReleaseArchiveExtension),
      "vantorque" + std::string(platform::kExecutableSuffix)};
}

std::string old_copy_name() {
  return "vantorque.old" + std::string(platform::kExecutableSuffix);
}

std::string release_base(const platform::EnvLookup& env) {
  if (std::optional<std::string> value = env("VANTORQUE_RELEASE_BASE")) {
    if (utf8::valid(*value) && !utf8::trim(*value).empty())
      return url::without_trailing_slashes(utf8::trim(*value));
  }
  return std::string(kReleaseBase);
}

Result<std::string> parse_latest(std::string_view bytes, std::string_view base) {
  const std::string text = utf8::lossy(bytes);
  std::string_view version = utf8::trim(text);
  while (version.starts_with('v')) version.remove_prefix(1);
  const std::size_t split = version.find_first_of("-+");
  const std::string_view core = version.substr(0, split);
  const std::string_view suffix =
      split == std::string_view::npos ? std::string_view{} : version.substr(split);

  bool valid = true;
  int parts = 0;
  std::size_t start = 0;
  while (valid) {
    const std::size_t dot = core.find('.', start);
    const std::string_view part =
        core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    valid = !part.empty();
    for (char c : part) valid = valid && is_digit(c);
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  valid = valid && parts == 3;
  for (char c : suffix) valid = valid && (is_alnum(c) || c == '-' || c == '+' || c == '.');
  if (!valid) return Error(ctx::url_for_message(base) + "/latest.txt is not a version");
  return std::string(version);
}

bool update_available(std::string_view latest, std::string_view current) {
  if (latest.find('-') != std::string_view::npos) return false;
  const std::string_view core = latest.substr(0, latest.find('+'));
  if (core == current) return false;
  return session::lib::version_at_least(core, current);
}

std::string archive_url(std::string_view base, std::string_view version,
                        const ReleaseAsset& asset) {
  return std::string(base) + "/v" + std::string(version) + "/vantorque-" + std::string(version) +
         "-" + asset.target + "." + asset.extension;
}

}  // namespace vq::cli::update
