// Opening a URL in the user's default browser.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace vq::platform {

// Hands the URL to the desktop's opener (xdg-open here), detached, as one argument (no shell),
// and waits a few seconds at most for it to end. Fails when there is no opener, it cannot be
// started or it ends with a status other than 0; one still running is taken to have opened it.
Result<void> open_url(std::string_view url);

}  // namespace vq::platform
