/*
 * Runs endProcess in death-test children, checking the exit status when threads race to end the
 * process and that buffered output is flushed before it ends.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "shell/process.h"

namespace sharecap {
namespace {

TEST(EndProcess, ManyThreadsEndingAtOnceGiveOneOfTheirStatuses) {
  // This style runs the test program afresh for the child instead of only forking, which matters
  // once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto endsWithZeroOrTwo = [](int status) {
    // Either status may win the race, but a signal or any other status fails.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
  };
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([i] { endProcess(i % 2 ? 2 : 0); });
        for (auto& t : threads) t.join();
      },
      endsWithZeroOrTwo, "");
}

TEST(EndProcess, FlushesTheBufferedTextStreamFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test sees only standard error, so standard output is sent there.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::fputs("still in the buffer", stdout);
        endProcess(3);
      },
      ::testing::ExitedWithCode(3), "still in the buffer");
}

}  // namespace
}  // namespace sharecap
