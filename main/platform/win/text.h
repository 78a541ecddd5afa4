#pragma once

// Windows backend only.

#include <string>
#include <string_view>

namespace sharecap::platform::win {

// UTF-16 text as the system gives it, in UTF-8. An unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view text);

}  // namespace sharecap::platform::win
