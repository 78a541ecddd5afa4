#include "base/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace sharecap::base {
namespace {

TEST(CpuBudget, CpuMaxReadsQuotaOverPeriod) {
  const struct {
    const char* text;
    std::optional<double> limit;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 1.5},
      {"200000 100000", 2.0},
      {"50000 100000\n", 0.5},
      {"50000\n", 0.5},
      {"", std::nullopt},
      {"-1 100000", std::nullopt},
      {"abc 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCpuMax(c.text), c.limit) << '"' << c.text << '"';
  }
}

// A small /sys/fs/cgroup under a temporary folder, with /proc/self's two texts beside it.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("sharecap-cgroup-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    const auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  std::filesystem::path root_;
};

constexpr const char* kV2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";

TEST_F(CgroupTree, V2TheSmallestQuotaOnTheWayUpCounts) {
  write("sys/fs/cgroup/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/box/cpu.max", "200000 100000\n");
  write("sys/fs/cgroup/box/app/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroupCpuLimit("0::/box/app\n", kV2Mount, root_), 2.0);
  write("sys/fs/cgroup/box/app/cpu.max", "350000 100000\n");
  EXPECT_EQ(cgroupCpuLimit("0::/box/app\n", kV2Mount, root_), 2.0);
  write("sys/fs/cgroup/box/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroupCpuLimit("0::/box/app\n", kV2Mount, root_), 3.5);
}

TEST_F(CgroupTree, V2WithoutQuotaOrGroupGivesNothing) {
  write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroupCpuLimit("0::/user.slice\n", kV2Mount, root_), std::nullopt);
  EXPECT_EQ(cgroupCpuLimit("0::/gone\n", kV2Mount, root_), std::nullopt);
  EXPECT_EQ(cgroupCpuLimit("", kV2Mount, root_), std::nullopt);
  EXPECT_EQ(cgroupCpuLimit("0::/user.slice\n", "", root_), std::nullopt);
}

TEST_F(CgroupTree, V2InsideANamespaceReadsTheMountsRoot) {
  // A container's own group is the mount's root; /proc/self/cgroup names it as seen from outside.
  write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  const char* mount = "30 24 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(cgroupCpuLimit("0::/docker/abc\n", mount, root_), 1.0);
  EXPECT_EQ(cgroupCpuLimit("0::/elsewhere\n", mount, root_), 1.0);
}

TEST_F(CgroupTree, V1ReadsTheCpuControllersQuota) {
  write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
  write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  const char* mounts =
      "25 24 0:22 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "26 24 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
  const char* groups = "5:memory:/job\n4:cpu,cpuacct:/job\n1:name=systemd:/job\n";
  EXPECT_EQ(cgroupCpuLimit(groups, mounts, root_), 2.5);
  write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroupCpuLimit(groups, mounts, root_), std::nullopt);
}

TEST(CpuBudget, UsableCoresFollowsTheAffinityMask) {
  EXPECT_GE(usableCores(), 1);
  // A thread of its own, bound to one processor of the process's mask (the mask is per thread).
  int seen = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    seen = usableCores();
  }).join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace sharecap::base
