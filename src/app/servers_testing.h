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
#include "http/server/testing.h"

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

// A staff stream of one establishment on one server, read as the panel reads it.
class StaffStream {
 public:
  StaffStream(const std::string& addr, const std::string& est, const std::string& headers,
              std::chrono::seconds read_timeout = std::chrono::seconds(60))
      : c_(addr) {
    c_.ReadTimeout(read_timeout);
    c_.Request("GET", "/api/admin/v1/stream?establishment=" + est, headers);
    head_ = c_.ReadHead();
  }
  bool Open() const { return head_.find(" 200 ") != std::string::npos; }
  // Reads until the frame of the event id ("evt_..."); false when the stream ended, or a read
  // waited the read time-out in vain, first.
  bool Until(const std::string& id) { return c_.ReadUntil(body_, "id: " + id + "\n"); }
  // Reads until n events of the type have come since the stream opened; false when the stream
  // ended, or a read waited the read time-out in vain, first.
  bool UntilCount(const std::string& type, std::size_t n) {
    const std::string needle = "\"type\":\"" + type + "\"";
    std::size_t seen = 0, from = 0;
    for (;;) {
      for (auto at = body_.find(needle, from); at != std::string::npos; at = body_.find(needle, from)) {
        ++seen;
        from = at + needle.size();
      }
      if (seen >= n) return true;
      std::string more;
      const bool read = c_.ReadUntil(more, "\n\n");
      body_ += more;
      if (!read) return false;
    }
  }
  // The ids of the frames read so far, in the order they came.
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (auto at = body_.find("id: "); at != std::string::npos; at = body_.find("id: ", at + 1)) {
      if (at == 0 || body_[at - 1] == '\n') ids.push_back(body_.substr(at + 4, body_.find('\n', at) - at - 4));
    }
    return ids;
  }
  std::vector<std::string> IdsUntil(const std::string& last) {
    Until(last);
    return Ids();
  }

 private:
  http::server::testing::Client c_;
  std::string head_, body_;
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
