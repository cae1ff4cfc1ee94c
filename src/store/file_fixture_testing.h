#pragma once
// A SQLite file of a test's own, on the memory-backed file system when there is one, removed with
// its directory when the test ends.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/uuid.h"

namespace velmora::store {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view tag) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("velmora-" + std::string(tag) + "-" + NewUUIDv7());
    fs::create_directories(dir_);
    path = (dir_ / "test.db").string();
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::string path;

 private:
  std::filesystem::path dir_;
};

}  // namespace velmora::store
