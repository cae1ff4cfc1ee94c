#pragma once
// For tests of a full disk: a file system of its own (tmpfs of the given size) mounted on a fresh
// folder, unmounted and removed with the object, and a filler file that takes what room is left
// until Free. Mounting needs the right to (root, as the test scripts run); Ok() says whether it
// came up and Why() why not.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::store::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t mebibytes) {
    char tmpl[] = "/tmp/velmora-small-disk.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    if (::mount("velmora-small-disk", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ok() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the filler until the file system refuses more: true once it said "no space left".
  bool Fill() {
    const auto path = dir_ / ".filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 << 10, 'x');
    bool full = false;
    for (std::size_t size = block.size(); size > 0;) {
      const auto n = ::write(fd, block.data(), size);
      if (n >= 0) continue;
      if (errno != ENOSPC) break;
      full = true;
      size /= 2;  // down to the last byte of room
    }
    ::close(fd);
    return full;
  }
  void Free() {
    std::error_code ec;
    std::filesystem::remove(dir_ / ".filler", ec);
  }

 private:
  std::filesystem::path dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace velmora::store::testing
