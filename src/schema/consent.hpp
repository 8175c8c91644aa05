// The data-use lines shown under "How this is used" before a candidate consents: who scores the
// work and who decides, how long the record stays, what the candidate may ask for, and where
// the company's privacy notice is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::schema {
struct Disclosure;
}  // namespace vq::schema

namespace vq::schema::consent {

// Three lines, or four with a privacy notice; none holds a line break. A blank `org` gives the
// default wording, a blank `privacy_url` no privacy line.
std::vector<std::string> disclosure_lines(const Disclosure& terms);

}  // namespace vq::schema::consent
