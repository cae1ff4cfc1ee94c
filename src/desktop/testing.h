/*
 * Gives tests a throwaway folder, whole-file read and write helpers, and a DatabaseFiles that
 * judges a file by its first two letters.
 */
#pragma once
// A private temporary folder and a copying stand-in for the database file operations.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/uuid.h"
#include "desktop/backups.h"

namespace velmora::desktop::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("velmora-desktop-" + NewUUIDv7())) {
    std::filesystem::create_directories(path_);
  }
  // The folder goes with its contents, so whatever still uses the path must be done before this
  // object is destroyed.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty text, so a missing one raises no error.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void Put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Files that start with "DB" are sound databases; copies are plain file copies.
class CopyFiles : public DatabaseFiles {
 public:
  void Copy(const Context&, const std::string& db, const std::string& target) override {
    // A dangling link at target counts as existing too, since links are not followed.
    if (std::filesystem::exists(std::filesystem::symlink_status(target))) throw errors::Error("exists");
    std::filesystem::copy_file(db, target);
  }
  void Validate(const Context&, const std::string& path) override {
    if (!Slurp(path).starts_with("DB")) throw errors::Error("not a database", {std::make_exception_ptr(ErrNotBackup)});
  }
  void Restore(const Context& ctx, const std::string& source, const std::string& db) override {
    // Checked first, so a refused source leaves db as it was.
    Validate(ctx, source);
    std::filesystem::copy_file(source, db, std::filesystem::copy_options::overwrite_existing);
  }
};

}  // namespace velmora::desktop::testing
