// COMPOUND_TEXT titles, as xterm and older toolkits set WM_NAME, decoded to UTF-8 through libX11
// on a private X server: a table of titles in several character sets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/x11/text_decoding.h"
#include "private_x_server.h"

namespace sharecap::platform::x11 {
namespace {

// One row of the table: the raw property bytes and the UTF-8 expected for them; `set` only labels
// a failure.
struct CompoundCase {
  const char* set;
  std::string bytes;
  std::string utf8;
};

TEST(CompoundTextTitles, DecodeAsTheXLibraryDoes) {
  testing::PrivateXServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  // The decoder takes no display name, so the variable must point at the private server before the
  // decoder is constructed.
  ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
  // For example, ESC - F puts Greek in the right half, so E1 E2 become U+03B1 U+03B2, in UTF-8 CE
  // B1 CE B2. Where a hex digit follows an escape, the literal is split, or the escape would
  // swallow it.
  const CompoundCase cases[] = {
      {"ASCII", "xterm", "xterm"},
      {"Latin-1, the right half at the start", "caf\xE9", "caf\xC3\xA9"},
      {"Latin-2 (ESC - B)", "\x1B-B\xB1", "\xC4\x85"},
      {"Greek (ESC - F)", "\x1B-F\xE1\xE2", "\xCE\xB1\xCE\xB2"},
      {"Cyrillic (ESC - L)", "\x1B-L\xC4", "\xD0\xA4"},
      {"Arabic (ESC - G)", "\x1B-G\xC7", "\xD8\xA7"},
      {"Hebrew (ESC - H)", "\x1B-H\xE0", "\xD7\x90"},
      {"Turkish (ESC - M)", "\x1B-M\xFD", "\xC4\xB1"},
      {"Thai (ESC - T)", "\x1B-T\xA1", "\xE0\xB8\x81"},
      {"Cyrillic, then Greek", "\x1B-L\xC4\x1B-F\xE1", "\xD0\xA4\xCE\xB1"},
      {"JIS X 0208 in GR", "\x1B$)B\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"JIS X 0208 in GL", "\x1B$(BF|K\\\x1B(B!", "\xE6\x97\xA5\xE6\x9C\xAC!"},
      {"JIS X 0201 katakana", "\x1B)I\xB1", "\xEF\xBD\xB1"},
      {"GB 2312", "\x1B$)A\xD6\xD0", "\xE4\xB8\xAD"},
      {"KS C 5601", "\x1B$)C\xC7\xD1", "\xED\x95\x9C"},
      {"a UTF-8 segment", "a\x1B%G\xE2\x82\xAC\x1B%@b",
       "a\xE2\x82\xAC"
       "b"},
      {"tabs and newlines", "a\tb\nc", "a\tb\nc"},
      {"a cut-off two-byte character", "\x1B$)B\xC6", ""},
  };
  // One decoder serves all rows in turn, so decoding must also work after titles in other sets.
  CompoundTextDecoder decoder;
  for (const auto& c : cases) EXPECT_EQ(decoder.decode(c.bytes), c.utf8) << c.set;
}

TEST(CompoundTextTitles, WithoutAServerTheTitleIsMarked) {
  ASSERT_EQ(setenv("DISPLAY", ":4093", 1), 0);
  CompoundTextDecoder decoder;
  // The whole title becomes a single U+FFFD (EF BF BD); not even its ASCII letters are kept.
  EXPECT_EQ(decoder.decode("caf\xE9"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sharecap::platform::x11
