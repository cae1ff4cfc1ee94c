// Both migration sets build one schema: each is applied through the runner to an empty database
// and the catalogues are compared. Then the steps that rewrite rows already stored, and the keys
// and checks that keep a half day, a quota unit or a code from being given twice, are exercised
// on real rows in both dialects.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "errors/errors.h"
#include "migrations/runner.h"
#include "store/errors.h"
#include "store/testing.h"

namespace velmora::migrations {
namespace {

// ---------------------------------------------------------------------------------------------
// Databases

// What a refused statement broke.
enum class Outcome { Ok, Unique, Check, ForeignKey, NotNull, Other };

// Turns an outcome into the words that the failure message of
// KeysRefuseDuplicatesThatWouldDoubleSell prints.
const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Unique: return "unique";
    case Outcome::Check: return "check";
    case Outcome::ForeignKey: return "foreign key";
    case Outcome::NotNull: return "not null";
    case Outcome::Other: return "other";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point here when one is added.
  return "?";
}

// Maps the errors of two databases to one Outcome, so a test names its expectation once for both
// dialects. An exception that holds no DatabaseError becomes Other, which keeps an unrelated
// failure from passing as a refused key or check.
Outcome Classify(const std::exception& e) {
  const auto* db = errors::As<store::DatabaseError>(e);
  if (db == nullptr) return Outcome::Other;
  // PostgreSQL reports an SQLSTATE, with one code for each kind of integrity violation. A
  // duplicate primary key and a duplicate unique key share 23505.
  if (db->IsPostgres()) {
    const std::string state = db->SQLState();
    return state == "23505"   ? Outcome::Unique
           : state == "23514" ? Outcome::Check
           : state == "23503" ? Outcome::ForeignKey
           : state == "23502" ? Outcome::NotNull
                              : Outcome::Other;
  }
  // The extended code is needed because SQLite's primary code is SQLITE_CONSTRAINT for all of
  // these. SQLite splits primary keys from other unique keys, so the two are joined again to match
  // the single PostgreSQL code.
  switch (db->SQLiteExtendedCode()) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return Outcome::Unique;
    case SQLITE_CONSTRAINT_CHECK: return Outcome::Check;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return Outcome::ForeignKey;
    case SQLITE_CONSTRAINT_NOTNULL: return Outcome::NotNull;
    default: return Outcome::Other;
  }
}

using Cells = std::vector<std::optional<std::string>>;

// Gives both dialects the same text for the same fact. A PostgreSQL boolean becomes "1" or "0"
// like a SQLite integer flag, which is why the catalogue readers can test a column with == "1"
// everywhere. NULL stays nullopt, apart from an empty text.
std::optional<std::string> CellText(const store::Value& v) {
  switch (v.kind()) {
    case store::Value::Kind::Null: return std::nullopt;
    case store::Value::Kind::Bool: return v.Bool() ? "1" : "0";
    case store::Value::Kind::Int: return std::to_string(v.Int());
    default: return v.Text();
  }
}

// A fresh database of one dialect (store::TestDB), brought forward by the embedded migrations
// through the runner, with plain-text helpers for the catalogue and the step tests.
class Scratch {
 public:
  explicit Scratch(const std::string& dialect) : t_(dialect) {}

  store::DB& db() { return *t_.db; }
  // Reduces the store's dialect to the two names used here: whatever is not "postgres" counts as
  // SQLite.
  std::string Dialect() const { return t_.db->Dialect() == "postgres" ? "postgres" : "sqlite"; }
  bool IsPostgres() const { return Dialect() == "postgres"; }

  // Applies every embedded migration up to version `to`, as `velmora migrate up` would.
  void Migrate(std::int64_t to) {
    // Hands the runner the whole set up to the version, not just the new part. Tests call this
    // twice on one database, for example with 3 and then 4, and rely on the runner to apply only
    // what is still outstanding.
    std::vector<Migration> set;
    for (const auto& m : Embedded(Dialect()))
      if (m.version <= to) set.push_back(m);
    Runner(db(), set).Up(ctx_);
  }

  // For setup that has to succeed: an error leaves as an exception and ends the test. Statements
  // that may be refused go through Try.
  void Exec(const std::string& sql) { db().ExecScript(ctx_, sql); }

  // Runs one statement and classifies a refusal.
  Outcome Try(const std::string& sql, std::string* message = nullptr) {
    // The message is written only on a refusal, so a caller that prints it after success sees
    // whatever it held before.
    try {
      db().Exec(ctx_, sql);
      return Outcome::Ok;
    } catch (const std::exception& e) {
      if (message) *message = e.what();
      return Classify(e);
    }
  }

  // Reads the whole result before returning. The catalogue readers depend on this: they loop over
  // one result and run further queries on the same database inside the loop.
  std::vector<Cells> Query(const std::string& sql) {
    std::vector<Cells> out;
    auto rows = db().Query(ctx_, sql);
    while (auto row = rows.Next()) {
      Cells cells;
      for (std::size_t i = 0; i < row->Size(); ++i) cells.push_back(CellText(row->At(i)));
      out.push_back(std::move(cells));
    }
    return out;
  }

  // Throws when there is no row, no column or a NULL, so a lookup that finds nothing fails loudly
  // instead of comparing as an empty text. Further rows and columns are ignored.
  std::string Scalar(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) throw std::runtime_error("no value: " + sql);
    return *rows[0][0];
  }

 private:
  Context ctx_ = Context::Background();
  // Owns the database, so the reference that db() returns is good only while this Scratch lives.
  store::TestDB t_;
};

// ---------------------------------------------------------------------------------------------
// Catalogues

struct Column {
  std::string name;
  // Spelled as the database reports it: the declared type on SQLite, the output of format_type on
  // PostgreSQL. SameType matches the two spellings.
  std::string type;
  bool notNull = false;
  bool boolCheck = false;  // SQLite: the column is CHECKed to 0 and 1
  std::optional<std::string> defaultValue;  // the default as the database writes it back
};

// One table in a form that can be compared between dialects. Columns keep their declared order,
// and that order is part of the comparison.
struct Table {
  std::vector<Column> columns;
  // Everything but the column types, one line per fact, sorted where order carries no meaning.
  std::vector<std::string> facts;
};

using Catalogue = std::map<std::string, Table>;

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One form for an index key or predicate in both dialects: no casts, blanks, quotes or
// parentheses, "= ANY (ARRAY[...])" written as IN, "x = 1" / "x = true" as the bare x (a flag), and
// a difference of dates alike.
std::string NormalExpr(std::string e) {
  // Lower-casing comes first, as the patterns below match small letters only. Casts go next, so
  // that an array of 'a'::text reads like a plain list of 'a'.
  e = std::regex_replace(Lower(e), std::regex("::[a-z_]+(\\[\\])?"), "");
  e = std::regex_replace(e, std::regex("\\b([a-z_]+)\\s*=\\s*(1|true)\\b"), "$1");
  // Blanks have to be gone before the next step, whose pattern for ANY is written without them.
  e.erase(std::remove_if(e.begin(), e.end(), [](char c) { return c == ' ' || c == '"' || c == '\n'; }), e.end());
  // Needs the parentheses that the following line removes. Traced: "(status = ANY
  // (ARRAY['a'::text, 'b'::text]))" is "(status=any(array['a','b']))" by now, turns into
  // "(statusin('a','b'))" and ends as "statusin'a','b'". SQLite's "status IN ('a', 'b')" ends as
  // the same text.
  e = std::regex_replace(e, std::regex("=any\\(array\\[([^\\]]*)\\]\\)"), "in($1)");
  // With the parentheses gone, "julianday(ends_on) - julianday(starts_on)" reads
  // "juliandayends_on-juliandaystarts_on", and the last replacement leaves "ends_on-starts_on".
  // Run earlier, that replacement would not match, as its pattern expects a letter straight after
  // the function name.
  e.erase(std::remove_if(e.begin(), e.end(), [](char c) { return c == '(' || c == ')'; }), e.end());
  // Days between two dates: julianday(a) - julianday(b) on SQLite, a - b on PostgreSQL.
  e = std::regex_replace(e, std::regex("julianday([a-z_]+)"), "$1");
  return e;
}

// The parts of "a, lower(b), c" at depth 0.
std::vector<std::string> SplitTop(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    // A comma inside parentheses belongs to a function call: "coalesce(a, b), c" splits into
    // "coalesce(a, b)" and " c". The blank in front of the second part stays, and NormalExpr
    // removes it later. An empty input gives one empty part.
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    cur += c;
  }
  out.push_back(cur);
  return out;
}

// The separator depends on whether anything has been written yet, not on the position, so empty
// parts at the front leave no separator behind. An empty list gives an empty text.
std::string Join(const std::vector<std::string>& parts, const char* sep = ", ") {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// Adds the quotes and escapes nothing, so s must not contain a single quote. The callers pass ids,
// labels, codes and catalogue names.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

Catalogue SqliteCatalogue(Scratch& c) {
  Catalogue cat;
  for (const auto& t : c.Query("SELECT name, sql FROM sqlite_schema WHERE type = 'table' "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const std::string name = *t[0];
    const std::string sql = *t[1];
    Table& table = cat[name];
    std::vector<std::string> pk(8);
    std::size_t pkCount = 0;
    for (const auto& col : c.Query("SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info(" + Quote(name) +
                                   ") ORDER BY cid")) {
      Column column{*col[0], *col[1], *col[2] == "1", false, col[4]};
      const int pkPos = std::stoi(*col[3]);
      if (pkPos > 0) {
        // A primary key column never holds NULL in either dialect's use of it.
        column.notNull = true;
        if (static_cast<std::size_t>(pkPos) > pk.size()) pk.resize(pkPos);
        pk[pkPos - 1] = column.name;
        pkCount = std::max<std::size_t>(pkCount, pkPos);
      }
      // Looks for "name IN (0, 1)" anywhere in the table's text. The word boundary keeps a column
      // "active" from being satisfied by a check on "inactive" or "is_active".
      column.boolCheck = std::regex_search(
          sql, std::regex("\\b" + column.name + "\\s+IN\\s*\\(\\s*0\\s*,\\s*1\\s*\\)", std::regex::icase));
      table.columns.push_back(column);
    }
    // Cuts off the unused slots, which would otherwise be joined as empty names. A table without a
    // primary key ends with "primary key ()", the same line the PostgreSQL side writes.
    pk.resize(pkCount);
    table.facts.push_back("primary key (" + Join(pk) + ")");

    // Gathered apart from the primary key so that the key stays the first fact while the rest are
    // sorted.
    std::vector<std::string> facts;
    for (const auto& ix : c.Query("SELECT name, \"unique\", origin FROM pragma_index_list(" + Quote(name) + ")")) {
      // The origin tells how the index came about: "pk" from the primary key, which is recorded
      // already, "u" from a UNIQUE constraint, and "c" from CREATE INDEX.
      const std::string origin = *ix[2];
      if (origin == "pk") continue;
      if (origin == "u") {
        std::vector<std::string> cols;
        for (const auto& k : c.Query("SELECT name FROM pragma_index_info(" + Quote(*ix[0]) + ") ORDER BY seqno"))
          cols.push_back(*k[0]);
        facts.push_back("unique key (" + Join(cols) + ")");
        continue;
      }
      const std::string isql = c.Scalar("SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = " + Quote(*ix[0]));
      // "CREATE [UNIQUE] INDEX name ON table (keys) [WHERE predicate]"
      const auto open = isql.find('(');
      // Finds the parenthesis that closes the key list. In "(establishment_id, lower(code))" the
      // depth goes 1, 2, 1, 0, so the scan passes the end of lower(code) and stops at the outer
      // one.
      int depth = 0;
      std::size_t close = open;
      for (; close < isql.size(); ++close) {
        depth += isql[close] == '(' ? 1 : isql[close] == ')' ? -1 : 0;
        if (depth == 0) break;
      }
      std::vector<std::string> keys;
      for (const auto& k : SplitTop(isql.substr(open + 1, close - open - 1))) keys.push_back(NormalExpr(k));
      std::string pred;
      // Starts behind the key list, so only the predicate's WHERE can match. Lower changes no
      // lengths, so the position found is valid in the original text too, and 7 is the length of "
      // where ".
      const auto where = Lower(isql).find(" where ", close);
      if (where != std::string::npos) pred = NormalExpr(isql.substr(where + 7));
      facts.push_back(std::string(*ix[1] == "1" ? "unique " : "") + "index " + *ix[0] + " (" + Join(keys) + ")" +
                      (pred.empty() ? "" : " where " + pred));
    }
    // Groups the rows by foreign key id, since a key over several columns is reported as one row
    // for each column. The pair holds the referring columns and the referenced ones.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> fkCols;
    std::map<std::string, std::string> fkHead;
    // Ordering by seq within an id keeps the two column lists in step, so that position i of one
    // refers to position i of the other.
    for (const auto& fk : c.Query("SELECT id, seq, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(" +
                                  Quote(name) + ") ORDER BY id, seq")) {
      auto& [from, to] = fkCols[*fk[0]];
      from.push_back(*fk[3]);
      if (fk[4]) to.push_back(*fk[4]);
      // Target table and delete rule are the same on each row of a key, so writing them again for
      // a later column changes nothing.
      fkHead[*fk[0]] = *fk[2] + "|" + *fk[5];
    }
    for (auto& [id, cols] : fkCols) {
      const auto bar = fkHead[id].find('|');
      const std::string target = fkHead[id].substr(0, bar);
      if (cols.second.empty())  // REFERENCES t without columns: t's primary key
        for (const auto& k : c.Query("SELECT name FROM pragma_table_info(" + Quote(target) + ") WHERE pk > 0 ORDER BY pk"))
          cols.second.push_back(*k[0]);
      // Lower turns "NO ACTION" or "CASCADE" into the words that the CASE expression on the
      // PostgreSQL side yields.
      facts.push_back("foreign key (" + Join(cols.first) + ") references " + target + " (" + Join(cols.second) +
                      ") on delete " + Lower(fkHead[id].substr(bar + 1)));
    }
    std::sort(facts.begin(), facts.end());
    table.facts.insert(table.facts.end(), facts.begin(), facts.end());
  }
  return cat;
}

// Reads the system catalogues of the current schema only, so other schemas of the same server do
// not enter the comparison. It words its facts as SqliteCatalogue does.
Catalogue PostgresCatalogue(Scratch& c) {
  Catalogue cat;
  const auto tables = c.Query(
      "SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') ORDER BY c.relname");
  // Column names of a constraint's key, in key order.
  auto keyCols = [](const std::string& arr, const std::string& rel) {
    // Builds a scalar subquery as text, to be placed inside a larger SELECT. WITH ORDINALITY keeps
    // the order of the key: a conkey of {3,1} gives the name of column 3 and then that of column
    // 1. The names are joined with ", " just as Join does it.
    return "(SELECT string_agg(a.attname, ', ' ORDER BY k.ord) FROM unnest(" + arr +
           ") WITH ORDINALITY k(num, ord) JOIN pg_attribute a ON a.attrelid = " + rel + " AND a.attnum = k.num)";
  };
  for (const auto& t : tables) {
    const std::string oid = *t[0];
    Table& table = cat[*t[1]];
    // Numbers above 0 leave out the system columns, and dropped columns keep a row that must be
    // skipped. The LEFT JOIN keeps columns without a default, whose expression then reads as NULL.
    // boolCheck stays false because PostgreSQL has a boolean type of its own.
    for (const auto& col : c.Query("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                                   "pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a LEFT JOIN pg_attrdef d "
                                   "ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = " + oid +
                                   " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"))
      table.columns.push_back(Column{*col[0], *col[1], *col[2] == "1", false, col[3]});
    const auto pk = c.Query("SELECT " + keyCols("con.conkey", "con.conrelid") +
                            " FROM pg_constraint con WHERE con.conrelid = " + oid + " AND con.contype = 'p'");
    table.facts.push_back("primary key (" + (pk.empty() ? std::string() : pk[0][0].value_or("")) + ")");

    std::vector<std::string> facts;
    // Constraint names are left out on purpose: the SQLite side has none to set against them.
    for (const auto& u : c.Query("SELECT " + keyCols("con.conkey", "con.conrelid") +
                                 " FROM pg_constraint con WHERE con.conrelid = " + oid + " AND con.contype = 'u'"))
      facts.push_back("unique key (" + *u[0] + ")");
    // Takes just the indexes made by CREATE INDEX. Those behind a primary key or a constraint are
    // excluded, since they are recorded as keys already and would otherwise show up twice.
    for (const auto& ix : c.Query(
             "SELECT i.indexrelid, ic.relname, i.indisunique, pg_get_expr(i.indpred, i.indrelid), i.indnkeyatts "
             "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid WHERE i.indrelid = " + oid +
             " AND NOT i.indisprimary AND NOT EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conindid = i.indexrelid)")) {
      std::vector<std::string> keys;
      // Given a position, pg_get_indexdef returns that one key, column or expression, so no text
      // has to be split here. Positions start at 1, and indnkeyatts leaves out columns that are
      // merely INCLUDEd.
      for (int k = 1; k <= std::stoi(*ix[4]); ++k)
        keys.push_back(NormalExpr(c.Scalar("SELECT pg_get_indexdef(" + *ix[0] + ", " + std::to_string(k) + ", true)")));
      facts.push_back(std::string(*ix[2] == "1" ? "unique " : "") + "index " + *ix[1] + " (" + Join(keys) + ")" +
                      (ix[3] ? " where " + NormalExpr(*ix[3]) : ""));
    }
    for (const auto& fk : c.Query(
             "SELECT " + keyCols("con.conkey", "con.conrelid") + ", cf.relname, " + keyCols("con.confkey", "con.confrelid") +
             ", CASE con.confdeltype WHEN 'a' THEN 'no action' WHEN 'r' THEN 'restrict' WHEN 'c' THEN 'cascade' "
             "WHEN 'n' THEN 'set null' ELSE 'set default' END "
             "FROM pg_constraint con JOIN pg_class cf ON cf.oid = con.confrelid WHERE con.conrelid = " + oid +
             " AND con.contype = 'f'"))
      facts.push_back("foreign key (" + *fk[0] + ") references " + *fk[1] + " (" + *fk[2] + ") on delete " + *fk[3]);
    // The same order of steps as on SQLite: primary key first, then the other facts sorted.
    std::sort(facts.begin(), facts.end());
    table.facts.insert(table.facts.end(), facts.begin(), facts.end());
  }
  return cat;
}

// Whether a SQLite column type stands for a PostgreSQL one under the type rules of the schema:
// ids, days, JSON and texts are TEXT; instants TEXT (or TIMESTAMP); flags INTEGER checked to 0/1;
// counts and money INTEGER; floats REAL; bytes BLOB.
bool SameType(const Column& lite, const Column& pg) {
  const std::string s = Lower(lite.type);
  const std::string& p = pg.type;
  // INTEGER alone is not enough for a flag. Without the check for 0 and 1, SQLite would store a 2
  // where PostgreSQL could not.
  if (p == "boolean") return s == "integer" && lite.boolCheck;
  if (p == "uuid" || p == "date" || p == "jsonb" || p == "text") return s == "text";
  if (p == "timestamp with time zone") return s == "text" || s == "timestamp";
  if (p == "integer" || p == "bigint" || p == "smallint") return s == "integer";
  if (p == "double precision" || p == "real") return s == "real";
  if (p == "bytea") return s == "blob";
  // A PostgreSQL type not listed above fails the comparison, so a migration that brings in a new
  // type needs its rule here first. That includes types with a modifier, which format_type writes
  // in parentheses after the name.
  return false;
}

// Whether two defaults give the same value: casts dropped, flags as 0/1, JSON compared as JSON
// (PostgreSQL writes jsonb back with its members reordered).
bool SameDefault(const Column& lite, const Column& pg) {
  // Two columns without a default agree, and a default on one side only is a difference.
  if (!lite.defaultValue || !pg.defaultValue) return lite.defaultValue.has_value() == pg.defaultValue.has_value();
  auto plain = [](std::string v) {
    // Only a cast at the very end is removed, so "'{}'::jsonb" becomes "'{}'". Blanks are allowed
    // in the type name for types such as "timestamp with time zone". The loop after it peels
    // enclosing parentheses, so "((0))" becomes "0".
    v = std::regex_replace(v, std::regex("::[a-z_ ]+(\\[\\])?$"), "");
    while (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
    return v;
  };
  std::string a = plain(*lite.defaultValue), b = plain(*pg.defaultValue);
  // Writes the PostgreSQL words as SQLite's numbers: a default of true is compared as 1 and false
  // as 0.
  if (pg.type == "boolean") b = b == "true" ? "1" : b == "false" ? "0" : b;
  if (pg.type == "jsonb" && a.size() >= 2 && b.size() >= 2 && a.front() == '\'' && b.front() == '\'') {
    // The last argument makes the parser return a discarded value instead of throwing. The test on
    // a_json below keeps two unreadable texts from counting as equal.
    auto a_json = nlohmann::json::parse(a.substr(1, a.size() - 2), nullptr, false);
    auto b_json = nlohmann::json::parse(b.substr(1, b.size() - 2), nullptr, false);
    return !a_json.is_discarded() && a_json == b_json;
  }
  return a == b;
}

bool HavePostgres() { return store::TestDialectAvailable("postgres"); }

// Takes the last entry as the highest version, so the embedded set has to be ordered and not
// empty. It looks at the SQLite set alone: a version that only PostgreSQL has beyond it shows up
// in BothSetsNumberTheSameMigrations.
std::int64_t LastVersion() { return Embedded("sqlite").back().version; }

// Why the sets cannot yet build the schema up to version `to` alike (`to` itself, or a version
// below it, written for one dialect only), or nothing when they can. Numbers never used are gaps
// in both sets, not missing migrations.
std::optional<std::string> Missing(std::int64_t to) {
  // Each set is held against the other. With SQLite at 1, 2, 4, PostgreSQL at 1, 2, 3, 4 and to =
  // 4, the answer is that 00003 of sqlite is not written yet. If both lacked 3, nothing would be
  // reported, and versions above `to` are ignored.
  std::map<std::string, std::set<std::int64_t>> have;
  for (const char* dialect : {"sqlite", "postgres"})
    for (const auto& m : Embedded(dialect)) have[dialect].insert(m.version);
  for (const auto& [dialect, versions] : have) {
    const auto& other = have[dialect == "sqlite" ? "postgres" : "sqlite"];
    if (!versions.contains(to)) return fmt::format("migration {:05} of {} is not written yet", to, dialect);
    for (auto v : other)
      if (v <= to && !versions.contains(v)) return fmt::format("migration {:05} of {} is not written yet", v, dialect);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Rows for the step tests

constexpr const char* kDay = "'2026-07-01'";
// This and kDay carry their own SQL quotes, so they go into a statement as they are. Passing them
// through Quote would quote them twice.
constexpr const char* kInstant = "'2026-07-01T08:00:00.000000Z'";

// Insert relies on this being the usual 36-character text form when it cuts an id out of its
// quotes.
std::string NewId() { return NewUUIDv7(); }

// Inserts a row into a table another migration owns, filling every required column the caller
// does not give: the first value of an enumerating check, else a value of the column's kind.
// given maps columns to SQL literals. Answers the row's id.
std::string Insert(Scratch& c, const std::string& table, std::map<std::string, std::string> given) {
  struct Col {
    std::string name, type;
    // True when leaving the column out would make the insert fail: it is NOT NULL and has no
    // default.
    bool required;
  };
  std::vector<Col> cols;
  std::string checks;
  if (c.IsPostgres()) {
    // Casting the name to regclass makes an unknown table an error instead of an empty list of
    // columns.
    for (const auto& r : c.Query("SELECT attname, format_type(atttypid, atttypmod), attnotnull AND NOT atthasdef "
                                 "FROM pg_attribute WHERE attrelid = '" + table + "'::regclass AND attnum > 0 "
                                 "AND NOT attisdropped ORDER BY attnum"))
      cols.push_back({*r[0], *r[1], *r[2] == "1"});
    for (const auto& r : c.Query("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = '" + table +
                                 "'::regclass AND contype = 'c'"))
      checks += *r[0] + "\n";
  } else {
    // AND binds tighter than OR, so this reads: NOT NULL without a default, or part of the primary
    // key. Key columns are added because SQLite may report them as nullable.
    for (const auto& r : c.Query("SELECT name, lower(type), \"notnull\" = 1 AND dflt_value IS NULL OR pk > 0 "
                                 "FROM pragma_table_info(" + Quote(table) + ") ORDER BY cid"))
      cols.push_back({*r[0], *r[1], *r[2] == "1"});
    checks = c.Scalar("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = " + Quote(table));
  }
  std::vector<std::string> names, values;
  for (const auto& col : cols) {
    std::string v;
    // A value from the caller wins for an optional column too. Optional columns that are not given
    // are left out of the statement, so that the database's own default or NULL applies.
    if (auto it = given.find(col.name); it != given.end()) v = it->second;
    else if (!col.required) continue;
    else {
      // Each dialect writes the same check differently. "CHECK (status IN ('pending', 'paid'))" on
      // SQLite comes back from PostgreSQL as "CHECK ((status = ANY (ARRAY['pending'::text,
      // 'paid'::text])))". Both patterns capture the first value, here pending.
      std::smatch m;
      const std::regex lite("CHECK\\s*\\(\\s*" + col.name + "\\s+IN\\s*\\(\\s*'([^']*)'", std::regex::icase);
      const std::regex pg("\\(\\(?" + col.name + " = ANY \\(ARRAY\\['([^']*)'");
      const std::string& t = col.type;
      // SQLite has no date type, so a required day is recognised by its name, as with starts_on.
      // The same goes for instants ending in _at.
      const bool dayName = col.name.ends_with("_on") || col.name == "date" || col.name.ends_with("_date");
      // The check comes before the type, since a made-up text would be refused by an enumerating
      // check. Required flags without a default differ by dialect: FALSE on PostgreSQL, but 1 on
      // SQLite, where they are plain integers. A test that reads such a flag should give it
      // explicitly.
      if (std::regex_search(checks, m, c.IsPostgres() ? pg : lite)) v = Quote(m[1]);
      else if (t == "boolean") v = "FALSE";
      else if (t == "integer" || t == "bigint" || t == "smallint" || t == "real" || t == "double precision") v = "1";
      else if (t == "jsonb") v = "'{}'";
      else if (t == "date" || (t == "text" && dayName && !c.IsPostgres())) v = kDay;
      else if (t == "timestamp with time zone" || t == "timestamp" || (!c.IsPostgres() && col.name.ends_with("_at")))
        v = kInstant;
      else v = Quote(NewId());  // ids and free texts: unique, so unique keys never collide
    }
    names.push_back(col.name);
    values.push_back(v);
    // Used entries are taken out, so what is left at the end names no column of the table. That
    // stops the insert before it runs, and a misspelt column cannot pass unnoticed.
    given.erase(col.name);
  }
  if (!given.empty()) throw std::runtime_error(table + ": no column " + given.begin()->first);
  c.Exec("INSERT INTO " + table + " (" + Join(names) + ") VALUES (" + Join(values) + ")");
  // The value is a quoted SQL literal, so the id starts at position 1 and takes 36 characters. An
  // id passed in must therefore be a quoted UUID. A table without an id column gives an empty
  // text.
  const auto at = std::find(names.begin(), names.end(), "id");
  return at == names.end() ? "" : values[at - names.begin()].substr(1, 36);
}

// The ids of one establishment's configuration rows that the step tests build on.
struct Beach {
  // All ids are plain text without quotes, so users of this struct wrap them in Quote.
  std::string establishment, map, zone, pack;
};

// Creates the parents first, because each later row refers to earlier ones through foreign keys.
// It can be called more than once on a database: the ids are new each time, and the fixed codes
// 'A' and 'STD' then belong to another establishment.
Beach MakeBeach(Scratch& c) {
  Beach b;
  const std::string org = Insert(c, "organizations", {{"id", Quote(NewId())}});
  b.establishment = Insert(c, "establishments", {{"id", Quote(NewId())}, {"organization_id", Quote(org)}});
  b.map = NewId();
  c.Exec("INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES (" + Quote(b.map) +
         ", " + Quote(b.establishment) + ", 40, 20, " + kInstant + ", " + kInstant + ")");
  b.zone = NewId();
  c.Exec("INSERT INTO zones (id, establishment_id, map_id, code, assignment_mode, created_at, updated_at) VALUES (" +
         Quote(b.zone) + ", " + Quote(b.establishment) + ", " + Quote(b.map) + ", 'A', 'seat', " + kInstant + ", " +
         kInstant + ")");
  b.pack = NewId();
  c.Exec("INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES (" + Quote(b.pack) + ", " +
         Quote(b.establishment) + ", 'STD', " + kInstant + ", " + kInstant + ")");
  return b;
}

// Names its columns explicitly and leaves out asset and online_excluded, which later migrations
// add. That lets the same helper run before version 4 and after the last one.
std::string AddSpot(Scratch& c, const Beach& b, const std::string& label, const std::string& kind) {
  const std::string id = NewId();
  c.Exec("INSERT INTO spots (id, establishment_id, map_id, zone_id, label, kind, created_at, updated_at) VALUES (" +
         Quote(id) + ", " + Quote(b.establishment) + ", " + Quote(b.map) + ", " + Quote(b.zone) + ", " + Quote(label) +
         ", " + Quote(kind) + ", " + kInstant + ", " + kInstant + ")");
  return id;
}

struct Line {
  std::string booking, line;
};

// A booking with one line assigned to spot.
Line AddBooking(Scratch& c, const Beach& b, const std::string& spot) {
  // Customer, booking and line are inserted in the order in which they refer to each other.
  // Assigning the line to a spot does not take a half day: a test does that itself with
  // AllocateSql.
  const std::string customer = Insert(c, "customers", {{"establishment_id", Quote(b.establishment)}});
  Line l;
  l.booking = Insert(c, "bookings", {{"establishment_id", Quote(b.establishment)}, {"customer_id", Quote(customer)},
                                     {"status", "'confirmed'"}});
  l.line = Insert(c, "booking_lines", {{"establishment_id", Quote(b.establishment)}, {"booking_id", Quote(l.booking)},
                                       {"pack_id", Quote(b.pack)}, {"zone_id", Quote(b.zone)},
                                       {"spot_id", Quote(spot)}, {"assignment_status", "'assigned'"}});
  return l;
}

// One half day of spot taken by a booking line.
std::string AllocateSql(const Beach& b, const std::string& spot, const Line& l, const std::string& day,
                        const std::string& slot) {
  // Returns the statement instead of running it, so a test can pass it to Exec when it must
  // succeed or to Try when a refusal is expected. The id is new on each call, so a Unique outcome
  // comes from another key than the id.
  return "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, "
         "created_at) VALUES (" + Quote(NewId()) + ", " + Quote(b.establishment) + ", " + Quote(spot) + ", " +
         Quote(day) + ", " + Quote(slot) + ", 'booking', " + Quote(l.booking) + ", " + Quote(l.line) + ", " +
         kInstant + ")";
}

class SchemaSteps : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes before the database is created, so an unavailable dialect is skipped and db_ stays
    // null. GoogleTest does not run the body of a test that was skipped in SetUp.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    db_ = std::make_unique<Scratch>(GetParam());
  }
  Scratch& c() { return *db_; }
  // Returns the count as text, which is why the tests compare it with "1" and not 1.
  std::string Count(const std::string& table, const std::string& where = "") {
    return c().Scalar("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }
  std::unique_ptr<Scratch> db_;
};

// Names each instance after its dialect, so a failing test shows which database it ran on.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaSteps, ::testing::ValuesIn(store::TestDialects()),
                         [](const auto& info) { return info.param; });

// 00004 rewrites spots (a table rebuild on SQLite): every spot row stays, the rows that refer to
// spots are neither deleted nor cleared, and foreign keys are enforced again afterwards.
TEST_P(SchemaSteps, SpotRebuildKeepsSpotsAndTheRowsThatReferToThem) {
  if (auto why = Missing(4)) GTEST_SKIP() << *why;
  // Stops one version early so that the rows below exist before the step under test runs over
  // them.
  db_->Migrate(3);
  const Beach b = MakeBeach(c());
  const std::string palm = AddSpot(c(), b, "A1", "palm");
  const std::string umbrella = AddSpot(c(), b, "A2", "umbrella");
  // The two spots play different parts. The palm gets a booking line and an allocation, the
  // umbrella only a block, so that at the end deleting the first is refused and deleting the
  // second succeeds.
  const Line l = AddBooking(c(), b, palm);
  c().Exec(AllocateSql(b, palm, l, "2026-07-01", "AM"));
  Insert(c(), "spot_blocks", {{"establishment_id", Quote(b.establishment)}, {"spot_id", Quote(umbrella)},
                              {"slots", "'FULL'"}});

  db_->Migrate(4);

  EXPECT_EQ(Count("spots"), "2");
  EXPECT_EQ(Count("spots", "id = " + Quote(palm) + " AND kind = 'palm' AND label = 'A1' AND asset IS NULL"), "1");
  // Filtering by spot_id catches both kinds of loss: a deleted row and a row whose reference was
  // set to NULL would each bring the count to 0.
  EXPECT_EQ(Count("spot_allocations", "spot_id = " + Quote(palm)), "1");
  EXPECT_EQ(Count("spot_blocks", "spot_id = " + Quote(umbrella)), "1");
  EXPECT_EQ(Count("booking_lines", "spot_id = " + Quote(palm)), "1");
  // SQLite only, as enforcement there is a setting of the connection that a rebuild may switch
  // off. The first line shows that it is on again, the second that no stored row breaks a
  // reference: foreign_key_check returns a row for each violation.
  if (!c().IsPostgres()) {
    EXPECT_EQ(c().Scalar("PRAGMA foreign_keys"), "1");
    EXPECT_TRUE(c().Query("PRAGMA foreign_key_check").empty());
  }

  // The wider kinds are accepted, others still refused; the references still hold.
  EXPECT_EQ(c().Try("UPDATE spots SET kind = 'hammock', asset = 'kit/hammock-2' WHERE id = " + Quote(umbrella)),
            Outcome::Ok);
  EXPECT_EQ(c().Try("UPDATE spots SET kind = 'boat' WHERE id = " + Quote(umbrella)), Outcome::Check);
  EXPECT_NE(c().Try("DELETE FROM spots WHERE id = " + Quote(palm)), Outcome::Ok);  // its allocation holds it
  // Just the spot id is made up here and the rest of the row is valid, so the refusal has to come
  // from the reference to spots.
  EXPECT_EQ(c().Try("INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, slots, created_at, "
                    "updated_at) VALUES (" + Quote(NewId()) + ", " + Quote(b.establishment) + ", " + Quote(NewId()) +
                    ", " + kDay + ", " + kDay + ", 'FULL', " + kInstant + ", " + kInstant + ")"),
            Outcome::ForeignKey);
  EXPECT_EQ(c().Try("DELETE FROM spots WHERE id = " + Quote(umbrella)), Outcome::Ok);
  EXPECT_EQ(Count("spot_blocks"), "0");  // blocks go with their spot
}

// A rebuild that would commit dangling references is refused and leaves the table as it was.
TEST_P(SchemaSteps, SpotRebuildRefusesDanglingReferences) {
  if (c().IsPostgres()) GTEST_SKIP() << "the rebuild is SQLite's";
  if (auto why = Missing(4)) GTEST_SKIP() << *why;
  db_->Migrate(3);
  const Beach b = MakeBeach(c());
  AddSpot(c(), b, "A1", "palm");
  // A block of a spot that does not exist, written past the foreign keys.
  c().db().WithConnection(Context::Background(), true, [&](store::Querier& q) {
    q.ExecScript(Context::Background(),
                 "PRAGMA foreign_keys = OFF; INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, "
                 "slots, created_at, updated_at) VALUES (" + Quote(NewId()) + ", " + Quote(b.establishment) + ", " +
                 Quote(NewId()) + ", " + kDay + ", " + kDay + ", 'FULL', " + kInstant + ", " + kInstant +
                 "); PRAGMA foreign_keys = ON;");
  });

  // The lines below check what the refused step leaves behind: the spot is still there, foreign
  // keys are enforced, and the asset column that version 4 adds is absent, so the table has its
  // old shape.
  EXPECT_ANY_THROW(db_->Migrate(4));
  EXPECT_EQ(Count("spots"), "1");
  EXPECT_EQ(c().Scalar("PRAGMA foreign_keys"), "1");
  EXPECT_TRUE(c().Query("SELECT 1 FROM pragma_table_info('spots') WHERE name = 'asset'").empty());
}

// 00013 adds columns to tables that already hold rows: those rows read the zero values.
TEST_P(SchemaSteps, ColumnsAddedLaterGiveExistingRowsTheirZeroValues) {
  if (auto why = Missing(13)) GTEST_SKIP() << *why;
  db_->Migrate(12);
  // Each table checked below gets one row before the step, so a count of 1 means that the old row
  // reads the expected values.
  const Beach b = MakeBeach(c());
  const std::string spot = AddSpot(c(), b, "A1", "umbrella");
  const Line l = AddBooking(c(), b, spot);
  c().Exec("INSERT INTO agreements (id, establishment_id, name, action, created_at, updated_at) VALUES (" +
           Quote(NewId()) + ", " + Quote(b.establishment) + ", 'Hotel', '{}', " + kInstant + ", " + kInstant + ")");
  c().Exec("INSERT INTO extras (id, establishment_id, code, pricing_unit, created_at, updated_at) VALUES (" +
           Quote(NewId()) + ", " + Quote(b.establishment) + ", 'CHAIR', 'per_day', " + kInstant + ", " + kInstant + ")");

  db_->Migrate(13);

  EXPECT_EQ(Count("agreements", "requirement = '' AND target IS NULL AND partner_id IS NULL AND quota IS NULL"), "1");
  // SQLite reads FALSE as 0, so one condition serves its integer flags and PostgreSQL's booleans.
  EXPECT_EQ(Count("extras", "show_on_map = FALSE AND map_label = ''"), "1");
  EXPECT_EQ(Count("spots", "online_excluded = FALSE"), "1");
  EXPECT_EQ(Count("bookings", "id = " + Quote(l.booking) +
                                  " AND partner_amount = 0 AND group_name = '' AND group_origin = '' AND partner_id IS NULL"),
            "1");
}

// The keys and checks that stop a half day, a quota unit or a code from being given twice.
TEST_P(SchemaSteps, KeysRefuseDuplicatesThatWouldDoubleSell) {
  if (auto why = Missing(LastVersion())) GTEST_SKIP() << *why;
  db_->Migrate(LastVersion());
  const Beach b = MakeBeach(c());
  // A second establishment shows that promo codes are unique within an establishment and not
  // across all of them.
  const Beach other = MakeBeach(c());
  const std::string a1 = AddSpot(c(), b, "A1", "umbrella");
  const std::string a2 = AddSpot(c(), b, "A2", "umbrella");
  const Line l1 = AddBooking(c(), b, a1);
  const Line l2 = AddBooking(c(), b, a2);
  const std::string e = Quote(b.establishment);

  const std::string agreement = NewId();
  c().Exec("INSERT INTO agreements (id, establishment_id, code, name, action, created_at, updated_at) VALUES (" +
           Quote(agreement) + ", " + e + ", 'Hotel-Sole', 'Hotel Sole', '{}', " + kInstant + ", " + kInstant + ")");
  // The code is an SQL literal and not a plain text, so that callers can pass NULL. A real code
  // therefore comes with its quotes, unlike in promoSql, which adds them itself.
  auto agreementSql = [&](const std::string& est, const std::string& code) {
    return "INSERT INTO agreements (id, establishment_id, code, name, action, created_at, updated_at) VALUES (" +
           Quote(NewId()) + ", " + Quote(est) + ", " + code + ", 'x', '{}', " + kInstant + ", " + kInstant + ")";
  };
  auto promoSql = [&](const std::string& est, const std::string& code) {
    return "INSERT INTO promo_codes (id, establishment_id, code, action, created_at, updated_at) VALUES (" +
           Quote(NewId()) + ", " + Quote(est) + ", " + Quote(code) + ", '{}', " + kInstant + ", " + kInstant + ")";
  };
  // The cap is an SQL literal too: "5" sets one and "NULL" leaves the counter without a cap.
  auto usageSql = [&](const std::string& slot, int used, const std::string& max) {
    return "INSERT INTO agreement_quota_usage (establishment_id, agreement_id, date, slot, used, max_units, "
           "release_on, updated_at) VALUES (" + e + ", " + Quote(agreement) + ", " + kDay + ", " + Quote(slot) + ", " +
           std::to_string(used) + ", " + max + ", " + kDay + ", " + kInstant + ")";
  };
  auto quotaAllocSql = [&](const Line& l, const std::string& slot) {
    return "INSERT INTO agreement_quota_allocations (id, establishment_id, agreement_id, booking_id, booking_line_id, "
           "date, slot, created_at) VALUES (" + Quote(NewId()) + ", " + e + ", " + Quote(agreement) + ", " +
           Quote(l.booking) + ", " + Quote(l.line) + ", " + kDay + ", " + Quote(slot) + ", " + kInstant + ")";
  };
  auto poolSql = [&](bool system) {
    return "INSERT INTO pools (id, establishment_id, zone_id, component_code, system_managed, created_at, updated_at) "
           "VALUES (" + Quote(NewId()) + ", " + e + ", " + Quote(b.zone) + ", 'spot', " + (system ? "TRUE" : "FALSE") +
           ", " + kInstant + ", " + kInstant + ")";
  };
  auto poolUsageSql = [&](const std::string& pool, const std::string& slot, int used) {
    return "INSERT INTO pool_usage (establishment_id, pool_id, date, slot, used, updated_at) VALUES (" + e + ", " +
           Quote(pool) + ", " + kDay + ", " + Quote(slot) + ", " + std::to_string(used) + ", " + kInstant + ")";
  };
  // The pool whose counters are tested. It has no zone, so it does not meet the key that allows
  // one system pool per zone.
  const std::string chairs = NewId();
  c().Exec("INSERT INTO pools (id, establishment_id, component_code, capacity, created_at, updated_at) VALUES (" +
           Quote(chairs) + ", " + e + ", 'chair', 40, " + kInstant + ", " + kInstant + ")");
  const std::string season = NewId();
  c().Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) VALUES (" +
           Quote(season) + ", " + e + ", 2026, '2026-05-01', '2026-09-30', " + kInstant + ", " + kInstant + ")");
  // The rate period is an SQL literal. NULL stands for a price that covers the whole season.
  auto fixedSql = [&](const std::string& ratePeriod) {
    return "INSERT INTO fixed_duration_prices (id, establishment_id, season_id, pack_id, formula, price_category, "
           "rate_period_code, amount, created_at, updated_at) VALUES (" + Quote(NewId()) + ", " + e + ", " +
           Quote(season) + ", " + Quote(b.pack) + ", 'week', '', " + ratePeriod + ", 15000, " + kInstant + ", " +
           kInstant + ")";
  };

  struct Case {
    const char* what;
    std::string sql;
    Outcome want;
  };
  // Run in this order on one database, and each accepted row sets up later cases. Line l1 is tried
  // on a2 while a2 is still free, so only a key on the line can refuse it. After l2 takes a2, the
  // spot would refuse it too. Caps and negatives use PM because AM already has a row and would
  // answer Unique. A counter of 5 with cap 5 passes and 6 fails. Two agreements with a NULL code
  // are accepted, but a second NULL rate period is refused, so that key must treat NULL as a
  // value.
  const Case cases[] = {
      {"first half day of a spot", AllocateSql(b, a1, l1, "2026-07-01", "AM"), Outcome::Ok},
      {"same spot and half day again, other line", AllocateSql(b, a1, l2, "2026-07-01", "AM"), Outcome::Unique},
      {"same spot, other half day", AllocateSql(b, a1, l1, "2026-07-01", "PM"), Outcome::Ok},
      {"same line on a second spot at once", AllocateSql(b, a2, l1, "2026-07-01", "AM"), Outcome::Unique},
      {"other line on the second spot", AllocateSql(b, a2, l2, "2026-07-01", "AM"), Outcome::Ok},
      {"quota counter within its cap", usageSql("AM", 5, "5"), Outcome::Ok},
      {"quota counter for the same half day again", usageSql("AM", 0, "NULL"), Outcome::Unique},
      {"quota counter past its cap", usageSql("PM", 6, "5"), Outcome::Check},
      {"quota counter below zero", usageSql("PM", -1, "NULL"), Outcome::Check},
      {"quota units of a line", quotaAllocSql(l1, "AM"), Outcome::Ok},
      {"quota units of the same line and half day again", quotaAllocSql(l1, "AM"), Outcome::Unique},
      {"promo code", promoSql(b.establishment, "Summer26"), Outcome::Ok},
      {"promo code in another letter case", promoSql(b.establishment, "SUMMER26"), Outcome::Unique},
      {"promo code of another establishment", promoSql(other.establishment, "summer26"), Outcome::Ok},
      {"agreement code in another letter case", agreementSql(b.establishment, "'HOTEL-SOLE'"), Outcome::Unique},
      {"agreements without a code", agreementSql(b.establishment, "NULL"), Outcome::Ok},
      {"a second agreement without a code", agreementSql(b.establishment, "NULL"), Outcome::Ok},
      {"pool counter of a half day", poolUsageSql(chairs, "AM", 3), Outcome::Ok},
      {"pool counter of the same half day again", poolUsageSql(chairs, "AM", 0), Outcome::Unique},
      {"pool counter below zero", poolUsageSql(chairs, "PM", -1), Outcome::Check},
      {"system pool of a zone", poolSql(true), Outcome::Ok},
      {"second system pool of the zone", poolSql(true), Outcome::Unique},
      {"other pool of the zone", poolSql(false), Outcome::Ok},
      {"whole-season fixed price", fixedSql("NULL"), Outcome::Ok},
      {"whole-season fixed price again", fixedSql("NULL"), Outcome::Unique},
      {"fixed price of a rate period", fixedSql("'HIGH'"), Outcome::Ok},
  };
  for (const auto& k : cases) {
    std::string message;
    const Outcome got = c().Try(k.sql, &message);
    // EXPECT lets the remaining cases run after a failure. One wrong outcome can cause more, since
    // later cases build on the rows before them, so the first failure is the one to read.
    EXPECT_EQ(got, k.want) << k.what << ": got " << OutcomeName(got) << ", want " << OutcomeName(k.want) << " "
                           << message;
  }
}


// Compares the names in order, so a missing, extra or differently named migration on either side
// fails. It needs no database and also runs where PostgreSQL is absent.
TEST(SchemaCatalog, BothSetsNumberTheSameMigrations) {
  std::vector<std::string> lite, pg;
  for (const auto& m : Embedded("sqlite")) lite.push_back(m.name);
  for (const auto& m : Embedded("postgres")) pg.push_back(m.name);
  EXPECT_EQ(lite, pg);
}

// Rules PostgreSQL keeps with constraints that SQLite cannot add to an existing table, so
// SQLite keeps them with triggers instead. Each is accepted only while its trigger exists.
struct TriggerRule {
  const char* table;
  const char* trigger;                 // the SQLite trigger that stands in
  const char* notNullColumn;           // NOT NULL on PostgreSQL only (or empty)
  std::vector<std::string> postgresOnly;  // facts of the PostgreSQL table only (their beginnings)
};

const std::vector<TriggerRule>& TriggerRules() {
  // Both rules hang on one trigger because they are two halves of one constraint: the foreign key
  // on the PostgreSQL side needs a unique key on the columns it refers to. The empty column name
  // in the second rule matches no column, so that rule only removes a fact.
  static const std::vector<TriggerRule> rules = {
      {"cash_sessions", "cash_sessions_register_required_ins", "register_id",
       {"foreign key (establishment_id, register_id) references cash_registers (establishment_id, id)"}},
      {"cash_registers", "cash_sessions_register_required_ins", "", {"unique key (establishment_id, id)"}},
  };
  return rules;
}

TEST(SchemaCatalog, DialectsBuildTheSameSchema) {
  if (!HavePostgres()) GTEST_SKIP() << "VELMORA_TEST_DATABASE_URL is not set";
  if (auto why = Missing(LastVersion())) GTEST_SKIP() << *why;
  Scratch lite("sqlite"), pg("postgres");
  lite.Migrate(LastVersion());
  pg.Migrate(LastVersion());
  // Both catalogues stay modifiable, since the accepted differences are taken out of them before
  // the comparison.
  Catalogue a = SqliteCatalogue(lite);
  Catalogue b = PostgresCatalogue(pg);

  std::vector<std::string> namesA, namesB;
  for (const auto& [name, _] : a) namesA.push_back(name);
  for (const auto& [name, _] : b) namesB.push_back(name);
  // Stops the test on a difference, because the loop further down looks up each SQLite table on
  // the PostgreSQL side with at(), which throws for a missing name.
  ASSERT_EQ(namesA, namesB);
  // The number is fixed, so a table lost from both sets at once is noticed as well. A migration
  // that adds or drops a table has to change it.
  EXPECT_EQ(namesA.size(), 92u + 1u) << "the schema's 92 tables and the version table";

  // The last booking code of a prefix reads a byte-order range: SQLite's unique key on
  // (establishment_id, code) already compares bytes, PostgreSQL needs a "C"-collated twin.
  for (auto& [name, table] : b)
    std::erase_if(table.facts, [](const std::string& f) { return f.starts_with("index bookings_establishment_code_c_idx "); });
  // Only servers sharing a PostgreSQL database read the outbox by writing transaction, and only
  // their dispatchers claim it an establishment at a time.
  std::erase_if(b["outbox_events"].facts, [](const std::string& f) {
    // The blank at the end closes the name, so an index with a longer name is still compared. A
    // unique index would stay as well, since its fact begins with "unique index".
    return f.starts_with("index outbox_events_tx_idx ") || f.starts_with("index outbox_events_pending_group_idx ");
  });
  // Removed from the SQLite side only: an index of this name on PostgreSQL would still be
  // reported.
  std::erase_if(a["outbox_events"].facts, [](const std::string& f) { return f.starts_with("index outbox_events_pending_idx "); });

  // If the trigger is gone, the rule is passed over and the difference stays in the catalogues, so
  // the comparison below fails.
  for (const auto& rule : TriggerRules()) {
    if (!a.contains(rule.table) ||
        lite.Scalar("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = " + Quote(rule.trigger)) != "1")
      continue;
    // The two sides are met halfway: the SQLite column is marked not null, as the trigger enforces
    // it, and the facts that only PostgreSQL can state are removed from its list.
    for (auto& col : a[rule.table].columns)
      if (col.name == rule.notNullColumn) col.notNull = true;
    auto& facts = b[rule.table].facts;
    for (const auto& only : rule.postgresOnly)
      std::erase_if(facts, [&](const std::string& f) { return f.starts_with(only); });
  }

  for (const auto& [name, ta] : a) {
    SCOPED_TRACE("table " + name);
    const Table& tb = b.at(name);
    std::vector<std::string> colsA, colsB;
    // Name, position and nullability are compared in one go by putting "not null" behind the name.
    for (const auto& col : ta.columns) colsA.push_back(col.name + (col.notNull ? " not null" : ""));
    for (const auto& col : tb.columns) colsB.push_back(col.name + (col.notNull ? " not null" : ""));
    EXPECT_EQ(colsA, colsB);
    // The loops below use one index for both column lists, which would run past the shorter one if
    // the lengths differed.
    if (colsA.size() != colsB.size()) continue;
    for (std::size_t i = 0; i < ta.columns.size(); ++i)
      EXPECT_TRUE(SameType(ta.columns[i], tb.columns[i]))
          << name << "." << ta.columns[i].name << ": " << ta.columns[i].type << " / " << tb.columns[i].type;
    for (std::size_t i = 0; i < ta.columns.size(); ++i)
      EXPECT_TRUE(SameDefault(ta.columns[i], tb.columns[i]))
          << name << "." << ta.columns[i].name << " default: " << ta.columns[i].defaultValue.value_or("none") << " / "
          << tb.columns[i].defaultValue.value_or("none");
    // Sorted again because set_difference needs the whole list in order, while the stored facts
    // begin with the primary key. The two differences then name the facts found on one side only.
    std::vector<std::string> fa = ta.facts, fb = tb.facts, onlyA, onlyB;
    std::sort(fa.begin(), fa.end());
    std::sort(fb.begin(), fb.end());
    std::set_difference(fa.begin(), fa.end(), fb.begin(), fb.end(), std::back_inserter(onlyA));
    std::set_difference(fb.begin(), fb.end(), fa.begin(), fa.end(), std::back_inserter(onlyB));
    EXPECT_TRUE(onlyA.empty() && onlyB.empty())
        << "SQLite only: " << Join(onlyA, "; ") << "\nPostgreSQL only: " << Join(onlyB, "; ");
  }
}

}  // namespace
}  // namespace velmora::migrations
