// The outcome of an organisation operation: a value or the OrgError that replaced it. VQ_TRY
// and VQ_ASSIGN pass a failure on as they do for any Result.
#pragma once

#include "base/error.hpp"
#include "org/error.hpp"

namespace vq::org {

template <class T>
using OrgResult = Result<T, OrgError>;

}  // namespace vq::org
