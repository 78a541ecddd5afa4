#pragma once

#include <sys/types.h>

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

}  // namespace sharecap::base
