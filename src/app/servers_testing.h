#pragma once
// For tests across processes: several `velmora serve` programs on one database, each a process
// of its own with a data folder of its own, as a host runs them behind a proxy.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/served_testing.h"
#include "core/program_testing.h"

namespace velmora::app::apptest {

// Whether done came to hold within the limit, asked every 100 ms.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One running server program; its standard error (the JSON log) is collected as it comes.
class ServerProcess : public velmora::testing::Program {
 public:
  ServerProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& dir)
      : velmora::testing::Program(VELMORA_SERVER_PROGRAM, {"serve"}, env, dir) {}

  // The address of "velmora listening"; empty when the program never got there.
  std::string WaitListening(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    static const std::string kListening = "\"msg\":\"velmora listening\"";
    if (!WaitForErr(kListening, timeout)) return "";
    const auto text = Err();
    const auto at = text.find(kListening);
    const auto begin = text.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    return nlohmann::json::parse(text.substr(from, text.find('\n', at) - from), nullptr, false).value("addr", "");
  }
  std::string addr;
};

// Starts n development servers on the database at database_url (a PostgreSQL address), each
// with the data folder dir/server-<i>, the same secret key and the same first owner
// (testing::ServedEnv); env adds to or replaces their environment. The first starts alone (it
// migrates the database and creates the owner), the others after it listens. A server that does
// not come to listen fails the test (its log in the message) and is left out of the answer.
inline std::vector<std::unique_ptr<ServerProcess>> StartServers(int n, const std::string& database_url,
                                                                const std::filesystem::path& dir,
                                                                const std::map<std::string, std::string>& env = {}) {
  std::vector<std::unique_ptr<ServerProcess>> out;
  std::vector<std::unique_ptr<ServerProcess>> starting;
  for (int i = 0; i < n; ++i) {
    const auto data = dir / ("server-" + std::to_string(i));
    std::filesystem::create_directories(data);
    auto e = testing::ServedEnv(data, {{"DATABASE_URL", database_url}});
    for (const auto& [k, v] : env) e[k] = v;
    starting.push_back(std::make_unique<ServerProcess>(e, data));
    // The first alone: the others find the database migrated and the owner there.
    if (i == 0 || i == n - 1) {
      for (auto& s : starting) {
        s->addr = s->WaitListening();
        if (s->addr.empty()) {
          ADD_FAILURE() << "server did not listen:\n" << s->Err();
          continue;
        }
        out.push_back(std::move(s));
      }
      starting.clear();
    }
  }
  return out;
}

}  // namespace velmora::app::apptest
