// The details with which the recorder journals what the scope left out, as health of the
// "scope" observer: a reader (replay) tells by how the detail begins whether the records were
// judged to belong to conversations outside the workspace, or were held undecided and dropped.
#pragma once

#include <string_view>

namespace vq::schema::events {

inline constexpr std::string_view kScopeLeftOutPrefix = "left out ";

}  // namespace vq::schema::events
