// The normaliser of the source "system": envelopes whose payload already names the event kind
// and holds its data (the recorder's own events, and hook calls made with the source "system").
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

// One envelope {"kind", "data", "thread"?, "ts"?} gives exactly that event with actor `system`,
// or nothing when "kind" is not a string. Keeps no state.
class SystemNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "system"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

}  // namespace vq::observers
