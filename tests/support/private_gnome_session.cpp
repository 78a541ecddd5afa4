/*
 * Builds a private GNOME desktop as a chain of child processes and drives it for a test. The
 * constructor's start() launches the servers in order of dependency, and all but the session
 * manager must show a socket or answer on the bus before the next one starts. spawn() records each
 * server in pids_, which endAll() walks backwards, so the bus goes last. Test actions are lines
 * written to the Wayland client's stdin, and answered_ tracks how many bytes of replies must have
 * come back. Sockets, logs and home all lie under dir_, and env_ points every server there.
 */
#include "private_gnome_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace sharecap::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 50 ms and checks once more after the deadline, so a condition that turns true during
// the last sleep still counts. The timeout does not interrupt the condition itself: one that calls
// answers() can overrun it by that call's own 5 s limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Ends `pid` (a child of this process): SIGTERM, then SIGKILL after `grace`.
void endChild(pid_t pid, std::chrono::milliseconds grace) {
  // kill() with 0 or a negative number signals whole process groups, so such values must never
  // reach it.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    // With WNOHANG, waitpid gives 0 while the child still runs. The pid (now reaped) and -1 (no
    // such child) both mean there is nothing left to wait for.
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait is short; it reaps the child so that no
  // zombie stays behind.
  waitpid(pid, nullptr, 0);
}

// Processes (not children of ours) whose environment names `runtime` as their runtime folder:
// the helpers that the session bus started for the session.
std::vector<pid_t> helpersOf(const std::string& runtime) {
  std::vector<pid_t> found;
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtime;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  while (dirent* entry = readdir(proc.get())) {
    // atoi gives 0 for entries such as "self" or "meminfo", which drops everything in /proc that
    // is not a process.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    // Entries in environ are separated by NUL bytes. A file that cannot be read yields no entries,
    // so a process of another user is simply passed over.
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      // The whole entry is compared, so a runtime folder whose path merely begins with this one
      // does not match.
      if (variable == wanted) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace

PrivateGnomeSession::PrivateGnomeSession(const std::string& colour, int monitors) {
  // A constructor that throws runs no destructor: whatever was started is ended here.
  try {
    ready_ = start(colour, monitors);
  } catch (...) {
    ready_ = false;
  }
  if (!ready_) endAll();
}

// Returns false at the first step that fails and leaves what already runs to the constructor,
// which calls endAll(). The folders and env_ must be made before the first spawn(), which uses
// both.
bool PrivateGnomeSession::start(const std::string& colour, int monitors) {
  runtime_ = dir_.path() + "/run";
  const std::string home = dir_.path() + "/home";
  mkdir(runtime_.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  const char* path = std::getenv("PATH");
  // The environment is built from nothing instead of copied, so no variable of the user's desktop
  // leaks in. PATH is carried over because setpriv looks the servers up in it. XDG_RUNTIME_DIR is
  // also the mark by which helpersOf() recognises the bus's helpers.
  env_ = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
          {"XDG_RUNTIME_DIR", runtime_},
          {"HOME", home},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_ + "/bus"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"XDG_CURRENT_DESKTOP", "GNOME"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"WAYLAND_DISPLAY", runtime_ + "/wayland-test"},
          {"GDK_BACKEND", "wayland"},
          {"NO_AT_BRIDGE", "1"}};

  // 1. The session bus.
  if (spawn({"dbus-daemon", "--session", "--address=" + env_["DBUS_SESSION_BUS_ADDRESS"],
             "--nofork", "--nopidfile"},
            "dbus.log") < 0 ||
      !waitUntil([&] { return exists(runtime_ + "/bus"); }, 15s)) {
    return false;
  }
  // 2. PipeWire, then its session manager.
  if (spawn({"pipewire"}, "pipewire.log") < 0 ||
      !waitUntil([&] { return exists(runtime_ + "/pipewire-0"); }, 15s)) {
    return false;
  }
  // Has to follow the wait for pipewire-0, the socket that the session manager connects to. Only
  // the spawn is checked here, not whether it is ready.
  if (!startSessionManager()) return false;
  // 3. The compositor, ready when its screen-cast service answers.
  std::vector<std::string> mutter = {"mutter", "--headless"};
  // Each monitor adds an option and its size: two monitors give "--virtual-monitor 1280x720"
  // twice.
  for (int i = 0; i < monitors; ++i) {
    mutter.push_back("--virtual-monitor");
    mutter.push_back(std::to_string(kWidth) + "x" + std::to_string(kHeight));
  }
  for (const char* option : {"--wayland", "--no-x11"}) mutter.emplace_back(option);
  mutter.push_back("--wayland-display=" + env_["WAYLAND_DISPLAY"]);
  // The pid is kept here as well as in pids_, so that killCompositor() can find it.
  compositor_ = spawn(mutter, "mutter.log");
  if (compositor_ < 0 || !waitUntil(
                             [&] {
                               return answers("org.gnome.Mutter.ScreenCast",
                                              "/org/gnome/Mutter/ScreenCast",
                                              "org.gnome.Mutter.ScreenCast");
                             },
                             20s)) {
    return false;
  }
  // 4. The client that shows the known colour.
  std::map<std::string, std::string> clientEnv = env_;
  clientEnv["DISPLAY"] = "";
  client_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{SHARECAP_WAYLAND_CLIENT_PATH, colour}, clientEnv);
  // The count is in bytes: five letters and the newline make 6, which becomes the base that
  // command() adds to.
  if (!client_->waitForStdout(6, 20000ms)) return false;  // "ready\n"
  answered_ = 6;
  // 5. GNOME's portal backend; requests made before it exports ScreenCast fail.
  if (spawn({"/usr/libexec/xdg-desktop-portal-gnome"}, "portal-gnome.log") < 0 ||
      !waitUntil(
          [&] {
            return answers("org.freedesktop.impl.portal.desktop.gnome",
                           "/org/freedesktop/portal/desktop",
                           "org.freedesktop.impl.portal.ScreenCast");
          },
          20s)) {
    return false;
  }
  // 6. The portal itself.
  if (spawn({"/usr/libexec/xdg-desktop-portal"}, "portal.log") < 0 ||
      !waitUntil(
          [&] {
            return answers("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.ScreenCast");
          },
          20s)) {
    return false;
  }
  return true;
}

PrivateGnomeSession::~PrivateGnomeSession() { endAll(); }

// Can run twice, after a failed start and again from the destructor; the second time client_ is
// null and pids_ is empty. The client goes first, while its compositor still runs.
void PrivateGnomeSession::endAll() {
  if (client_) {
    client_->closeStdin();
    client_->wait(3000ms);
    client_.reset();
  }
  // Newest first, so the portals end before the compositor and the bus they use. Each gets up to 3
  // s of grace: with six servers, about 18 s at worst.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) endChild(*it, 3000ms);
  pids_.clear();
  // The bus started the permission store, the document portal and the like; they carry the
  // private runtime folder in their environment, and nothing else of the machine does.
  for (int round = 0; round < 3; ++round) {
    // The list is read afresh each round, so helpers that have quit drop out and late ones are
    // found. They are not our children, so they cannot be waited for, hence the pause. The first
    // round asks with SIGTERM, the next two force with SIGKILL.
    const auto helpers = helpersOf(runtime_);
    if (helpers.empty()) break;
    for (const pid_t pid : helpers) kill(pid, round == 0 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(300ms);
  }
  // The document portal's file system, if it was mounted, must go before the folder can.
  umount2((runtime_ + "/doc").c_str(), MNT_DETACH);
}

// Works on a copy, so the servers' env_ stays as it is. The result has no PATH and no GDK_BACKEND
// entry, and DISPLAY is present but empty.
std::map<std::string, std::string> PrivateGnomeSession::environment(
    const std::string& stateHome) const {
  std::map<std::string, std::string> env = env_;
  env["DISPLAY"] = "";
  env["XDG_STATE_HOME"] = stateHome.empty() ? dir_.path() + "/state" : stateHome;
  env.erase("GDK_BACKEND");
  env.erase("PATH");
  return env;
}

// Returns the pid, or -1 when nothing was started. setpriv replaces itself with the server, so the
// pid is the server's own and can be signalled directly.
pid_t PrivateGnomeSession::spawn(const std::vector<std::string>& argv, const std::string& logName) {
  // Each server gets SIGKILL when the test process ends, also when it is killed before it can
  // end them (a time-out); the helpers that the bus started then lose their bus and quit.
  std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> argp;
  // argp and envp hold pointers into the strings of args and entries, so neither vector may change
  // until posix_spawnp has returned.
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [key, value] : env_) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = dir_.path() + "/" + logName;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the earlier output when a server is started a second time, as
  // startSessionManager() can do.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Default dispositions and an empty mask, whatever the test has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the signal set and the mask stored above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // rc speaks for setpriv alone. A server that setpriv cannot run ends right afterwards and shows
  // up in the caller's wait and in the log.
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return -1;
  pids_.push_back(pid);
  return pid;
}

// Asks gdbus to introspect the object and looks for the interface in its output. The space after
// the name is part of the search, so a longer name with the same beginning does not count.
bool PrivateGnomeSession::answers(const std::string& name, const std::string& path,
                                  const std::string& interface) {
  auto env = env_;
  const auto result = runProcess(
      {"/usr/bin/gdbus", "introspect", "--session", "--dest", name, "--object-path", path}, env, {},
      5000ms);
  return result.exited && result.status == 0 &&
         result.out.find("interface " + interface + " ") != std::string::npos;
}

// Sends one line and waits until the client's total output has grown by one "ok\n": 6 bytes after
// the start, 9 after the first command, 12 after the second. The total is raised before the wait,
// so it counts the answer even when the wait fails.
bool PrivateGnomeSession::command(const std::string& line) {
  if (!client_) return false;
  client_->writeStdin(line + "\n");
  answered_ += 3;  // "ok\n"
  return client_->waitForStdout(answered_, 15000ms);
}

bool PrivateGnomeSession::paint(const std::string& colour) { return command("colour " + colour); }

bool PrivateGnomeSession::animate() { return command("animate"); }

bool PrivateGnomeSession::showPicture(const std::string& path) {
  return command("picture " + path);
}

bool PrivateGnomeSession::type() { return command("type"); }

bool PrivateGnomeSession::scroll() { return command("scroll"); }

// Both numbers go into one line: chooseMonitorAndShare(1) sends "click 640 441" (386 + 55) and
// then "click 852 233".
bool PrivateGnomeSession::click(int x, int y) {
  return command("click " + std::to_string(x) + " " + std::to_string(y));
}

bool PrivateGnomeSession::turnOff(const std::string& name) { return command("turn-off " + name); }

bool PrivateGnomeSession::swapPlaces(const std::string& a, const std::string& b) {
  return command("swap " + a + " " + b);
}

int PrivateGnomeSession::endShares() {
  constexpr const char* kBackend = "org.freedesktop.impl.portal.desktop.gnome";
  const auto tree =
      runProcess({"/usr/bin/gdbus", "introspect", "--session", "--dest", kBackend, "--object-path",
                  "/org/freedesktop/portal/desktop/session", "--recurse"},
                 env_, {}, 5000ms);
  // Each session is a node of its own: "node /org/freedesktop/portal/desktop/session/S/T {".
  int ended = 0;
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find("node /org/freedesktop/portal/desktop/session/");
    if (start == std::string::npos) continue;
    // Skips the five characters of "node " and then cuts at the space before the brace, leaving
    // the bare object path.
    std::string path = line.substr(start + 5);
    path = path.substr(0, path.find(' '));
    // A path ending in session/S/T has 7 slashes and one ending in session/S has 6, so only the
    // former is closed.
    if (std::count(path.begin(), path.end(), '/') != 7) continue;  // a session, not a sender
    const auto closed =
        runProcess({"/usr/bin/gdbus", "call", "--session", "--dest", kBackend, "--object-path",
                    path, "--method", "org.freedesktop.impl.portal.Session.Close"},
                   env_, {}, 5000ms);
    // Only closes that succeeded are counted; with no sessions in the tree the result is 0.
    if (closed.exited && closed.status == 0) ++ended;
  }
  return ended;
}

// Does nothing when a manager is already recorded, so calling it twice starts no second one.
bool PrivateGnomeSession::startSessionManager() {
  if (sessionManager_ > 0) return true;
  sessionManager_ = spawn({"wireplumber"}, "wireplumber.log");
  return sessionManager_ > 0;
}

void PrivateGnomeSession::killSessionManager() {
  if (sessionManager_ <= 0) return;
  kill(sessionManager_, SIGKILL);
  waitpid(sessionManager_, nullptr, 0);
  // The pid is reaped and may be given to another process, so it must leave pids_ before endAll()
  // signals what is listed there. The -1 below lets startSessionManager() start a new one.
  std::erase(pids_, sessionManager_);
  sessionManager_ = -1;
}

void PrivateGnomeSession::killCompositor() {
  if (compositor_ <= 0) return;
  kill(compositor_, SIGKILL);
  waitpid(compositor_, nullptr, 0);
  // Taken out for the same reason as in killSessionManager(); the -1 makes a second call do
  // nothing.
  std::erase(pids_, compositor_);
  compositor_ = -1;
}

std::string PrivateGnomeSession::log() const {
  std::ostringstream text;
  for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log", "mutter.log",
                           "portal-gnome.log", "portal.log"}) {
    std::ifstream file(dir_.path() + "/" + name);
    // start() may have stopped before this server's turn, so its log need not exist.
    if (!file) continue;
    text << "--- " << name << "\n" << file.rdbuf() << "\n";
  }
  return text.str();
}

}  // namespace sharecap::testing
