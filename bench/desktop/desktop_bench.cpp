// The desktop program's start on a large database (from the launcher's start to the panel
// being shown) and a backup of that database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/uuid.h"
#include "desktop/ui.h"
#include "launcher.h"
#include "quick.h"
#include "store/backup.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// Quits as soon as the launcher hands it the menu: the panel is up.
class ReadyUI : public desktop::UI {
 public:
  void Notify(const std::string&, const std::string&) override {}
  void NotifyPage(const std::string&, const std::string&, const std::string&) override {}
  void OpenFolder(const std::string&) override {}
  void OpenURL(const std::string&) override {}
  void Quit() override {}
  // Notes the moment and returns at once instead of waiting for the user, so that the launcher's
  // own Run can come to its end.
  void Run(const Context&, const std::vector<desktop::MenuItem>&) override { ready_at = std::chrono::steady_clock::now(); }
  void SetMenu(const std::vector<desktop::MenuItem>&) override {}
  std::chrono::steady_clock::time_point ready_at;
};

// Reports autostart as off and ignores changes, so a start made here does not register the program
// with the system.
class NoAutostart : public desktop::Autostart {
 public:
  bool Enabled() override { return false; }
  void SetEnabled(bool) override {}
};

// Both the setup and the measured starts use these options. The Env lookup finds nothing for
// whatever name it is given, so values in the shell do not reach the launcher through it.
desktopapp::LauncherOptions Options(const fs::path& data) {
  desktopapp::LauncherOptions o;
  o.DataDir = data.string();
  o.Autostart = std::make_shared<NoAutostart>();
  o.UpdateCheckEnvOff = true;
  o.Env = [](std::string_view) { return std::optional<std::string>(); };
  return o;
}

// A data folder whose database holds about mb megabytes, made once per process.
const fs::path& LargeDataFolder() {
  // The static makes the lambda run on the first call; later calls get the same path. The new UUID
  // keeps runs from sharing a folder.
  static const fs::path data = [] {
    auto dir = fs::temp_directory_path() / ("velmora-desktop-bench-" + NewUUIDv7());
    ReadyUI ui;
    desktopapp::Launcher(Options(dir)).Run(Context::Background(), ui);  // schema and key
    // Exit backups would be counted in every start.
    std::ofstream(dir / "desktop.json") << R"({"backup_on_exit":false,"backup_daily":false,"settings_version":2})";
    // Drops the copies that the first start left. The iterator throws if the folder is missing, so
    // this has to follow that start.
    for (const auto& e : fs::directory_iterator(dir / "backups")) fs::remove(e.path());
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "velmora.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    // The filler is written in rows of 65,536 bytes, 16 to the mebibyte: 200 asks for 3,200 rows.
    const long mb = bench::Scale(200, 2);
    const auto sql = "CREATE TABLE bench_filler (b BLOB);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(mb * 16) + ") INSERT INTO bench_filler SELECT randomblob(65536) FROM n;";
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) throw std::runtime_error(err);
    // If the database keeps a write-ahead log, this moves its content into the main file.
    // Otherwise the file's size would miss part of the filler and the next start would meet a long
    // log.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return dir;
  }();
  return data;
}

void BM_TimeToReady(benchmark::State& state) {
  const auto& data = LargeDataFolder();
  for (auto _ : state) {
    ReadyUI ui;
    const auto t0 = std::chrono::steady_clock::now();
    desktopapp::Launcher(Options(data)).Run(Context::Background(), ui);
    // Counts from before the launcher is constructed until the panel is up. Closing down happens
    // after ready_at and is left out, which is why the benchmark uses manual time.
    state.SetIterationTime(std::chrono::duration<double>(ui.ready_at - t0).count());
  }
  state.counters["db_mb"] = static_cast<double>(fs::file_size(data / "velmora.db")) / (1024 * 1024);
}
BENCHMARK(BM_TimeToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BackupLargeDatabase(benchmark::State& state) {
  const auto& data = LargeDataFolder();
  const auto target = data / "bench-backup.db";
  for (auto _ : state) {
    // The removal is timed too, but it gives each backup a target that does not exist yet. On the
    // first pass there is nothing to remove, which is not an error.
    fs::remove(target);
    store::BackupSQLite(Context::Background(), (data / "velmora.db").string(), target.string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(data / "velmora.db")));
  // Leaves the shared folder as it was found, without a second large file.
  fs::remove(target);
}
BENCHMARK(BM_BackupLargeDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The folder outlives the benchmarks that share it, so it is removed here, after the last of them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(LargeDataFolder());
  return 0;
}
