/*
 * Cuts a byte stream into frames of a kind byte, a four-byte length with the highest byte first,
 * and the payload. Fed bytes collect in a buffer, and an offset marks how far frames have been
 * taken, so input may be split anywhere.
 */
#include "frame_parser.h"

namespace sharecap::tools {

void FrameParser::feed(std::span<const std::uint8_t> bytes) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameParser::next() {
  if (corrupt_ || pendingBytes() < 5) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + offset_;
  const std::uint8_t kind = header[0];
  if (kind != 'V' && kind != 'A' && kind != 'E') {
    // This lasts: later calls return nothing, since without a known header the next frame's start
    // cannot be found.
    corrupt_ = true;
    return std::nullopt;
  }
  const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                             (std::size_t{header[3]} << 8) | std::size_t{header[4]};
  // Nothing is consumed here, so the same header is read again after more input.
  if (pendingBytes() - 5 < length) return std::nullopt;
  Frame frame{kind, std::vector<std::uint8_t>(header + 5, header + 5 + length)};
  offset_ += 5 + length;
  // Keep the buffer from growing without bound while frames are taken one by one.
  if (offset_ > (1u << 20) && offset_ * 2 > buffer_.size()) {
    // Erasing moves the remaining bytes, so it waits until more than 1 MiB, and over half the
    // buffer, has been consumed.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return frame;
}

ParsedStream parseFrames(std::span<const std::uint8_t> bytes) {
  FrameParser parser;
  parser.feed(bytes);
  ParsedStream stream;
  while (auto frame = parser.next()) stream.frames.push_back(std::move(*frame));
  stream.corrupt = parser.corrupt();
  stream.trailingBytes = parser.pendingBytes();
  return stream;
}

ParsedStream parseFrames(const std::string& bytes) {
  return parseFrames({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace sharecap::tools
