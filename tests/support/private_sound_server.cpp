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
#include <vector>

extern char** environ;

namespace sharecap::testing {

namespace {

bool socketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

}  // namespace

PrivateSoundServer::PrivateSoundServer() {
  const std::string runtime = dir_.path() + "/run";
  const std::string home = dir_.path() + "/home";
  const std::string socketPath = runtime + "/native";
  mkdir(runtime.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  address_ = "unix:" + socketPath;

  // Everything the child needs is made before fork(): after it, only exec-safe calls.
  std::vector<std::string> arguments = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--realtime=no",
      "--high-priority=no",
      "--log-target=stderr",
      "--load=module-null-sink sink_name=sharecap_test rate=48000 format=float32le channels=2",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  variables.erase("PULSE_SERVER");
  variables.erase("DBUS_SESSION_BUS_ADDRESS");
  variables.erase("DISPLAY");
  variables["XDG_RUNTIME_DIR"] = runtime;
  variables["HOME"] = home;
  variables["PULSE_RUNTIME_PATH"] = runtime + "/pulse";
  variables["PULSE_STATE_PATH"] = home + "/state";
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string logPath = dir_.path() + "/server.log";
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) return;

  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execvpe("pulseaudio", argv.data(), envp.data());
    _exit(127);
  }
  close(log);
  close(null);
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (socketAnswers(socketPath)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

std::map<std::string, std::string> PrivateSoundServer::environment() const {
  return {{"PULSE_SERVER", address_}};
}

void PrivateSoundServer::useInThisProcess() const { setenv("PULSE_SERVER", address_.c_str(), 1); }

void PrivateSoundServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PrivateSoundServer::log() const { return dir_.read("server.log"); }

}  // namespace sharecap::testing
