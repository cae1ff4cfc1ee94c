// velmora: the server program. Commands: serve (default), migrate up|status, version.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"
#include "migrations/runner.h"
#include "store/db.h"

namespace {

using namespace velmora;

int Usage() {
  std::fprintf(stderr,
               "usage: velmora [serve | migrate up | migrate status | version]\n");
  return 2;
}

// Where the database is. Read from the environment until the settings are parsed in one place.
struct DatabaseSettings {
  std::string databaseURL;  // DATABASE_URL
  std::string dataDir;      // VELMORA_DATA_DIR, "data" when unset
};

DatabaseSettings ReadDatabaseSettings() {
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };
  return {env("DATABASE_URL", ""), env("VELMORA_DATA_DIR", "data")};
}

// PostgreSQL when DATABASE_URL names it, else the SQLite file velmora.db of the data folder.
std::unique_ptr<store::DB> OpenDB(const Context& ctx, const DatabaseSettings& s) {
  try {
    std::string_view url = s.databaseURL;
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return store::Open(ctx, url, "", false);
    std::filesystem::path dir(s.dataDir);
    if (!std::filesystem::exists(dir)) {
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec);
    }
    return store::Open(ctx, "", (dir / "velmora.db").string(), false);
  } catch (...) {
    errors::Rethrow("app: open database");
  }
}

int Migrate(std::string_view what) {
  auto ctx = Context::Background();
  auto db = OpenDB(ctx, ReadDatabaseSettings());
  auto runner = migrations::NewRunner(*db, db->Dialect());
  if (what == "up") {
    auto applied = runner.Up(ctx);
    if (applied.empty()) std::printf("no pending migrations\n");
    for (auto v : applied) std::printf("applied %05lld\n", static_cast<long long>(v));
    return 0;
  }
  auto list = runner.List(ctx);
  if (list.empty()) std::printf("no migrations known\n");
  for (const auto& s : list) {
    if (s.appliedAt) {
      std::printf("%s  applied %s\n", s.name.c_str(), FormatRFC3339(*s.appliedAt).c_str());
    } else {
      std::printf("%s  pending\n", s.name.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version" || cmd == "--version") {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }
  if (cmd == "serve") {
    std::fprintf(stderr, "velmora: the server is not built yet; only 'velmora version' and 'velmora migrate' work\n");
    return 1;
  }
  if (cmd == "migrate") {
    std::string_view what = argc > 2 ? argv[2] : "";
    if (argc != 3 || (what != "up" && what != "status")) return Usage();
    try {
      return Migrate(what);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora: %s\n", e.what());
      return 1;
    }
  }
  return Usage();
}
