// The library writes each frame of the write-ahead log with two system calls (its header, then
// its page), so a commit of 60 pages made 120 of them under the writer gate. This layer over the
// platform's file system keeps the frames a connection writes one after another in memory and
// writes them with one call when the commit frame is complete, before the commit returns and
// before anyone can read them: the library publishes a commit in the shared index only after
// writing its frames, and every shared-index lock or barrier of the database file first writes
// what its connection's log still holds. A failed write fails the commit, as it would unbuffered.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "store/conn.h"

namespace velmora::store::internal {

namespace {

constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
// Past this, frames go out as they come: a bulk write's memory stays bounded.
constexpr std::size_t kMaxPending = 1 << 20;
// The platform layer writes less than 128 KiB at a time (it masks the length), as the library
// itself never asks for more.
constexpr std::size_t kMaxWrite = 96 << 10;

sqlite3_vfs* Real();

struct LogFile;

// The database file: forwards everything, and writes its connection's pending log frames before
// the shared index changes hands or is published.
struct DbFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // the library's own copy: the log it opens names it back
  LogFile* log = nullptr;
};

struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  DbFile* db = nullptr;
  std::vector<unsigned char> pending;
  sqlite3_int64 start = 0;  // where pending begins in the file
  bool afterCommitHeader = false;

  int Flush() {
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < pending.size() && rc == SQLITE_OK; done += kMaxWrite) {
      const auto n = std::min(kMaxWrite, pending.size() - done);
      rc = real->pMethods->xWrite(real, pending.data() + done, static_cast<int>(n),
                                  start + static_cast<sqlite3_int64>(done));
    }
    pending.clear();
    if (pending.capacity() > kMaxPending) pending.shrink_to_fit();
    return rc;
  }

  int Write(const void* data, int amount, sqlite3_int64 offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A frame header whose database size is set marks the commit; its page is the commit's last write.
    const bool commitPage = afterCommitHeader && amount != kFrameHeader;
    afterCommitHeader = amount == kFrameHeader && offset >= kWalHeader && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    const auto size = static_cast<std::size_t>(amount);
    if (!pending.empty() &&
        (offset != start + static_cast<sqlite3_int64>(pending.size()) || pending.size() + size > kMaxPending)) {
      if (const int rc = Flush(); rc != SQLITE_OK) return rc;
    }
    if (size < kMaxPending) {
      try {
        if (pending.empty()) start = offset;
        pending.insert(pending.end(), bytes, bytes + amount);
        return commitPage ? Flush() : SQLITE_OK;
      } catch (const std::bad_alloc&) {
        if (const int rc = Flush(); rc != SQLITE_OK) return rc;
      }
    }
    return real->pMethods->xWrite(real, data, amount, offset);
  }
};

// The database files open in this process, by the library's name pointer, so that a log finds
// the connection it belongs to.
std::mutex registryMu;
std::map<const char*, DbFile*>& Registry() {
  static auto* r = new std::map<const char*, DbFile*>;
  return *r;
}

template <class F>
F* Of(sqlite3_file* f) {
  return reinterpret_cast<F*>(f);
}

void FlushLogOf(sqlite3_file* f) {
  // No error can be reported from here; the commit's own write has reported it already.
  if (auto* log = Of<DbFile>(f)->log) (void)log->Flush();
}

// Forwarders to the real file, for the methods both kinds of file pass through unchanged.
template <class F>
struct Forward {
  static sqlite3_file* R(sqlite3_file* f) { return Of<F>(f)->real; }
  static int Read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return R(f)->pMethods->xRead(R(f), out, amount, offset);
  }
  static int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return R(f)->pMethods->xWrite(R(f), data, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) { return R(f)->pMethods->xTruncate(R(f), size); }
  static int Sync(sqlite3_file* f, int flags) { return R(f)->pMethods->xSync(R(f), flags); }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) { return R(f)->pMethods->xFileSize(R(f), size); }
  static int Lock(sqlite3_file* f, int level) { return R(f)->pMethods->xLock(R(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return R(f)->pMethods->xUnlock(R(f), level); }
  static int CheckReserved(sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); }
  static int Control(sqlite3_file* f, int op, void* arg) { return R(f)->pMethods->xFileControl(R(f), op, arg); }
  static int SectorSize(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
  static int Device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
  static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return R(f)->pMethods->xShmMap(R(f), page, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return R(f)->pMethods->xShmLock(R(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
  static int ShmUnmap(sqlite3_file* f, int remove) { return R(f)->pMethods->xShmUnmap(R(f), remove); }
  static int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return R(f)->pMethods->xFetch(R(f), offset, amount, out);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return R(f)->pMethods->xUnfetch(R(f), offset, p);
  }
};

int DbClose(sqlite3_file* f) {
  auto* db = Of<DbFile>(f);
  {
    std::lock_guard lock(registryMu);
    Registry().erase(db->name);
  }
  if (db->log != nullptr) db->log->db = nullptr;
  return db->real->pMethods->xClose(db->real);
}
int DbShmLock(sqlite3_file* f, int offset, int n, int flags) {
  FlushLogOf(f);
  return Forward<DbFile>::ShmLock(f, offset, n, flags);
}
void DbShmBarrier(sqlite3_file* f) {
  FlushLogOf(f);
  Forward<DbFile>::ShmBarrier(f);
}

int LogClose(sqlite3_file* f) {
  auto* log = Of<LogFile>(f);
  const int flushed = log->Flush();
  if (log->db != nullptr) log->db->log = nullptr;
  sqlite3_file* real = log->real;
  log->~LogFile();
  const int rc = real->pMethods->xClose(real);
  return flushed != SQLITE_OK ? flushed : rc;
}
int LogRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  auto* log = Of<LogFile>(f);
  if (const int rc = log->Flush(); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xRead(log->real, out, amount, offset);
}
int LogWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  return Of<LogFile>(f)->Write(data, amount, offset);
}
// Everything else about the log sees the file as written.
template <auto Method, class... A>
int Flushed(sqlite3_file* f, A... a) {
  if (const int rc = Of<LogFile>(f)->Flush(); rc != SQLITE_OK) return rc;
  return Method(f, a...);
}

constexpr sqlite3_io_methods kDbMethods = {
    3,           &DbClose,        &Forward<DbFile>::Read,
    &Forward<DbFile>::Write, &Forward<DbFile>::Truncate, &Forward<DbFile>::Sync,
    &Forward<DbFile>::FileSize, &Forward<DbFile>::Lock, &Forward<DbFile>::Unlock,
    &Forward<DbFile>::CheckReserved, &Forward<DbFile>::Control, &Forward<DbFile>::SectorSize,
    &Forward<DbFile>::Device, &Forward<DbFile>::ShmMap, &DbShmLock,
    &DbShmBarrier, &Forward<DbFile>::ShmUnmap, &Forward<DbFile>::Fetch,
    &Forward<DbFile>::Unfetch,
};

using LogForward = Forward<LogFile>;
constexpr sqlite3_io_methods kLogMethods = {
    3,
    &LogClose,
    &LogRead,
    &LogWrite,
    &Flushed<&LogForward::Truncate, sqlite3_int64>,
    &Flushed<&LogForward::Sync, int>,
    &Flushed<&LogForward::FileSize, sqlite3_int64*>,
    &LogForward::Lock,
    &LogForward::Unlock,
    &LogForward::CheckReserved,
    &Flushed<&LogForward::Control, int, void*>,
    &LogForward::SectorSize,
    &LogForward::Device,
    &LogForward::ShmMap,
    &LogForward::ShmLock,
    &LogForward::ShmBarrier,
    &LogForward::ShmUnmap,
    &Flushed<&LogForward::Fetch, sqlite3_int64, int, void**>,
    &LogForward::Unfetch,
};

// Where the platform's own file object lives inside ours.
constexpr std::size_t kInner = (std::max(sizeof(DbFile), sizeof(LogFile)) + 15) / 16 * 16;

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* out, int flags, int* outFlags) {
  sqlite3_vfs* real = Real();
  const bool db = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr;
  // Journals and temporary files are the platform's own, unwrapped.
  if (!db && !log) return real->xOpen(real, name, out, flags, outFlags);
  out->pMethods = nullptr;
  auto* inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(out) + kInner);
  const int rc = real->xOpen(real, name, inner, flags, outFlags);
  if (rc != SQLITE_OK || inner->pMethods == nullptr || inner->pMethods->iVersion < 3) {
    if (inner->pMethods != nullptr) inner->pMethods->xClose(inner);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  std::lock_guard lock(registryMu);
  if (db) {
    Registry()[name] = new (out) DbFile{{&kDbMethods}, inner, name};
    return SQLITE_OK;
  }
  auto* f = new (out) LogFile{{&kLogMethods}, inner};
  if (auto it = Registry().find(sqlite3_filename_database(name)); it != Registry().end()) {
    f->db = it->second;
    it->second->log = f;
  }
  return SQLITE_OK;
}

sqlite3_vfs* Real() {
  static sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  return real;
}

}  // namespace

void ConfigureSQLite();  // sqlite.cpp: before the library starts

const char* BufferedLogVFS() {
  static const char* name = []() -> const char* {
    ConfigureSQLite();
    sqlite3_vfs* real = Real();
    if (real == nullptr) return nullptr;
    // The platform's layer in all but opening files: its other methods read only what is copied.
    static sqlite3_vfs vfs = *real;
    vfs.pNext = nullptr;
    vfs.zName = "velmora-buffered-log";
    vfs.szOsFile = static_cast<int>(kInner) + real->szOsFile;
    vfs.xOpen = &Open;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace velmora::store::internal
