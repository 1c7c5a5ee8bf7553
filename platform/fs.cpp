#include "base/error.hpp"
#include "platform/temp_dir.hpp"

#include "base/path.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace platform {

namespace {

// The file streams report failure only as a state bit; the C library underneath them leaves the OS's
// reason in errno, which is read right after the failing call.
[[noreturn]] void throw_file_error(const char *what, const std::filesystem::path &path) {
    const int error = errno != 0 ? errno : EIO;
    base::throw_errno(error, std::string(what) + " " + base::utf8_of(path));
}

} // namespace

void write_file(const std::filesystem::path &path, std::string_view bytes) {
    errno = 0;
    std::ofstream file(base::api_path(path), std::ios::binary | std::ios::trunc);
    if (!file)
        throw_file_error("cannot open for writing", path);
    errno = 0;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    if (!file)
        throw_file_error("cannot write", path);
    errno = 0;
    file.close();
    if (!file)
        throw_file_error("cannot write", path);
}

std::string read_file(const std::filesystem::path &path) {
    errno = 0;
    std::ifstream file(base::api_path(path), std::ios::binary);
    if (!file)
        throw_file_error("cannot open for reading", path);
    std::string bytes;
    std::array<char, 65536> chunk;
    do {
        errno = 0;
        file.read(chunk.data(), chunk.size());
        bytes.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    } while (file);
    // The end of the file sets eofbit and failbit; anything else is a read that failed.
    if (file.bad() || !file.eof())
        throw_file_error("cannot read", path);
    return bytes;
}

} // namespace platform
