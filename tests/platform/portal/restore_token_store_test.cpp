#include "platform/portal/restore_token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"

namespace sharecap::platform::portal {
namespace {

using testing::TempDir;

TEST(RestoreTokenStore, FolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* stateHome;
    const char* home;
    std::string folder;
  };
  const Case cases[] = {
      {"/state", "/home/u", "/state/sharecap"},
      {nullptr, "/home/u", "/home/u/.local/state/sharecap"},
      {"", "/home/u", "/home/u/.local/state/sharecap"},
      {"relative/state", "/home/u", "/home/u/.local/state/sharecap"},  // relative: ignored
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestoreTokenStore::defaultFolder(c.stateHome, c.home).string(), c.folder)
        << (c.stateHome ? c.stateHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(RestoreTokenStore, KeepsOneTokenPerDisplayForTheUserAlone) {
  TempDir dir;
  const RestoreTokenStore store(std::filesystem::path(dir.path()) / "a" / "sharecap");
  EXPECT_FALSE(store.load(7));
  ASSERT_TRUE(store.save(7, "first"));
  ASSERT_TRUE(store.save(8, "other"));
  ASSERT_TRUE(store.save(7, "second"));  // replaces the first
  EXPECT_EQ(store.load(7), "second");
  EXPECT_EQ(store.load(8), "other");

  struct stat info;
  ASSERT_EQ(stat((store.folder() / "display-7.token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(store.folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nothing but the tokens is left behind: the temporary files were renamed into place.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(store.folder())) {
    ++files;
  }
  EXPECT_EQ(files, 2u);

  store.forget(7);
  EXPECT_FALSE(store.load(7));
  EXPECT_EQ(store.load(8), "other");
}

TEST(RestoreTokenStore, AFolderThatCannotBeMadeKeepsNothing) {
  TempDir dir;
  const std::string blocker = dir.write("file", "not a folder");
  const RestoreTokenStore store(std::filesystem::path(blocker) / "sharecap");
  EXPECT_FALSE(store.save(1, "token"));
  EXPECT_FALSE(store.load(1));
  const RestoreTokenStore nowhere{std::filesystem::path()};
  EXPECT_FALSE(nowhere.save(1, "token"));
  EXPECT_FALSE(nowhere.load(1));
}

TEST(RestoreTokenStore, AnEmptyOrOversizedFileIsNoToken) {
  TempDir dir;
  const RestoreTokenStore store(dir.path());
  dir.write("display-1.token", "");
  dir.write("display-2.token", std::string(5000, 'x'));
  EXPECT_FALSE(store.load(1));
  EXPECT_FALSE(store.load(2));
  EXPECT_FALSE(store.save(3, ""));
}

}  // namespace
}  // namespace sharecap::platform::portal
