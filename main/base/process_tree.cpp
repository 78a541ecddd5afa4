#include "base/process_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace sharecap::base {

pid_t parentProcess(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return 0;
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after the
  // last closing one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return 0;
  return static_cast<pid_t>(ppid);
}

pid_t parentOfThisProcess() { return getppid(); }

bool isSameOrDescendant(pid_t pid, std::span<const pid_t> ancestors) {
  // Each parent read from /proc as the walk reaches it; a racing /proc may show a cycle.
  return isSameOrDescendant(pid, ancestors, parentProcess);
}

}  // namespace sharecap::base
