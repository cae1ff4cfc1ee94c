// The load target of bench/http/tls.py: the HTTP server with its production settings on a TLS
// listener (HTTP/2 and HTTP/1.1 by ALPN), answering a small JSON object from a worker as every
// handler does. Usage: http_tls_server CERT.pem KEY.pem. Prints "listening <port>" once bound,
// then serves until killed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/server/server.h"

namespace {

using velmora::http::server::Certificate;

class FileCertificate final : public velmora::http::server::CertificateSource {
 public:
  explicit FileCertificate(std::shared_ptr<const Certificate> c) : cert_(std::move(c)) {}
  std::shared_ptr<const Certificate> GetCertificate(const velmora::Context&, const std::string&, bool acme) override {
    return acme ? nullptr : cert_;
  }

 private:
  std::shared_ptr<const Certificate> cert_;
};

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_tls_server CERT.pem KEY.pem\n");
    return 2;
  }
  auto cert = std::make_shared<Certificate>();
  cert->ChainPEM = Slurp(argv[1]);
  cert->KeyPEM = Slurp(argv[2]);
  velmora::http::server::RaiseFileLimit();
  velmora::http::server::Options o;
  o.Addr = "127.0.0.1:0";
  o.TLS = std::make_shared<FileCertificate>(cert);
  velmora::http::server::Server server(o, [](velmora::http::api::ResponseWriter& w, velmora::http::api::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"status":"ok"})");
  }, nullptr);
  server.Listen();
  server.Start();
  std::printf("listening %s\n", server.Addr().substr(server.Addr().rfind(':') + 1).c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
