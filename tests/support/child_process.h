#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sharecap::testing {

using std::chrono::milliseconds;

// How a child ended, with everything it wrote.
struct ProcessResult {
  std::string out;
  std::string err;
  bool exited = false;  // ended by exit(); `status` holds its status
  int status = -1;
  int signal = 0;         // the signal that ended it, when not `exited`
  bool timedOut = false;  // killed by wait() after its time limit
  double seconds = 0;     // from start to the end
};

// How a child's standard streams are set up, for parents that behave unusually.
struct ChildOptions {
  // False: standard output is left unread (a stalled parent) until resumeReadingStdout().
  bool readStdout = true;
  // True: the child starts with descriptor 0 closed.
  bool stdinClosed = false;
  // True: the child's standard output is a non-blocking pipe.
  bool nonBlockingStdout = false;
  // True: the child's standard output is a pipe whose reading end is closed (a parent that has
  // gone, or closed its end): every write to it fails.
  bool stdoutReaderGone = false;
  // True: the child starts with SIGPIPE ignored, as a library may leave it; every other signal
  // starts with its default action.
  bool sigpipeIgnored = false;
};

// A program run through pipes: its standard input is a pipe the test writes and closes, standard
// output and error are collected as they arrive. The environment is the test's own with
// `environment` added on top.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& environment = {},
                        ChildOptions options = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void writeStdin(std::string_view bytes);
  void closeStdin();
  void sendSignal(int signal);
  void resumeReadingStdout();
  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text`; false after `timeout` or once the child has ended
  // without it.
  bool waitForStderr(std::string_view text, milliseconds timeout);
  // Waits until at least `bytes` bytes of standard output have arrived.
  bool waitForStdout(std::size_t bytes, milliseconds timeout);
  // Seconds since the child started.
  double elapsed() const;

  // Waits for the child to end (killing it with SIGKILL after `timeout`) and for its output.
  ProcessResult wait(milliseconds timeout = milliseconds(10000));

 private:
  void collect(int fd, std::string& into);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string out_;
  std::string err_;
  int openStreams_ = 2;
  int outFd_ = -1;
  std::thread outReader_;
  std::thread errReader_;
  bool reaped_ = false;
};

// Runs a program to the end with `input` on its standard input (then end-of-file).
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {},
                         std::string_view input = {}, milliseconds timeout = milliseconds(10000));

// User + system CPU seconds of a running process, all its threads, from /proc.
double cpuOf(pid_t pid);

// A file in a fresh temporary folder that is removed with it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `contents` to a file of that name in the folder and returns its path.
  std::string write(const std::string& name, std::string_view contents) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace sharecap::testing
