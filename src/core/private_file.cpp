/*
 * Replaces a file by writing a temporary one and renaming it over the target. The first failure
 * before or at the rename is recorded with its errno, and the temporary file is removed before
 * FileWriteError is thrown. The folder is synced last, after the rename.
 */
#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora {

// The base is built first, so step is still intact for the text when step_ takes it by move.
FileWriteError::FileWriteError(std::string step, const std::string& file, int err)
    : errors::Error(step + " " + file + ": " + std::strerror(err)), step_(std::move(step)), errno_(err) {}

namespace {

// The rename itself reaches the disk only with its folder.
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileWriteError("open folder", dir, errno);
  const int rc = ::fsync(fd);
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw FileWriteError("sync folder", dir, err);
}

}  // namespace

void WritePrivateFile(const std::string& path, std::string_view data, unsigned mode, const std::string& tmp_name) {
  const std::string tmp = tmp_name.empty() ? path + ".tmp" : tmp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL refuses whatever stands at tmp, so it is unlinked once and the open tried again; a
    // second refusal is final.
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(tmp.c_str());
  }
  if (fd < 0) throw FileWriteError("create", tmp, errno);
  const char* failed = nullptr;
  int err = 0;
  auto fail = [&](const char* step) {
    failed = step;
    err = errno;
  };
  // The umask can cut the mode given to open, but not the one given to fchmod.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("chmod");
  for (std::string_view rest = data; !failed && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("write");
    } else {
      // write may take fewer bytes than asked, so the loop goes on with the rest.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!failed && ::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0 && !failed) fail("close");
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
  if (failed) {
    ::unlink(tmp.c_str());
    throw FileWriteError(failed, tmp, err);
  }
  const auto dir = std::filesystem::path(path).parent_path();
  SyncFolder(dir.empty() ? "." : dir.string());
}

}  // namespace velmora
