/*
 * Brings up a throwaway message bus and then the scripted portal on it, and reads back the
 * portal's log of calls. Each step waits for the one before, and teardown runs in reverse.
 */
#include "scripted_portal.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace sharecap::testing {

using namespace std::chrono_literals;

ScriptedPortal::ScriptedPortal(const std::string& script) {
  const std::string socket = dir_.path() + "/bus";
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--session", "--address=" + busAddress(), "--nofork", "--nopidfile"});
  struct stat info;
  // The daemon makes its socket some time after it is started, and the portal connects as soon as
  // it runs. Poll for it, 300 times 50 ms or about 15 s at most.
  for (int i = 0; i < 300 && stat(socket.c_str(), &info) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string scriptPath = dir_.write("script.json", script);
  portal_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{SHARECAP_SCRIPTED_PORTAL_PATH, scriptPath,
                               dir_.path() + "/calls.log"},
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress()}});
  ready_ = portal_->waitForStdout(6, 20000ms);  // "ready\n"
}

ScriptedPortal::~ScriptedPortal() {
  portal_.reset();
  bus_.reset();
}

std::vector<std::string> ScriptedPortal::calls() const {
  std::vector<std::string> lines;
  std::ifstream log(dir_.path() + "/calls.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace sharecap::testing
