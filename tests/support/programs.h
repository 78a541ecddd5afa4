#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The programs that process-level tests run, as the build placed them.
namespace sharecap::testing {
inline constexpr const char* kSharecapSim = SHARECAP_SIM_PATH;
inline constexpr const char* kSharecapDump = SHARECAP_DUMP_PATH;

// Every program on the simulated service: sharecap-sim, sharecap-mac-sim (the macOS backend on
// its test SDK, scripted by the same scenarios) where the build has it, and sharecap-win-sim
// (sharecap-win-sim.exe under wine) where the build was given it.
inline std::vector<const char*> simulatedPrograms() {
  std::vector<const char*> programs{kSharecapSim};
#ifdef SHARECAP_MAC_SIM_PATH
  programs.push_back(SHARECAP_MAC_SIM_PATH);
#endif
#ifdef SHARECAP_WIN_SIM_PATH
  programs.push_back(SHARECAP_WIN_SIM_PATH);
#endif
  return programs;
}

// True for the Windows program under wine, where a few things are wine's own: SIGTERM ends it by
// the signal, SIGINT is a console control event, and its parent (a Linux process) has no process
// id on the Windows side.
inline bool underWine(const char* program) {
  const std::string name = program;
  return name.size() >= 8 && name.compare(name.size() - 8, 8, "-win-sim") == 0;
}

// A black-box test of the simulated service, run once for each of simulatedPrograms().
class SimulatedProgramTest : public ::testing::TestWithParam<const char*> {};

// The program that the running SimulatedProgramTest checks.
inline const char* program() { return SimulatedProgramTest::GetParam(); }

// "sharecap_sim", "sharecap_mac_sim": a test's last name part, from the program's file name.
inline std::string programName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(name.find_last_of('/') + 1);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

}  // namespace sharecap::testing

// Runs every TEST_P of `suite` (a SimulatedProgramTest) on each simulated program.
#define SHARECAP_ON_SIMULATED_PROGRAMS(suite)                                             \
  INSTANTIATE_TEST_SUITE_P(Programs, suite,                                               \
                           ::testing::ValuesIn(::sharecap::testing::simulatedPrograms()), \
                           ::sharecap::testing::programName)
