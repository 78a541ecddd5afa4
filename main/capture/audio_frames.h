#pragma once

#include <cstdint>
#include <vector>

#include "platform/sample_buffer.h"

namespace sharecap::capture {

// One float sample as a 16-bit one: clamped to [-1, 1] (NaN counts as 1), times 32767 in single
// precision, truncated toward zero. Never -32768.
std::int16_t convertSample(float sample);

// Fills `payload` with the buffer's n sample frames as interleaved little-endian 16-bit stereo
// (4 x n bytes). Two or more buffers are planar (left from buffer 0, right from buffer 1); one
// buffer is interleaved with its channel count (0 counts as 1; mono goes to both sides). Samples
// that lie past a buffer's byte size, or in a buffer without data, read as silence. Returns false,
// leaving `payload` unspecified, when the buffer yields no frame.
bool makePcm(const platform::SampleBuffer& buffer, std::vector<std::uint8_t>& payload);

}  // namespace sharecap::capture
