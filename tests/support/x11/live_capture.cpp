/*
 * Runs a child process with its three standard streams on pipes and gathers its output while it
 * runs. Two threads share one read loop: one parses standard output into time-stamped frames, the
 * other appends standard error to a string. Both store under one mutex and signal one condition
 * variable, which lets a caller sleep until enough frames have come or both streams have ended.
 * The free functions work afterwards on the collected frames, taking error text, sound or a
 * decoded picture out of them.
 */
#include "live_capture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sharecap::testing {

std::string errorText(const std::vector<TimedFrame>& frames) {
  for (const auto& f : frames) {
    if (f.frame.kind == 'E') return {f.frame.payload.begin(), f.frame.payload.end()};
  }
  return {};
}

// The counts in `arrivals` are running totals, so the last one inside the window is the answer.
// With totals of 480 at 0 ms, 960 at 10 ms and 1440 at 25 ms, 10 ms gives 960, as the limit itself
// still counts. Without arrivals the loop never runs, front() is not reached and the result is 0.
std::size_t Sound::framesAt(std::chrono::steady_clock::duration after) const {
  std::size_t frames = 0;
  for (const auto& [time, count] : arrivals) {
    if (time - arrivals.front().first > after) break;
    frames = count;
  }
  return frames;
}

Sound soundOf(const std::vector<TimedFrame>& frames) {
  Sound sound;
  for (const auto& timed : frames) {
    if (timed.frame.kind != 'A') continue;
    const auto& bytes = timed.frame.payload;
    sound.payloadSizes.push_back(bytes.size());
    // Four bytes make one sample frame, left before right, each a signed 16-bit number with the
    // low byte first: FF 7F is 32767 and becomes 1.0. Writing the bound as i + 3 leaves out an
    // incomplete group at the end and copes with an empty payload.
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
      const auto sample = [&](std::size_t at) {
        return static_cast<float>(static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8))) /
               32767.0f;
      };
      sound.left.push_back(sample(i));
      sound.right.push_back(sample(i + 2));
    }
    sound.arrivals.emplace_back(timed.arrived, sound.left.size());
  }
  return sound;
}

std::uint32_t Picture::at(int x, int y) const {
  // No pixel can give this value, because a colour fills only the low 24 bits. An empty picture
  // has width 0, so it answers this for every position.
  if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFF;
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        3;
  return (static_cast<std::uint32_t>(rgb[i]) << 16) |
         (static_cast<std::uint32_t>(rgb[i + 1]) << 8) | rgb[i + 2];
}

Picture decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  Picture picture;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) == 0) {
    picture.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // The 0 after the width is the row pitch and means rows without padding, which the index in
    // at() relies on. Width and height are set only after success, so a failed decode yields a
    // picture of size 0 by 0.
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), picture.rgb.data(), width, 0, height,
                      TJPF_RGB, 0) == 0) {
      picture.width = width;
      picture.height = height;
    } else {
      picture.rgb.clear();
    }
  }
  tjDestroy(decoder);
  return picture;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int ca = static_cast<int>((a >> shift) & 0xFF);
    const int cb = static_cast<int>((b >> shift) & 0xFF);
    // The limit is inclusive: with a tolerance of 24, 0x10 and 0x28 (16 and 40) still match, 0x10
    // and 0x29 do not.
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

LiveCapture::LiveCapture(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the ends duplicated onto 0, 1 and 2. If it inherited in[1]
  // as well, it would hold its own input open and never see the end that finish() signals.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (environment.count(key) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : environment) {
    if (!value.empty()) env.push_back(key + "=" + value);  // an empty value unsets the variable
  }
  // These pointers lead into the strings of `env` and `args`, so neither vector may change before
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored and blocked signals would otherwise pass from the test process to the child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A reader sees the end of its pipe only when no write end is left, so a copy kept here would
  // make the joins hang. After a failed spawn this also ends both readers at once.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  // Counts the streams still being read. It is set before the threads start because each of them
  // decrements it when it ends.
  open_ = 2;
  outReader_ = std::thread([this, fd = out[0]] { read(fd, true); });
  errReader_ = std::thread([this, fd = err[0]] { read(fd, false); });
}

LiveCapture::~LiveCapture() {
  // The kill comes before the joins, since the readers run until the pipes' write ends are closed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_ >= 0) close(stdin_);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void LiveCapture::read(int fd, bool frames) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Taken only after the blocking read, so a silent child does not lock out callers.
    std::lock_guard lock(mutex_);
    if (frames) {
      parser_.feed({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)});
      // Frames completed by the same read share one arrival time.
      const auto now = std::chrono::steady_clock::now();
      while (auto frame = parser_.next()) frames_.push_back({std::move(*frame), now});
    } else {
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

bool LiveCapture::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end of both streams also wakes the wait, so it need not run to the time-out; the count is
  // then checked again to tell the two cases apart.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count || open_ == 0; }) &&
         frames_.size() >= count;
}

std::vector<TimedFrame> LiveCapture::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t LiveCapture::pictureCount() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& f : frames_) count += f.frame.kind == 'V' ? 1 : 0;
  return count;
}

Picture LiveCapture::lastPicture() {
  std::vector<std::uint8_t> jpeg;
  {
    // Only the copy of the payload is made under the lock; decoding happens outside it and does
    // not hold up the readers.
    std::lock_guard lock(mutex_);
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->frame.kind == 'V') {
        jpeg = it->frame.payload;
        break;
      }
    }
  }
  return jpeg.empty() ? Picture{} : decodeJpeg(jpeg);
}

int LiveCapture::finish(std::chrono::milliseconds timeout) {
  if (stdin_ >= 0) {
    close(stdin_);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another descriptor.
    stdin_ = -1;
  }
  return waitForExit(timeout);
}

int LiveCapture::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    usleep(5000);
  }
  // Once reaped, the id may be reused by the system, so it is forgotten here; a second call
  // returns -1.
  pid_ = -1;
  // Joining lets the readers drain the pipes, so frames() and standardError() are complete when
  // this returns.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LiveCapture::standardError() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace sharecap::testing
