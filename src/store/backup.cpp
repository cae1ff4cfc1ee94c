/*
 * Copies a SQLite database into a single file, judges whether a file is such a copy, and puts one
 * back. A backup runs VACUUM INTO on its own connection, while the checks read through a read-only
 * handle opened by an escaped URI. Validation goes from the cheap header test to SQLite's
 * integrity check to the presence of two tables. A restore validates first, then removes the side
 * files, and last swaps the new file in by rename, so a refused source fails before the
 * destination is touched.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "errors/prefixed.h"
#include "store/conn.h"
#include "store/errors.h"

namespace velmora::store {

namespace fs = std::filesystem;

namespace {

// The migration runner's version table, which every database of this program has.
constexpr std::string_view kVersionTable = "schema_migrations";

[[noreturn]] void SysFail(const std::string& what) {
  throw errors::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void MakeFolder(const fs::path& file) {
  auto dir = file.parent_path();
  // An empty parent, as in "b.db", means the current folder. A folder that already exists keeps
  // its permissions; of a newly made chain, just the last folder is set to 0750.
  if (dir.empty() || fs::exists(dir)) return;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// "file:" address of an absolute path, with every byte outside the unreserved set escaped.
std::string FileURI(const fs::path& path) {
  // "/a ?#%b.db" becomes "file:/a%20%3F%23%25b.db?mode=ro". Left as they are, '?' would start the
  // query part, '#' would end the path and '%' would begin an escape. The bytes are read as
  // unsigned char because std::isalnum is undefined for negative values.
  std::string out = "file:";
  for (unsigned char c : fs::absolute(path).generic_string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out + "?mode=ro";
}

// The flags come from the caller so that a folder can be opened as well as a file: syncing the
// folder is what makes a rename inside it durable.
void SyncPath(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags);
  if (fd < 0) SysFail("open " + p.string());
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) SysFail("sync " + p.string());
}

}  // namespace

void BackupSQLite(const Context& ctx, const std::string& dbPath, const std::string& targetPath) {
  // Looked at without following: VACUUM INTO would write through a dangling link.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(targetPath, ec))) {
    throw errors::Error(fmt::format("store: backup: {} already exists", targetPath));
  }
  if (!fs::exists(dbPath)) throw errors::Error(fmt::format("store: backup: {} does not exist", dbPath));
  // The refusal of an existing target has to stay outside this try, because the handler deletes
  // targetPath and would take the earlier file with it.
  try {
    MakeFolder(targetPath);
    auto conn = internal::OpenSQLite(ctx, dbPath, true);
    conn->Exec(ctx, "VACUUM INTO $1", {targetPath});
  } catch (...) {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot take the place of the
    // backup's own error.
    fs::remove(targetPath, ec);
    errors::Rethrow("store: backup");
  }
  fs::permissions(targetPath, fs::perms::owner_read | fs::perms::owner_write);
}

void ValidateSQLiteBackup(const Context& ctx, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A stream need not set errno when opening fails, so ENOENT stands in when it is 0 and SysFail
    // has a cause to print.
    errno = errno != 0 ? errno : ENOENT;
    SysFail("open " + path);
  }
  char header[16] = {};
  in.read(header, sizeof header);
  auto name = fs::path(path).filename().string();
  // The literal spells out its NUL, which makes 16 bytes to compare. A shorter file, an empty one
  // included, fails on gcount before its bytes matter.
  if (in.gcount() != 16 || std::memcmp(header, "SQLite format 3\0", 16) != 0) {
    throw errors::WithDetail(ErrNotBackup, name + " is not a SQLite database");
  }
  in.close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FileURI(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite can hand back a handle even when opening fails, so the closer takes it before rc is
  // looked at; the error text below still needs that handle.
  auto closer = std::unique_ptr<sqlite3, int (*)(sqlite3*)>(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    throw errors::Wrap(std::make_exception_ptr(ErrNotBackup),
                       fmt::format("{}: integrity check: {}", ErrNotBackup.what(),
                                   db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  // Runs one statement and returns the first column of its rows as text, NULL becoming "".
  // Finalizing comes before the throw so that a failed statement is released too, and it accepts
  // the null statement left by a failed prepare. ctx is consulted once per statement, not between
  // rows.
  auto query = [&](const char* sql) {
    ctx.Check();
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    int rc2 = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc2 == SQLITE_OK) {
      while ((rc2 = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
    if (rc2 != SQLITE_DONE) throw DatabaseError::SQLite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    return out;
  };
  std::vector<std::string> answer;
  try {
    answer = query("PRAGMA integrity_check");
  } catch (const DatabaseError& e) {
    // Both causes are attached, so the error matches ErrNotBackup and still carries what SQLite
    // reported. Exceptions of other types pass through unchanged.
    throw errors::Error(fmt::format("{}: integrity check: {}", ErrNotBackup.what(), e.what()),
                        {std::make_exception_ptr(ErrNotBackup), std::current_exception()});
  }
  // A sound file answers with the single row "ok"; otherwise the rows describe problems and are
  // joined with "; ".
  if (answer.size() != 1 || answer[0] != "ok") {
    std::string text;
    for (const auto& a : answer) text += (text.empty() ? "" : "; ") + a;
    throw errors::WithDetail(ErrNotBackup, "integrity check: " + text);
  }
  auto tables = query(fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('{}', "
                                  "'establishments')",
                                  kVersionTable)
                          .c_str());
  // The count is compared as text because query returns strings. A file with just one of the two
  // tables gives "1" and is refused.
  if (tables.empty() || tables[0] != "2") throw errors::WithDetail(ErrNotBackup, "missing Velmora tables");
}

std::int64_t SQLiteSchemaVersion(const Context& ctx, const std::string& path) {
  ctx.Check();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FileURI(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  auto closer = std::unique_ptr<sqlite3, int (*)(sqlite3*)>(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    throw errors::Error(fmt::format("store: schema version: {}", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_stmt* st = nullptr;
  // MAX over an empty table is NULL, which COALESCE turns into 0; versions 41 and 7 give 41. The
  // aggregate yields exactly one row, so success below is SQLITE_ROW, and a missing table fails at
  // prepare instead of counting as 0.
  const auto sql = fmt::format("SELECT COALESCE(MAX(version), 0) FROM {}", kVersionTable);
  std::int64_t version = 0;
  rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) version = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) throw errors::Error(fmt::format("store: schema version: {}", sqlite3_errmsg(db)));
  return version;
}

void RestoreSQLiteFile(const Context& ctx, const std::string& sourcePath, const std::string& dbPath) {
  ValidateSQLiteBackup(ctx, sourcePath);
  errors::Prefixed("store: restore", [&] {
    MakeFolder(dbPath);
    // The side files belong to the old database: a leftover -wal could be applied to the restored
    // file. Removing a file that is not there sets no error, so a database without them passes.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(dbPath + suffix, ec);
      if (ec) throw fs::filesystem_error("remove", dbPath + suffix, ec);
    }
  });
  CopyFileAtomic(sourcePath, dbPath);
}

void CopyFileAtomic(const std::string& source, const std::string& target) {
  // The temporary file sits beside the target so that the rename stays within one filesystem,
  // where it replaces the target in one step.
  auto tmp = target + ".tmp";
  int out = -1;
  try {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) SysFail("open " + source);
    auto closeIn = std::unique_ptr<int, void (*)(int*)>(&in, [](int* fd) { ::close(*fd); });
    // The mode given to open applies just to a newly created file and is cut by the umask; fchmod
    // also covers a .tmp left by an earlier run, which O_TRUNC empties.
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) SysFail("create " + tmp);
    ::fchmod(out, 0600);
    char buf[1 << 16];
    for (;;) {
      auto n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) SysFail("read " + source);
      if (n == 0) break;
      // A write may take fewer bytes than asked: if 40000 of 65536 are taken, the next one starts
      // at offset 40000 with 25536 left.
      for (ssize_t done = 0; done < n;) {
        auto w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) SysFail("write " + tmp);
        done += w;
      }
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(out) != 0) SysFail("sync " + tmp);
    int rc = ::close(out);
    // Cleared before rc is checked, so the handler does not close the same descriptor twice.
    out = -1;
    if (rc != 0) SysFail("close " + tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) SysFail("rename " + tmp);
  } catch (...) {
    if (out >= 0) ::close(out);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  // This runs after the try because the temporary name is gone once the rename succeeds. A bare
  // file name has no parent, so "." is synced.
  auto dir = fs::path(target).parent_path();
  SyncPath(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace velmora::store
