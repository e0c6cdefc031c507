// Test-only crash points of the file layer. The few places where a file of a database
// directory is written, synced or renamed name their step; the crash tests set
// QV_CRASH_AT=<step>[:n] and the process ends at once (_exit, no unwinding, no flush) the
// n-th time (default 1) that step is reached, leaving the directory exactly as a crash
// would. QV_CRASH_TRACE=<file> appends the name of every step reached to that file, so that
// a driver can list the crash points of a workload. Both are read once, at the first step;
// without them a step costs one test of a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The exit status of a process ended at a crash point.
inline constexpr int kCrashExitCode = 86;

struct CrashSetting {
  std::string step;
  uint64_t occurrence = 1;  // the n-th time the step is reached, from 1
};

// Reads "<step>[:n]"; none when the text is empty or n is not a number of 1 or more.
std::optional<CrashSetting> parse_crash_setting(std::string_view text);

// Counts the step (and traces it); true when the process is to end here. A caller that can
// leave a half-done effect first (part of a write) does so, then calls crash_now.
bool crash_due(std::string_view step);
[[noreturn]] void crash_now();

// The step where nothing is to be left half done.
inline void crash_point(std::string_view step) {
  if (crash_due(step)) crash_now();
}

}  // namespace qv
