#include "schema/consent.hpp"

#include <string_view>

#include "base/text/utf8.hpp"
#include "schema/wire/api.hpp"

namespace vq::schema::consent {
namespace {

// The trimmed text, or nothing when it is absent or only white space.
std::optional<std::string> usable(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::vector<std::string> disclosure_lines(const Disclosure& terms) {
  const std::optional<std::string> org = usable(terms.org);
  const std::string company = org ? *org : "the company that invited you";
  const std::string company_first = org ? *org : "The company that invited you";

  std::vector<std::string> lines;
  lines.push_back("Vantorque drafts scores on " + std::to_string(terms.dimensions) +
                  " dimensions of how you work, with help from an AI model. They are drafts: a "
                  "person at " +
                  company + " reviews them and makes every decision.");
  if (terms.practice) {
    lines.push_back("This practice run is deleted " + std::to_string(terms.retention_days) +
                    " days after it was created.");
  } else {
    lines.push_back(company_first + " keeps this record for at most " +
                    std::to_string(terms.retention_days) +
                    " days after your application closes, and never more than " +
                    std::to_string(terms.max_retention_days) + " days in all; then it is deleted.");
  }
  lines.push_back("You can ask " + company +
                  " to delete your data, or ask for a human review or an explanation of a "
                  "decision, at any time from your record page.");
  if (std::optional<std::string> url = usable(terms.privacy_url)) {
    lines.push_back("Privacy notice: " + *url);
  }
  return lines;
}

}  // namespace vq::schema::consent
