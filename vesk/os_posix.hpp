#pragma once
// What the POSIX OS layer offers beyond the shared interface (vesk/os.hpp), for its own tests.

#include "vesk/os.hpp"

#include <filesystem>

namespace vesk::os::posix {

// move_no_replace on a file system that refuses renameat2's RENAME_NOREPLACE: a hard link to `to`, which
// never replaces, then the removal of `from`, which only one of several racing movers achieves; the
// others remove their link again and see `source_missing`. Throws on other failures.
MoveOutcome move_by_linking(const std::filesystem::path &from, const std::filesystem::path &to);

} // namespace vesk::os::posix
