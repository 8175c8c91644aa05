// The extended-length form of a Windows path, which the system's file calls take past the
// 260-character limit whatever the machine's long-path setting.
#pragma once

#include <string>
#include <string_view>

namespace vq::platform {

// `path` as "\\?\C:\..." (a drive path) or "\\?\UNC\server\share\..." (a network path). The
// system hands that form to the file system as it is, reading no "/" as a separator and
// resolving no "." or "..", so the path is first put the way the system would read it: "/" and
// "\" alike, repeated separators as one, "." dropped, ".." taking the name before it away (never
// the drive or the share), a name's single trailing "." and the last name's trailing dots and
// blanks dropped. A path that is not absolute (relative, "C:x", "\x") and one already in a
// device or extended form ("\\?\", "\\.\", "\??\") is returned as it is.
std::wstring extended_length_path(std::wstring_view path);

// The ordinary path that an extended-length one names: "\\?\C:\x" as "C:\x" and
// "\\?\UNC\server\share\x" as "\\server\share\x" (the prefix's "UNC" in either case). Any
// other path, an extended-length one of no drive folder or share ("\\?\Volume{...}\", the
// volume "\\?\C:") included, is returned as it is.
std::wstring ordinary_length_path(std::wstring_view path);

}  // namespace vq::platform
