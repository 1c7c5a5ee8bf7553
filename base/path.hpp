#pragma once
// The one conversion between UTF-8 text and file-system paths. A path built straight from a std::string is
// decoded with the ANSI code page on Windows, which garbles every name outside it: build paths with these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The path named by UTF-8 `text`. Throws std::filesystem::filesystem_error when `text` is not valid UTF-8
// and the platform keeps paths as UTF-16.
std::filesystem::path path_from_utf8(std::string_view text);

// `path` as UTF-8, for messages, arguments and environment values handed to other programs.
std::string utf8_of(const std::filesystem::path &path);

// `path` as the OS's file API must be handed it. On Windows, a path that reaches the classic length limit
// (MAX_PATH; 248 characters for a folder that is created) comes back absolute, normalised (backslashes, no
// "." or "..") and in the extended-length form, \\?\C:\... or \\?\UNC\server\share\..., which lifts
// the limit to 32,767 characters; a shorter path, or one already in that form, comes back as it is.
// Elsewhere `path` itself. Every path that this project hands to the Win32 file API goes through here.
// https://learn.microsoft.com/windows/win32/fileio/maximum-file-path-limitation
std::filesystem::path api_path(const std::filesystem::path &path);

// The folder for temporary files and folders, as configured, not checked: on POSIX $TMPDIR when set and not
// empty, else /tmp (a TMPDIR that is missing or no folder shows in the error of what is made in it, which
// names it); on Windows base::win32::temporary_folder().
std::filesystem::path temporary_folder();

#ifndef _WIN32
// The temporary folder the user chose: $TMPDIR when set and not empty; else nothing, and temporary_folder()
// is /tmp.
std::optional<std::filesystem::path> configured_temporary_folder();
#endif

} // namespace base
