// sharecap-dump: reads a sharecap frame stream on standard input and writes its pictures as
// numbered JPEG files and its sound as one WAV file into a folder, prints each error message, and
// ends with a one-line summary. Status 0 for a clean stream (an incomplete trailing frame simply
// ends it), 1 for a corrupt one, 2 for a usage or file error. A capture that failed before it
// started sends a text line instead of frames; that line is printed, and the status is sharecap's
// own for it: 3 for "PERMISSION_DENIED", 2 for "ERROR " and a description.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "frame_parser.h"

namespace {

using sharecap::tools::Frame;
using sharecap::tools::FrameParser;

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBitsPerSample = 16;

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit stereo 48 kHz WAV file whose header is written again with the real sizes at the end.
class WavWriter {
 public:
  explicit WavWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    writeHeader();
  }
  bool ok() const { return static_cast<bool>(out_); }
  void append(const std::vector<std::uint8_t>& pcm) {
    out_.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    dataBytes_ += pcm.size();
  }
  void finish() {
    out_.seekp(0);
    writeHeader();
  }
  std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  void writeHeader() {
    const auto data =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes_, 0xFFFFFFFFu - 36));
    out_.write("RIFF", 4);
    putLE(out_, 36 + data, 4);
    out_.write("WAVEfmt ", 8);
    putLE(out_, 16, 4);
    putLE(out_, 1, 2);  // PCM
    putLE(out_, kChannels, 2);
    putLE(out_, kSampleRate, 4);
    putLE(out_, kSampleRate * kChannels * kBitsPerSample / 8, 4);
    putLE(out_, kChannels * kBitsPerSample / 8, 2);
    putLE(out_, kBitsPerSample, 2);
    out_.write("data", 4);
    putLE(out_, data, 4);
  }
  std::ofstream out_;
  std::uint64_t dataBytes_ = 0;
};

// Reads what standard input has, into `chunk`; 0 at its end (or on a failed read).
std::size_t readInput(std::vector<std::uint8_t>& chunk) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

constexpr std::string_view kPermissionLine = "PERMISSION_DENIED";
constexpr std::string_view kErrorPrefix = "ERROR ";

// A failed start's line can never begin a frame stream: 'P' is no frame kind, and "RROR" as the
// length of an 'E' frame would make it over a gigabyte. Undecided while `head` is shorter than
// both texts and the stream goes on.
enum class Start { frames, failed, undecided };
Start startOf(std::string_view head, bool ended) {
  const auto begins = [&](std::string_view text) {
    return head.substr(0, text.size()) == text.substr(0, head.size());
  };
  const bool couldFail = begins(kPermissionLine) || begins(kErrorPrefix);
  if (!couldFail || (head.empty() && ended)) return Start::frames;
  if (head.starts_with(kPermissionLine) || head.starts_with(kErrorPrefix)) return Start::failed;
  return ended ? Start::frames : Start::undecided;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: sharecap-dump <folder>  (reads a sharecap frame stream on standard input)\n",
               stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "sharecap-dump: cannot create %s: %s\n", argv[1], error.message().c_str());
    return 2;
  }
  WavWriter wav(folder / "audio.wav");
  if (!wav.ok()) {
    std::fprintf(stderr, "sharecap-dump: cannot write %s\n", (folder / "audio.wav").c_str());
    return 2;
  }

  std::vector<std::uint8_t> chunk(1 << 16);
  std::string head;
  bool ended = false;
  Start start = startOf(head, ended);
  for (; start == Start::undecided; start = startOf(head, ended)) {
    const std::size_t n = readInput(chunk);
    ended = n == 0;
    head.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  if (start == Start::failed) {
    // The line ends at its line feed, or where the stream ends (a bounded read of a long one).
    while (head.find('\n') == std::string::npos && !ended && head.size() < chunk.size()) {
      const std::size_t n = readInput(chunk);
      ended = n == 0;
      head.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    const std::string line = head.substr(0, head.find('\n'));
    std::printf("%s\n", line.c_str());
    return line == kPermissionLine ? 3 : 2;
  }

  FrameParser parser;
  std::uint64_t pictures = 0, audioFrames = 0, errors = 0, bytes = 0;
  bool corrupt = false;
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(head.data()),
                                      head.size());  // first the bytes that showed the start
  for (;;) {
    if (input.empty()) input = {chunk.data(), readInput(chunk)};
    if (input.empty()) break;
    bytes += input.size();
    parser.feed(input);
    input = {};
    while (auto frame = parser.next()) {
      switch (frame->kind) {
        case 'V': {
          char name[32];
          std::snprintf(name, sizeof name, "frame-%06llu.jpg",
                        static_cast<unsigned long long>(++pictures));
          std::ofstream(folder / name, std::ios::binary)
              .write(reinterpret_cast<const char*>(frame->payload.data()),
                     static_cast<std::streamsize>(frame->payload.size()));
          break;
        }
        case 'A':
          ++audioFrames;
          wav.append(frame->payload);
          break;
        case 'E':
          ++errors;
          std::printf("error: %.*s\n", static_cast<int>(frame->payload.size()),
                      reinterpret_cast<const char*>(frame->payload.data()));
          break;
      }
    }
    if (parser.corrupt()) {
      corrupt = true;
      break;
    }
  }
  wav.finish();
  const double seconds =
      static_cast<double>(wav.dataBytes()) / (kSampleRate * kChannels * kBitsPerSample / 8);
  std::printf("%llu video, %llu audio, %llu error frames; %llu bytes; %.3f s of audio; in %s\n",
              static_cast<unsigned long long>(pictures),
              static_cast<unsigned long long>(audioFrames), static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(bytes), seconds, folder.c_str());
  if (corrupt) {
    std::fputs("sharecap-dump: corrupt stream: unknown frame kind\n", stderr);
    return 1;
  }
  return 0;
}
