#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace sharecap::testing {

// A ScreenCast portal that answers as a script says (sharecap-scripted-portal), alone on a private
// session bus of its own, for the answers of desktops that cannot run here. Both processes end
// with it.
class ScriptedPortal {
 public:
  // `script` is the portal's JSON script (see scripted_portal_main.cpp).
  explicit ScriptedPortal(const std::string& script);
  ~ScriptedPortal();
  ScriptedPortal(const ScriptedPortal&) = delete;
  ScriptedPortal& operator=(const ScriptedPortal&) = delete;

  bool ready() const { return ready_; }
  // The address of its bus, for DBUS_SESSION_BUS_ADDRESS.
  std::string busAddress() const { return "unix:path=" + dir_.path() + "/bus"; }
  // The calls made so far, one JSON object a line: {"method": ..., "options": {...}}.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> portal_;
  bool ready_ = false;
};

}  // namespace sharecap::testing
