#pragma once

#include <string>
#include <string_view>

// Xlib's display type, kept opaque here so that no header above the backend pulls in Xlib.
struct _XDisplay;

namespace sharecap::platform::x11 {

// `bytes` less an incomplete UTF-8 sequence at its end, as a property's value cut by the length
// asked for ends: what is left is cut on a character boundary. Bytes that are not UTF-8 before
// the end stay as they are.
std::string_view wholeUtf8Characters(std::string_view bytes);

// UTF-8 text of a property of type STRING, which is ISO 8859-1 (newlines and tabs included).
std::string latin1ToUtf8(std::string_view bytes);

// Decodes properties of type COMPOUND_TEXT (as xterm and older toolkits set WM_NAME) to UTF-8 as
// the X library does, through libX11's text-property conversion: every ISO 2022 designation and
// segment that libX11 knows. libX11 wants a connection of its own for the conversion, so the
// decoder opens one to the server named by DISPLAY on the first text it decodes and closes it when
// it goes; a listing without such a title costs nothing. Used on one thread at a time.
class CompoundTextDecoder {
 public:
  CompoundTextDecoder() = default;
  ~CompoundTextDecoder();
  CompoundTextDecoder(const CompoundTextDecoder&) = delete;
  CompoundTextDecoder& operator=(const CompoundTextDecoder&) = delete;

  // The UTF-8 text; U+FFFD when the library cannot convert it or the server cannot be reached.
  // Characters the library cannot convert are left out.
  std::string decode(std::string_view bytes);

 private:
  _XDisplay* display_ = nullptr;
  bool opened_ = false;  // an open was tried
};

}  // namespace sharecap::platform::x11
