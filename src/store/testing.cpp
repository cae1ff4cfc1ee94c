/*
 * Gives a test its own database: an in-memory SQLite one, or a newly named schema on the
 * PostgreSQL server that the environment points to. The constructor creates the schema over a
 * short-lived connection and then opens `db` on it; the destructor closes `db` first and drops the
 * schema afterwards.
 */
#include "store/testing.h"

#include <cstdlib>

#include "core/uuid.h"

namespace velmora::store {

namespace {
std::string ServerURL() {
  const char* url = std::getenv("VELMORA_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}
}  // namespace

std::vector<std::string> TestDialects() {
  std::vector<std::string> out{"sqlite"};
  if (!ServerURL().empty()) out.emplace_back("postgres");
  return out;
}

bool TestDialectAvailable(const std::string& dialect) { return dialect != "postgres" || !ServerURL().empty(); }

OpenOptions TestDB::TestOptions() {
  OpenOptions o;
  if (const char* n = std::getenv("VELMORA_TEST_STATEMENT_CACHE"); n != nullptr && *n != '\0') {
    o.statementCache = std::stoul(n);
  }
  return o;
}

TestDB::TestDB(const std::string& dialect, const OpenOptions& options) {
  auto ctx = Context::Background();
  if (dialect != "postgres") {
    db = Open(ctx, "", "", true, options);
    return;
  }
  auto server = ServerURL();
  if (server.empty()) throw errors::Error("store: VELMORA_TEST_DATABASE_URL is not set");
  schema = "t_" + NewUUIDv7();
  // The name goes unquoted into CREATE SCHEMA and DROP SCHEMA, where a UUID's hyphens would be a
  // syntax error.
  std::erase(schema, '-');
  {
    auto admin = Open(ctx, server, "", false);
    admin->ExecScript(ctx, "CREATE SCHEMA " + schema);
  }
  // %3D is an encoded equals sign: the server receives -csearch_path=t_..., so unqualified table
  // names resolve inside this schema.
  url = server + (server.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  db = Open(ctx, url, "", false, options);
}

TestDB::~TestDB() {
  if (db) db->Close();
  if (schema.empty()) return;
  try {
    auto ctx = Context::Background();
    auto admin = Open(ctx, ServerURL(), "", false);
    admin->ExecScript(ctx, "DROP SCHEMA " + schema + " CASCADE");
  } catch (...) {  // NOLINT(bugprone-empty-catch): a leftover schema of a throw-away server
  }
}

}  // namespace velmora::store
