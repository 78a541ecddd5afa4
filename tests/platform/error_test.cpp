#include "platform/error.h"

#include <gtest/gtest.h>

namespace sharecap::platform {
namespace {

// The boundary's own term decides; the domain and code only name the backend's error.
TEST(PermissionRule, OnlyAnErrorOfThePermissionKind) {
  const std::string domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
  const struct {
    Error error;
    bool refused;
  } cases[] = {
      {{"sharecap.portal", 7, "declined", ErrorKind::permissionRefused}, true},
      {{"", 0, "", ErrorKind::permissionRefused}, true},
      {{domain, -3801, "declined"}, false},
      {{"", 0, ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPermissionError(c.error), c.refused) << c.error.domain << " " << c.error.code;
  }
}

}  // namespace
}  // namespace sharecap::platform
