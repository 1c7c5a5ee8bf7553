#include "base/error.hpp"
#include "base/path.hpp"
#include "platform/temp_dir.hpp"

#include <cerrno>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace platform {

TempDir TempDir::create(const std::filesystem::path &in) {
    // mkdtemp picks an unused name and creates the folder with mode 0700 in one step, so no other user
    // can slip in between.
    const Creation creation;
    const std::filesystem::path folder = in.empty() ? base::temporary_folder() : in;
    std::string pattern = (folder / "relay_duel.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        base::throw_last_errno("cannot create a temporary folder in " + folder.string());
    }
    return adopt(std::filesystem::path(pattern));
}

void TempDir::remove_tree(const std::filesystem::path &folder) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace platform
