#include "org/error.hpp"

#include <utility>

namespace vq::org {

OrgError OrgError::make(std::string code, std::string message) {
  return OrgError{std::move(code), std::move(message), std::nullopt};
}

}  // namespace vq::org
