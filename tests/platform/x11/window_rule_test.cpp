// Which windows a display filter leaves out, by their owners.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/x11/exclusion_compositor.h"

extern char** environ;

namespace sharecap::platform::x11 {
namespace {

// A child of this test process for as long as it lives.
class Child {
 public:
  Child() {
    char sleep[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(WindowRuleTest, EachRuleHidesTheOwnersItShould) {
  const Child child;
  ASSERT_GT(child.pid(), 0);
  WindowRule excluding;
  excluding.processes = {getpid()};
  WindowRule including = excluding;
  including.rule = ApplicationRule::including;
  struct Case {
    const char* owner;
    std::optional<pid_t> pid;
    bool hiddenWhenExcluding;
    bool hiddenWhenIncluding;
  };
  const Case cases[] = {
      {"the listed process", getpid(), true, false}, {"its child", child.pid(), true, true},
      {"its parent", getppid(), false, true},        {"init", 1, false, true},
      {"unknown", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excluding.hides(c.pid), c.hiddenWhenExcluding) << c.owner;
    EXPECT_EQ(including.hides(c.pid), c.hiddenWhenIncluding) << c.owner;
  }
}

TEST(WindowRuleTest, OnlyAnExcludingFilterOfNothingShowsEverything) {
  DisplayFilter filter;
  filter.rule = ApplicationRule::excluding;
  EXPECT_TRUE(WindowRule::of(filter).showsEverything());
  // A process id that no process has (0, or below) excludes nothing either.
  filter.applications = {RunningApplication{0, "nobody"}};
  EXPECT_TRUE(WindowRule::of(filter).showsEverything());
  filter.applications = {RunningApplication{42, "someone"}};
  EXPECT_FALSE(WindowRule::of(filter).showsEverything());
  EXPECT_EQ(WindowRule::of(filter).processes, std::vector<pid_t>{42});

  DisplayFilter windowOnly;
  windowOnly.rule = ApplicationRule::excluding;
  windowOnly.exceptingWindows = {Window{7, std::nullopt, {}, 0, std::nullopt}};
  EXPECT_FALSE(WindowRule::of(windowOnly).showsEverything());
  EXPECT_EQ(WindowRule::of(windowOnly).exceptingWindows, std::vector<xcb_window_t>{7});

  // Including nobody shows no window at all.
  DisplayFilter nobody;
  nobody.rule = ApplicationRule::including;
  EXPECT_FALSE(WindowRule::of(nobody).showsEverything());
}

TEST(WindowRuleTest, ExcludingInitLeavesNoWindowOut) {
  // A parent that is init (sharecap orphaned before it read its parent) is not every process.
  DisplayFilter filter;
  filter.rule = ApplicationRule::excluding;
  filter.applications = {RunningApplication{1, "init"}};
  EXPECT_TRUE(WindowRule::of(filter).showsEverything());
  filter.rule = ApplicationRule::including;
  EXPECT_EQ(WindowRule::of(filter).processes, std::vector<pid_t>{1});
}

}  // namespace
}  // namespace sharecap::platform::x11
