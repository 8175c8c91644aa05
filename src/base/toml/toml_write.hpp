// Writing TOML text: the value forms (strings, keys, floats, arrays, inline tables) and a small
// document builder that lays out key lines and table headers. Every form reads back through
// toml::parse to the same value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vq::toml {

// A text in the first form that holds it without escapes: "basic", 'literal', multi-line basic,
// multi-line literal; otherwise a basic string with escapes (multi-line when it has a line
// feed). A tab is written as is.
std::string write_string(std::string_view text);

// A key: bare when made only of ASCII letters, digits, "-" and "_", else a one-line string.
std::string write_key(std::string_view key);

// A dotted key path for headers and dotted keys: each part by write_key, joined by ".".
std::string write_key_path(const std::vector<std::string>& path);

// A float in TOML's float form: "1.0", "0.5", "-0.0", "1e+300", "inf", "-inf", "nan".
std::string write_float(double value);

// An array of already written elements: "[]" or "[x]" on one line; two or more elements over
// several lines, each on its own line indented by four spaces and followed by a comma, the
// closing bracket alone on the last line.
std::string write_array(const std::vector<std::string>& elements);

// An inline table of (key, already written value) members in the given order:
// "{ a = 1, b = 2 }", or "{}" without members.
std::string write_inline_table(const std::vector<std::pair<std::string, std::string>>& members);

// Lays out a document: key lines under the current header, one empty line before every header.
class DocumentWriter {
 public:
  // "key = value"; `value` is already written.
  void line(std::string_view key, std::string_view value);
  // "[a.b]" and "[[a.b]]" headers.
  void table(const std::vector<std::string>& path);
  void array_table(const std::vector<std::string>& path);
  // The text, ending with the newline of its last line (empty when nothing was written).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void header(std::string_view open, const std::vector<std::string>& path, std::string_view close);
  std::string out_;
};

}  // namespace vq::toml
