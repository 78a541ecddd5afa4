#include "base/process_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace sharecap::base {
namespace {

// One tree asked many times: 10 started 11, which started 12; 20 is unrelated; 30's parent is
// gone; 40 and 41 are each other's parent (an id given out again).
TEST(ProcessTree, DescendantsOfATreeTakenOnce) {
  const std::map<pid_t, pid_t> parents{{10, 1},  {11, 10}, {12, 11}, {20, 1},
                                       {30, 99}, {40, 41}, {41, 40}, {1, 0}};
  const auto parentOf = [&](pid_t pid) {
    const auto found = parents.find(pid);
    return found == parents.end() ? pid_t{0} : found->second;
  };
  struct Case {
    std::vector<pid_t> ancestors;
    pid_t pid;
    bool expected;
  } cases[] = {
      {{10}, 10, true},  {{10}, 12, true},  {{10}, 20, false}, {{10}, 30, false},
      {{10}, 40, false}, {{11}, 10, false}, {{}, 12, false},   {{20, 11}, 12, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSameOrDescendant(c.pid, c.ancestors, parentOf), c.expected) << c.pid;
  }
}

TEST(ProcessTree, ThisProcessDescendsFromItsParent) {
  const pid_t parent = parentOfThisProcess();
  EXPECT_EQ(parentProcess(getpid()), parent);
  EXPECT_TRUE(isSameOrDescendant(getpid(), std::vector<pid_t>{parent}));
  EXPECT_FALSE(isSameOrDescendant(parent, std::vector<pid_t>{getpid()}));
}

}  // namespace
}  // namespace sharecap::base
