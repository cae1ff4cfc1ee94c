/*
 * Checks backup names, the Backuper's file operations, the DailyDue rule and the Scheduler on real
 * files in a temporary folder, with a fake clock. World ties the folder, the clock and one
 * Backuper together, and each test builds its own, so nothing carries over between tests.
 * FakeTarget puts the Scheduler in front of that same Backuper, so a step reads and writes the
 * backups the tests look at. Time moves only through the clock's Set, which makes the names and
 * the due times exact.
 */
#include "desktop/backups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/errors.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// Builds a UTC instant; the time of day defaults to midnight, so At(2025, 8, 30) is 00:00:00 on
// that day.
Instant At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(BackupFileName, NamesRoundTripAndStrangersAreIgnored) {
  const auto t = At(2025, 7, 16, 8, 30, 0);
  // The name holds whole seconds, so the extra 700 ms are dropped and parsing gives back t itself.
  EXPECT_EQ(BackupFileName(t + milliseconds(700), "daily"), "velmora-20250716T083000Z-daily.db");
  // A number up to three digits long may follow the reason, so 100 passes and 1000 does not. Month
  // 13, 30 February and hour 24 have the right digits but name no real time. A reason outside the
  // known set is refused as well, and so is text after ".db".
  struct Case {
    const char* name;
    bool ok;
    const char* reason;
  } cases[] = {
      {"velmora-20250716T083000Z-daily.db", true, "daily"},
      {"velmora-20250716T083000Z-pre_restore-99.db", true, "pre_restore"},
      {"velmora-20250716T083000Z-manual-100.db", true, "manual"},
      {"velmora-20250716T083000Z-manual-1000.db", false, ""},
      {"velmora-20251316T083000Z-daily.db", false, ""},
      {"velmora-20250230T083000Z-daily.db", false, ""},
      {"velmora-20250716T246000Z-daily.db", false, ""},
      {"velmora-20250716T083000Z-weekly.db", false, ""},
      {"velmora-20250716T083000Z-daily.db.tmp", false, ""},
      {"notes.txt", false, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseBackupFileName(c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) {
      // All accepted rows carry the same second, so a number after the reason must not change the
      // parsed time.
      EXPECT_EQ(p->first, t) << c.name;
      EXPECT_EQ(p->second, c.reason);
    }
  }
}

// The order of the members matters: db and backups are built from dir, and b from db and clk, so
// dir has to be first and b last.
struct World {
  TempDir dir;
  std::string db = dir / "velmora.db";
  std::string backups = dir / "backups";
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(At(2025, 7, 16, 8, 30, 0));
  Backuper b{db, std::make_shared<testing::CopyFiles>(), clk, nullptr};
  World() { Put(db, "DB current"); }
};

TEST(Backuper, SameSecondNamesAreNumberedAndListedNewestFirst) {
  World w;
  auto first = w.b.Backup(Context::Background(), w.backups, "manual");
  // The fake clock stands still, so both names fall in the same second however long this real
  // pause lasts.
  std::this_thread::sleep_for(milliseconds(20));
  auto second = w.b.Backup(Context::Background(), w.backups, "manual");
  EXPECT_EQ(first.Name, "velmora-20250716T083000Z-manual.db");
  EXPECT_EQ(second.Name, "velmora-20250716T083000Z-manual-2.db");
  // Backup made the folder itself, and only the owner may have rights on it.
  EXPECT_EQ(fs::status(w.backups).permissions() & fs::perms::all, fs::perms::owner_all);
  // Strangers in the folder: a text file, a folder and a link named like backups, a bad month.
  Put(fs::path(w.backups) / "notes.txt", "x");
  fs::create_directory(fs::path(w.backups) / "velmora-20250101T000000Z-daily.db");
  fs::create_symlink(w.db, fs::path(w.backups) / "velmora-20250102T000000Z-daily.db");
  Put(fs::path(w.backups) / "velmora-20251301T000000Z-daily.db", "DB");
  auto list = w.b.List(Context::Background(), w.backups);
  // Six entries lie in the folder and two are backups. The folder and the link have valid names,
  // so List has to look at the kind of entry and not just at its name.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, second.Name);
  EXPECT_EQ(list[1].Name, first.Name);
  // "DB current" is ten bytes long.
  EXPECT_EQ(list[0].SizeBytes, 10);
  EXPECT_TRUE(w.b.List(Context::Background(), w.dir / "missing").empty());
  // A missing folder has nothing to prune; an exception here would fail the test.
  w.b.Prune(Context::Background(), w.dir / "missing", 3);
}

TEST(Backuper, ADanglingLinkTakesTheNameAndIsNeverWrittenThrough) {
  World w;
  fs::create_directories(w.backups);
  const auto outside = w.dir / "outside.db";
  // The link's target does not exist, so a check that follows links would call the name free, and
  // writing to it would create outside.db.
  fs::create_symlink(outside, fs::path(w.backups) / "velmora-20250716T083000Z-manual.db");
  auto b = w.b.Backup(Context::Background(), w.backups, "manual");
  EXPECT_EQ(b.Name, "velmora-20250716T083000Z-manual-2.db");
  EXPECT_FALSE(fs::exists(outside));
}

TEST(Backuper, AFolderOthersCanWriteIsRefused) {
  World w;
  fs::create_directories(w.backups);
  // Replaces the folder's mode with 0707, so only the rights of others can cause the refusal.
  fs::permissions(w.backups, fs::perms::owner_all | fs::perms::others_all);
  try {
    w.b.Backup(Context::Background(), w.backups, "manual");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "desktop: backup dir: " + w.backups + " is writable by others");
  }
}

// Only "daily" and "exit" backups count and can go; "manual" at position 2 stays in each case.
// With keep 3, positions 0, 1 and 3 are kept and 4 and 5 go. Keep 0 and keep -5 still leave the
// newest rotating backup, position 0.
TEST(Backuper, PruneKeepsTheNewestRotatingBackupsOnly) {
  const char* reasons[] = {"daily", "exit", "manual", "daily", "daily", "exit"};  // newest first
  struct Case {
    int keep;
    std::vector<int> gone;  // positions, newest first
  } cases[] = {{3, {4, 5}}, {0, {1, 3, 4, 5}}, {-5, {1, 3, 4, 5}}, {10, {}}};
  for (const auto& c : cases) {
    World w;
    std::vector<std::string> names;
    // Runs from the oldest to the newest: i = 5 is taken on 10 July and i = 0 on 15 July.
    // Inserting at the front makes names[i] belong to reasons[i].
    for (int i = 5; i >= 0; --i) {
      w.clk->Set(At(2025, 7, 10 + static_cast<unsigned>(5 - i)));
      names.insert(names.begin(), w.b.Backup(Context::Background(), w.backups, reasons[i]).Name);
    }
    w.b.Prune(Context::Background(), w.backups, c.keep);
    for (int i = 0; i < 6; ++i) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), i) != c.gone.end();
      EXPECT_EQ(fs::exists(fs::path(w.backups) / names[static_cast<std::size_t>(i)]), !gone)
          << "keep " << c.keep << " position " << i;
    }
  }
}

TEST(Backuper, RestoreKeepsTheCurrentDatabaseAndRefusesBadFilesAndLinks) {
  World w;
  auto b = w.b.Backup(Context::Background(), w.backups, "manual");
  Put(w.db, "DB changed since");
  const auto bad = fs::path(w.backups) / "velmora-20250716T090000Z-manual.db";
  Put(bad, "garbage");
  EXPECT_ANY_THROW(w.b.Restore(Context::Background(), bad.string(), w.backups));
  // The two are the good backup and the garbage file, which List accepts by its name. A third
  // entry would mean the current database was copied before the chosen file was checked.
  EXPECT_EQ(w.b.List(Context::Background(), w.backups).size(), 2u);  // no pre_restore copy
  const auto link = fs::path(w.backups) / "velmora-20250716T100000Z-manual.db";
  // The link leads to a good backup, so the refusal can only come from its being a link.
  fs::create_symlink(fs::path(w.backups) / b.Name, link);
  EXPECT_THROW(w.b.Restore(Context::Background(), link.string(), w.backups), errors::Sentinel);
  EXPECT_EQ(Slurp(w.db), "DB changed since");

  // Gives the pre_restore copy a time of its own, which the name checked below relies on.
  w.clk->Set(At(2025, 7, 16, 11, 0, 0));
  w.b.Restore(Context::Background(), (fs::path(w.backups) / b.Name).string(), w.backups);
  EXPECT_EQ(Slurp(w.db), "DB current");
  EXPECT_EQ(Slurp(fs::path(w.backups) / "velmora-20250716T110000Z-pre_restore.db"), "DB changed since");

  fs::remove(w.db);  // no database: nothing to keep
  w.b.Restore(Context::Background(), (fs::path(w.backups) / b.Name).string(), w.backups);
  EXPECT_EQ(Slurp(w.db), "DB current");
  // The clock has not moved, so a second copy would have been numbered -2.
  EXPECT_FALSE(fs::exists(fs::path(w.backups) / "velmora-20250716T110000Z-pre_restore-2.db"));
}

TEST(DailyDue, Table) {
  // The limits are met exactly: five minutes after the start, one hour after a failure and 24
  // hours after the last daily backup are due, while a minute less is not. A zero Instant means
  // that there was none. The last row shows that the switch wins over any elapsed time.
  const auto start = At(2025, 7, 16, 8);
  const Instant none{};
  struct Case {
    Instant now, last_daily, last_failure;
    bool enabled, due;
  } cases[] = {
      {start + minutes(4), none, none, true, false},
      {start + minutes(5), none, none, true, true},
      {start + hours(2), none, start + hours(2) - minutes(59), true, false},
      {start + hours(2), none, start + hours(1), true, true},
      {start + hours(30), start + hours(30) - hours(23) - minutes(59), none, true, false},
      {start + hours(30), start + hours(6), none, true, true},
      {start + hours(1000), none, none, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DailyDue(c.now, start, c.last_daily, c.last_failure, c.enabled), c.due);
}

// Holds a reference to the World, which therefore has to outlive it. Setting fail makes BackupNow
// throw before it touches the disk.
class FakeTarget : public Scheduler::Target {
 public:
  explicit FakeTarget(World& w) : w_(w) {}
  // The return type needs its namespace, because inside the class the plain name Settings means
  // this method.
  control::Settings Settings(const Context&) override { return settings; }
  std::vector<control::Backup> ListBackups(const Context& ctx, const std::string& dir) override {
    return w_.b.List(ctx, dir);
  }
  control::Backup BackupNow(const Context& ctx, std::string_view reason) override {
    if (fail) throw ErrBackupInProgress;
    return w_.b.Backup(ctx, settings.BackupDir, reason);
  }
  control::Settings settings;
  bool fail = false;

 private:
  World& w_;
};

TEST(Scheduler, WaitsForTheLastDailyBackupOnDiskAndBacksOffAfterAFailure) {
  World w;
  FakeTarget t(w);
  t.settings.BackupDir = w.backups;
  t.settings.BackupDaily = true;
  w.clk->Set(At(2025, 7, 16, 6));
  w.b.Backup(Context::Background(), w.backups, "daily");  // two hours before the start
  w.clk->Set(At(2025, 7, 16, 8));
  int failures = 0;
  // The Scheduler is built after the 06:00 backup and is not told of it, so it can learn of it
  // only through ListBackups.
  Scheduler s(t, w.clk, nullptr, [&](std::exception_ptr) { ++failures; });
  EXPECT_FALSE(s.Step(Context::Background()));
  // 23 hours and 59 minutes after the daily backup, one minute short of due.
  w.clk->Set(At(2025, 7, 17, 5, 59));
  EXPECT_FALSE(s.Step(Context::Background()));
  w.clk->Set(At(2025, 7, 17, 6, 0));
  t.fail = true;
  // Due now, but the backup fails: Step returns false and hands the error to the callback instead
  // of throwing.
  EXPECT_FALSE(s.Step(Context::Background()));
  EXPECT_EQ(failures, 1);
  t.fail = false;
  // The target works again, so only the hour of waiting after the 06:00 failure holds the backup
  // back; it ends at 07:00.
  w.clk->Set(At(2025, 7, 17, 6, 59));
  EXPECT_FALSE(s.Step(Context::Background()));
  w.clk->Set(At(2025, 7, 17, 7, 0));
  EXPECT_TRUE(s.Step(Context::Background()));
  t.settings.BackupDaily = false;
  // Six weeks later a backup would be long due, so only the switch can stop it.
  w.clk->Set(At(2025, 8, 30));
  EXPECT_FALSE(s.Step(Context::Background()));
}

}  // namespace
}  // namespace velmora::desktop
