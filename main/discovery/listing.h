#pragma once

#include <sys/types.h>

#include <string>

#include "platform/capture_service.h"

namespace sharecap::discovery {

inline constexpr double kMinimumWindowWidth = 120;
inline constexpr double kMinimumWindowHeight = 80;

// True when windows of `owner` are the parent's: the parent's own, or those of a process below it
// (a browser's or an editor's helpers are the parent's windows for its user).
bool isParentsOwn(pid_t owner, pid_t parentPid);

// The listing's window filter: an owning application that is not the parent's (isParentsOwn),
// layer 0, a frame of at least 120 x 80 (compared before truncation; NaN, infinities and sizes
// beyond the integers fail) and a non-empty title.
bool passesWindowFilter(const platform::Window& window, pid_t parentPid);

// The listing document as compact UTF-8 JSON, without the line feed. Never throws: bytes of a
// title or name that are not valid UTF-8 become U+FFFD.
std::string listingDocument(const platform::ShareableContent& content, pid_t parentPid);

// The list command: one snapshot, then the document and one line feed on file descriptor 1. When
// they cannot be written whole, one "sharecap: ..." line on standard error and status 2, handed
// to the main loop before it returns.
void list(platform::CaptureService& service);

}  // namespace sharecap::discovery
