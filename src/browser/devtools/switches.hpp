// The browser switches a manifest may add to the recorded browser's command line.
//
// A manifest comes from any backend, and almost every switch of a Chromium-family browser can
// be turned against the candidate: one loads an extension, one writes a log over a file, one
// runs a command. No list of the dangerous ones is ever complete, so only the few that change
// nothing but how the window looks and which language it speaks pass.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vq::browser::launch {

// Refuses the first element that is not, exactly as the browser reads it, a switch on the short
// list of harmless ones with a value of its form:
// - white space (ASCII or Unicode) before or after its text, which the browser trims away;
// - an element that is no "--" switch (a URL or a path opens a page; `start_url` is the one
//   way to choose the page);
// - a switch off the list ("{name} is not among the browser switches a manifest may set");
// - a value the switch may not take, or a feature of "--enable-features" and
//   "--disable-features" off their own list.
// Switch names are compared without regard to ASCII case, as the Windows browser compares them.
Result<void> check_extra_args(const std::vector<std::string>& extra_args);

}  // namespace vq::browser::launch
