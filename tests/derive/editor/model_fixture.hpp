// What the tests of the editor model share: the model run over a list of events, and a
// record's compact text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.hpp"
#include "derive/editor.hpp"
#include "derive/event_fixture.hpp"

namespace vq::derive::testing {

using namespace fixture;
using schema::LineRange;

inline std::optional<EditorActivity> run(const std::vector<Event>& events,
                                         std::optional<Instant> end = std::nullopt,
                                         std::optional<std::string_view> root = std::nullopt) {
  EditorModel m;
  for (const auto& e : events) m.observe(e);
  return m.build(end, root);
}

inline std::string compact(const EditorActivity& a) {
  std::string out;
  json::Writer w(out);
  write_json(w, a);
  return out;
}

}  // namespace vq::derive::testing
