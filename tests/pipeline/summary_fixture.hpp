// The summary the pipeline tests compare with: the events' summary built as the pipeline builds
// it.
#pragma once

#include <vector>

#include "derive/summary.hpp"
#include "schema/events/event.hpp"

namespace vq::pipeline::testing {

// The summary of `events`: each event taken once by an accumulator, then built with `options`.
inline derive::SessionSummary summary_of(const derive::SummaryOptions& options,
                                         const std::vector<schema::Event>& events) {
  derive::SummaryAccumulator acc;
  for (const schema::Event& event : events) acc.observe(event);
  return acc.build(options);
}

}  // namespace vq::pipeline::testing
