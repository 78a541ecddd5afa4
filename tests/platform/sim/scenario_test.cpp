#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace sharecap::platform::sim {
namespace {

TEST(Scenario, KeysReplaceTheirPartOfTheDemoDesktop) {
  const Scenario s = parseScenario(R"({
    "query": {"delayMs": 5, "error": {"domain": "D", "code": -3, "description": "why"}},
    "applications": [{"pid": "parent", "name": "Client"}, {"pid": 9, "name": "Nine"}],
    "windows": [{"id": 1, "pid": 9, "width": null, "layer": 3},
                {"id": 2, "title": "T", "pid": "parent"}, {"id": 3, "title": "Lone"}],
    "stream": {"statuses": [0, 1, "0", null], "stopHang": true,
               "audio": {"frames": 2, "buffers": [[0.5, -0.5], null]}}})",
                                   1234);
  EXPECT_EQ(s.query.delayMs, 5);
  ASSERT_TRUE(s.query.error);
  EXPECT_EQ(s.query.error->code, -3);
  EXPECT_EQ(s.content.displays.size(), 2u);  // not given: the demo's
  ASSERT_EQ(s.content.windows.size(), 3u);
  EXPECT_FALSE(s.content.windows[0].title);
  EXPECT_TRUE(std::isnan(s.content.windows[0].frame.width));
  EXPECT_EQ(s.content.windows[0].owningApplication->applicationName, "Nine");
  EXPECT_EQ(s.content.windows[1].owningApplication->processID, 1234);
  EXPECT_FALSE(s.content.windows[2].owningApplication);
  ASSERT_EQ(s.stream.statuses.size(), 4u);
  EXPECT_EQ(s.stream.statuses[2], AttachmentValue{std::string("0")});
  EXPECT_FALSE(s.stream.statuses[3]);
  EXPECT_TRUE(s.stream.stopHang);
  ASSERT_TRUE(s.stream.audio.buffers);
  EXPECT_FALSE((*s.stream.audio.buffers)[1]);
}

TEST(Scenario, InvalidTextThrowsAReadableError) {
  for (const char* text : {"", "[1]", "{\"windows\": [{\"title\": \"no id\"}]}",
                           "{\"windows\": [{\"id\": 1, \"pid\": \"someone\"}]}"}) {
    EXPECT_THROW(parseScenario(text, 1), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace sharecap::platform::sim
