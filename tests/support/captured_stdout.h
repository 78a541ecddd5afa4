#pragma once

#include <string>

namespace sharecap::testing {

// Sends file descriptor 1 to a temporary file for as long as it lives, so that a test can see the
// bytes that frame writers put there. take() restores descriptor 1 and returns what was written;
// assert only after it, since gtest prints to descriptor 1 too.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace sharecap::testing
