#include "private_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/name_hash.h"

extern char** environ;

namespace sharecap::testing {

namespace {

using namespace std::chrono_literals;

// The descriptor number on which Xvfb is told to write its display number.
constexpr int kDisplayFd = 50;

std::vector<std::string> environmentWith(const std::string& display) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) entries.emplace_back(*e);
  }
  if (!display.empty()) entries.push_back("DISPLAY=" + display);
  return entries;
}

// Starts `argv` (looked up in PATH) with DISPLAY set, standard input on /dev/null and its output
// into `log` (or /dev/null); -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display,
            const std::string& log = "/dev/null", int passFd = -1) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = environmentWith(display);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, kDisplayFd);
  // The child starts with default dispositions and an empty mask, whatever the test has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

void stop(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  // A server that ignores SIGTERM for 5 s is killed.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// True when `window` exists and its `atom` property names it: a running window manager's check
// window, not one that a manager which ended left named on the root.
bool namesItself(xcb_connection_t* c, xcb_atom_t atom, xcb_window_t window) {
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, XCB_ATOM_WINDOW, 0, 1),
                             nullptr),
      &std::free);
  return reply && xcb_get_property_value_length(reply.get()) == 4 &&
         *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get())) == window;
}

}  // namespace

PrivateXServer::PrivateXServer(XServerOptions options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  std::vector<std::string> argv = {
      "Xvfb", "-displayfd", std::to_string(kDisplayFd), "-nolisten", "tcp", "-screen", "0", screen};
  if (!options.resets) argv.push_back("-noreset");
  if (!options.composite) {
    argv.push_back("-extension");
    argv.push_back("Composite");
  }
  if (!options.shm) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  if (!options.randr) {
    argv.push_back("-extension");
    argv.push_back("RANDR");
  }
  server_ = spawn(argv, "", "/dev/null", fds[1]);
  close(fds[1]);
  if (server_ < 0) {
    close(fds[0]);
    failure_ = "Xvfb could not be started (is the xvfb package installed?)";
    return;
  }
  // The server writes its display number and a line feed once it accepts connections. A loaded
  // machine may take a while.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    failure_ = "Xvfb did not report a display";
    stop(server_, SIGKILL);
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (options.windowManager && !startWindowManager()) {
    failure_ = "openbox did not take the screen (is the openbox package installed?)";
    display_.clear();
  }
}

PrivateXServer::~PrivateXServer() {
  stop(windowManager_, SIGTERM);
  stop(server_, SIGTERM);
}

void PrivateXServer::killWindowManager() { stop(windowManager_, SIGKILL); }

bool PrivateXServer::startWindowManager(bool replace) {
  const pid_t previous = windowManager_;
  std::vector<std::string> argv = {"openbox", "--sm-disable"};
  if (replace) argv.push_back("--replace");
  windowManager_ = spawn(argv, display_);
  if (windowManager_ < 0) return false;
  if (previous > 0) {
    // The one replaced ends once it has let the screen go.
    pid_t ended = previous;
    stop(ended, SIGCONT);
  }
  // Managed once the root names a check window that names itself.
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(display_.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, std::strlen(name), name), nullptr),
      &std::free);
  if (!atom) return false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            c.get(), xcb_get_property(c.get(), 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
            nullptr),
        &std::free);
    if (reply && xcb_get_property_value_length(reply.get()) == 4 &&
        namesItself(c.get(), atom->atom,
                    *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get())))) {
      // Give the manager a moment to finish taking the existing screen.
      std::this_thread::sleep_for(200ms);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool PrivateXServer::addMonitor(const std::string& name, int x, int y, int width, int height) {
  // Millimetres are required by the syntax; 4 pixels a millimetre is as good as any.
  const std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" +
                               std::to_string(height) + "/" + std::to_string(height / 4) + "+" +
                               std::to_string(x) + "+" + std::to_string(y);
  return runWithDisplay(*this, {"xrandr", "--setmonitor", name, geometry, "none"}) == 0;
}

bool PrivateXServer::removeMonitor(const std::string& name) {
  return runWithDisplay(*this, {"xrandr", "--delmonitor", name}) == 0;
}

std::uint32_t PrivateXServer::displayId(const std::string& name) { return base::nameHash(name); }

void PrivateXServer::kill() { stop(server_, SIGKILL); }

int runWithDisplay(const PrivateXServer& server, const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, server.display());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sharecap::testing
