// Which windows a display filter leaves out of the pictures: the listed processes and every
// process below them in the tree (with rule `excluding`), or all but the listed ones' own.
#include "platform/win/overlays.h"

#include <gtest/gtest.h>

namespace sharecap::testing {
namespace {

using platform::ApplicationRule;
using platform::win::WindowRule;

TEST(WindowRule, HidesTheListedProcessesAndTheirDescendantsOrAllButTheListed) {
  // 10 started 11, which started 12; 20 is unrelated; 30's parent is gone; 40 and 41 are each
  // other's parent (an id given out again).
  const std::map<std::uint32_t, std::uint32_t> parents{{10, 1},  {11, 10}, {12, 11}, {20, 1},
                                                       {30, 99}, {40, 41}, {41, 40}, {1, 0}};
  struct Case {
    ApplicationRule rule;
    std::vector<pid_t> processes;
    std::uint32_t owner;
    bool hidden;
  };
  const Case cases[] = {
      {ApplicationRule::excluding, {10}, 10, true},  {ApplicationRule::excluding, {10}, 11, true},
      {ApplicationRule::excluding, {10}, 12, true},  {ApplicationRule::excluding, {10}, 20, false},
      {ApplicationRule::excluding, {10}, 30, false}, {ApplicationRule::excluding, {10}, 40, false},
      {ApplicationRule::excluding, {11}, 10, false},  // an ancestor is not a descendant
      {ApplicationRule::excluding, {}, 12, false},   {ApplicationRule::including, {10}, 10, false},
      {ApplicationRule::including, {10}, 11, true},  // only the listed processes' own windows
      {ApplicationRule::including, {10}, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner);
    WindowRule rule;
    rule.rule = c.rule;
    rule.processes = c.processes;
    EXPECT_EQ(rule.hides(c.owner, parents), c.hidden);
  }
}

TEST(WindowRule, ProcessZeroIsNoParentAndAnEmptyRuleShowsEverything) {
  // A parent that the system could not tell reads as process 0: it leaves nothing out.
  platform::DisplayFilter filter;
  filter.rule = ApplicationRule::excluding;
  filter.applications.push_back({0, ""});
  EXPECT_TRUE(WindowRule::of(filter).showsEverything());
  filter.exceptingWindows.push_back({});
  EXPECT_FALSE(WindowRule::of(filter).showsEverything());
  filter.exceptingWindows.clear();
  filter.applications.push_back({42, "parent.exe"});
  EXPECT_FALSE(WindowRule::of(filter).showsEverything());
}

}  // namespace
}  // namespace sharecap::testing
