/*
 * Feeds JSON text and a process ID to parseScenario and checks the Scenario that comes back. The
 * first test follows one document through the query, content and stream parts, the second varies
 * only the query's error to pin down isPermissionError, and the last expects exceptions. No state
 * is shared between the tests, so each stands alone.
 */
#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace sharecap::platform::sim {
namespace {

TEST(Scenario, KeysReplaceTheirPartOfTheDemoDesktop) {
  // The second argument is the process ID that "parent" stands for, so the window with that pid
  // ends up owned by process 1234.
  const Scenario s = parseScenario(R"({
    "query": {"delayMs": 5, "error": {"domain": "D", "code": -3, "description": "why"}},
    "applications": [{"pid": "parent", "name": "Client"}, {"pid": 9, "name": "Nine"}],
    "windows": [{"id": 1, "pid": 9, "width": null, "layer": 3},
                {"id": 2, "title": "T", "pid": "parent"}, {"id": 3, "title": "Lone"}],
    "stream": {"statuses": [0, 1, "0", null, 2, 0.0], "stopHang": true,
               "startError": {"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain",
                              "code": -3801},
               "audio": {"frames": 2, "buffers": [[0.5, -0.5], null]}}})",
                                   1234);
  EXPECT_EQ(s.query.delayMs, 5);
  ASSERT_TRUE(s.query.error);
  EXPECT_EQ(s.query.error->code, -3);
  EXPECT_EQ(s.content.displays.size(), 2u);  // not given: the demo's
  ASSERT_EQ(s.content.windows.size(), 3u);
  EXPECT_FALSE(s.content.windows[0].title);
  // A null width is kept as NaN rather than rejected; isnan is needed because NaN never compares
  // equal, even to itself.
  EXPECT_TRUE(std::isnan(s.content.windows[0].frame.width));
  EXPECT_EQ(s.content.windows[0].owningApplication->applicationName, "Nine");
  EXPECT_EQ(s.content.windows[1].owningApplication->processID, 1234);
  // A window without a pid is accepted and simply has no owner.
  EXPECT_FALSE(s.content.windows[2].owningApplication);
  // The model's statuses and errors in the boundary's terms.
  EXPECT_EQ(s.stream.statuses,
            (std::vector<PictureStatus>{PictureStatus::complete, PictureStatus::idle,
                                        PictureStatus::none, PictureStatus::none,
                                        PictureStatus::none, PictureStatus::complete}));
  EXPECT_FALSE(isPermissionError(*s.query.error));
  ASSERT_TRUE(s.stream.startError);
  EXPECT_TRUE(isPermissionError(*s.stream.startError));
  EXPECT_TRUE(s.stream.stopHang);
  // Stops the test before the dereference below; a null entry keeps its place in the list as an
  // empty buffer.
  ASSERT_TRUE(s.stream.audio.buffers);
  EXPECT_FALSE((*s.stream.audio.buffers)[1]);
}

// Only the model's stream-error domain with its user-declined code is a refused permission.
TEST(Scenario, ErrorsAreRefusedPermissionsExactlyForTheModelsPair) {
  // Near misses differ in one respect each: another code, the sign, the domain, a trailing space
  // or the letter case.
  const struct {
    const char* error;
    bool refused;
  } cases[] = {
      {R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3801})", true},
      {R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3802})", false},
      {R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": 3801})", false},
      {R"({"domain": "NSOSStatusErrorDomain", "code": -3801})", false},
      {R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain ", "code": -3801})", false},
      {R"({"domain": "com.apple.screencapturekit.scstreamerrordomain", "code": -3801})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const Scenario s = parseScenario(std::string(R"({"query": {"error": )") + c.error + "}}", 1);
    // Even an empty object counts as an error being given, just not a refused permission.
    ASSERT_TRUE(s.query.error) << c.error;
    EXPECT_EQ(isPermissionError(*s.query.error), c.refused) << c.error;
  }
}

// Malformed structure throws too: a top-level array, a window without an id, or a pid string other
// than "parent".
TEST(Scenario, InvalidTextThrowsAReadableError) {
  for (const char* text : {"", "[1]", "{\"windows\": [{\"title\": \"no id\"}]}",
                           "{\"windows\": [{\"id\": 1, \"pid\": \"someone\"}]}"}) {
    EXPECT_THROW(parseScenario(text, 1), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace sharecap::platform::sim
