/*
 * Checks WritePrivateFile in a real temporary folder: permissions, replacement by rename, a link
 * planted at the temporary name, and failures. The fixture gives each test its own folder and
 * removes it afterwards. The failure cases look at the reported step and at what is left on disk.
 */
#include "core/private_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/uuid.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // symlink_status reads the entry itself, so a link at p would not pass on its target's mode.
  static fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

  // Must stay declared before target_, whose initializer uses it.
  fs::path dir_ = fs::temp_directory_path() / ("velmora-private-file-" + NewUUIDv7());
  fs::path target_ = dir_ / "state.json";
};

TEST_F(PrivateFileTest, ExactlyTheModeAskedForWhateverTheUmask) {
  struct Case {
    unsigned mode;
    mode_t umask;
    fs::perms want;
  };
  // A umask of 077 would cut 0644 down to 0600, so the second case fails if the umask still
  // applies.
  const Case cases[] = {
      {0600, 0, fs::perms::owner_read | fs::perms::owner_write},
      {0644, 077, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
  };
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is put back before the checks.
    const mode_t old = ::umask(c.umask);
    WritePrivateFile(target_.string(), "data", c.mode);
    ::umask(old);
    EXPECT_EQ(Mode(target_), c.want) << std::oct << c.mode;
    EXPECT_EQ(Slurp(target_), "data");
  }
}

// A rename, not a rewrite in place: a second name of the old file keeps the old bytes.
TEST_F(PrivateFileTest, ReplacesByRenameAndLeavesNoTemporaryFile) {
  WritePrivateFile(target_.string(), "old");
  // Both names share one inode, so writing in place would change the bytes seen through alias as
  // well.
  fs::create_hard_link(target_, dir_ / "alias");
  WritePrivateFile(target_.string(), "new");
  EXPECT_EQ(Slurp(target_), "new");
  EXPECT_EQ(Slurp(dir_ / "alias"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "state.json.tmp")));

  const auto named = dir_ / ".tmp-1.eml";
  WritePrivateFile((dir_ / "mail.eml").string(), "mail", 0600, named.string());
  EXPECT_EQ(Slurp(dir_ / "mail.eml"), "mail");
  EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
}

TEST_F(PrivateFileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  const auto victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  // A plain open for writing at this name would follow the link and write into victim.
  fs::create_symlink(victim, dir_ / "state.json.tmp");
  WritePrivateFile(target_.string(), "data");
  EXPECT_EQ(Slurp(victim), "keep");
  EXPECT_EQ(Slurp(target_), "data");
  // Renaming the planted link instead of a new file would leave a link at the final name.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "state.json.tmp")));
}

TEST_F(PrivateFileTest, AFailedStepNamesItselfAndKeepsTheOldFile) {
  WritePrivateFile(target_.string(), "old");
  const std::string tmp = target_.string() + ".tmp";
  // A folder at the temporary name cannot be removed by name or opened as the file.
  fs::create_directories(tmp);
  try {
    WritePrivateFile(target_.string(), "new");
    FAIL() << "no error";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.Step(), "create");
    // unlink fails on a folder, so the second exclusive open meets it again and reports EEXIST.
    EXPECT_EQ(e.Errno(), EEXIST);
    EXPECT_EQ(e.Text(), "create " + tmp + ": File exists");
  }
  EXPECT_EQ(Slurp(target_), "old");
  fs::remove(tmp);

  // A folder at the final name: the bytes are written, the rename fails, the temporary file goes.
  const auto folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  try {
    WritePrivateFile(folder.string(), "new");
    FAIL() << "no error";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.Step(), "rename");
    // The expected text is built from the errno reported, so the test does not fix which one
    // rename gives.
    EXPECT_EQ(e.Text(), "rename " + folder.string() + ".tmp: " + std::strerror(e.Errno()));
  }
  EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

}  // namespace
}  // namespace velmora
