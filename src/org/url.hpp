// The parts of an organisation API URL built from outside text: ids inside paths and the
// query pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::org {

// Query pairs in the order they are sent; a name may repeat.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// An id as one path segment: ASCII letters, digits, "_" and "-" kept, every other byte as
// "%XX" (upper-case hex), so an id can never add a segment, a query or a fragment.
std::string escape_path_segment(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a space as "+", every
// other byte as "%XX".
std::string form_encode(std::string_view text);

// "name=value" pairs joined by "&"; empty for no pairs.
std::string encode_query(const QueryPairs& query);

}  // namespace vq::org
