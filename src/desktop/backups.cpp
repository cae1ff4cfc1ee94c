/*
 * Writes, lists, prunes and restores database backups, and decides when the daily one is due. The
 * file name is the record: BackupFileName puts time and reason into it, and List gets them back
 * through ParseBackupFileName, so files whose names do not parse are left out and Prune, which
 * works from List, does not touch them. Backuper leaves copying, validating and replacing the
 * database to DatabaseFiles. Scheduler keeps its times in memory, recovers the last daily backup
 * from the list at its first step, and then applies DailyDue at each tick.
 */
#include "desktop/backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/errors.h"
#include "desktop/files.h"
#include "errors/prefixed.h"

namespace velmora::desktop {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kReasons[] = {"manual", "daily", "exit", "pre_restore"};

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits already checked by Digits; the callers pass at most four, so the int cannot
// overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string WithSuffix(const std::string& name, int n) {
  // Cuts the 3 characters of ".db" and puts them back after the number: "...Z-daily.db" with 2
  // becomes "...Z-daily-2.db".
  return name.substr(0, name.size() - 3) + "-" + std::to_string(n) + ".db";
}

}  // namespace

std::string BackupFileName(Instant at, std::string_view reason) {
  auto secs = floor<seconds>(at);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("velmora-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z-{}.db", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), reason);
}

std::optional<std::pair<Instant, std::string>> ParseBackupFileName(std::string_view name) {
  constexpr std::string_view prefix = "velmora-";
  if (!name.starts_with(prefix) || !name.ends_with(".db")) return std::nullopt;
  // The subtraction cannot wrap: the prefix ends in '-', so it cannot overlap ".db", and a name
  // that passed both tests has at least 11 characters.
  auto rest = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  // 20250716T083000Z then "-reason" and maybe "-N".
  if (rest.size() < 17 || rest[8] != 'T' || rest[15] != 'Z' || rest[16] != '-') return std::nullopt;
  auto date = rest.substr(0, 8), time = rest.substr(9, 6);
  if (!Digits(date) || !Digits(time)) return std::nullopt;
  auto tail = rest.substr(17);
  std::string reason;
  for (auto r : kReasons) {
    // The tail is a known reason alone, or one followed by '-' and one to three digits. For
    // "daily-12" the reason takes 5 characters, tail[5] is '-', and 8 - 5 - 1 leaves 2 digits.
    // "daily-" fails the size test, and "daily-1000" has a digit too many.
    if (tail == r || (tail.starts_with(r) && tail.size() > r.size() + 1 && tail[r.size()] == '-' &&
                      tail.size() - r.size() - 1 <= 3 && Digits(tail.substr(r.size() + 1)))) {
      reason = std::string(r);
      break;
    }
  }
  if (reason.empty()) return std::nullopt;
  year_month_day ymd{year(Num(date.substr(0, 4))), month(static_cast<unsigned>(Num(date.substr(4, 2)))),
                     day(static_cast<unsigned>(Num(date.substr(6, 2))))};
  int h = Num(time.substr(0, 2)), m = Num(time.substr(2, 2)), s = Num(time.substr(4, 2));
  // Digits alone do not make a date: 20250230 is refused by ok(), and a time such as 246000 by the
  // range tests.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  Instant at = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  return std::make_pair(at, reason);
}

void CheckPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;  // made owner-only by the first backup
  if (S_ISLNK(st.st_mode)) throw errors::Error(fmt::format("{} is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) throw errors::Error(fmt::format("{} is not a folder", dir));
  // Mode 0755 passes, while 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw errors::Error(fmt::format("{} is writable by others", dir));
}

Backuper::Backuper(std::string dbPath, std::shared_ptr<DatabaseFiles> files, std::shared_ptr<clock::Clock> clock,
                   std::shared_ptr<Logger> log)
    : db_path_(std::move(dbPath)),
      files_(std::move(files)),
      clock_(clock ? std::move(clock) : std::make_shared<clock::SystemClock>()),
      log_(log ? std::move(log) : DiscardLogger()) {}

control::Backup Backuper::Backup(const Context& ctx, const std::string& dir, std::string_view reason) {
  errors::Prefixed("desktop: backup dir", [&] {
    MakePrivateDir(dir);
    CheckPrivateFolder(dir);
  });
  // Cut to whole seconds because the name holds no more; the time returned here then equals the
  // one List later parses from the name.
  const auto at = floor<seconds>(clock_->Now());
  const auto base = BackupFileName(at, reason);
  auto name = base;
  // Tries the plain name, then "-2" up to "-99", so backups made within one second do not collide.
  // Only ENOENT marks a name as free; a failure such as denied access counts as taken and ends in
  // ErrBackupInProgress once the numbers run out.
  for (int n = 2;; ++n) {
    struct stat st {};
    // Anything under the name, a dangling link included, takes it.
    if (::lstat((fs::path(dir) / name).c_str(), &st) != 0 && errno == ENOENT) break;
    if (n > 99) throw ErrBackupInProgress;
    name = WithSuffix(base, n);
  }
  const auto target = (fs::path(dir) / name).string();
  files_->Copy(ctx, db_path_, target);
  const auto size = static_cast<std::int64_t>(fs::file_size(target));
  log_->Info("desktop backup written", {{"name", name}, {"size_bytes", size}});
  return {name, size, at, std::string(reason)};
}

std::vector<control::Backup> Backuper::List(const Context&, const std::string& dir) {
  struct Entry {
    control::Backup b;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist yet simply has no backups; other failures to open it are
    // reported.
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw errors::Error(fmt::format("desktop: list backups: {}: {}", dir, ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw errors::Error(fmt::format("desktop: list backups: {}: {}", dir, ec.message()));
    const auto name = it->path().filename().string();
    auto parsed = ParseBackupFileName(name);
    if (!parsed) continue;
    // Looked at without following: a link named like a backup is not one.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code mec;
    auto mtime = fs::last_write_time(it->path(), mec);
    if (mec) continue;
    entries.push_back({{name, static_cast<std::int64_t>(st.st_size), parsed->first, parsed->second}, mtime});
  }
  // Backups of the same second are ordered by modification time before name, because as text "-10"
  // sorts below "-9" and would pass for the older one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.b.CreatedAt != b.b.CreatedAt) return a.b.CreatedAt > b.b.CreatedAt;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.b.Name > b.b.Name;
  });
  std::vector<control::Backup> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.b));
  return out;
}

void Backuper::Prune(const Context& ctx, const std::string& dir, int keep) {
  // A hand-edited retention below 1 would delete every rotating backup.
  keep = std::max(keep, 1);
  int kept = 0;
  std::vector<std::exception_ptr> failures;
  // Relies on List giving the newest first. Daily and exit backups share one count: with keep 2
  // and the list daily, manual, exit, daily, the first daily and the exit are kept, the manual is
  // passed over and the last daily is removed.
  for (const auto& b : List(ctx, dir)) {
    if (b.Reason != "daily" && b.Reason != "exit") continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    std::error_code ec;
    fs::remove(fs::path(dir) / b.Name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      // One file that cannot be removed does not stop the rest; the failures are collected and
      // thrown together after the loop.
      failures.push_back(std::make_exception_ptr(errors::Error(fmt::format("remove {}: {}", b.Name, ec.message()))));
      continue;
    }
    log_->Info("desktop backup pruned", {{"name", b.Name}});
  }
  if (!failures.empty()) throw errors::Join(failures);
}

void Backuper::Validate(const Context& ctx, const std::string& path) { files_->Validate(ctx, path); }

void Backuper::Restore(const Context& ctx, const std::string& path, const std::string& dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ErrBackupNotFound;
  // Validated before the current database is copied, so a refused file leaves no pre_restore
  // backup behind.
  files_->Validate(ctx, path);
  std::error_code ec;
  // With no current database there is nothing to keep. If there is one and its backup throws, the
  // restore below is not reached and the database stays as it was.
  if (fs::exists(db_path_, ec)) {
    errors::Prefixed("desktop: keep the current database before restoring", [&] { Backup(ctx, dir, "pre_restore"); });
  }
  errors::Prefixed("desktop: restore", [&] { files_->Restore(ctx, path, db_path_); });
  log_->Info("desktop backup restored", {{"name", fs::path(path).filename().string()}});
}

// The three waits are independent, and each ends exactly at its limit. Started at 08:00 with no
// earlier daily, a backup is due at 08:05; if that fails, the next try is due at 09:05; if that
// succeeds, the next is due at 09:05 the following day.
bool DailyDue(Instant now, Instant startedAt, Instant lastDaily, Instant lastFailure, bool enabled) {
  if (!enabled) return false;
  if (now < startedAt + minutes(5)) return false;
  if (lastFailure != Instant{} && now < lastFailure + hours(1)) return false;
  if (lastDaily != Instant{} && now < lastDaily + hours(24)) return false;
  return true;
}

void Scheduler::Run(const Context& ctx, std::function<bool(const Context&)> tick) {
  if (!tick) tick = [](const Context& c) { return c.SleepFor(seconds(60)); };
  if (started_at_ == Instant{}) started_at_ = clock_->Now();
  while (!ctx.Done()) {
    // The wait comes before the step, so nothing is checked at the moment of starting; ctx is
    // tested again because it may have ended during the wait.
    if (!tick(ctx) || ctx.Done()) return;
    Step(ctx);
  }
}

bool Scheduler::Step(const Context& ctx) {
  // Also set here because Step can be called without Run; the five-minute delay then counts from
  // the first step.
  if (started_at_ == Instant{}) started_at_ = clock_->Now();
  const auto s = target_.Settings(ctx);
  if (!scanned_) {
    // Set before the attempt, so the folder is scanned once even if listing fails.
    scanned_ = true;
    try {
      for (const auto& b : target_.ListBackups(ctx, s.BackupDir)) {
        if (b.Reason == "daily") {
          // Takes the first daily entry as the latest, which needs ListBackups to return the
          // newest first, as Backuper::List does.
          last_daily_ = b.CreatedAt;
          break;
        }
      }
    } catch (const std::exception&) {
      // no list to read: counted as no daily backup yet
    }
  }
  const auto now = clock_->Now();
  if (!DailyDue(now, started_at_, last_daily_, last_failure_, s.BackupDaily)) return false;
  try {
    target_.BackupNow(ctx, "daily");
  } catch (const std::exception&) {
    // last_daily_ stays as it was, so the backup remains due and just the one-hour pause after a
    // failure holds it back.
    last_failure_ = now;
    auto e = std::current_exception();
    if (log_) log_->Warn("desktop daily backup failed", {{"error", e}});
    if (on_failure_) on_failure_(e);
    return false;
  }
  last_daily_ = now;
  // Back to the zero instant, which DailyDue reads as no failure.
  last_failure_ = Instant{};
  return true;
}

}  // namespace velmora::desktop
