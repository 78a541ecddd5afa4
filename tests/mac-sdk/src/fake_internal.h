// The test SDK's pieces that its own sources share.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>

#include "base/dispatch.h"

namespace fake_sdk::detail {

extern std::atomic<long> liveObjects;
extern std::atomic<long> lockedPixelBuffers;
extern std::atomic<long> callsWithoutPool;

// Counts a call into the SDK made without an autorelease pool.
void checkPool();

// The serial queue that runs a dispatch queue's blocks.
sharecap::base::SerialQueue& serialQueue(dispatch_queue_t queue);

}  // namespace fake_sdk::detail

// Counts the objects of a test SDK class: every instance is made through allocWithZone:, and its
// dealloc calls fake_sdk::detail::liveObjects-- itself.
#define FAKE_SDK_COUNTED               \
  +(id)allocWithZone : (NSZone*)zone { \
    ++fake_sdk::detail::liveObjects;   \
    return [super allocWithZone:zone]; \
  }
