#include "platform/temp_dir.hpp"

#include <utility>

namespace platform {

TempDir::TempDir(TempDir &&other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir &TempDir::operator=(TempDir &&other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() noexcept {
    if (path_.empty())
        return;
    // Removal is best effort by design: a leftover folder in the temporary location harms nobody, and a
    // release must not throw.
    remove_tree(path_);
    path_.clear();
}

} // namespace platform
