/*
 * Drives DesktopRuntime against a temporary data folder, with start at login and file copying
 * replaced by fakes while settings and backups go through files on disk. A World wires these
 * together and counts the two callbacks, so a test can tell whether an operation reported its end.
 * No network mode, clock or logger is supplied, which leaves the runtime on its defaults and makes
 * it refuse LAN settings.
 */
#include "desktop/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "desktop/errors.h"
#include "desktop/settings.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

class FakeAutostart : public Autostart {
 public:
  bool Enabled() override { return on; }
  void SetEnabled(bool v) override {
    // Throws before on changes, as a system that refused the change would leave its state.
    if (refuse) throw errors::Error("no autostart folder");
    on = v;
  }
  bool on = false;
  bool refuse = false;
};

// A backup store whose backups can be held mid-way, to meet a second one.
class SlowFiles : public testing::CopyFiles {
 public:
  // Tells the test that the copy has begun, then waits for its permission to go on. A promise can
  // be set only once, so one object serves a single Copy.
  void Copy(const Context& ctx, const std::string& db, const std::string& target) override {
    entered.set_value();
    release.get_future().wait();
    testing::CopyFiles::Copy(ctx, db, target);
  }
  std::promise<void> entered, release;
};

// The callbacks capture this, so a World must stay where it was built. rt is declared last and
// therefore destroyed first, while the folder and counters it refers to still exist.
struct World {
  TempDir dir;
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<testing::CopyFiles> files = std::make_shared<testing::CopyFiles>();
  int changed = 0;
  int completed = 0;
  std::unique_ptr<DesktopRuntime> rt;
  explicit World(std::shared_ptr<testing::CopyFiles> f = nullptr) {
    if (f) files = f;
    Put(dir / "velmora.db", "DB now");
    RuntimeDeps d;
    d.DataDir = dir.str();
    d.Backuper = std::make_shared<Backuper>(dir / "velmora.db", files, nullptr, nullptr);
    d.Autostart = autostart;
    d.OnSettingsChanged = [this](const control::Settings&) { ++changed; };
    d.OnSetupCompleted = [this] { ++completed; };
    rt = std::make_unique<DesktopRuntime>(std::move(d));
  }
};

TEST(RuntimeSettings, UpdatesAreCleanedCheckedAppliedAndSaved) {
  World w;
  auto s = w.rt->Settings(Context::Background());
  s.LANPort = 0;
  // Normalised in steps: the double slash shrinks, "x/.." cancels out and the last slash goes,
  // leaving b/kept.
  s.BackupDir = w.dir / "b//x/../kept/";
  s.Autostart = true;
  auto stored = w.rt->UpdateSettings(Context::Background(), s);
  EXPECT_EQ(stored.LANPort, 8443);
  EXPECT_EQ(stored.BackupDir, w.dir / "b/kept");
  EXPECT_TRUE(w.autostart->on);
  EXPECT_EQ(w.changed, 1);
  // Read back from disk, to show that the cleaned path was saved and not just returned.
  EXPECT_EQ(LoadSettings(w.dir.str()).BackupDir, w.dir / "b/kept");
  // The live start-at-login state wins over the file.
  w.autostart->on = false;
  EXPECT_FALSE(w.rt->Settings(Context::Background()).Autostart);

  fs::create_directories(w.dir / "shared");
  // Set explicitly because the umask would take write access for others away from a newly created
  // folder.
  fs::permissions(w.dir / "shared", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  struct Case {
    std::function<void(control::Settings&)> change;
    std::string text;
  } cases[] = {
      {[](auto& x) { x.BackupDir = "rel"; }, "desktop: invalid settings: backup_dir must be an absolute path"},
      {[](auto& x) { x.BackupDir = ""; }, "desktop: invalid settings: backup_dir must be an absolute path"},
      {[](auto& x) { x.BackupDir = "/proc/velmora-cannot"; }, "desktop: invalid settings: backup_dir is not writable"},
      {[&](auto& x) { x.BackupDir = w.dir / "shared"; }, "desktop: invalid settings: backup_dir is writable by others"},
      {[](auto& x) { x.LANEnabled = true; },
       "desktop: invalid settings: lan_enabled: the LAN mode is not available in this build"},
  };
  // Compared again at the end, to show that none of the refused updates below wrote the file.
  const auto before = Slurp(w.dir / "desktop.json");
  for (const auto& c : cases) {
    auto bad = stored;
    c.change(bad);
    try {
      w.rt->UpdateSettings(Context::Background(), bad);
      FAIL() << c.text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidSettings)) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  auto refused = stored;
  // The fake was switched off above, so asking for true differs from the live state and SetEnabled
  // is really called, and refuses.
  refused.Autostart = true;
  w.autostart->refuse = true;
  try {
    w.rt->UpdateSettings(Context::Background(), refused);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "desktop: autostart: no autostart folder");
  }
  EXPECT_EQ(Slurp(w.dir / "desktop.json"), before);
  // Still the one call from the accepted update; refusals notify nobody.
  EXPECT_EQ(w.changed, 1);
}

TEST(RuntimeBackups, OneAtATimeAndEveryBackupPrunes) {
  auto slow = std::make_shared<SlowFiles>();
  World w(slow);
  auto first = std::async(std::launch::async, [&] { return w.rt->BackupNow(Context::Background(), "manual"); });
  // Waiting for the copy to begin makes the overlap certain without a sleep. The second call is
  // turned away before it reaches Copy, so the promise is not set twice.
  slow->entered.get_future().wait();
  EXPECT_THROW(w.rt->BackupNow(Context::Background(), "manual"), errors::Sentinel);
  slow->release.set_value();
  // get also waits for the first backup to end, so the listing below sees it finished.
  EXPECT_EQ(first.get().Reason, "manual");
  auto list = w.rt->Backups(Context::Background());
  EXPECT_EQ(list.Dir, w.dir / "backups");
  EXPECT_EQ(list.Items.size(), 1u);
}

TEST(RuntimeRestore, NamesAreCheckedQueuedOnceAndCarriedOut) {
  World w;
  auto b = w.rt->BackupNow(Context::Background(), "manual");
  // The first five break the rules for names, the long one by a single character over the limit of
  // 128. The last is well formed but names no backup.
  for (const std::string& bad : std::vector<std::string>{"../velmora.db", ".hidden", "a/b", std::string(129, 'a'), "", "velmora-nope.db"}) {
    EXPECT_THROW(w.rt->ScheduleRestore(Context::Background(), bad), errors::Sentinel) << bad;
  }
  // Named like a real backup so that the listing includes it; the refusal then comes from checking
  // its content.
  Put(w.dir.path() / "backups" / "velmora-20990101T000000Z-manual.db", "junk");
  try {
    w.rt->ScheduleRestore(Context::Background(), "velmora-20990101T000000Z-manual.db");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "desktop: invalid settings: the backup file is damaged or is not an Velmora backup");
  }
  // The refusals above must not have left a name in the queue.
  EXPECT_FALSE(w.rt->TakeRestart());
  EXPECT_EQ(w.rt->ScheduleRestore(Context::Background(), b.Name).Name, b.Name);
  // Even the same name is refused while one is waiting.
  EXPECT_THROW(w.rt->ScheduleRestore(Context::Background(), b.Name), errors::Sentinel);
  EXPECT_EQ(w.rt->TakeRestart().value_or(""), b.Name);
  // The database changes after the backup, so finding "DB now" again proves that the restore
  // replaced it.
  Put(w.dir / "velmora.db", "DB later");
  w.rt->RestoreNamed(Context::Background(), b.Name);
  EXPECT_EQ(Slurp(w.dir / "velmora.db"), "DB now");
}

TEST(RuntimeSetupToken, UsedOnceAndAFailedCreationKeepsIt) {
  World w;
  // Before a token is set, none is accepted.
  EXPECT_THROW(w.rt->ConsumeSetupToken("x", [] {}), errors::Sentinel);
  const auto token = NewSetupToken();
  EXPECT_EQ(token.size(), 43u);
  w.rt->SetSetupToken(token);
  EXPECT_THROW(w.rt->ConsumeSetupToken(token.substr(1), [] {}), errors::Sentinel);
  // The exception from the creation reaches the caller and the token stays valid, as the
  // successful use below shows.
  EXPECT_THROW(w.rt->ConsumeSetupToken(token, [] { throw errors::Error("owner not created"); }), errors::Error);
  EXPECT_EQ(w.completed, 0);
  int created = 0;
  w.rt->ConsumeSetupToken(token, [&] { ++created; });
  EXPECT_EQ(created, 1);
  EXPECT_EQ(w.completed, 1);
  // The successful use spent the token, so the same text is now refused.
  EXPECT_THROW(w.rt->ConsumeSetupToken(token, [&] { ++created; }), errors::Sentinel);
  auto r = w.rt->Runtime();
  EXPECT_EQ(r.Edition, "desktop");
  ASSERT_TRUE(r.Desktop);
  EXPECT_EQ(r.Desktop->Mode, "local");
}

}  // namespace
}  // namespace velmora::desktop
