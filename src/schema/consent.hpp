// The data-use lines shown under "How this is used" before a candidate consents: who scores the
// work and who decides, how long the record stays, what the candidate may ask for, and where
// the company's privacy notice is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::schema::consent {

// The parts of the backend's data-use disclosure that the lines use.
struct DisclosureTerms {
  std::optional<std::string> org;  // the inviting company; blank means the default wording
  std::uint32_t dimensions = 0;
  std::uint32_t retention_days = 0;
  std::uint32_t max_retention_days = 0;
  bool practice = false;
  std::optional<std::string> privacy_url;  // blank means no line
};

// Three lines, or four with a privacy notice; none holds a line break.
std::vector<std::string> disclosure_lines(const DisclosureTerms& terms);

// Any record with the same six members, such as the backend's disclosure record.
template <class Disclosure>
std::vector<std::string> disclosure_lines(const Disclosure& d) {
  return disclosure_lines(DisclosureTerms{d.org, d.dimensions, d.retention_days,
                                          d.max_retention_days, d.practice, d.privacy_url});
}

}  // namespace vq::schema::consent
