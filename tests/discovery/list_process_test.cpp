// The list command and the content query's failure reports, through the programs on the simulated
// service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "programs.h"

namespace sharecap {
namespace {

using testing::program;
using testing::runProcess;

// Parameterized fixture: each TEST_P body below runs once per program it is instantiated for, and
// program() names the one under test.
class ListProcess : public testing::SimulatedProgramTest {};

TEST_P(ListProcess, DemoDesktop) {
  const auto result = runProcess({program(), "list"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Fatal on purpose: calling back() on an empty string is undefined behaviour.
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), '\n');
  // The first newline is also the last character, so the whole listing is a single line that a
  // client can read up to its newline.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
  // Comparing parsed values ignores spacing and key order but still holds the order of the array
  // entries.
  const auto document = nlohmann::json::parse(result.out);
  const auto expected = nlohmann::json::parse(R"({
    "displays": [{"id": 69733378, "name": "1", "width": 1920, "height": 1080},
                 {"id": 69733890, "name": "2", "width": 1280, "height": 800}],
    "windows": [{"id": 101, "title": "Notes — ideas.txt", "app": "Editor", "width": 800, "height": 600},
                {"id": 102, "title": "Sharecap \"demo\" page", "app": "Browser", "width": 1280,
                 "height": 720},
                {"id": 103, "title": "bash", "app": "Terminal", "width": 640, "height": 384}]})");
  EXPECT_EQ(document, expected);
}

// Window 1 has a title and an ample size, so its owner is the reason it is missing. Window 2 is
// just large enough, and its width of 120.9 is cut to 120. Window 3 drops out for its null width.
TEST_P(ListProcess, ScenarioDocumentIsExactAndLeavesOutTheParent) {
  testing::TempDir dir;
  const auto scenario = dir.write("s.json", R"({
    "displays": [],
    "applications": [{"pid": 10, "name": "Ten"}, {"pid": "parent", "name": "Client"}],
    "windows": [{"id": 1, "title": "Mine", "pid": "parent", "width": 800, "height": 600},
                {"id": 2, "title": "Ten's", "pid": 10, "width": 120.9, "height": 80},
                {"id": 3, "title": "No size", "pid": 10, "width": null, "height": 600}]})");
  const auto result = runProcess({program(), "list"}, {{"SHARECAP_SIM_SCENARIO", scenario}});
  EXPECT_EQ(result.status, 0);
  // Keys inside an object have no fixed order; the entries of each array do.
  const auto document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document, nlohmann::json::parse(R"({"displays": [], "windows": [
      {"id": 2, "title": "Ten's", "app": "Ten", "width": 120, "height": 80}]})"));
  // The parsed document keeps its keys sorted and dump() adds no spaces, so this pins the exact
  // bytes: compact JSON and one newline.
  EXPECT_EQ(result.out, document.dump() + "\n");
}

// Domain and code must both match for PERMISSION_DENIED and status 3. The second and third rows
// each change one of the two and get ERROR, the description and status 2. An empty description
// still leaves the space after ERROR.
TEST_P(ListProcess, FailedQueryReportsForBothCommands) {
  const struct {
    const char* name;
    const char* error;
    std::string out;
    int status;
  } cases[] = {
      {"permission refused",
       R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3801,
           "description": "The user declined."})",
       "PERMISSION_DENIED\n", 3},
      {"another code of the stream domain",
       R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3802,
           "description": "Failed to start."})",
       "ERROR Failed to start.\n", 2},
      {"the declined code of another domain",
       R"({"domain": "NSOSStatusErrorDomain", "code": -3801, "description": "Ahi: è così"})",
       "ERROR Ahi: è così\n", 2},
      {"an empty description", R"({"domain": "X", "code": 1, "description": ""})", "ERROR \n", 2},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // The prefix opens two objects, c.error is a complete one, and the closing braces end the
    // query and the scenario. Each row writes s.json anew, which works because both programs of
    // the previous row have ended by then.
    const auto scenario =
        dir.write("s.json", std::string(R"({"query": {"delayMs": 20, "error": )") + c.error + "}}");
    const std::map<std::string, std::string> env = {{"SHARECAP_SIM_SCENARIO", scenario}};
    const auto listed = runProcess({program(), "list"}, env);
    EXPECT_EQ(listed.out, c.out) << c.name;
    EXPECT_EQ(listed.err, "") << c.name;
    EXPECT_EQ(listed.status, c.status) << c.name;

    // A capture whose parent keeps standard input open writes the same line and no frame.
    testing::ChildProcess capture({program(), "capture", "display", "1", "30", "640", "1"}, env);
    // Nothing here closes the child's input first, so the program has to end by itself once the
    // query fails.
    const auto captured = capture.wait();
    EXPECT_EQ(captured.out, c.out) << c.name;
    EXPECT_EQ(captured.err, "") << c.name;
    EXPECT_EQ(captured.status, c.status) << c.name;
  }
}

// Without an instantiation the TEST_P bodies above would not run at all.
SHARECAP_ON_SIMULATED_PROGRAMS(ListProcess);

}  // namespace
}  // namespace sharecap
