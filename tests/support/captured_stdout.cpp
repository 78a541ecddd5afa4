/*
 * Swaps descriptor 1 for an unlinked temporary file and back, with saved_ also marking whether the
 * swap is still in force.
 */
#include "captured_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace sharecap::testing {

CapturedStdout::CapturedStdout() {
  // Text buffered earlier would otherwise land in the file.
  std::fflush(stdout);
  char name[] = "/tmp/sharecap-stdout-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

CapturedStdout::~CapturedStdout() { take(); }

std::string CapturedStdout::take() {
  // A second call, such as the destructor's after an explicit take(), returns empty.
  if (saved_ < 0) return {};
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string bytes;
  // Descriptor 1 shared this file's offset, so it stands after the last write.
  lseek(file_, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(file_);
  file_ = -1;
  return bytes;
}

}  // namespace sharecap::testing
