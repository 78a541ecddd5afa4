#pragma once

// What the frame channel leaves to each platform, beside writeAll: how a reader that has gone is
// told apart from any other failed write.

namespace sharecap {

// Ends the process as the platform ends a writer whose reader has gone, when `error` (an errno
// value) says that is what happened, and returns true; returns false for any other failure, which
// the channel reports itself.
bool endForGoneReader(int error);

}  // namespace sharecap
