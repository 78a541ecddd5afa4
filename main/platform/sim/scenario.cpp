/*
 * Turns a JSON text into the Scenario that the simulated capture service is built from. Parsing
 * begins with the demo desktop and lays the text over it, so a scenario file needs to name only
 * what differs. One Scenario object is passed by reference through the content and stream steps,
 * each filling its own part. Malformed input leaves as a std::runtime_error whose text says what
 * was wrong, and no partly filled scenario is returned.
 */
#include "platform/sim/scenario.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sharecap::platform::sim {

using nlohmann::json;

// Also the base that parseScenario overlays, so a change to these lists changes each scenario text
// that omits them. The windows copy their owner by value: changing an application's name later
// does not rename it in the windows.
Scenario demoScenario(pid_t parentPid) {
  Scenario scenario;
  auto& content = scenario.content;
  content.displays = {{69733378, 1920, 1080}, {69733890, 1280, 800}};
  const RunningApplication editor{4242, "Editor"};
  const RunningApplication browser{4243, "Browser"};
  const RunningApplication terminal{4244, "Terminal"};
  const RunningApplication dock{4245, "Dock"};
  const RunningApplication client{static_cast<std::int32_t>(parentPid), "Sharing Client"};
  content.applications = {editor, browser, terminal, dock, client};
  content.windows = {
      {101, "Notes — ideas.txt", {0, 25, 800, 600}, 0, editor},
      {102, "Sharecap \"demo\" page", {120, 60, 1280.5, 720.9}, 0, browser},
      {103, "bash", {40, 400, 640, 384}, 0, terminal},
      {104, "Dock", {0, 1040, 1920, 40}, 20, dock},           // not layer 0
      {105, "", {300, 300, 400, 300}, 0, terminal},           // empty title
      {106, std::nullopt, {10, 10, 300, 200}, 0, editor},     // no title
      {107, "Tooltip", {500, 500, 119.5, 30}, 0, editor},     // too small
      {108, "Sharing Client", {0, 0, 1024, 768}, 0, client},  // the parent's own
      {109, "Orphan", {0, 0, 400, 300}, 0, std::nullopt},     // no owning application
  };
  return scenario;
}

namespace {

// Throws a type that is not a json::exception, so a message raised here passes through the catch
// in parseScenario unchanged.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Errors are written as the simulated service's model, ScreenCaptureKit, reports them; its
// stream-error domain with the user-declined code is a refused permission, and nothing else is.
constexpr const char* kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
constexpr std::int64_t kUserDeclinedCode = -3801;

// Missing fields fall back to empty text and code 0, while a field of the wrong type throws. The
// kind changes only when domain and code both match: code -3801 in another domain keeps the
// default kind.
Error parseError(const json& value, const char* where) {
  if (!value.is_object()) fail(std::string(where) + ": an error must be an object");
  Error error;
  error.domain = value.value("domain", "");
  error.code = value.value("code", std::int64_t{0});
  error.localizedDescription = value.value("description", "");
  if (error.domain == kStreamErrorDomain && error.code == kUserDeclinedCode) {
    error.kind = ErrorKind::permissionRefused;
  }
  return error;
}

// A frame status as the model's attachment holds it: a number, 0 for a complete picture and 1
// for an idle one. Any other number, a text or null holds no picture.
PictureStatus parseStatus(const json& value) {
  // Reading an integer from a text or null would throw and end the whole parse, so those are
  // answered first.
  if (!value.is_number()) return PictureStatus::none;
  switch (value.get<std::int64_t>()) {
    case 0:
      return PictureStatus::complete;
    case 1:
      return PictureStatus::idle;
    default:
      return PictureStatus::none;
  }
}

// An absent key and an explicit null both mean no error. The key also serves as the message
// prefix, as in "startError: an error must be an object".
std::optional<Error> optionalError(const json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
  return parseError(object.at(key), key);
}

// The word "parent" lets a scenario written in advance refer to a process whose pid is known only
// at run time. A number written as 12.0 is not an integer and is refused.
std::int32_t parsePid(const json& value, pid_t parentPid) {
  if (value.is_string() && value.get<std::string>() == "parent") return parentPid;
  if (value.is_number_integer()) return value.get<std::int32_t>();
  fail("a pid must be an integer or \"parent\"");
}

// A frame dimension; null stands for one that is not a number.
double parseDimension(const json& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (!value.is_number()) fail("a window's width and height must be numbers");
  return value.get<double>();
}

// A list that is present replaces the demo's list whole, and an empty one clears it; entries are
// never merged. Applications must be read before windows, because owner names are looked up among
// them.
void parseContent(const json& root, Scenario& scenario, pid_t parentPid) {
  auto& content = scenario.content;
  if (root.contains("displays")) {
    content.displays.clear();
    for (const auto& d : root.at("displays")) {
      content.displays.push_back(
          {d.at("id").get<std::uint32_t>(), d.value("width", 1920), d.value("height", 1080)});
    }
  }
  if (root.contains("applications")) {
    content.applications.clear();
    for (const auto& a : root.at("applications")) {
      content.applications.push_back({parsePid(a.at("pid"), parentPid), a.value("name", "")});
    }
  }
  if (root.contains("windows")) {
    content.windows.clear();
    for (const auto& w : root.at("windows")) {
      Window window;
      window.windowID = w.at("id").get<std::uint32_t>();
      // A missing or null title leaves the window untitled, which is distinct from a title that is
      // an empty text.
      if (w.contains("title") && !w.at("title").is_null()) window.title = w.at("title");
      // The default is wrapped as json so that a null in the text comes through as null: an absent
      // width gives 800, a null one NaN. A plain double default would make null throw.
      window.frame.width = parseDimension(w.value("width", json(800.0)));
      window.frame.height = parseDimension(w.value("height", json(600.0)));
      window.windowLayer = w.value("layer", std::int64_t{0});
      if (w.contains("pid") && !w.at("pid").is_null()) {
        RunningApplication owner{parsePid(w.at("pid"), parentPid), ""};
        // With pid 4243 and no "applications" in the text, the owner is named "Browser" from the
        // demo. If a pid is listed twice the last entry wins, an unlisted pid keeps an empty name,
        // and "app" overrides them all.
        for (const auto& a : content.applications) {
          if (a.processID == owner.processID) owner.applicationName = a.applicationName;
        }
        if (w.contains("app")) owner.applicationName = w.at("app");
        window.owningApplication = owner;
      }
      content.windows.push_back(std::move(window));
    }
  }
}

// The start and stop knobs are assigned even when their keys are absent, which resets them to no
// error, no delay and no hang. The other knobs keep their earlier values unless named.
void parseStream(const json& stream, Scenario::StreamKnobs& knobs) {
  if (stream.contains("addOutputError")) {
    const auto& add = stream.at("addOutputError");
    knobs.addScreenOutputError = optionalError(add, "screen");
    knobs.addAudioOutputError = optionalError(add, "audio");
  }
  knobs.startError = optionalError(stream, "startError");
  knobs.startDelayMs = stream.value("startDelayMs", 0);
  knobs.startHang = stream.value("startHang", false);
  knobs.stopError = optionalError(stream, "stopError");
  knobs.stopHang = stream.value("stopHang", false);
  if (stream.contains("stopWithError")) {
    const auto& s = stream.at("stopWithError");
    knobs.stopWithError = Scenario::StopWithError{s.value("afterFrames", std::int64_t{0}),
                                                  parseError(s.at("error"), "stopWithError")};
  }
  if (stream.contains("statuses")) {
    knobs.statuses.clear();
    for (const auto& s : stream.at("statuses")) knobs.statuses.push_back(parseStatus(s));
    // Both [] and null arrive here with nothing added, since iterating a JSON null visits no
    // element.
    if (knobs.statuses.empty()) fail("stream.statuses must not be empty");
  }
  if (stream.contains("picture")) {
    const std::string picture = stream.at("picture").get<std::string>();
    if (picture == "square") {
      knobs.picture = PictureKind::square;
    } else if (picture == "typing") {
      knobs.picture = PictureKind::typing;
    } else if (picture == "scrolling") {
      knobs.picture = PictureKind::scrolling;
    } else {
      fail("stream.picture must be \"square\", \"typing\" or \"scrolling\"");
    }
  }
  if (stream.contains("audio")) {
    const auto& a = stream.at("audio");
    knobs.audio.frames = a.value("frames", knobs.audio.frames);
    knobs.audio.channels = a.value("channels", knobs.audio.channels);
    if (a.contains("buffers")) {
      // Creates the list before reading entries, so an empty array still counts as given. For
      // [null, [0.5, -0.5]] the result is two buffers: one without samples, then one of two
      // floats. The null keeps its place.
      knobs.audio.buffers.emplace();
      for (const auto& b : a.at("buffers")) {
        if (b.is_null()) {
          knobs.audio.buffers->emplace_back(std::nullopt);
        } else {
          knobs.audio.buffers->emplace_back(b.get<std::vector<float>>());
        }
      }
    }
  }
}

}  // namespace

Scenario parseScenario(std::string_view text, pid_t parentPid) {
  Scenario scenario = demoScenario(parentPid);
  try {
    const json root = json::parse(text);
    if (!root.is_object()) fail("the scenario must be a JSON object");
    if (root.contains("query")) {
      const auto& query = root.at("query");
      scenario.query.delayMs = query.value("delayMs", 0);
      scenario.query.hang = query.value("hang", false);
      scenario.query.error = optionalError(query, "error");
    }
    parseContent(root, scenario, parentPid);
    if (root.contains("stream")) parseStream(root.at("stream"), scenario.stream);
    scenario.recordPath = root.value("record", "");
  } catch (const json::exception& e) {
    // Rethrows the library's syntax, type and missing-key errors as the same type that the checks
    // here throw, so a caller has one kind to handle.
    fail(e.what());
  }
  return scenario;
}

}  // namespace sharecap::platform::sim
