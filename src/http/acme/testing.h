#pragma once
// For tests: a blocking TLS client over OpenSSL that reports what the handshake gave, and a
// temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "http/server/server.h"

namespace velmora::http::acme::testing {

struct TLSResult {
  bool handshake = false;
  std::string alpn;
  std::string peer_pem;  // the leaf the server sent
  std::string answer;    // what came back for the request, when one was sent
};

struct TLSDial {
  std::string addr;            // "127.0.0.1:port"
  std::string sni;             // empty: none sent
  std::vector<std::string> alpn;
  std::string ca_file;         // set: the chain must verify to it and cover sni
  std::string request;         // sent after the handshake; the answer is read until close
  int timeout_seconds = 10;
};

inline TLSResult Dial(const TLSDial& d) {
  TLSResult out;
  auto [host, port] = server::SplitHostPort(d.addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  timeval tv{d.timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!d.ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx, d.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!d.sni.empty()) {
    SSL_set_tlsext_host_name(ssl, d.sni.c_str());
    if (!d.ca_file.empty()) SSL_set1_host(ssl, d.sni.c_str());
  }
  if (!d.alpn.empty()) {
    std::string wire;
    for (const auto& p : d.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (SSL_connect(ssl) == 1) {
    out.handshake = true;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, peer);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      out.peer_pem.assign(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      X509_free(peer);
    }
    if (!d.request.empty()) {
      SSL_write(ssl, d.request.data(), static_cast<int>(d.request.size()));
      char buf[4096];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        out.answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("velmora-acme-" + NewUUIDv7())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::http::acme::testing
