#pragma once
// The one conversion between UTF-8 text and file-system paths. A path built straight from a std::string is
// decoded with the ANSI code page on Windows, which garbles every name outside it: build paths with these.

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The path named by UTF-8 `text`. Throws std::filesystem::filesystem_error when `text` is not valid UTF-8
// and the platform keeps paths as UTF-16.
std::filesystem::path path_from_utf8(std::string_view text);

// `path` as UTF-8, for messages, arguments and environment values handed to other programs.
std::string utf8_of(const std::filesystem::path &path);

} // namespace base
