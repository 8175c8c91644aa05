// The details with which the recorder journals lines of its intake file that it could not read,
// as health of the "intake" observer. A reader (replay) tells by how the detail begins whether
// the lines were kept in intake.damaged, which the bundle then carries, or stayed in the intake
// file because that could not be written, or whether what was kept is a torn last line alone.
#pragma once

#include <string_view>

namespace vq::schema::events {

inline constexpr std::string_view kIntakeSetAsidePrefix = "set aside ";
inline constexpr std::string_view kIntakeNotSetAsidePrefix = "could not set aside ";
// A torn last line alone (the record has "torn_tail": true): kept in intake.damaged too, but no
// loss, since its sender was never answered and spooled the line.
inline constexpr std::string_view kIntakeTornTailPrefix = "kept the torn last line ";

}  // namespace vq::schema::events
