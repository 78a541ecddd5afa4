#include "platform/portal/restore_token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace sharecap::platform::portal {
namespace {

using testing::TempDir;

// Restore tokens as the portal hands them out.
constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kOther = "E7A4B0C2-19D3-4F6A-8B2E-3C5D7E9F1A2B";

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
  ASSERT_TRUE(store.save(7, kFirst));
  ASSERT_TRUE(store.save(8, kOther));
  ASSERT_TRUE(store.save(7, kSecond));  // replaces the first
  EXPECT_EQ(store.load(7), kSecond);
  EXPECT_EQ(store.load(8), kOther);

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
  EXPECT_EQ(store.load(8), kOther);
}

TEST(RestoreTokenStore, AFolderThatCannotBeMadeKeepsNothing) {
  TempDir dir;
  const std::string blocker = dir.write("file", "not a folder");
  const RestoreTokenStore store(std::filesystem::path(blocker) / "sharecap");
  EXPECT_FALSE(store.save(1, kFirst));
  EXPECT_FALSE(store.load(1));
  const RestoreTokenStore nowhere{std::filesystem::path()};
  EXPECT_FALSE(nowhere.save(1, kFirst));
  EXPECT_FALSE(nowhere.load(1));
}

// XDG_STATE_HOME as the environment may give it: a folder name that is not UTF-8 is a folder like
// any other, and one too long for the system keeps nothing, without an exception.
TEST(RestoreTokenStore, OddStateFoldersKeepTokensOrNothing) {
  TempDir dir;
  const std::string huge = "/" + std::string(16000, 'x');
  const RestoreTokenStore notUtf8(
      RestoreTokenStore::defaultFolder((dir.path() + "/\xff\xfe\xc3").c_str(), nullptr));
  EXPECT_TRUE(notUtf8.save(1, kFirst));
  EXPECT_EQ(notUtf8.load(1), kFirst);
  const RestoreTokenStore tooLong(RestoreTokenStore::defaultFolder(huge.c_str(), nullptr));
  EXPECT_FALSE(tooLong.save(1, kFirst));
  EXPECT_FALSE(tooLong.load(1));
  tooLong.forget(1);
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

// A damaged token would make every capture of its display fail at the portal: it is thrown away,
// so the capture asks through the dialog, as without a token. A symlink goes, its target stays.
TEST(RestoreTokenStore, ADamagedTokenIsThrownAway) {
  TempDir dir;
  const RestoreTokenStore store(dir.path());
  const std::string token = kFirst;
  const std::string elsewhere = dir.write("elsewhere", token);
  struct Case {
    const char* name;
    std::string contents;
    bool symlink = false;
  };
  const std::vector<Case> cases = {
      {"cut short", token.substr(0, 20)},
      {"one character short", token.substr(0, 35)},
      {"one character too many", token + "0"},
      {"with a line feed", token + "\n"},
      {"a hyphen out of place", token.substr(0, 7) + "-" + token.substr(8)},
      {"not hexadecimal", token.substr(0, 35) + "g"},
      {"not UTF-8", token.substr(0, 34) + "\xff\xfe"},
      {"a symlink to a token", elsewhere, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() + "/display-5.token";
    if (c.symlink) {
      std::filesystem::create_symlink(c.contents, file);
    } else {
      dir.write("display-5.token", c.contents);
    }
    EXPECT_FALSE(store.load(5));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_FALSE(store.save(5, c.contents));
  }
  EXPECT_EQ(dir.read("elsewhere"), token);
  // A good token still loads after them.
  ASSERT_TRUE(store.save(5, token));
  EXPECT_EQ(store.load(5), token);
}

}  // namespace
}  // namespace sharecap::platform::portal
