// A fast, exact test that a journal line is in the form the journal's writer produces.
//
// Opening a journal checks every record's hash over the compact JSON of its envelope as the
// writer would write it. A line the program wrote holds that text already, so its stored bytes
// can be hashed as they are instead of being parsed into values and written again. This scan
// decides that in one pass and without building anything: it accepts a line only when the
// record reader would accept it and the writer would give back the very same envelope bytes.
// Anything it is not sure of (white space, floating point numbers, escapes the writer would not
// use, unordered or repeated keys, deep nesting...) it leaves to the full reader, which decides
// and reports as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::pipeline {

// The parts of a line in the writer's form, as views into the line.
struct CanonicalLine {
  std::uint64_t seq = 0;
  std::string_view prev;  // no escapes, so the text is the value
  std::string_view hash;
  std::uint64_t envelope_seq = 0;
  std::string_view envelope;  // exactly what the writer writes for the envelope read from it
};

// The line (without its line feed) when it is certainly in the writer's form; none otherwise,
// which says nothing about whether the line is valid.
std::optional<CanonicalLine> scan_canonical_line(std::string_view line);

}  // namespace vq::pipeline
