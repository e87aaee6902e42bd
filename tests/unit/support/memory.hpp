#pragma once

// This process's resident memory as the kernel reports it, for tests that bound memory growth.

#include <fstream>
#include <string>

namespace tavrel::testing {

inline long proc_status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Under the address sanitizer freed memory is held back in quarantine: memory figures say nothing
// about the code then, and tests skip their bounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

// Resident memory now, in kB.
inline long rss_kb() { return proc_status_kb("VmRSS"); }
// Peak resident memory in kB since the last reset_peak_rss().
inline long peak_rss_kb() { return proc_status_kb("VmHWM"); }
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tavrel::testing
