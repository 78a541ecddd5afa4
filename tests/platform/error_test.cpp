#include "platform/error.h"

#include <gtest/gtest.h>

namespace sharecap::platform {
namespace {

TEST(PermissionRule, OnlyTheStreamDomainsUserDeclinedCode) {
  const std::string domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
  const struct {
    Error error;
    bool refused;
  } cases[] = {
      {{domain, -3801, "declined"}, true},
      {{domain, -3802, "other"}, false},
      {{domain, 3801, ""}, false},
      {{"SomeOtherDomain", -3801, ""}, false},
      {{domain + " ", -3801, ""}, false},
      {{"com.apple.screencapturekit.scstreamerrordomain", -3801, ""}, false},
      {{"", 0, ""}, false},
  };
  EXPECT_EQ(domain.size(), 46u);
  for (const auto& c : cases) {
    EXPECT_EQ(isPermissionError(c.error), c.refused) << c.error.domain << " " << c.error.code;
  }
}

}  // namespace
}  // namespace sharecap::platform
