#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "child_process.h"

namespace sharecap::testing {

// A PulseAudio server of the test's own, in a private runtime folder, with one null sink
// ("sharecap_test", 48 kHz float stereo) as its default. It never touches the user's sound: its
// socket lives in its own folder, and clients find it through PULSE_SERVER. As root, pulseaudio
// warns that it is not meant to run as root, and runs all the same.
class PrivateSoundServer {
 public:
  PrivateSoundServer();   // starts the server and waits (up to 15 s) until its socket answers
  ~PrivateSoundServer();  // kills it
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool ready() const { return ready_; }
  // "unix:" and the socket's path: the value of PULSE_SERVER for a client.
  const std::string& address() const { return address_; }
  // What a client process needs in its environment to use this server and no other.
  std::map<std::string, std::string> environment() const;
  // Sets this process's own PULSE_SERVER to the server.
  void useInThisProcess() const;
  // Kills the server at once (SIGKILL), as a crash would.
  void kill();
  // What the server wrote, for a failing test's message.
  std::string log() const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace sharecap::testing
