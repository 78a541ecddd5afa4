#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <span>

namespace sharecap::base {

// The parent of process `pid` as the kernel has it now, or 0 when the process is gone (or is
// the kernel's own).
pid_t parentProcess(pid_t pid);

// The parent of this process; 0 when it cannot be known.
pid_t parentOfThisProcess();

// True when `pid` is one of `ancestors` or a descendant of one. Walks the parent chain now, so a
// process whose parent has ended (and was re-parented) no longer counts.
bool isSameOrDescendant(pid_t pid, std::span<const pid_t> ancestors);

// The same question, going up the parents that `parentOf` gives (0 for none): for a tree taken
// once and asked many times. A chain is short; a bound on its length guards against a cycle
// through an id that was given out again.
inline bool isSameOrDescendant(pid_t pid, std::span<const pid_t> ancestors,
                               const std::function<pid_t(pid_t)>& parentOf) {
  for (int depth = 0; pid > 0 && depth < 4096; ++depth) {
    if (std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end()) return true;
    pid = parentOf(pid);
  }
  return false;
}

#ifdef _WIN32
// Every process's parent, from one Toolhelp32 snapshot.
std::map<std::uint32_t, std::uint32_t> processParents();
#endif

}  // namespace sharecap::base
