// The normaliser of the source "browser": the recorded browser's capture records (through the
// DevTools capture and through the recorder extension) become navigation, tab, copy and paste
// events and the facts that site adapters extract from AI chat pages.
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

// Gives at most one event per record. Every event but a tab change gets a dedup key that is the
// same for one observation seen through both channels (and through an adapter's network and
// page rules) but differs between repeated actions on one channel: the count behind the key is
// kept per channel in the "browser/counts" state, while the key leaves the channel out.
class BrowserNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "browser"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

}  // namespace vq::observers
