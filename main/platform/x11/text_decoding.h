#pragma once

#include <string>
#include <string_view>

namespace sharecap::platform::x11 {

// UTF-8 text of a property of type STRING, which is ISO 8859-1 (newlines and tabs included).
std::string latin1ToUtf8(std::string_view bytes);

// UTF-8 text of a property of type COMPOUND_TEXT, as xterm and older toolkits set WM_NAME: ISO
// 2022 with ISO 8859-1 designated at the start, switching between ISO 8859 parts (ESC - F), the
// Japanese, Chinese and Korean two-byte sets (ESC $ ( F, ESC $ ) F), JIS X 0201 and UTF-8 segments
// (ESC % G ... ESC % @). Direction marks are dropped; what cannot be decoded becomes U+FFFD.
std::string compoundTextToUtf8(std::string_view bytes);

}  // namespace sharecap::platform::x11
