// Window titles as X clients set them: Latin-1 STRING decoded to UTF-8, and UTF-8 cut short.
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

TEST(CutUtf8Titles, EndOnAWholeCharacter) {
  const struct {
    std::string cut;
    std::string kept;
  } cases[] = {
      {"ab", "ab"},
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},          // ends on a whole euro sign
      {"a\xE2\x82", "a"},                          // two bytes of three
      {"a\xE2", "a"},                              // one byte of three
      {"a\xC3", "a"},                              // one byte of two
      {"a\xF0\x9F\x98", "a"},                      // three bytes of four
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},  // a whole four-byte character
      {"a\xFF", "a\xFF"},                          // not UTF-8: left for the listing to replace
      {"\x80\x80", "\x80\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeUtf8Characters(c.cut), c.kept) << c.cut;
}

}  // namespace
}  // namespace sharecap::platform::x11
