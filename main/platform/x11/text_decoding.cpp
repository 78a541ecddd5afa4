#include "platform/x11/text_decoding.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sharecap::platform::x11 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A server that goes away while the decoder's connection is open must not end the process, as
// Xlib's default does: the connection is then unusable, and its texts decode to U+FFFD.
int ignoreIoError(Display*) { return 0; }
void stayAfterIoError(Display*, void*) {}

}  // namespace

std::string_view wholeUtf8Characters(std::string_view bytes) {
  // The last lead byte among the last four bytes, and the length its high bits announce.
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, size); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte < 0x80             ? 1
                               : (byte & 0xE0) == 0xC0 ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 1;
    return length > back ? bytes.substr(0, size - back) : bytes;
  }
  return bytes;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) appendUtf8(out, static_cast<std::uint8_t>(c));
  return out;
}

CompoundTextDecoder::~CompoundTextDecoder() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::string CompoundTextDecoder::decode(std::string_view bytes) {
  if (!opened_) {
    opened_ = true;
    XSetIOErrorHandler(ignoreIoError);
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) XSetIOErrorExitHandler(display_, stayAfterIoError, nullptr);
  }
  if (display_ == nullptr) return std::string(kReplacement);
  std::vector<unsigned char> value(bytes.begin(), bytes.end());
  XTextProperty property{};
  property.value = value.data();
  property.nitems = value.size();
  property.format = 8;
  property.encoding = XInternAtom(display_, "COMPOUND_TEXT", False);
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(display_, &property, &list, &count) < 0 || list == nullptr) {
    return std::string(kReplacement);
  }
  // Text with NUL separators is a list of texts; a title is one.
  std::string text;
  for (int i = 0; i < count; ++i) text += list[i];
  XFreeStringList(list);
  return text;
}

}  // namespace sharecap::platform::x11
