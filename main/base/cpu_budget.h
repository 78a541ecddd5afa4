#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sharecap::base {

// The number of processors this process may run on at once: the processors of its CPU affinity
// mask, and no more than its control group's CPU quota allows (rounded up to whole processors).
// At least 1. The machine's processor count is the answer only when neither says more.
int usableCores();

// The CPU quota of the control group that `selfCgroup` (the text of /proc/self/cgroup) names, as
// a number of processors (1.5 for 150 ms every 100 ms), or nothing when no quota applies. The
// groups are found through `mountInfo` (the text of /proc/self/mountinfo); their files are read
// under `root` (/ outside tests). A quota set on a parent group binds its children too, so the
// smallest one on the way from the process's group up to the mount's root counts. Both cgroup v2
// (cpu.max) and v1 (the cpu controller's cpu.cfs_quota_us and cpu.cfs_period_us) are read.
std::optional<double> cgroupCpuLimit(std::string_view selfCgroup, std::string_view mountInfo,
                                     const std::filesystem::path& root);

// One cgroup v2 cpu.max text ("max 100000", "150000 100000") as processors; nothing for "max" or
// text that is not one.
std::optional<double> parseCpuMax(std::string_view text);

}  // namespace sharecap::base
