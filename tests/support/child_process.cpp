#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sharecap::testing {

namespace {

// A test run without standard input (or output) would have pipe() hand out descriptors 0 to 2,
// which the spawn's dup2 onto the same number would then leave close-on-exec.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void makePipe(int fds[2]) {
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
#else
  // Without pipe2 (macOS), a child forked by another thread between the two calls could inherit
  // the pipe; tests start their children from one thread.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
#endif
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           ChildOptions options) {
  ensureStandardDescriptors();
  // A child that ends before it has read its input must not take the test with it: writing to
  // its closed pipe fails with EPIPE instead. The child itself starts with default dispositions.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) merged[key] = value;
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : merged) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinClosed) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  // The flag belongs to the pipe's open file, which the child's descriptor 1 shares.
  if (options.nonBlockingStdout) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child starts with default signal dispositions and an empty mask, whatever the test has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // SIGPIPE is ignored here (above), and an ignored disposition survives the exec.
  if (options.sigpipeIgnored) sigdelset(&all, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  started_ = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  stdinFd_ = in[1];
  outFd_ = out[0];
  if (options.stdoutReaderGone) {
    close(outFd_);
    outFd_ = -1;  // its reader then finds nothing to read
  }
  if (options.readStdout) resumeReadingStdout();
  errReader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
}

ChildProcess::~ChildProcess() {
  if (!reaped_) wait(milliseconds(0));
}

void ChildProcess::collect(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    arrived_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  --openStreams_;
  arrived_.notify_all();
}

void ChildProcess::resumeReadingStdout() {
  if (!outReader_.joinable()) outReader_ = std::thread([this] { collect(outFd_, out_); });
}

void ChildProcess::writeStdin(std::string_view bytes) {
  while (!bytes.empty() && stdinFd_ >= 0) {
    const ssize_t n = write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child is gone
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void ChildProcess::sendSignal(int signal) {
  if (!reaped_) kill(pid_, signal);
}

double ChildProcess::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

bool ChildProcess::waitForStderr(std::string_view text, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    return err_.find(text) != std::string::npos || openStreams_ == 0;
  }) && err_.find(text) != std::string::npos;
}

bool ChildProcess::waitForStdout(std::size_t bytes, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    return out_.size() >= bytes || openStreams_ == 0;
  }) && out_.size() >= bytes;
}

ProcessResult ChildProcess::wait(milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      result.timedOut = true;
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  reaped_ = true;
  result.seconds = elapsed();
  closeStdin();
  resumeReadingStdout();
  outReader_.join();
  errReader_.join();
  std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         std::string_view input, milliseconds timeout) {
  ChildProcess child(argv, environment);
  child.writeStdin(input);
  child.closeStdin();
  return child.wait(timeout);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sharecap-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view contents) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream file(path_ + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

double cpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  double ticks = 0;
  // After the name come the state (field 3 of proc(5)) and the rest; utime and stime are 14 and 15.
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace sharecap::testing
