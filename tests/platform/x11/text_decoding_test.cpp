// Window titles as X clients set them: Latin-1 STRING and COMPOUND_TEXT, decoded to UTF-8.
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

struct CompoundCase {
  const char* rule;
  std::string bytes;
  std::string utf8;
};

TEST(CompoundTextTitles, DecodeEachDesignation) {
  const CompoundCase cases[] = {
      {"ASCII passes", "xterm", "xterm"},
      {"the right half starts as Latin-1", "caf\xE9", "caf\xC3\xA9"},
      {"ESC - F designates Greek", "\x1B-F\xE1\xE2", "\xCE\xB1\xCE\xB2"},
      {"ESC - L designates Cyrillic", "\x1B-L\xC4", "\xD0\xA4"},
      {"ESC - A returns to Latin-1", "\x1B-F\xE1\x1B-A\xE9", "\xCE\xB1\xC3\xA9"},
      {"JIS X 0208 in GR", "\x1B$)B\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"JIS X 0208 in GL", "\x1B$(BF|K\\\x1B(B!", "\xE6\x97\xA5\xE6\x9C\xAC!"},
      {"GB 2312 in GR", "\x1B$)A\xD6\xD0", "\xE4\xB8\xAD"},
      {"KS C 5601 in GR", "\x1B$)C\xC7\xD1", "\xED\x95\x9C"},
      {"a UTF-8 segment", "a\x1B%G\xE2\x82\xAC\x1B%@b",
       "a\xE2\x82\xAC"
       "b"},
      {"an extended segment named iso8859-7", "\x1B%/1\x80\x8Biso8859-7\x02\xE1", "\xCE\xB1"},
      {"direction marks carry no text",
       "a\x9B"
       "1]b\x9B]",
       "ab"},
      {"tabs and newlines stay", "a\tb\nc", "a\tb\nc"},
      {"a character of an unknown set is marked", "\x1B-~\xE1", "\xEF\xBF\xBD"},
      {"a cut-off two-byte character is marked", "\x1B$)B\xC6", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compoundTextToUtf8(c.bytes), c.utf8) << c.rule;
  }
}

}  // namespace
}  // namespace sharecap::platform::x11
