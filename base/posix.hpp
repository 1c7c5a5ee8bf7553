#pragma once
// What every POSIX backend file shares: the owned file descriptor.

#include "base/unique.hpp"

namespace base::posix {

// A file descriptor this process owns, closed exactly once. Move-only; a moved-from or released one holds -1.
using UniqueFd = UniqueNativeHandle;

} // namespace base::posix
