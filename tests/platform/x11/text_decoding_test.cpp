// Window titles as X clients set them: Latin-1 STRING, decoded to UTF-8.
#include "platform/x11/text_decoding.h"

#include <gtest/gtest.h>

namespace sharecap::platform::x11 {
namespace {

TEST(Latin1Titles, EveryByteIsItsOwnCodePoint) {
  EXPECT_EQ(latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(latin1ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(latin1ToUtf8("\xFF"), "\xC3\xBF");
  EXPECT_EQ(latin1ToUtf8(""), "");
}

}  // namespace
}  // namespace sharecap::platform::x11
