#include "session/claim_messages.hpp"

#include <array>

#include "base/version.hpp"
#include "platform/local_time.hpp"
#include "session/http.hpp"
#include "session/lib.hpp"

namespace vq::session::resolve {
namespace {

constexpr std::string_view kUsed =
    "This invite has already been used to start a session. If that was you on another computer, "
    "continue there; otherwise ask the company that invited you for a new link.";
constexpr std::string_view kExpired =
    "This invite link has expired or was withdrawn. Ask the company that invited you for a new "
    "one.";
constexpr std::string_view kTooEarlyUnknown =
    "Your interview isn't open yet. Run the same command again closer to its start time.";
constexpr std::string_view kNotFound =
    "This invite wasn't found. Check that you copied the whole command from your invite (it ends "
    "with the part after `#`), or ask the company that invited you for a new link.";
constexpr std::string_view kTooMany =
    "Too many attempts. Wait a minute, then run the same command again.";
constexpr std::string_view kBusy =
    "Vantorque couldn't answer just now. Wait a minute, then run the same command again; your "
    "invite still works.";

std::string too_early(std::string_view message) {
  const std::size_t space = message.rfind(' ');
  const std::string_view word =
      space == std::string_view::npos ? message : message.substr(space + 1);
  auto at = time::parse_rfc3339(word);
  if (!at.ok()) return std::string(kTooEarlyUnknown);
  return "Your interview isn't open yet. You can start from " + format_local_time(*at) +
         " (10 minutes before it begins); run the same command then.";
}

std::optional<std::string> by_status(std::uint16_t status) {
  if (status == 429) return std::string(kTooMany);
  if (status == 404) return std::string(kNotFound);
  if (status >= 500 && status <= 599) return std::string(kBusy);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> claim_error_message(const Error& error) {
  const http::ApiFailure* failure = error.find<http::ApiFailure>();
  if (failure == nullptr) return std::nullopt;
  const std::string code = failure->code.value_or("");
  const std::uint16_t status = failure->status;
  if (code == "conflict") {
    if (status == 409) {
      return std::string(failure->message.find("browser") != std::string::npos ? kStartsInBrowser
                                                                               : kUsed);
    }
    if (status == 410) return std::string(kExpired);
    return by_status(status);
  }
  if (code == "invite_used" || code == "invite_used_cli") return std::string(kUsed);
  if (code == "invite_expired" || status == 410) return std::string(kExpired);
  if (code == "too_early") return too_early(failure->message);
  if (code == "not_found") return std::string(kNotFound);
  return by_status(status);
}

std::optional<std::string> newer_program_needed(const std::optional<std::string>& min_cli) {
  if (!min_cli || lib::version_at_least(kVersion, *min_cli)) return std::nullopt;
  return "This assessment needs vantorque " + *min_cli + " or newer (this is " +
         std::string(kVersion) + "). Run `vantorque update`.";
}

std::string format_local_time(time::Instant at) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::LocalTime local = platform::local_time(at.secs).value_or(platform::LocalTime{});
  char out[64];
  std::snprintf(out, sizeof out, "%s %u %s at %02u:%02u", kDays[local.weekday % 7], local.day,
                kMonths[local.month > 0 ? local.month - 1 : 0], local.hour, local.minute);
  return out;
}

}  // namespace vq::session::resolve
