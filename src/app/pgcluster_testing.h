#pragma once
// For tests that stop, start or squeeze the database server, or hold a transaction open across
// its databases: a PostgreSQL cluster of the test's own on a free loopback port, in a folder of its
// own, removed with the object. Never the shared test server, which other tests are using.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::app::apptest {

class PGCluster {
 public:
  // settings: extra "-c name=value" options of the server, e.g. "-c max_connections=20".
  explicit PGCluster(std::string settings = "") : settings_(std::move(settings)) {
    for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec_)) bins_.push_back(d.path() / "bin");
    std::ranges::sort(bins_);
    if (bins_.empty()) return;
    char tmpl[] = "/tmp/velmora-own-pg.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (::getuid() == 0) {
      as_ = "runuser -u postgres -- ";
      Shell("chown postgres:postgres " + dir_.string());
    }
    port_ = FreePort();
    ok_ = Tool("initdb", "-D " + (dir_ / "data").string() + " -U postgres -A trust -E UTF8 --locale=C.UTF-8") && Start() &&
          Tool("createdb", "-h 127.0.0.1 -p " + std::to_string(port_) + " -U postgres velmora");
  }
  ~PGCluster() {
    if (dir_.empty()) return;
    Tool("pg_ctl", "-D " + (dir_ / "data").string() + " -m immediate stop");
    std::filesystem::remove_all(dir_, ec_);
  }
  PGCluster(const PGCluster&) = delete;
  PGCluster& operator=(const PGCluster&) = delete;

  // False when the server binaries are missing or the cluster did not come up (see Log()).
  bool Ok() const { return ok_; }
  std::string URL(const std::string& database = "velmora") const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database + "?sslmode=disable";
  }

  bool Start() {
    return Tool("pg_ctl", "-D " + (dir_ / "data").string() + " -l " + (dir_ / "server.log").string() +
                              " -w -t 60 -o '-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                              dir_.string() + " -c fsync=off " + settings_ + "' start");
  }
  // A fast shutdown: open sessions are ended, as when an operator stops the service.
  bool Stop() { return Tool("pg_ctl", "-D " + (dir_ / "data").string() + " -m fast -w stop"); }

  // What the tools and the server wrote.
  std::string Log() const {
    std::string out;
    for (const char* f : {"tools.log", "server.log"}) {
      std::ifstream in(dir_ / f);
      std::stringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  }

 private:
  bool Tool(const std::string& tool, const std::string& args) {
    return Shell(as_ + (bins_.back() / tool).string() + " " + args);
  }
  bool Shell(const std::string& command) {
    return std::system((command + " >>" + (dir_ / "tools.log").string() + " 2>&1").c_str()) == 0;
  }
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string settings_;
  std::error_code ec_;
  std::vector<std::filesystem::path> bins_;
  std::filesystem::path dir_;
  std::string as_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace velmora::app::apptest
