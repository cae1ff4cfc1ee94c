#pragma once
// Inside the store: one database connection, the connection pool and the SQLite writer gate.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "store/db.h"
#include "store/errors.h"

namespace velmora::store::internal {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) = 0;
  // The source borrows this connection: it must not outlive it.
  virtual std::unique_ptr<RowSource> Query(const Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual void ExecScript(const Context& ctx, std::string_view sql) = 0;
  // A write nobody waits on: PostgreSQL sends it with the next statement, in one exchange (its
  // failure fails that statement); SQLite, with no exchange to spare, runs it at once.
  virtual void ExecLater(const Context& ctx, std::string_view sql, const Args& args) { Exec(ctx, sql, args); }
  // Forgets the writes still waiting: their transaction or savepoint is being rolled back.
  virtual void DropLater() {}
  // Fit to go back to the pool: connected, no transaction left open.
  virtual bool Reusable() = 0;
  // The open transaction has failed and can only be rolled back (PostgreSQL).
  virtual bool Failed() { return false; }
  // The connection to the server is gone (PostgreSQL): those opened beside it are likely gone too.
  virtual bool Lost() { return false; }
};

// Whether the database of one handle is unavailable, and why (store::Unavailability). Every
// request fails alike meanwhile, so each cause is logged once an episode: a warning "database
// unavailable" with its first failure, and an info "database answers again" once it has passed,
// nothing in between. The database away has passed once a connection opens, or on SQLite a write
// that changed rows commits (a full disk still lets reads and transactions that change nothing
// through). The others fail some statements and let others through (a disk full for a table that
// grows, a time-out for a table held locked), so each has passed once none of its failures has been
// met for kQuiet and then a statement it would have failed passes: a write that changed rows for
// read-only, a full disk and an I/O error, any statement for a time-out and out of connections.
class Outage {
 public:
  static constexpr std::chrono::seconds kQuiet{5};
  // What a success shows: a connection opened, a statement answered, a write that changed rows.
  enum class Passed { kOpened, kAnswered, kWrote };
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit Outage(Logger log, Now now = nullptr);
  // Notes e if it says the database is unavailable.
  void Down(const std::exception& e);
  void Up(Passed what) {
    if (down_.load(std::memory_order_relaxed) != 0) Recovered(what);
  }
  // Some cause is in an episode now.
  bool Any() const { return down_.load(std::memory_order_relaxed) != 0; }

 private:
  void Recovered(Passed what);
  std::atomic<unsigned> down_{0};  // one bit per cause in an episode
  std::mutex mu_;
  std::array<std::chrono::steady_clock::time_point, kUnavailabilities> last_{};  // each cause's last failure
  Logger log_;
  Now now_;
};

// Waits until pred holds, ctx ends (throws ctx's error) or the stop token fires.
void WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
             const std::function<bool()>& pred);

// Room for one holder, handed on first come, first served: one that gives it back and asks again
// queues behind those already waiting, so a writer committing in parts cannot starve the others.
// A cancelled waiter leaves without taking it.
class Gate {
 public:
  class Lease {
   public:
    Lease() = default;
    explicit Lease(Gate* g) : g_(g) {}
    Lease(Lease&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    ~Lease() { Release(); }
    void Release() {
      if (g_) std::exchange(g_, nullptr)->Give();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_ = nullptr;
  };

  Lease Take(const Context& ctx);

  // One write statement whose caller waits for the gate: the holder of the gate may run it in its
  // place (Claim), and answers it with Served; the caller's Take then answers an empty lease.
  struct Job {
    const Context* ctx = nullptr;
    std::string_view sql;
    const Args* args = nullptr;
    // Or a transaction's body, run by the holder on a savepoint of its own transaction.
    const std::function<void(Tx&)>* body = nullptr;
    std::int64_t changes = 0;
    std::exception_ptr error;
  };
  // The gate, or an empty lease once a holder has run job (its outcome is in job). A job that a
  // holder has claimed is waited for even past ctx: its statement and arguments are the caller's.
  Lease Take(const Context& ctx, Job& job);
  // For a holder: up to max jobs waiting, oldest first, out of the queue; each must be Served.
  // Bodies are claimed only by a holder with a transaction to run them in.
  std::vector<Job*> Claim(std::size_t max, bool bodies = false);
  void Served(const std::vector<Job*>& jobs);
  // How many wait for it now (tests and benchmarks watch the queue form).
  std::size_t Waiting() const;

  // Since the gate was made: times taken, and nanoseconds it was held (a hand-on's wake-up
  // included: nobody else can have it meanwhile) and waited for, summed over the waiters.
  struct Use {
    std::uint64_t takes = 0, heldNanos = 0, waitedNanos = 0;
  };
  Use Used() const;

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool handed = false;
    Job* job = nullptr;
    bool claimed = false, served = false;
  };
  Lease Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, Waiter& me);
  void Give();
  void HandOn();  // mu_ held
  mutable std::mutex mu_;
  // Set from the moment it is taken until it is given back with nobody waiting: a handed-on gate
  // stays held while its new holder wakes, so nobody slips in between.
  bool held_ = false;
  std::deque<Waiter*> waiters_;  // oldest first; each lives on its waiting thread's stack
  std::vector<Waiter*> claimed_;  // out of the queue, their jobs being run by the holder
  std::chrono::steady_clock::time_point heldSince_;
  Use used_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<std::unique_ptr<Conn>(const Context&)>;

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c, bool writer = false)
        : pool_(std::move(p)), conn_(std::move(c)), writer_(writer) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        writer_ = o.writer_;
      }
      return *this;
    }
    ~Lease() { Release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    void Release();

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    bool writer_ = false;
  };

  Pool(std::size_t max, Factory factory) : max_(max), factory_(std::move(factory)) {}
  Lease Acquire(const Context& ctx);
  // The one connection kept for writes, beside the others, for a caller that holds the writer
  // gate: on SQLite a connection discards its page cache whenever another one has written, so
  // writes that moved between connections read their indexes' pages again on every transaction.
  Lease AcquireWriter(const Context& ctx);
  void Close();

 private:
  void Put(std::unique_ptr<Conn> c, bool writer);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::unique_ptr<Conn> writer_;
  std::size_t open_ = 0;
  std::size_t max_;
  bool closed_ = false;
  Factory factory_;
};

// What the connections of one handle have done, counted as it happens.
struct Counters {
  std::atomic<std::uint64_t> statements{0}, roundTrips{0}, prepares{0};
  void Statement() { statements.fetch_add(1, std::memory_order_relaxed); }
  void RoundTrip() { roundTrips.fetch_add(1, std::memory_order_relaxed); }
  void Prepare() { prepares.fetch_add(1, std::memory_order_relaxed); }
};

// Copies the write-ahead log of a SQLite file back into the database on a thread and connection
// of its own, so that no commit pays for it under the writer gate. The pooled connections' commits
// wake it once the log passes kThreshold pages; past kBound (it cannot keep up, or is stopped) a
// commit checkpoints itself as the library would, so the log stays bounded. Checkpoints are
// passive: they never wait for, nor hold up, a reader or the writer.
class Checkpointer {
 public:
  static constexpr int kThreshold = 1000;  // the library's own automatic checkpoint
  static constexpr int kBound = 16 * kThreshold;

  virtual ~Checkpointer() = default;
  // Opens its connection to the database (already in WAL mode) and starts the thread.
  virtual void Start(const Context& ctx) = 0;
  // Joins the thread and closes its connection; a no-op once stopped.
  virtual void Stop() = 0;

  // Since it was made: checkpoints run by the thread, and by committing writers past the bound.
  struct Use {
    std::uint64_t background = 0, byWriter = 0;
  };
  virtual Use Used() const = 0;
};

std::shared_ptr<Checkpointer> NewCheckpointer(std::string path);

struct ConnSettings {
  std::size_t statementCache = OpenOptions{}.statementCache;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  // Set for the pooled connections of a SQLite file: their commits leave checkpoints to it.
  std::shared_ptr<Checkpointer> checkpointer;
  // Set for the pooled connections of a handle; may be absent.
  std::shared_ptr<Outage> outage;
  void Down(const std::exception& e) const {
    if (outage) outage->Down(e);
  }
  void Up(Outage::Passed what) const {
    if (outage) outage->Up(what);
  }
  // Up is worth its look at what passed: some cause is in an episode.
  bool Watched() const { return outage && outage->Any(); }
};

// How the SQLite writer gate of db has been used (all zero on PostgreSQL, which has none):
// benchmarks take the difference over an operation.
Gate::Use WriterGateUse(const DB& db);
std::size_t WriterGateWaiting(const DB& db);
// The checkpointer of a SQLite handle (nullptr on PostgreSQL): tests watch and stop it.
Checkpointer* CheckpointerOf(DB& db);

// The engines.
// The file layer every SQLite connection of the store opens with: the platform's, with each
// commit's log frames written in one call (src/store/sqlite_vfs.cpp). Null if it cannot be set up.
const char* BufferedLogVFS();
std::unique_ptr<Conn> OpenSQLite(const Context& ctx, const std::string& path, bool wal, ConnSettings settings = {});
std::unique_ptr<Conn> OpenPostgres(const Context& ctx, const std::string& url, ConnSettings settings = {});

// The text holds the word "returning" in any case (a query that writes).
bool HasReturning(std::string_view sql);

// "$1 .. $n" -> "?1 .. ?n" outside literals, quoted names and comments.
std::string SQLitePlaceholders(std::string_view sql);

}  // namespace velmora::store::internal
