// Opening a URL in the user's default browser.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace vq::platform {

// Hands the URL to the desktop's opener (xdg-open here), detached, as one argument (no shell);
// does not wait for it. Fails when there is no opener or it cannot be started.
Result<void> open_url(std::string_view url);

}  // namespace vq::platform
