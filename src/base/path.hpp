// Path text: cleaning and joining, with the separator of the build (no file system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnlink {

// The separator this build writes: '\\' on Windows, '/' natively.
char pathSeparator();

// A path cleaned as the operating system reads it: separators unified (on Windows "/" becomes "\\"),
// repeated separators and "." removed, ".." resolved, no trailing separator except at a root. On
// Windows a drive ("C:") or UNC ("\\\\server\\share") prefix is kept. An empty path becomes ".".
std::string cleanPath(std::string_view path);

// Windows-style and POSIX-style cleaning, whichever build this is (the tests check both).
std::string cleanWindowsPath(std::string_view path);
std::string cleanPosixPath(std::string_view path);

// A rooted path of the build's file system (no file system access). On Windows: a drive letter, ":"
// and a separator ("C:\\", "c:/"), or two separators of either kind before a server name
// ("\\\\server\\share", "//server/share", "\\\\?\\C:\\"); "\\", "/x", "C:" and "C:x" are not (they
// hang on the current drive or folder). Natively: a leading "/", so "//server" and "/" are too.
bool isAbsolutePath(std::string_view path);
// The two rules, whichever build this is (the tests check both).
bool isAbsoluteWindowsPath(std::string_view path);
bool isAbsolutePosixPath(std::string_view path);

// Joins the non-empty parts with the build's separator and cleans the result; "" when every part
// is empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// True when the two paths, cleaned, are equal ignoring letter case.
bool samePath(std::string_view a, std::string_view b);

// A program path without the suffix it carries while an update swaps the file: when the lower-case
// path contains ".exe.old" after its first character, the text up to and including that ".exe";
// else the path unchanged.
std::string withoutOldSuffix(std::string_view path);

}  // namespace tarnlink
