// The normaliser of the source "preview": a page preview served on a port is opened, navigated
// and closed, and the port starts or stops listening.
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

// At most one event per record; the page path loses its query, fragment and control characters
// and is cut to 512 characters, so none of them reaches the event stream. Keeps no state.
class PreviewNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "preview"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace preview {

// The page path of a record: cut before "?" or "#", control characters removed, the first 512
// characters kept, and "/" put in front when it does not start with one. Never empty.
std::string clean_path(std::string_view raw);

}  // namespace preview
}  // namespace vq::observers
