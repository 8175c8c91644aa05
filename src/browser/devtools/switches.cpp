#include "browser/devtools/switches.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace vq::browser::launch {
namespace switches_cpp {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether every comma-separated piece of `list` (none empty) fits.
bool each_piece(std::string_view list, bool (*fits)(std::string_view)) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (!fits(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// One to five digits, after a "-" where `negative` allows it.
bool is_count(std::string_view text, bool negative) {
  if (negative && text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), is_digit);
}

// Two counts and one comma: "1280,800"; a position may be left of or above the screen.
bool is_pair(std::string_view value, bool negative) {
  const std::size_t comma = value.find(',');
  return comma != std::string_view::npos && is_count(value.substr(0, comma), negative) &&
         is_count(value.substr(comma + 1), negative);
}
bool is_size(std::string_view value) {
  return is_pair(value, false);
}
bool is_position(std::string_view value) {
  return is_pair(value, true);
}

// Digits with at most one point between them: "2", "1.25".
bool is_scale(std::string_view value) {
  return !value.empty() && value.size() <= 8 && is_digit(value.front()) && is_digit(value.back()) &&
         std::count(value.begin(), value.end(), '.') <= 1 &&
         std::all_of(value.begin(), value.end(), [](char c) { return is_digit(c) || c == '.'; });
}

// A language tag: a letter, then letters, digits, "-" and "_": "de", "en-GB", "zh_TW".
bool is_language(std::string_view value) {
  return !value.empty() && value.size() <= 35 && is_letter(value.front()) &&
         std::all_of(value.begin(), value.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}
bool is_languages(std::string_view value) {
  return each_piece(value, is_language);
}

// The password store inside the profile, never the user's own keyring.
bool is_basic_store(std::string_view value) {
  return value == "basic";
}

// Features that only change what the browser shows or fetches for itself. Names are the
// browser's own, compared exactly as it compares them.
constexpr std::array<std::string_view, 10> kFeatures = {
    "AutofillServerCommunication", "BackForwardCache",
    "CalculateNativeWinOcclusion", "ChromeWhatsNewUI",
    "DialMediaRouteProvider",      "GlobalMediaControls",
    "HardwareMediaKeyHandling",    "MediaRouter",
    "OptimizationHints",           "Translate"};

enum class Takes { Nothing, Value, Features };

struct Allowed {
  std::string_view name;  // after "--", in lower case
  Takes takes;
  bool (*fits)(std::string_view value) = nullptr;  // for Takes::Value
};

constexpr std::array<Allowed, 19> kAllowed = {{
    {"window-size", Takes::Value, is_size},
    {"window-position", Takes::Value, is_position},
    {"start-maximized", Takes::Nothing},
    {"force-device-scale-factor", Takes::Value, is_scale},
    {"lang", Takes::Value, is_language},
    {"accept-lang", Takes::Value, is_languages},
    {"disable-gpu", Takes::Nothing},
    {"mute-audio", Takes::Nothing},
    {"hide-scrollbars", Takes::Nothing},
    {"force-dark-mode", Takes::Nothing},
    {"disable-notifications", Takes::Nothing},
    {"disable-popup-blocking", Takes::Nothing},
    {"disable-background-networking", Takes::Nothing},
    {"disable-component-update", Takes::Nothing},
    {"disable-breakpad", Takes::Nothing},
    {"password-store", Takes::Value, is_basic_store},
    {"use-mock-keychain", Takes::Nothing},
    {"enable-features", Takes::Features},
    {"disable-features", Takes::Features},
}};

const Allowed* allowed_switch(std::string_view lower_name) {
  for (const Allowed& allowed : kAllowed)
    if (allowed.name == lower_name) return &allowed;
  return nullptr;
}

// The first feature of a comma-separated list that is not on the list ("Name<Trial" and
// "Name:param" forms included, which name no feature of the list); none when all are.
std::optional<std::string_view> refused_feature(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view feature = list.substr(0, comma);
    if (std::find(kFeatures.begin(), kFeatures.end(), feature) == kFeatures.end()) return feature;
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

Result<void> check_one(const std::string& arg) {
  const std::string quoted = json::quote_string(arg);
  // The browser trims each argument before it reads it: " --x" would reach it as "--x".
  if (utf8::trim(arg).size() != arg.size())
    return Error("browser extra argument " + quoted +
                 " has white space before or after it, which the browser would trim away");
  if (!arg.starts_with('-')) {
    return Error("browser extra argument " + quoted +
                 " is not a switch of the form --name or --name=value; the page the browser "
                 "opens is start_url's to choose");
  }
  const std::size_t eq = arg.find('=');
  const std::string_view written = std::string_view(arg).substr(0, eq);
  const std::optional<std::string_view> value =
      eq == std::string::npos
          ? std::nullopt
          : std::optional<std::string_view>(std::string_view(arg).substr(eq + 1));
  const Allowed* allowed =
      written.starts_with("--") ? allowed_switch(utf8::ascii_lower(written.substr(2))) : nullptr;
  const std::string name = json::quote_string(written);
  if (allowed == nullptr)
    return Error("browser switch " + name +
                 " is not among the browser switches a manifest may set");
  const auto refuse_value = [&] {
    return Error("browser switch " + name + " may not take the value " +
                 json::quote_string(value.value_or("")));
  };
  switch (allowed->takes) {
    case Takes::Nothing:
      if (value) return refuse_value();
      return ok();
    case Takes::Value:
      if (!allowed->fits(value.value_or(""))) return refuse_value();
      return ok();
    case Takes::Features:
      if (auto feature = refused_feature(value.value_or(""))) {
        return Error("browser switch " + name + " may not name the feature " +
                     json::quote_string(*feature) +
                     ", which is not among the browser features a manifest may set");
      }
      return ok();
  }
  return ok();
}

}  // namespace
}  // namespace switches_cpp

Result<void> check_extra_args(const std::vector<std::string>& extra_args) {
  for (const std::string& arg : extra_args) VQ_TRY(switches_cpp::check_one(arg));
  return ok();
}

}  // namespace vq::browser::launch
