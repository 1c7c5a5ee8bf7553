#pragma once
// What the self-tests need to know about the system they run on.

namespace host {

// True when this Windows program runs under Wine rather than on Windows; false elsewhere.
bool under_wine() noexcept;

} // namespace host
