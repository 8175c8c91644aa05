// Whether the Windows test binary runs under Wine, for the few tests of system behaviour that
// Wine does not have (they say so when they skip).
#pragma once

#include <windows.h>

namespace vq::testkit {

inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vq::testkit
