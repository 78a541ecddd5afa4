#pragma once

// Drives x11-desktop-client (tools/x11_desktop_client.cpp) on a private X server: each command is
// one line, and each call returns the client's one-line answer once the server has handled it.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "private_x_server.h"

namespace sharecap::testing {

struct DesktopClientOptions {
  // False: the client is started through a shell that ends at once, so that it is no descendant
  // of the test process and a capture that the test starts does not leave its windows out.
  // True: it stays the test's child, and so one of the applications such a capture excludes.
  bool childOfTest = false;
};

class DesktopClient {
 public:
  explicit DesktopClient(const PrivateXServer& server, DesktopClientOptions options = {});
  ~DesktopClient();  // ends the client, and with it its windows
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  // Sends one command and returns the answer without its line feed; "error ..." when the client
  // is gone or did not answer within 10 s.
  std::string command(const std::string& line);
  // "window ..." and the new window's id; 0 on failure.
  std::uint32_t window(const std::string& description);

  // The client's own process id.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool child_ = true;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace sharecap::testing
