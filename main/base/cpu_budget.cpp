/*
 * Works out how many processors the process may use, taking the smaller of its affinity mask and
 * its control group's quota. usableCores reads two /proc texts and passes them to cgroupCpuLimit,
 * which matches each cgroup mount with the process's path in that hierarchy and keeps the smallest
 * quota found along that path. The text helpers return views into their argument, so that text
 * must outlive the parts. A quota file that is missing or unreadable counts as no quota, not as an
 * error.
 */
#include "base/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sharecap::base {

namespace {

// Empty parts are kept: "a::b" split at colons gives three parts, and an empty text gives one
// empty part, so the result always has a first element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    // With no separator left, find gives npos, which min turns into the end of the text; `from`
    // then passes the size and the loop ends.
    const std::size_t to = std::min(text.find(separator, from), text.size());
    parts.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return parts;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  for (const std::string_view line : split(text, '\n')) {
    if (!line.empty()) result.push_back(line);
  }
  return result;
}

// Compares whole names, so "cpuset,cpuacct" does not count as holding "cpu".
bool hasToken(std::string_view list, std::string_view token) {
  const auto parts = split(list, ',');
  return std::find(parts.begin(), parts.end(), token) != parts.end();
}

// The whole text must be one number once trailing newlines and spaces are gone; "12a", an empty
// text or a value beyond 64 bits gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Mount points in mountinfo write a space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    // The length test comes first, so `octal` never reads past the end. A backslash followed by
    // 040 gives 0 * 64 + 4 * 8 + 0 = 32, a space; a backslash without three octal digits is copied
    // as it is.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<double> v1Limit(const std::filesystem::path& group) {
  const auto quota = readFile(group / "cpu.cfs_quota_us");
  const auto period = readFile(group / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = parseInteger(*quota);
  const auto p = parseInteger(*period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1: no quota
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> v2Limit(const std::filesystem::path& group) {
  const auto text = readFile(group / "cpu.max");
  return text ? parseCpuMax(*text) : std::nullopt;
}

}  // namespace

std::optional<double> parseCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto fields = split(text, ' ');
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
  const auto quota = parseInteger(fields[0]);
  // A quota without a period is measured against 100000, so "50000" alone means 0.5 processors.
  const auto period = fields.size() == 2 ? parseInteger(fields[1]) : std::int64_t{100000};
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroupCpuLimit(std::string_view selfCgroup, std::string_view mountInfo,
                                     const std::filesystem::path& root) {
  // The process's group in the v2 hierarchy and in the v1 hierarchy that holds the cpu
  // controller.
  std::optional<std::string_view> v2Path;
  std::optional<std::string_view> v1Path;
  for (const std::string_view line : lines(selfCgroup)) {
    // A line reads id:controllers:path. Only the first two colons divide it, so a path may hold
    // colons of its own.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // The v2 hierarchy is the line with id 0 and no controllers, such as "0::/user.slice".
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2Path = path;
    } else if (hasToken(controllers, "cpu")) {
      v1Path = path;
    }
  }
  std::optional<double> limit;
  for (const std::string_view line : lines(mountInfo)) {
    // The number of optional fields before " - " varies, so the two sides are split apart. On the
    // left, field 3 is the root of the mount within its filesystem and field 4 the mount point; on
    // the right come type, source and super options.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto fields = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    // A v1 mount names its controllers among the super options, as in "rw,cpu,cpuacct".
    const bool v1 = tail[0] == "cgroup" && hasToken(tail[2], "cpu");
    const std::optional<std::string_view> path = v2 ? v2Path : v1 ? v1Path : std::nullopt;
    if (!path) continue;
    // The mount shows the hierarchy from its root down; a group outside it (another cgroup
    // namespace) is judged by the mount's root alone.
    const std::string mountRoot = unescape(fields[3]);
    std::string_view relative = *path;
    if (mountRoot != "/") {
      // The character after the prefix must be a slash, or a mount root of "/a" would claim the
      // group "/ab". With root "/a", the group "/a/b" leaves "/b" to walk.
      const bool inside = relative.starts_with(mountRoot) && (relative.size() == mountRoot.size() ||
                                                              relative[mountRoot.size()] == '/');
      relative = inside ? relative.substr(mountRoot.size()) : std::string_view();
    }
    // relative_path drops the leading slash; appending an absolute path would replace `root`
    // instead of extending it.
    std::filesystem::path group = root / std::filesystem::path(unescape(fields[4])).relative_path();
    std::vector<std::filesystem::path> groups{group};
    for (const auto& element : std::filesystem::path(relative).relative_path()) {
      // A group outside the process's cgroup namespace can be shown with ".." elements; skipping
      // them keeps the walk beneath the mount point.
      if (element.empty() || element == "." || element == "..") continue;
      group /= element;
      groups.push_back(group);
    }
    // Groups without a quota are passed over. With 4 on the parent and 1.5 on the child, or the
    // other way round, the result is 1.5.
    for (const auto& each : groups) {
      const auto here = v2 ? v2Limit(each) : v1Limit(each);
      if (here && (!limit || *here < *limit)) limit = here;
    }
  }
  return limit;
}

int usableCores() {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef __linux__  // macOS has no affinity masks (nor the control groups read below)
  // The affinity mask, sized for more processors than the machine reports.
  const int slots = std::max(cores, 1024);
  // If the allocation or the call fails, the hardware count stands. The kernel refuses a mask
  // smaller than its own, hence the generous number of slots.
  if (cpu_set_t* set = CPU_ALLOC(slots)) {
    const std::size_t size = CPU_ALLOC_SIZE(slots);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) cores = std::max(1, CPU_COUNT_S(size, set));
    CPU_FREE(set);
  }
#endif
  const auto selfCgroup = readFile("/proc/self/cgroup");
  const auto mountInfo = readFile("/proc/self/mountinfo");
  if (selfCgroup && mountInfo) {
    if (const auto limit = cgroupCpuLimit(*selfCgroup, *mountInfo, "/")) {
      // The quota can only lower the count: 1.5 becomes 2 and 0.2 becomes 1. The small subtraction
      // keeps a rounding error just above a whole number from adding a processor.
      cores = std::min(cores, std::max(1, static_cast<int>(std::ceil(*limit - 1e-9))));
    }
  }
  return cores;
}

}  // namespace sharecap::base
