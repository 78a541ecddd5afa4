#include "discovery/shareable_content.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/dispatch.h"
#include "shell/lifecycle.h"

namespace sharecap::discovery {

namespace {

using Answer = std::pair<std::optional<platform::ShareableContent>, std::optional<platform::Error>>;

[[noreturn]] void reportQueryFailure(const platform::Error& error) {
  if (platform::isPermissionError(error)) {
    std::fputs("PERMISSION_DENIED\n", stdout);
    std::fflush(stdout);
    requestExit(3);
    awaitEnd();
  }
  const std::string line = "ERROR " + error.localizedDescription + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  requestExit(2);
  awaitEnd();
}

}  // namespace

platform::ShareableContent shareableContent(platform::CaptureService& service) {
  Answer answer = base::awaitCompletion<Answer>([&service](std::function<void(Answer)> done) {
    service.getShareableContent(
        true, true,
        [done = std::move(done)](std::optional<platform::ShareableContent> content,
                                 std::optional<platform::Error> error) {
          done({std::move(content), std::move(error)});
        });
  });
  if (answer.second) reportQueryFailure(*answer.second);
  // Neither a snapshot nor an error is outside the service's contract; it fails like any error.
  if (!answer.first) reportQueryFailure({"", 0, "no shareable content"});
  return std::move(*answer.first);
}

}  // namespace sharecap::discovery
