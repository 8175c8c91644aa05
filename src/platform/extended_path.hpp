// The extended-length form of a Windows path, which the system's file calls take past the
// 260-character limit whatever the machine's long-path setting.
#pragma once

#include <optional>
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

// The ordinary path that a path in an extended-length or device form names, whichever of the
// forms Windows takes for a local path it is in ("\\?\", "\\.\" and "\??\", each with "/" or
// "\" as its separators): "\\?\C:\x" as "C:\x", "//./C:/x" as "C:\x" and
// "\\?\UNC\server\share\x" as "\\server\share\x" (the prefix's "UNC" in either case), the
// separators after the prefix as "\". Any other path, one in those forms that names no drive
// folder or share ("\\?\Volume{...}\", "\\.\pipe\x", the volume "\\?\C:") included, is
// returned as it is.
std::wstring ordinary_length_path(std::wstring_view path);

// Why a path in one of those forms cannot be taken as a folder: a phrase that follows the path
// in a message, naming the form ("is in the \\.\ form but names no folder on a drive or
// share; ..."); none for a path that ordinary_length_path reads as an ordinary one, or that is
// in no such form.
std::optional<std::wstring> device_form_problem(std::wstring_view path);

}  // namespace vq::platform
