#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace sharecap::platform::portal {

namespace {

// A token is a short printable text; anything longer than this is not one of ours.
constexpr std::uintmax_t kLongestToken = 4096;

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

std::filesystem::path RestoreTokenStore::pathOf(std::uint32_t displayId) const {
  return folder_ / ("display-" + std::to_string(displayId) + ".token");
}

std::optional<std::string> RestoreTokenStore::load(std::uint32_t displayId) const {
  if (folder_.empty()) return std::nullopt;
  const auto path = pathOf(displayId);
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0 || size > kLongestToken) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string token((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (token.empty()) return std::nullopt;
  return token;
}

bool RestoreTokenStore::save(std::uint32_t displayId, const std::string& token) const {
  if (folder_.empty() || token.empty() || token.size() > kLongestToken) return false;
  if (!makeFolder(folder_)) return false;
  const auto path = pathOf(displayId);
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

void RestoreTokenStore::forget(std::uint32_t displayId) const {
  if (folder_.empty()) return;
  unlink(pathOf(displayId).c_str());
}

}  // namespace sharecap::platform::portal
