/*
 * Checks loading and saving through real desktop.json files in a temporary folder. The loading
 * test feeds in small JSON texts and compares the merged result with what is expected. The saving
 * test breaks one rule at a time, then saves a valid value and reads it back.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include "desktop/errors.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

using testing::Put;
using testing::Slurp;
using testing::TempDir;

TEST(LoadSettings, DefaultsFilledAndOlderLayoutsRead) {
  TempDir d;
  // No file exists yet, so this is the plain default set, kept to compare with later.
  auto defaults = LoadSettings(d.str());
  EXPECT_EQ(defaults.BackupDir, d / "backups");
  EXPECT_EQ(defaults.BackupRetention, 14);
  EXPECT_TRUE(defaults.BackupDaily && defaults.BackupOnExit && defaults.UpdateCheck);
  EXPECT_FALSE(defaults.Autostart || defaults.LANEnabled || defaults.KeepRunningInTray);
  EXPECT_EQ(defaults.LANPort, 8443);
  // An absent settings_version counts as 0, below 2, so a stored false for update_check is turned
  // back to true; with version 2 it stands. In the last row port 0 becomes 8443, retention 0 stays
  // because loading checks no range, and the unknown key is ignored.
  struct Case {
    const char* file;
    bool update_check;
    int lan_port;
    int retention;
  } cases[] = {
      {R"({"lan_enabled":true})", true, 8443, 14},
      {R"({"update_check":false,"settings_version":2})", false, 8443, 14},
      {R"({"update_check":false,"settings_version":1})", true, 8443, 14},
      {R"({"update_check":false})", true, 8443, 14},
      {R"({"lan_port":0,"backup_retention":0,"unknown":1})", true, 8443, 0},
  };
  for (const auto& c : cases) {
    Put(d.path() / "desktop.json", c.file);
    std::exception_ptr err;
    auto s = LoadSettings(d.str(), &err);
    EXPECT_FALSE(err) << c.file;
    EXPECT_EQ(s.UpdateCheck, c.update_check) << c.file;
    EXPECT_EQ(s.LANPort, c.lan_port) << c.file;
    EXPECT_EQ(s.BackupRetention, c.retention) << c.file;
  }
  // The first text does not parse; the second parses but holds a text where a number belongs.
  for (const char* bad : {"not json", R"({"backup_retention":"many","backup_daily":false})"}) {
    Put(d.path() / "desktop.json", bad);
    std::exception_ptr err;
    auto s = LoadSettings(d.str(), &err);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(errors::Text(err).starts_with("desktop: settings file is corrupted: ")) << errors::Text(err);
    EXPECT_EQ(s, defaults) << bad;  // fresh defaults, not half of the file
  }
}

TEST(SaveSettings, RulesRefuseAndTheFileKeepsItsLayout) {
  TempDir d;
  auto s = LoadSettings(d.str());
  struct Case {
    std::function<void(control::Settings&)> change;
    const char* rule;
  } cases[] = {
      {[](auto& x) { x.BackupDir = "relative/dir"; }, "backup_dir must be an absolute path"},
      {[](auto& x) { x.BackupDir = ""; }, "backup_dir must be an absolute path"},
      {[](auto& x) { x.BackupRetention = 0; }, "backup_retention must be between 1 and 365"},
      {[](auto& x) { x.BackupRetention = 366; }, "backup_retention must be between 1 and 365"},
      {[](auto& x) { x.LANPort = 80; }, "lan_port must be between 1024 and 65535"},
  };
  for (const auto& c : cases) {
    auto bad = s;
    c.change(bad);
    try {
      SaveSettings(d.str(), bad);
      FAIL() << c.rule;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidSettings));
      EXPECT_EQ(std::string(e.what()), std::string("desktop: invalid settings: ") + c.rule);
    }
  }
  // None of the refused values may have left a file behind.
  EXPECT_FALSE(std::filesystem::exists(d.path() / "desktop.json"));
  // Port 0 is allowed by the rules although 80 is not.
  s.LANPort = 0;
  s.UpdateCheck = false;
  SaveSettings(d.str(), s);
  const auto text = Slurp(d.path() / "desktop.json");
  EXPECT_NE(text.find("\"keep_running_in_tray\": false,\n  \"settings_version\": 2\n}"), std::string::npos) << text;
  // The false survives because the file was saved with version 2.
  EXPECT_FALSE(LoadSettings(d.str()).UpdateCheck);
}

}  // namespace
}  // namespace velmora::desktop
