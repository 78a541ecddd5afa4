// The capture service of sharecap-sim: the demo desktop, or the scenario named by
// SHARECAP_SIM_SCENARIO. Only this test double reads the environment.
#include "platform/sim/environment_service.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process_tree.h"
#include "platform/sim/simulated_service.h"

namespace sharecap::platform::sim {

namespace {

[[noreturn]] void badScenario(const std::string& path, const std::string& why) {
  const std::string message = "sharecap-sim: scenario " + path + ": " + why + "\n";
  std::fputs(message.c_str(), stderr);
  std::_Exit(2);
}

Scenario loadScenario() {
  const char* path = std::getenv("SHARECAP_SIM_SCENARIO");
  if (path == nullptr || *path == '\0') return demoScenario(base::parentOfThisProcess());
  std::ifstream file(path);
  if (!file) badScenario(path, "cannot be read");
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return parseScenario(text.str(), base::parentOfThisProcess());
  } catch (const std::exception& e) {
    badScenario(path, e.what());
  }
}

}  // namespace

CaptureService& environmentService() {
  static CaptureService* const service = new SimulatedService(loadScenario());
  return *service;
}

}  // namespace sharecap::platform::sim
