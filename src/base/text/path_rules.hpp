// How a system compares the paths it names. POSIX paths are bytes and compared exactly. Windows
// compares them without regard to letter case, takes "/" and "\" alike, and names the same file
// with and without the extended-length prefix ("\\?\C:\x", "\\?\UNC\host\share"). A recording
// says which system made it, so its paths are judged by that system's rules wherever they are
// read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

enum class PathRules { kPosix, kWindows };

// The rules of the system a platform text ("windows-x86_64", "linux-x86_64") names: Windows for
// a text starting with "windows", POSIX for anything else.
PathRules path_rules_of_platform(std::string_view platform);

// The form in which two path texts are equal exactly when the system takes them for the same
// path: POSIX leaves the text as it is; Windows turns "\" into "/", drops the extended-length
// and device prefixes ("//?/", "//./", "/??/" and "/?/", which is the first once repeated slashes
// are merged; "UNC/" after it becomes "//"), and puts ASCII letters in lower case and the letters
// of other European alphabets (é, Ж, Ω) in upper case, so "C:/Éval" and "c:/éval" are one key
// wherever it is made. Short (8.3) names need the file system to expand; see
// platform::long_path_name.
std::string path_compare_key(std::string_view text, PathRules rules);

// Whether a path's name is in the short (8.3) form Windows makes for a long name: at most eight
// characters with a "~" and letters or digits after it, and at most three after a dot
// ("PROGRA~1", "LONG~LMQ.TXT").
bool is_short_name(std::string_view name);
// Whether `short_name` is a short form Windows could have made for `long_name`: what comes
// before the "~" is the long name's first letters before its last dot (blanks and dots left out,
// letters in upper case, a character no short name holds as "_"), as many as the "~" and what
// follows it leave room for among eight, and the first letters of its extension are the short
// name's.
bool short_name_fits(std::string_view short_name, std::string_view long_name);

// Whether `path` is `root` or lies under it, by the system's rules; the offset in `path` just
// after the root and the separator that follows it (the size of `path` when it is the root), or
// none. Both are taken as they are otherwise: callers normalise "." and ".." first.
std::optional<std::size_t> path_under_root(std::string_view path, std::string_view root,
                                           PathRules rules);

// The path text as Windows takes it when it opens or makes what the text names: each name
// without the dots and blanks that end it ("C:\work2." names "C:\work2", and a folder made as
// "new " is "new"). A name of nothing but dots and blanks ("..") and a path in the extended-length
// or device form, which Windows takes as it is, stay; POSIX keeps every text as it is.
std::string path_trim_name_ends(std::string_view text, PathRules rules);

// Whether the path text is absolute for the system: starts with "/" (POSIX); starts with "/" or
// "\" or a drive ("C:") on Windows.
bool path_text_is_absolute(std::string_view text, PathRules rules);

}  // namespace vq
