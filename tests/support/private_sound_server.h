#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

namespace sharecap::testing {

// Which sound server a test runs: PulseAudio itself, or PipeWire with its pulse server (and
// WirePlumber and a session bus of its own).
enum class SoundServerKind { pulseaudio, pipewire };
inline void PrintTo(SoundServerKind kind, std::ostream* out) {
  *out << (kind == SoundServerKind::pulseaudio ? "pulseaudio" : "pipewire");
}

// A sound server of the test's own, in a private runtime folder, with one null sink
// ("sharecap_test", 48 kHz stereo) as its default. It never touches the user's sound: its socket
// lives in its own folder, and clients find it through PULSE_SERVER. As root, pulseaudio warns
// that it is not meant to run as root, and runs all the same.
class PrivateSoundServer {
 public:
  // Starts the server and waits (up to 15 s) until its socket answers and the sink is the default.
  explicit PrivateSoundServer(SoundServerKind kind = SoundServerKind::pulseaudio);
  ~PrivateSoundServer();  // kills it
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool ready() const { return ready_; }
  // "unix:" and the socket's path: the value of PULSE_SERVER for a client.
  const std::string& address() const { return address_; }
  // The server's runtime folder (XDG_RUNTIME_DIR): PipeWire's socket is "pipewire-0" in it.
  std::string runtimeDirectory() const { return dir_.path() + "/run"; }
  // What a client process needs in its environment to use this server and no other.
  std::map<std::string, std::string> environment() const;
  // Sets this process's own PULSE_SERVER to the server.
  void useInThisProcess() const;
  // Kills the server's processes at once (SIGKILL), as a crash would.
  void kill();
  // What the server wrote, for a failing test's message.
  std::string log() const;

 private:
  // Starts `argv` with the server's environment, its output in the log file `logName`.
  pid_t spawn(std::vector<std::string> argv, const std::string& logName);
  bool waitForSocket(const std::string& path);

  TempDir dir_;
  std::map<std::string, std::string> environment_;
  std::string address_;
  std::vector<std::string> logs_;
  std::vector<pid_t> pids_;
  bool ready_ = false;
};

}  // namespace sharecap::testing
