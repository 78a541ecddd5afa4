// The test SDK's stand-in for Dispatch: serial queues that run blocks one at a time, in order, on
// a thread of their own. It proves which queue runs a block and in what order, not timing.
#pragma once

#include <Block.h>
#include <stdint.h>

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (^dispatch_block_t)(void);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)

#ifdef __cplusplus
extern "C" {
#endif

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_retain(dispatch_queue_t queue);
// The queue goes once the last reference and its last queued block are gone.
void dispatch_release(dispatch_queue_t queue);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

#ifdef __cplusplus
}
#endif
