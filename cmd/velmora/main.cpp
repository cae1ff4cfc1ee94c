// velmora: the server program. Commands: serve (default), migrate up|status, backup <file>, version, help.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "errors/errors.h"
#include "app/app.h"
#include "config/config.h"
#include "migrations/runner.h"
#include "store/backup.h"
#include "store/db.h"

namespace {

using namespace velmora;

// Asked for, the usage is the answer (exit code 0); after a bad command line it is the error.
int Usage(std::FILE* out = stderr) {
  std::fprintf(out, "usage: velmora [serve | migrate up | migrate status | backup <file> | version | help]\n");
  return out == stderr ? 2 : 0;
}

// Blocked before any thread exists, so every thread inherits the mask and the application's own
// signal watch is the one that takes them; otherwise the kernel may hand one to a thread that
// still has the default action and the process dies with its requests in flight.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A command that reads an existing SQLite database, started where the data folder resolves to
// nothing (another working folder, a missing VELMORA_DATA_DIR), says which folder it looked in.
bool NoDatabase(const config::Config& cfg, std::string_view command) {
  if (!cfg.DatabaseURL.empty() || std::filesystem::exists(app::SQLitePath(cfg))) return false;
  std::fprintf(stderr,
               "velmora: %.*s: no database at %s (VELMORA_DATA_DIR names the server's data folder; a relative "
               "one is taken from the current folder; `velmora migrate up` creates a database)\n",
               static_cast<int>(command.size()), command.data(), app::SQLitePath(cfg).c_str());
  return true;
}

int Migrate(std::string_view what) {
  const auto cfg = config::FromEnvironment();
  auto ctx = WithLogger(Context::Background(), NewJSONLogger(cfg.LogLevel));
  // A status never makes a database: a data folder resolved somewhere unexpected must not pass
  // for a fresh installation with everything pending.
  if (what == "status" && NoDatabase(cfg, "migrate status")) return 1;
  auto db = app::OpenDB(ctx, cfg);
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

// A consistent copy of the live SQLite database, taken beside the running server.
int Backup(const std::string& target) {
  const auto cfg = config::FromEnvironment();
  if (!cfg.DatabaseURL.empty()) {
    std::fprintf(stderr, "velmora: backup: the database is on PostgreSQL (DATABASE_URL): back it up with pg_dump\n");
    return 1;
  }
  if (NoDatabase(cfg, "backup")) return 1;
  store::BackupSQLite(Context::Background(), app::SQLitePath(cfg), target);
  std::printf("backup written to %s\n", std::filesystem::absolute(target).c_str());
  return 0;
}

// A command's failure is its text on standard error and exit code 1.
template <class F>
int Guarded(F&& command) {
  try {
    return command();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // What this program writes (the database and its WAL and shared memory, backups, mails,
  // certificates) is its owner's alone.
  ::umask(077);
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version" || cmd == "--version") {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") return Usage(stdout);
  if (cmd == "serve") {
    if (argc > 2) return Usage();
    BlockStopSignals();
    return Guarded([] {
      app::Options opts;
      opts.Version = VELMORA_VERSION;
      auto a = app::App::New(config::FromEnvironment(), opts);
      a->Run(Context::Background());
      return 0;
    });
  }
  if (cmd == "migrate") {
    std::string_view what = argc > 2 ? argv[2] : "";
    if (argc != 3 || (what != "up" && what != "status")) return Usage();
    return Guarded([what] { return Migrate(what); });
  }
  if (cmd == "backup") {
    if (argc != 3 || std::string_view(argv[2]).empty()) return Usage();
    return Guarded([target = std::string(argv[2])] { return Backup(target); });
  }
  std::fprintf(stderr, "velmora: unknown command \"%.*s\"\n", static_cast<int>(cmd.size()), cmd.data());
  return Usage();
}
