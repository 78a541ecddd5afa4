/*
 * Starts the desktop client program on a private X server and talks to it over two pipes, one line
 * out and one line back. The constructor spawns it either as a direct child or through a shell
 * that leaves it orphaned; in the second case its process id is learned by asking the client
 * itself. The destructor closes the command pipe, gives the client time to end and then resorts to
 * SIGKILL.
 */
#include "desktop_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "x11_programs.h"

extern char** environ;

namespace sharecap::testing {

namespace {

// The name in parentheses may itself hold spaces or parentheses, so the state letter is found from
// the last one: in "42 (a) b) S 1" that is index 8, and the state 'S' is at 10. A zombie counts as
// ended.
bool running(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

DesktopClient::DesktopClient(const PrivateXServer& server, DesktopClientOptions options)
    : child_(options.childOfTest) {
  int in[2], out[2];
  // Close-on-exec keeps this process's pipe ends out of the client, which would otherwise hold its
  // own input open and never see end-of-file. The dup2 copies made for the spawn lack the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + server.display());
  // These pointers refer into the strings of env, which must not change from here until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = kDesktopClient;
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  // The shell starts the client in the background and ends; the client then belongs to init (or
  // the nearest subreaper). Its pipes come in on 3 and 4 because a background job's standard
  // input is /dev/null before any redirection.
  std::string script = "\"$0\" <&3 >&4 3<&- 4<&- &";
  char* childArgv[] = {path.data(), nullptr};
  char* shellArgv[] = {shell.data(), dashC.data(), script.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], child_ ? 0 : 3);
  posix_spawn_file_actions_adddup2(&actions, out[1], child_ ? 1 : 4);
  pid_t spawned = -1;
  if (posix_spawn(&spawned, child_ ? path.c_str() : shell.c_str(), &actions, nullptr,
                  child_ ? childArgv : shellArgv, envp.data()) != 0) {
    spawned = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // With the writing end of the answers closed here, a read reports end-of-file once the client is
  // gone.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (child_ || spawned < 0) {
    pid_ = spawned;
    return;
  }
  // This reaps the shell only, not the client.
  waitpid(spawned, nullptr, 0);
  pid_ = 0;  // asked for below; command() refuses only a negative id
  const std::string answer = command("pid");
  pid_ = answer.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::stol(answer.substr(4))) : -1;
}

DesktopClient::~DesktopClient() {
  if (in_ >= 0) close(in_);  // end-of-file ends the client
  if (pid_ > 0 && child_) {
    // 200 polls of 10 ms allow about two seconds.
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(10000);
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  } else if (pid_ > 0) {
    // Not ours to wait for: it has ended once it is gone or a zombie that init will reap.
    for (int i = 0; i < 200 && running(pid_); ++i) usleep(10000);
    if (running(pid_)) kill(pid_, SIGKILL);
  }
  if (out_ >= 0) close(out_);
}

std::string DesktopClient::command(const std::string& line) {
  if (pid_ < 0) return "error the client did not start";
  const std::string text = line + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return "error the client is gone";
  }
  // One deadline covers the whole answer, so partial reads do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "error no answer";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return "error the client is gone";
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = buffered_.find('\n');
  std::string answer = buffered_.substr(0, end);
  // Bytes after the newline stay for the next call.
  buffered_.erase(0, end + 1);
  return answer;
}

std::uint32_t DesktopClient::window(const std::string& description) {
  const std::string answer = command("window " + description);
  if (answer.rfind("window ", 0) != 0) return 0;
  return static_cast<std::uint32_t>(std::stoul(answer.substr(7)));
}

}  // namespace sharecap::testing
