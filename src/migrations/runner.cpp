/*
 * Brings a database's schema up to the version this program carries and tells which migrations
 * have run. The embedded texts are parsed and sorted once per process; a Runner compares its
 * sorted set with the rows of schema_migrations, read through ReadApplied, which refuses a
 * database newer than the program. Up creates that table if needed, applies the absent versions in
 * order and records each in the same transaction as its changes, except for PostgreSQL migrations
 * marked no-transaction. On PostgreSQL the whole of Up stays on one connection, under an advisory
 * lock.
 */
#include "migrations/runner.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "errors/prefixed.h"
#include "migrations/embedded.h"
#include "store/errors.h"

namespace velmora::migrations {

namespace {

// The advisory lock that runs one server's migrations at a time, with the schema appended.
constexpr std::string_view kLockKey = "velmora migrations ";

// Works on single lines, so line feeds are not its concern; dropping the carriage return lets
// markers match in files with CRLF line ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Statements of an SQLite text, cut where SQLite itself sees a complete statement (so the
// semicolons inside a trigger body do not cut it).
std::vector<std::string> SQLiteStatements(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each semicolon is only a possible end. If the text since start is not complete, start stays
  // and the next semicolon extends it, so a trigger's body stays in one piece up to the semicolon
  // after its END.
  for (std::size_t i = text.find(';'); i != std::string_view::npos; i = text.find(';', i + 1)) {
    std::string candidate(text.substr(start, i + 1 - start));
    if (sqlite3_complete(candidate.c_str()) != 0) {
      out.push_back(std::move(candidate));
      start = i + 1;
    }
  }
  // A last statement without a semicolon still counts.
  std::string rest(text.substr(start));
  if (!TrimSpace(rest).empty()) out.push_back(rest);
  return out;
}

// The first words of a statement, upper-cased, past comments and blanks.
std::string Leading(std::string_view sql, int words) {
  std::string out;
  std::size_t i = 0;
  while (i < sql.size() && words > 0) {
    char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // Leaves i on the line feed, which the branch for blanks then skips.
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '.')) ++j;
      if (!out.empty()) out += ' ';
      out += ToUpperASCII(sql.substr(i, j - i));
      i = j;
      --words;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

// Statements of a no-transaction SQLite file that the runner performs itself.
bool RunnerOwned(std::string_view sql) {
  // A COMMIT from the file would end the runner's own transaction before the foreign key check and
  // the version row.
  auto first = Leading(sql, 1);
  if (first == "BEGIN" || first == "COMMIT" || first == "END" || first == "ROLLBACK") return true;
  auto two = Leading(sql, 2);
  return two == "PRAGMA FOREIGN_KEYS" || two == "PRAGMA MAIN.FOREIGN_KEYS";
}

Instant Now() { return TruncateMicros(std::chrono::system_clock::now()); }

}  // namespace

SchemaNewerError::SchemaNewerError(std::int64_t db, std::int64_t prog)
    : errors::Error(fmt::format("migrations: database schema version {} is newer than this program ({})", db, prog)),
      database(db),
      program(prog) {}

Migration ParseMigration(std::int64_t version, std::string name, std::string_view text) {
  Migration m;
  m.version = version;
  m.name = std::move(name);
  enum { None, Up, Down } section = None;
  bool sawUp = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    auto marker = Trim(line);
    if (marker == "-- migrate:up") {
      // Refused, whereas lines before the first section marker are dropped without an error.
      if (sawUp) throw errors::Error(m.name + ": a second \"-- migrate:up\" line");
      section = Up;
      sawUp = true;
    } else if (marker == "-- migrate:down") {
      section = Down;
    } else if (marker == "-- migrate:no-transaction") {
      // Leaves the section as it is, so this marker may stand anywhere in the file.
      m.noTransaction = true;
    } else if (section == Up) {
      m.up.append(line).append("\n");
    } else if (section == Down) {
      m.down.append(line).append("\n");
    }
    // Without a final line feed end is text.size(), so pos lands one past it and the loop ends.
    pos = end + 1;
  }
  if (!sawUp) throw errors::Error(m.name + ": no \"-- migrate:up\" line");
  return m;
}

const std::vector<Migration>& Embedded(std::string_view dialect) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. If a text fails to parse, nothing is kept and the next call tries again.
  static const auto sets = [] {
    std::map<std::string, std::vector<Migration>, std::less<>> out{{"sqlite", {}}, {"postgres", {}}};
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      std::string name = f.name;
      // The first five characters of the name are the version: 00012 gives 12.
      out[f.dialect].push_back(ParseMigration(std::stoll(name.substr(0, 5)), name, std::string_view(f.text, f.size)));
    }
    for (auto& [_, set] : out) {
      std::sort(set.begin(), set.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    }
    return out;
  }();
  auto it = sets.find(dialect);
  if (it == sets.end()) throw errors::Error("unknown dialect " + Quote(dialect));
  return it->second;
}

Runner::Runner(store::DB& db, std::vector<Migration> set) : db_(db), set_(std::move(set)) {
  // Puts equal versions side by side for the check below, and the highest last, where ReadApplied
  // looks for it.
  std::sort(set_.begin(), set_.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < set_.size(); ++i) {
    if (set_[i].version == set_[i - 1].version) {
      throw errors::Error(fmt::format("two migrations with version {}", set_[i].version));
    }
  }
}

Runner NewRunner(store::DB& db, std::string_view dialect) {
  return errors::Prefixed("migrations: new provider", [&] {
    // The two dialects have separate sets of SQL, so a set must not reach a database of the other
    // kind.
    if (dialect != db.Dialect()) {
      throw errors::Error(fmt::format("dialect {} for a {} database", Quote(dialect), Quote(db.Dialect())));
    }
    return Runner(db, Embedded(dialect));
  });
}

std::vector<Runner::Applied> Runner::ReadApplied(const Context& ctx, store::Querier& q) {
  // Asks the catalog first, since reading an absent table would fail. A fresh database thus counts
  // as having nothing applied, and Aligned and List need not create the table.
  auto exists = q.QueryOne(ctx, q.IsPostgres()
                                      ? "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() "
                                        "AND tablename = $1"
                                      : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = $1",
                             {std::string(kVersionTable)});
  std::vector<Applied> out;
  if (exists.Get<std::int64_t>(0) == 0) return out;
  auto rows = q.Query(ctx, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
  while (auto row = rows.Next()) out.push_back({row->Get<std::int64_t>(0), row->Get<Instant>(1)});
  // Compares only the highest versions: 7 applied with 5 known throws, while an unknown version
  // below the highest known one passes.
  std::int64_t known = set_.empty() ? 0 : set_.back().version;
  if (!out.empty() && out.back().version > known) throw SchemaNewerError(out.back().version, known);
  return out;
}

std::vector<std::int64_t> Runner::Up(const Context& ctx) {
  try {
    if (!db_.IsPostgres()) return UpOn(ctx, db_);
    std::vector<std::int64_t> done;
    // Servers starting together on one database would each create the same tables: the first
    // applies, the others wait and then find nothing pending. Keyed by schema, so that databases
    // of their own in one server do not wait on each other.
    db_.WithConnection(ctx, true, [&](store::Querier& c) {
      // This lock belongs to the connection and not to a transaction, so the work and the
      // unlocking must both use c.
      c.QueryOne(ctx, "SELECT pg_advisory_lock(hashtextextended($1 || current_schema(), 0))", {std::string(kLockKey)});
      struct Unlock {
        store::Querier& c;
        ~Unlock() {
          try {
            // Uses a context of its own, so that a cancelled ctx cannot keep the lock from being
            // released before the connection goes back.
            c.QueryOne(Context::Background(),
                       "SELECT pg_advisory_unlock(hashtextextended($1 || current_schema(), 0))",
                       {std::string(kLockKey)});
          } catch (...) {  // NOLINT(bugprone-empty-catch): a broken connection has lost the lock anyway
          }
        }
      } unlock{c};
      done = UpOn(ctx, c);
    });
    return done;
  } catch (const SchemaNewerError&) {
    // Passed on without the prefix, so that callers can catch this type and read its two versions.
    throw;
  } catch (...) {
    errors::Rethrow("migrations: up");
  }
}

std::vector<std::int64_t> Runner::UpOn(const Context& ctx, store::Querier& q) {
  std::vector<std::int64_t> done;
  q.ExecScript(ctx, q.IsPostgres()
                        ? "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                          "applied_at timestamptz NOT NULL)"
                        : "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                          "applied_at TIMESTAMP NOT NULL)");
  std::set<std::int64_t> applied;
  // Read once the lock is held on PostgreSQL, so a server that waited sees what the first one
  // applied.
  for (const auto& a : ReadApplied(ctx, q)) applied.insert(a.version);
  for (const auto& m : set_) {
    // Looks at each version and not just the highest: with 1 and 3 applied, a 2 in the set still
    // runs.
    if (applied.contains(m.version)) continue;
    // An error ends the loop here. Earlier migrations stay applied and recorded, and the next Up
    // starts again from this one.
    errors::Prefixed(m.name, [&] {
      if (m.noTransaction) {
        ApplyOutsideTransaction(ctx, q, m);
      } else {
        Apply(ctx, q, m);
      }
    });
    done.push_back(m.version);
  }
  return done;
}

void Runner::Apply(const Context& ctx, store::Querier& q, const Migration& m) {
  // The script and its version row commit together, so a failure leaves neither.
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    tx.ExecScript(ctx, m.up);
    tx.Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)", {m.version, Now()});
  });
}

void Runner::ApplyOutsideTransaction(const Context& ctx, store::Querier& q, const Migration& m) {
  if (q.IsPostgres()) {
    q.ExecScript(ctx, m.up);
    // Written only after the whole script has succeeded. A failure part-way leaves the version
    // pending, and the next Up runs the script from its start.
    q.Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)", {m.version, Now()});
    return;
  }
  db_.WithConnection(ctx, true, [&](store::Querier& c) {
    // Foreign keys go back on whatever happens: the connection returns to the pool.
    struct Restore {
      store::Querier& c;
      ~Restore() {
        auto bg = Context::Background();
        try {
          c.ExecScript(bg, "ROLLBACK");
        } catch (...) {  // NOLINT(bugprone-empty-catch): no transaction was left open
        }
        try {
          c.ExecScript(bg, "PRAGMA foreign_keys = ON");
          // Reads the setting back because SQLite gives no error when it ignores the change.
          if (c.QueryOne(bg, "PRAGMA foreign_keys").Get<std::int64_t>(0) == 1) return;
        } catch (...) {  // NOLINT(bugprone-empty-catch): handled below
        }
        errors::Fatal("migrations: cannot switch foreign keys back on");
      }
    } restore{c};
    // Has to precede BEGIN for the same reason. With enforcement off, a script can drop and
    // rebuild a table that others refer to.
    c.ExecScript(ctx, "PRAGMA foreign_keys = OFF");
    c.ExecScript(ctx, "BEGIN IMMEDIATE");
    for (const auto& stmt : SQLiteStatements(m.up)) {
      if (!RunnerOwned(stmt)) c.ExecScript(ctx, stmt);
    }
    // Nothing was enforced while the script ran, so the whole database is checked before the
    // commit. A row returned here means a broken reference; the throw makes Restore roll
    // everything back.
    auto rows = c.Query(ctx, "PRAGMA foreign_key_check");
    if (auto bad = rows.Next()) {
      // SQLite gives a null rowid for tables made WITHOUT ROWID.
      auto rowid = bad->At(1).IsNull() ? std::string("?") : std::to_string(bad->Get<std::int64_t>(1));
      throw errors::Error(fmt::format("foreign key check: a row of {} (rowid {}) refers to a missing row of {}",
                                      bad->Get<std::string>(0), rowid, bad->Get<std::string>(2)));
    }
    rows.Close();
    c.Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)", {m.version, Now()});
    c.ExecScript(ctx, "COMMIT");
  });
}

// True when each migration of the set has been applied, and so also for an empty set.
bool Runner::Aligned(const Context& ctx) {
  try {
    std::set<std::int64_t> applied;
    for (const auto& a : ReadApplied(ctx, db_)) applied.insert(a.version);
    return std::ranges::all_of(set_, [&](const Migration& m) { return applied.contains(m.version); });
  } catch (const SchemaNewerError&) {
    throw;
  } catch (...) {
    errors::Rethrow("migrations: has pending");
  }
}

// Gives one entry per migration of the set, in version order, with appliedAt empty while it is
// pending. Applied versions that the set lacks are not listed.
std::vector<Status> Runner::List(const Context& ctx) {
  try {
    std::map<std::int64_t, Instant> applied;
    for (const auto& a : ReadApplied(ctx, db_)) applied[a.version] = a.at;
    std::vector<Status> out;
    for (const auto& m : set_) {
      Status s{m.version, m.name, std::nullopt};
      if (auto it = applied.find(m.version); it != applied.end()) s.appliedAt = it->second;
      out.push_back(std::move(s));
    }
    return out;
  } catch (const SchemaNewerError&) {
    throw;
  } catch (...) {
    errors::Rethrow("migrations: status");
  }
}

}  // namespace velmora::migrations
