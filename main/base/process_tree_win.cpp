// The process tree on Windows, from one Toolhelp32 snapshot per question.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>

#include "base/process_tree.h"

namespace sharecap::base {

namespace {

// Every process's parent, as the system has them now.
class ProcessSnapshot {
 public:
  ProcessSnapshot() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      parents_[entry.th32ProcessID] = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
  }

  pid_t parentOf(pid_t pid) const {
    const auto found = parents_.find(static_cast<DWORD>(pid));
    return found == parents_.end() ? 0 : static_cast<pid_t>(found->second);
  }

 private:
  std::map<DWORD, DWORD> parents_;
};

}  // namespace

pid_t parentProcess(pid_t pid) {
  if (pid <= 0) return 0;
  return ProcessSnapshot().parentOf(pid);
}

pid_t parentOfThisProcess() { return parentProcess(static_cast<pid_t>(GetCurrentProcessId())); }

bool isSameOrDescendant(pid_t pid, std::span<const pid_t> ancestors) {
  const ProcessSnapshot snapshot;
  // A chain is short; the bound guards against a cycle through an id that was given out again.
  for (int depth = 0; pid > 0 && depth < 4096; ++depth) {
    if (std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end()) return true;
    pid = snapshot.parentOf(pid);
  }
  return false;
}

}  // namespace sharecap::base
