// The test SDK's CoreAudio types: buffer lists and stream descriptions.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

typedef uint32_t UInt32;
typedef double Float64;
typedef uint32_t AudioFormatID;
typedef uint32_t AudioFormatFlags;

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
typedef struct AudioBuffer AudioBuffer;

// A variable-length list: mBuffers holds mNumberBuffers entries.
struct AudioBufferList {
  // sizeof covers one entry, so longer lists need more memory: with 64-bit pointers two buffers
  // take 8 + 2 * 16 = 40 bytes, not 24.
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
typedef struct AudioStreamBasicDescription AudioStreamBasicDescription;

enum { kAudioFormatLinearPCM = 0x6C70636D };  // 'lpcm'

// Bits to be combined and tested with a mask: packed, non-interleaved float is 1 + 8 + 32 = 41.
// Non-interleaved means one AudioBuffer per channel, and mBytesPerFrame then counts a single
// channel.
enum {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
};
