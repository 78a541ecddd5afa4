#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sharecap::tools {

struct Frame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

// Splits a sharecap frame stream into frames as its bytes arrive. Bytes that do not yet make a
// whole frame wait for more; when the stream ends they are its incomplete trailing frame, which a
// reader treats as the end of the stream. A kind byte other than 'V', 'A' or 'E' makes the stream
// corrupt: no frame is returned from there on.
class FrameParser {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, or nothing until more bytes arrive (or for good, once corrupt).
  std::optional<Frame> next();

  bool corrupt() const { return corrupt_; }
  // Bytes held back: the start of a frame that is not whole yet.
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  bool corrupt_ = false;
};

// Every whole frame of a finished stream.
struct ParsedStream {
  std::vector<Frame> frames;
  std::size_t trailingBytes = 0;  // an incomplete frame at the end
  bool corrupt = false;
};
ParsedStream parseFrames(std::span<const std::uint8_t> bytes);
ParsedStream parseFrames(const std::string& bytes);

}  // namespace sharecap::tools
