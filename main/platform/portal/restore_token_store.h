#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace sharecap::platform::portal {

// What a restore token is kept for: one display, or the window the user picked last in the
// desktop's dialog (a key of its own, so that a display's token never restores a window, nor the
// other way round).
class TokenKey {
 public:
  static TokenKey display(std::uint32_t displayId) {
    return TokenKey("display-" + std::to_string(displayId) + ".token");
  }
  static TokenKey pickedWindow() { return TokenKey("picked-window.token"); }
  const std::string& fileName() const { return fileName_; }

 private:
  explicit TokenKey(std::string fileName) : fileName_(std::move(fileName)) {}
  std::string fileName_;
};

// Keeps the desktop portal's restore tokens, one per display id and one for the picked window, so
// that a display or window the user has shared once can be shared again without the dialog. A token
// is a credential: it is never logged, and each lives in a file of its own that only the user can
// read (mode 0600), in a folder that only the user can enter (mode 0700 when this store creates
// it).
//
// Writes are atomic: a token is written to a temporary file in the same folder and renamed over
// the old one, so a reader sees the old token or the new one, never a part. Each method is safe to
// call from any thread; two processes that save at once leave one of their tokens.
class RestoreTokenStore {
 public:
  explicit RestoreTokenStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // $XDG_STATE_HOME/sharecap when XDG_STATE_HOME holds an absolute path, else
  // $HOME/.local/state/sharecap. Empty when neither can be had.
  static std::filesystem::path defaultFolder(const char* xdgStateHome, const char* home);

  const std::filesystem::path& folder() const { return folder_; }

  // The token kept for `key`, if there is one. A token is a UUID's text, read from a
  // regular file and never through a symlink; anything else in its place (a damaged or foreign
  // file, a symlink, an empty file) is thrown away, so that the next capture shows the dialog.
  std::optional<std::string> load(const TokenKey& key) const;
  std::optional<std::string> load(std::uint32_t displayId) const {
    return load(TokenKey::display(displayId));
  }

  // Keeps `token` (a UUID's text; anything else is refused) for `key` in place of any earlier
  // one. False when it cannot be written; the old token, if any, is then left as it was.
  bool save(const TokenKey& key, const std::string& token) const;
  bool save(std::uint32_t displayId, const std::string& token) const {
    return save(TokenKey::display(displayId), token);
  }

  // Forgets the token of `key`, if any.
  void forget(const TokenKey& key) const;
  void forget(std::uint32_t displayId) const { forget(TokenKey::display(displayId)); }

 private:
  std::filesystem::path pathOf(const TokenKey& key) const { return folder_ / key.fileName(); }

  std::filesystem::path folder_;
};

}  // namespace sharecap::platform::portal
