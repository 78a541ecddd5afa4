// The process tree on Windows, from one Toolhelp32 snapshot per question.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>

#include "base/process_tree.h"

namespace sharecap::base {

std::map<std::uint32_t, std::uint32_t> processParents() {
  std::map<std::uint32_t, std::uint32_t> parents;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parents;
}

namespace {

// Every process's parent, as the system has them now.
class ProcessSnapshot {
 public:
  pid_t parentOf(pid_t pid) const {
    const auto found = parents_.find(static_cast<std::uint32_t>(pid));
    return found == parents_.end() ? 0 : static_cast<pid_t>(found->second);
  }

 private:
  std::map<std::uint32_t, std::uint32_t> parents_ = processParents();
};

}  // namespace

pid_t parentProcess(pid_t pid) {
  if (pid <= 0) return 0;
  return ProcessSnapshot().parentOf(pid);
}

pid_t parentOfThisProcess() { return parentProcess(static_cast<pid_t>(GetCurrentProcessId())); }

bool isSameOrDescendant(pid_t pid, std::span<const pid_t> ancestors) {
  const ProcessSnapshot snapshot;
  return isSameOrDescendant(pid, ancestors, [&](pid_t p) { return snapshot.parentOf(p); });
}

}  // namespace sharecap::base
