// The details with which the recorder journals lines of its intake file that it could not read,
// as health of the "intake" observer. A reader (replay) tells by how the detail begins whether
// the lines were kept in intake.damaged, which the bundle then carries, or stayed in the intake
// file because that could not be written.
#pragma once

#include <string_view>

namespace vq::schema::events {

inline constexpr std::string_view kIntakeSetAsidePrefix = "set aside ";
inline constexpr std::string_view kIntakeNotSetAsidePrefix = "could not set aside ";

}  // namespace vq::schema::events
