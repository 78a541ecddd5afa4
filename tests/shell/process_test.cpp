// The process shell seen from a parent: command lines, statuses and streams of the programs on
// the simulated service.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"
#include "programs.h"

namespace sharecap {
namespace {

using testing::program;
using testing::runProcess;
using Args = std::vector<std::string>;

constexpr std::string_view kUsage =
    "ERROR usage: capture <display|window> <id> <fps> <maxWidth> <audio>\n";

Args sim(Args rest) {
  rest.insert(rest.begin(), program());
  return rest;
}

class ShellProcess : public testing::SimulatedProgramTest {};

TEST_P(ShellProcess, RejectedCommandLinesPrintOnlyTheUsageLine) {
  const std::vector<Args> rejected = {
      {},
      {"LIST"},
      {"List"},
      {"capture"},
      {"capture", "display", "1", "30", "1280"},
      {"capture", "display", "4294967296", "30", "1280", "1"},
      {"capture", "display", "-1", "30", "1280", "1"},
      {"capture", "display", "1", " 30", "1280", "1"},
      {"capture", "display", "1", "30 ", "1280", "1"},
      {"capture", "display", "1", "30.0", "1280", "1"},
      {"capture", "display", "1", "0x1E", "1280", "1"},
      {"capture", "display", "1", "30", "", "1"},
      {"record", "display", "1", "30", "1280", "1"},
      {"-h"},
      {"help"},
      {"version"},
      {"--VERSION"},
      {"--version", "x"},
      {"--help", "--version"},
  };
  for (const auto& args : rejected) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    const auto result = runProcess(sim(args));
    EXPECT_EQ(result.out, kUsage) << joined;
    EXPECT_EQ(result.err, "") << joined;
    EXPECT_TRUE(result.exited) << joined;
    EXPECT_EQ(result.status, 2) << joined;
  }
}

TEST_P(ShellProcess, VersionAndHelpPrintOnStandardOutputWithStatusZero) {
  const auto version = runProcess(sim({"--version"}));
  EXPECT_EQ(version.out, std::string("sharecap ") + SHARECAP_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(version.exited);
  EXPECT_EQ(version.status, 0);

  const auto help = runProcess(sim({"--help"}));
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"sharecap list\n", "sharecap capture <display|window> <id> <fps> <maxWidth> <audio>\n",
        "PERMISSION_DENIED", "SHARECAP_BACKEND", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER",
        "XDG_STATE_HOME"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " in\n" << help.out;
  }
}

TEST_P(ShellProcess, AcceptedCaptureLinesEndWithStatusZeroOnEndOfInput) {
  // Standard input is already at its end: the capture stops at once, whatever it reached.
  const std::vector<Args> accepted = {
      {"capture", "display", "4294967295", "+30", "640", "1"},
      {"capture", "display", "-0", "0", "-5", "true"},
      {"capture", "screen", "1", "30", "1280", "1", "extra"},
      {"capture", "display", "007", "-9223372036854775808", "9223372036854775807", ""},
  };
  for (const auto& args : accepted) {
    const auto result = runProcess(sim(args));
    EXPECT_NE(result.out.substr(0, kUsage.size()), kUsage);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_P(ShellProcess, ListIgnoresExtraArgumentsAndStandardInput) {
  const auto plain = runProcess(sim({"list"}));
  const auto extra = runProcess(sim({"list", "extra", "--more"}), {}, "bytes on stdin");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(plain.err, "");
}

TEST_P(ShellProcess, TermDuringListKeepsTheDefaultAction) {
  testing::TempDir dir;
  const auto scenario = dir.write("hang.json", R"({"query": {"hang": true}})");
  testing::ChildProcess child(sim({"list"}), {{"SHARECAP_SIM_SCENARIO", scenario}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child.sendSignal(SIGTERM);
  const auto result = child.wait();
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out, "");
}

TEST_P(ShellProcess, AListingThatCannotBeWrittenFailsWithStatusTwo) {
  const auto result = runProcess({"/bin/sh", "-c", "exec \"$0\" list >/dev/full", program()});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("sharecap: ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// A parent that closes its end of standard output ends the capture on the next frame, as SIGPIPE
// does, also when the process started with the signal ignored (as GLib leaves it); standard input
// stays open, so the end of input plays no part.
TEST_P(ShellProcess, AClosedStandardOutputEndsTheCaptureBySigpipe) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE by default");
    testing::ChildOptions options;
    options.stdoutReaderGone = true;
    options.sigpipeIgnored = ignored;
    testing::ChildProcess child(sim({"capture", "display", "69733378", "30", "320", "1"}), {},
                                options);
    const auto result = child.wait(std::chrono::milliseconds(10000));
    EXPECT_FALSE(result.timedOut);
    if (testing::underWine(program())) {
      // Windows has no SIGPIPE: the failed write ends the process with status 2.
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.status, 2);
    } else {
      EXPECT_FALSE(result.exited);
      EXPECT_EQ(result.signal, SIGPIPE);
    }
    EXPECT_LT(result.seconds, 5.0);
  }
}

// A standard output that fails for good (a full disk) ends the capture with status 2 and one line
// on standard error, at the first frame; standard input stays open, so its end plays no part.
TEST_P(ShellProcess, AStandardOutputThatFailsEndsTheCaptureWithStatusTwo) {
  testing::ChildProcess child(
      {"/bin/sh", "-c", "exec \"$0\" capture display 0 30 640 1 >/dev/full", program()});
  const auto result = child.wait(std::chrono::milliseconds(10000));
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 2);
  EXPECT_LT(result.seconds, 3.0);
  std::string err = result.err;
  if (const auto started = err.find("STARTED\n"); started != std::string::npos) {
    err.erase(started, 8);
  }
  // Windows words the reason its own way.
  const std::string prefix = "sharecap: cannot write to standard output: ";
  if (testing::underWine(program())) {
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, prefix + "No space left on device\n");
  }
}

TEST_P(ShellProcess, UnreadableScenarioIsReportedOnStandardError) {
  testing::TempDir dir;
  const std::string bad = dir.write("bad.json", "{ not json");
  for (const std::string& path : {bad, dir.path() + "/missing.json"}) {
    const auto result = runProcess(sim({"list"}), {{"SHARECAP_SIM_SCENARIO", path}});
    EXPECT_EQ(result.status, 2) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_NE(result.err.find("sharecap-sim: scenario " + path), std::string::npos) << result.err;
  }
}

SHARECAP_ON_SIMULATED_PROGRAMS(ShellProcess);

}  // namespace
}  // namespace sharecap
