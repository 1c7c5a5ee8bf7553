#pragma once
// The exit codes with which the probe child (probe.cpp) reports its own failures, apart from the codes it
// is told to exit with.

namespace probe {

inline constexpr int bad_command = 90;     // an unknown action, one this platform lacks, or a bad number
inline constexpr int write_failed = 91;    // standard output or standard error refused a byte
inline constexpr int system_failed = 92;   // a call to the OS failed; standard error names it
inline constexpr int split_disagrees = 93; // Windows: base::program_arguments split otherwise than wmain

} // namespace probe
