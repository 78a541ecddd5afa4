/*
 * Runs a private PulseAudio, or PipeWire with its pulse server, for tests that need sound. The
 * constructor derives a cleaned environment from the process's own, starts the servers through
 * spawn() and sets ready_ only once the socket answers and, for PipeWire, the null sink is the
 * default. waitForSocket() also watches the started processes, so a server that dies ends the wait
 * early. Clients reach the server through address_ alone, and kill() ends everything but leaves
 * the logs readable.
 */
#include "private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace sharecap::testing {

namespace {

// Connects instead of looking for the file, because a socket's file can exist when nobody listens
// on it. The connection is closed at once.
bool socketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, and copying at most one byte less than the array holds keeps the final
  // zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

}  // namespace

// Each early return leaves ready_ false; what was already started stays in pids_ until kill() or
// the destructor.
PrivateSoundServer::PrivateSoundServer(SoundServerKind kind) {
  const std::string runtime = dir_.path() + "/run";
  const std::string home = dir_.path() + "/home";
  mkdir(runtime.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  const std::string socketPath =
      kind == SoundServerKind::pulseaudio ? runtime + "/native" : runtime + "/pulse/native";
  address_ = "unix:" + socketPath;

  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Split at the first '=', since a value may contain more: "A=b=c" becomes A with the value
    // "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment_[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // These would lead the servers to the user's own sound, bus or display.
  for (const char* name : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                           "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"}) {
    environment_.erase(name);
  }
  environment_["XDG_RUNTIME_DIR"] = runtime;
  environment_["HOME"] = home;
  environment_["PULSE_RUNTIME_PATH"] = runtime + "/pulse";
  environment_["PULSE_STATE_PATH"] = home + "/state";

  if (kind == SoundServerKind::pulseaudio) {
    // With -n no default script is loaded, so the two modules given here are all there is and the
    // null sink is the only sink, hence the default. An idle time of -1 keeps the server up
    // without clients, and auth-anonymous spares them the cookie.
    if (spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--realtime=no", "--high-priority=no", "--log-target=stderr",
               "--load=module-null-sink sink_name=sharecap_test rate=48000 format=float32le "
               "channels=2",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath},
              "pulseaudio.log") < 0) {
      return;
    }
    ready_ = waitForSocket(socketPath);
    return;
  }

  // Set before the first spawn(), so all four servers share this bus. The || chain below stops at
  // the first step that fails, so each server starts only after the sockets it needs answer.
  environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
  if (spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=" + environment_["DBUS_SESSION_BUS_ADDRESS"]},
            "dbus.log") < 0 ||
      !waitForSocket(runtime + "/bus") || spawn({"pipewire"}, "pipewire.log") < 0 ||
      !waitForSocket(runtime + "/pipewire-0") || spawn({"wireplumber"}, "wireplumber.log") < 0 ||
      spawn({"pipewire-pulse"}, "pipewire-pulse.log") < 0 || !waitForSocket(socketPath)) {
    return;
  }
  // The test's setup, not sharecap, makes the sink: sharecap never loads modules.
  const auto client = environment();
  if (runProcess({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=sharecap_test",
                  "rate=48000", "channels=2"},
                 client)
          .status != 0) {
    return;
  }
  // The request is repeated until pactl reports the sink back, as the default may not take effect
  // at once. This limit of 15 s is separate from those of the socket waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    runProcess({"/usr/bin/pactl", "set-default-sink", "sharecap_test"}, client);
    if (runProcess({"/usr/bin/pactl", "get-default-sink"}, client).out == "sharecap_test\n") {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

pid_t PrivateSoundServer::spawn(std::vector<std::string> argv, const std::string& logName) {
  // Everything the child needs is made before fork(): after it, only exec-safe calls.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment_) entries.push_back(name + "=" + value);
  std::vector<char*> args;
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string logPath = dir_.path() + "/" + logName;
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  // When either file could not be opened, pid stays -1: no child is made and the caller sees a
  // failure.
  if (log >= 0 && null >= 0) pid = fork();
  if (pid == 0) {
    // The setting survives exec. Linux ties it to the thread that forked, so the servers also die
    // when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(null, 0);
    // The copies made by dup2 do not inherit close-on-exec, so the server keeps its standard
    // streams while the original descriptors close.
    dup2(log, 1);
    dup2(log, 2);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  if (log >= 0) close(log);
  if (null >= 0) close(null);
  if (pid > 0) {
    pids_.push_back(pid);
    logs_.push_back(logName);
  }
  return pid;
}

bool PrivateSoundServer::waitForSocket(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (socketAnswers(path)) return true;
    // Any server that has ended makes the wait fail, not just the one expected to open this
    // socket, since the later ones depend on the earlier.
    for (const pid_t pid : pids_) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return false;  // one of them ended
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::map<std::string, std::string> PrivateSoundServer::environment() const {
  return {{"PULSE_SERVER", address_}};
}

// Overwrites any existing value for the whole process and is not undone by kill(). Call it before
// other threads read the environment.
void PrivateSoundServer::useInThisProcess() const { setenv("PULSE_SERVER", address_.c_str(), 1); }

void PrivateSoundServer::kill() {
  // The pulse server first, so that its clients see it go before anything else.
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) ::kill(*pid, SIGKILL);
  // Waiting starts only after all have been signalled, so no server outlives another by the time a
  // wait takes. Clearing pids_ makes a later call, such as the destructor's, do nothing.
  for (const pid_t pid : pids_) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pids_.clear();
}

std::string PrivateSoundServer::log() const {
  std::string text;
  // Goes through logs_ in the order of starting; kill() does not clear that list, so this works
  // after a simulated crash too.
  for (const auto& name : logs_) text += "== " + name + "\n" + dir_.read(name);
  return text;
}

}  // namespace sharecap::testing
