/*
 * Sets up a PostgreSQL cluster while the object is constructed: it finds the server binaries,
 * picks a port, then runs initdb, pg_ctl and createdb in turn. A tool that exits with an error
 * leaves its output in problem_, so a test has to look at Problem() before it connects to URL().
 * The destructor stops the server first and deletes its folder afterwards.
 */
#pragma once
// For tests across processes that need a PostgreSQL server to themselves (several databases, a
// transaction that would hold back every other test's servers): a throw-away cluster on a free
// loopback port, with the database "velmora", removed with the object.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/program_testing.h"
#include "core/uuid.h"

namespace velmora::app::testing {

class PgCluster {
 public:
  PgCluster() : dir_(std::filesystem::temp_directory_path() / ("velmora-pg-" + NewUUIDv7())) {
    std::vector<std::filesystem::path> bins;
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception, and
    // the check below reports it.
    for (const auto& v : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) bins.push_back(v.path() / "bin");
    std::ranges::sort(bins);
    if (bins.empty()) {
      problem_ = "PostgreSQL server binaries not found";
      return;
    }
    // The last in path order: with 15 and 16 installed, the tools of 16 run.
    bin_ = bins.back();
    std::filesystem::create_directories(dir_);
    // The server refuses to run as root: it runs as postgres then.
    if (::getuid() == 0) {
      // The folder must change owner before initdb runs, since postgres has to create the data
      // directory inside it.
      if (const auto* pw = ::getpwnam("postgres"); pw && ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) == 0) {
        as_ = {"/usr/sbin/runuser", "-u", "postgres", "--"};
      }
    }
    port_ = FreePort();
    const auto data = (dir_ / "data").string();
    // The short circuit keeps pg_ctl from starting on a failed initdb. The text after -o is one
    // argument, which pg_ctl hands to the server; -w waits until it accepts connections, for at
    // most 60 seconds.
    if (Run({bin_ / "initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8"}) &&
        Run({bin_ / "pg_ctl", "-D", data, "-l", (dir_ / "server.log").string(), "-w", "-t", "60", "-o",
             "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
                 " -c fsync=off -c max_connections=200",
             "start"})) {
      // Set before createdb, so that the destructor stops the server even if createdb fails.
      started_ = true;
      Run({bin_ / "createdb", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres", "velmora"});
    }
  }
  ~PgCluster() {
    if (started_) Run({bin_ / "pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate", "stop"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty when the cluster serves; else what went wrong.
  const std::string& Problem() const { return problem_; }
  std::string URL(const std::string& database = "velmora") const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database + "?sslmode=disable";
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  bool Run(const std::vector<std::filesystem::path>& command) {
    std::vector<std::string> args;
    for (const auto& a : as_) args.push_back(a);
    for (const auto& a : command) args.push_back(a.string());
    const std::filesystem::path program = args.front();
    args.erase(args.begin());
    velmora::testing::Program p(program, args, {}, dir_);
    if (p.Wait(std::chrono::seconds(120)) == 0) return true;
    // Later failures don't overwrite the first one. The name comes from command, not args, so it
    // reads "initdb" even when runuser launched it.
    if (problem_.empty()) problem_ = command.front().filename().string() + ": " + p.Err() + p.Out();
    return false;
  }

  std::filesystem::path dir_, bin_;
  // Words put before each command; empty when the tools run as the current user.
  std::vector<std::string> as_;
  int port_ = 0;
  bool started_ = false;
  std::string problem_;
};

}  // namespace velmora::app::testing
