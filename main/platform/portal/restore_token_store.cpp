#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace sharecap::platform::portal {

namespace {

// The desktop portal's restore tokens are UUIDs in their text form: 36 characters, hexadecimal
// digits in groups of 8, 4, 4, 4 and 12 joined by hyphens. The portal refuses anything else, so a
// file holding anything else (cut short, with a line feed, not text) would block its display.
constexpr std::size_t kTokenLength = 36;

bool isToken(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return true;
}

// What the token file at `path` holds: nullopt when there is none, an empty text when there is
// something that cannot be a token (a symlink, not a regular file, too long to be one).
std::optional<std::string> readTokenFile(const std::filesystem::path& path) {
  // Never through a symlink, and never waiting on a FIFO that someone put in its place.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
  std::string text;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::array<char, kTokenLength + 1> buffer;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kTokenLength) {
        if (n != 0) text.clear();  // a read error, or more than any token
        break;
      }
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return text;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes `folder` and its missing parents; the ones made here are for the user alone.
bool makeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !makeFolder(folder.parent_path())) {
    return false;
  }
  if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
    return std::filesystem::is_directory(folder, error);
  }
  return false;
}

}  // namespace

std::filesystem::path RestoreTokenStore::defaultFolder(const char* xdgStateHome, const char* home) {
  // The base directory rules ignore a relative XDG_STATE_HOME.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    return std::filesystem::path(xdgStateHome) / "sharecap";
  }
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "sharecap";
  }
  return {};
}

std::optional<std::string> RestoreTokenStore::load(const TokenKey& key) const {
  if (folder_.empty()) return std::nullopt;
  auto token = readTokenFile(pathOf(key));
  if (!token) return std::nullopt;
  if (isToken(*token)) return token;
  forget(key);  // a damaged token: the next capture asks through the dialog again
  return std::nullopt;
}

bool RestoreTokenStore::save(const TokenKey& key, const std::string& token) const {
  if (folder_.empty() || !isToken(token)) return false;
  if (!makeFolder(folder_)) return false;
  const auto path = pathOf(key);
  std::string temporary = path.string() + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  // mkstemp makes the file with mode 0600, and O_CLOEXEC keeps it out of any child.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  temporary.assign(name.data());
  const bool written = fchmod(fd, 0600) == 0 && writeAll(fd, token) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RestoreTokenStore::forget(const TokenKey& key) const {
  if (folder_.empty()) return;
  unlink(pathOf(key).c_str());
}

}  // namespace sharecap::platform::portal
