// The load target of bench/http/run.py --app: the assembled server (every service, job and
// middleware, production settings, SQLite in DATA_DIR) over TLS on a loopback port, HTTP/2 and
// HTTP/1.1 by ALPN. Its database holds the bootstrap owner and an establishment with a 1,000-spot
// map and a season of bookings. Usage: http_app_server CERT.pem KEY.pem DATA_DIR EMAIL PASSWORD.
// Prints "listening <port> establishment <id>" once it serves; stops on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "http/server/server.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace {

using namespace velmora;

std::string NewSecretKey() {
  std::string key(32, '\0');
  RandomBytes(key.data(), key.size());
  return crypto::EncodeBase64(key);
}

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The establishment, in the bootstrap owner's organization, with its beach and season.
std::string Seed(store::DB& db) {
  auto ctx = Context::Background();
  store::seed::World w;
  w.q = &db;
  w.org = db.QueryOne(ctx, "SELECT id FROM organizations", {}).Get<std::string>(0);
  auto est = w.Establishment("lido-bench");
  auto beach = bench::FillBeach(ctx, db, w, est, 1000);
  bench::FillSeason(ctx, db, w, est, beach, 1000);
  return est.ID();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: http_app_server CERT.pem KEY.pem DATA_DIR EMAIL PASSWORD\n");
    return 2;
  }
  int port = 0;
  const int fd = ListenLoopback(port);
  auto cfg = config::Parse(config::MapLookup({
      {"VELMORA_ADDR", "127.0.0.1:0"},
      {"VELMORA_DATA_DIR", argv[3]},
      {"VELMORA_BASE_URL", "https://127.0.0.1:" + std::to_string(port)},
      {"VELMORA_SECRET_KEY", NewSecretKey()},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", argv[4]},
      {"VELMORA_BOOTSTRAP_OWNER_NAME", "Bench Owner"},
      {"VELMORA_BOOTSTRAP_OWNER_ORG", "Bench"},
      {"VELMORA_ADMIN_PASSWORD", argv[5]},
      // The owner signs in with a password alone: the load measures serving, not enrolment.
      {"VELMORA_REQUIRE_TOTP_FOR_OWNERS", "false"},
      {"VELMORA_LOG_LEVEL", "info"},
  }));
  app::Options opts;
  opts.Version = "bench";
  auto a = app::App::New(cfg, opts);
  const std::string est = Seed(a->DB());
  // Run takes SIGTERM by waiting for it, so no thread may take it the default way.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread run([&] { a->Run(Context::Background()); });
  if (!a->WaitReady(Context::Background())) return 1;
  a->ServeListener(fd,
                   http::server::FixedCertificate({.ChainPEM = Slurp(argv[1]), .KeyPEM = Slurp(argv[2])}),
                   nullptr);
  std::printf("listening %d establishment %s\n", port, est.c_str());
  std::fflush(stdout);
  run.join();
}
