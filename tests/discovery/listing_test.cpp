/*
 * Tests the window filter and the JSON listing directly on hand-built snapshots, without starting
 * a program. A helper makes a window that passes the filter, and each test changes just the fields
 * it is about. Documents are mostly parsed before comparison; the raw text is checked where exact
 * bytes, escapes or line breaks matter.
 */
#include "discovery/listing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace sharecap::discovery {
namespace {

using platform::RunningApplication;
using platform::ShareableContent;
using platform::Window;

constexpr pid_t kParent = 777;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Apart from its size this window meets every condition: it has a title, layer 0 and an owner
// whose pid, 42, is not kParent.
Window window(double width, double height) {
  return {1, "Title", {0, 0, width, height}, 0, RunningApplication{42, "App"}};
}

// Each rejected row breaks a single condition, so a failure points at the check at fault. NaN
// compares false with everything, so a test like width < 120 would let it through; infinity passes
// any minimum and has to be refused separately.
TEST(WindowFilter, Table) {
  // Applies one change to a fresh copy of the ordinary window, so rows cannot affect each other.
  const auto with = [](auto change) {
    Window w = window(800, 600);
    change(w);
    return w;
  };
  const struct {
    const char* name;
    Window window;
    bool kept;
  } cases[] = {
      {"ordinary", window(800, 600), true},
      {"exactly 120 x 80", window(120, 80), true},
      {"119.5 wide", window(119.5, 80), false},
      {"79.9 high", window(120, 79.9), false},
      {"NaN width", window(kNaN, 600), false},
      {"NaN height", window(800, kNaN), false},
      {"infinite width", window(kInf, 600), false},
      {"layer 1", with([](Window& w) { w.windowLayer = 1; }), false},
      {"layer -1", with([](Window& w) { w.windowLayer = -1; }), false},
      {"empty title", with([](Window& w) { w.title = ""; }), false},
      {"no title", with([](Window& w) { w.title.reset(); }), false},
      {"no owner", with([](Window& w) { w.owningApplication.reset(); }), false},
      {"parent's window", with([](Window& w) { w.owningApplication->processID = kParent; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(passesWindowFilter(c.window, kParent), c.kept) << c.name;
}

TEST(ListingDocument, EmptySnapshot) {
  EXPECT_EQ(listingDocument({}, kParent), R"({"displays":[],"windows":[]})");
}

TEST(ListingDocument, EntriesInSnapshotOrderWithPositionNames) {
  ShareableContent content;
  // The ids are out of numeric order to show that names come from position: 900 is "1" and 5 is
  // "2".
  content.displays = {{900, 1920, 1080}, {5, 1280, 800}, {70, 3840, 2160}};
  Window a = window(120.9, 80.99);
  // The largest 32-bit id; passing through a signed 32-bit integer would turn it into -1.
  a.windowID = 4294967295u;
  // Placed between the two kept windows, so that dropping it must not disturb their order.
  Window hidden = window(800, 600);
  hidden.windowID = 2;
  hidden.windowLayer = 3;
  Window b = window(640, 480);
  b.windowID = 3;
  b.title = "Second";
  b.owningApplication->applicationName = "Other";
  content.windows = {a, hidden, b};

  const auto document = nlohmann::json::parse(listingDocument(content, kParent));
  const auto expected = nlohmann::json::parse(R"({
    "displays": [{"id": 900, "name": "1", "width": 1920, "height": 1080},
                 {"id": 5, "name": "2", "width": 1280, "height": 800},
                 {"id": 70, "name": "3", "width": 3840, "height": 2160}],
    "windows": [{"id": 4294967295, "title": "Title", "app": "App", "width": 120, "height": 80},
                {"id": 3, "title": "Second", "app": "Other", "width": 640, "height": 480}]})");
  EXPECT_EQ(document, expected);
}

TEST(ListingDocument, TitlesAreEscapedOntoOneLine) {
  ShareableContent content;
  Window w = window(800, 600);
  w.title = "line one\nline \"two\"\t\\ \x01 end";
  content.windows = {w};
  const std::string text = listingDocument(content, kParent);
  // A raw line break inside a title would split the listing, which its reader takes as one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_NE(text.find(R"(line one\nline \"two\"\t\\ \u0001 end)"), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["windows"][0]["title"], *w.title);
}

// The JSON library's dump() throws on invalid UTF-8 by default, so one badly encoded title could
// otherwise cost the whole listing.
TEST(ListingDocument, InvalidUtf8IsReplacedNotThrown) {
  ShareableContent content;
  Window w = window(800, 600);
  w.title = "caf\xc3\xa9 \xff\xfe bad";  // valid é, then two bytes that are never UTF-8
  w.owningApplication->applicationName = "\xe2\x82";  // a cut-off sequence
  content.windows = {w};
  std::string text;
  ASSERT_NO_THROW(text = listingDocument(content, kParent));
  const auto document = nlohmann::json::parse(text);
  // Each of the two stray bytes becomes its own U+FFFD (ef bf bd), while the cut-off sequence e2
  // 82 becomes a single one.
  EXPECT_EQ(document["windows"][0]["title"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd bad");
  EXPECT_EQ(document["windows"][0]["app"], "\xef\xbf\xbd");
}

}  // namespace
}  // namespace sharecap::discovery
