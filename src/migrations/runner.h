#pragma once
// The schema migration runner over the SQL sets embedded at build time
// (src/migrations/<dialect>/NNNNN_name.sql with "-- migrate:up", "-- migrate:down" and an
// optional "-- migrate:no-transaction" line).
//
// A section runs whole (SQLite: sqlite3_exec, so trigger bodies stay intact; PostgreSQL: one
// simple query). Ordinary migrations run in one transaction with their version row. A
// no-transaction migration runs on one connection; on SQLite the runner itself switches
// foreign keys off, opens the transaction (BEGIN IMMEDIATE), runs PRAGMA foreign_key_check,
// records the version, commits and always switches foreign keys back on; BEGIN / COMMIT / END /
// ROLLBACK and PRAGMA foreign_keys statements written in such a file are left to the runner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"
#include "store/db.h"

namespace velmora::migrations {

// The version table, part of the backup format: schema_migrations(version, applied_at).
inline constexpr std::string_view kVersionTable = "schema_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string name;  // "00001_core" without ".sql"
  std::string up;
  std::string down;
  bool noTransaction = false;
};

// Parses one file's text. Throws on a missing "-- migrate:up" section.
Migration ParseMigration(std::int64_t version, std::string name, std::string_view text);
// The embedded set of a dialect ("sqlite" or "postgres"), in version order.
const std::vector<Migration>& Embedded(std::string_view dialect);

// The database has migrations this program does not know (a backup of a newer version):
// "migrations: database schema version N is newer than this program (M)".
class SchemaNewerError : public errors::Error {
 public:
  SchemaNewerError(std::int64_t database, std::int64_t program);
  std::int64_t database;
  std::int64_t program;
};

struct Status {
  std::int64_t version = 0;
  std::string name;
  std::optional<Instant> appliedAt;  // nullopt: pending
};

class Runner {
 public:
  Runner(store::DB& db, std::vector<Migration> set);

  // Applies every pending migration in version order, each with its version row in one
  // transaction (a no-transaction migration on one connection, foreign keys off, checked with
  // PRAGMA foreign_key_check before its commit and always switched back on). Answers the
  // versions applied (empty when none was pending). "migrations: up: <cause>".
  std::vector<std::int64_t> Up(const Context& ctx);
  // True when nothing is pending. "migrations: has pending: <cause>".
  bool Aligned(const Context& ctx);
  // Every known version, applied (with its time) or pending. "migrations: status: <cause>".
  std::vector<Status> List(const Context& ctx);

 private:
  struct Applied {
    std::int64_t version;
    Instant at;
  };
  // The applied versions; throws SchemaNewerError when the database is ahead of the set.
  std::vector<Applied> ReadApplied(const Context& ctx, store::Querier& q);
  std::vector<std::int64_t> UpOn(const Context& ctx, store::Querier& q);
  void Apply(const Context& ctx, store::Querier& q, const Migration& m);
  void ApplyOutsideTransaction(const Context& ctx, store::Querier& q, const Migration& m);
  store::DB& db_;
  std::vector<Migration> set_;
};

// A runner over the embedded set of dialect. "migrations: new provider: <cause>".
Runner NewRunner(store::DB& db, std::string_view dialect);

}  // namespace velmora::migrations
