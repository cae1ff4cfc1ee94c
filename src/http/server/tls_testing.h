/*
 * Runs a server over TLS and reads back what a command-line client prints about it. TLSServer
 * gives the server a OneCertificate source, which generates its certificate when first asked and
 * then keeps it. Curl builds a command around a URL, runs it through RunProgram and cuts the
 * output into a CurlAnswer.
 */
#pragma once
// For tests: a TLS listener on loopback with a self-signed certificate, and the command-line
// clients (curl, nghttp) run against it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "http/server/server.h"
#include "http/server/testing.h"

namespace velmora::http::server::testing {

inline std::shared_ptr<const Certificate> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute back tolerates a client clock slightly behind; the end lies 86400 seconds
  // ahead, one day.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, as self-signing needs. X509_sign comes last because its signature
  // covers the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so the bytes are copied before BIO_free releases it.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  auto cert = std::make_shared<Certificate>();
  cert->ChainPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  cert->KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

// Serves one self-signed certificate for every name; no challenge answers.
class OneCertificate final : public CertificateSource {
 public:
  std::shared_ptr<const Certificate> GetCertificate(const Context&, const std::string&, bool acme) override {
    if (acme) throw errors::Error("no challenge pending");
    static const auto cert = SelfSigned();
    return cert;
  }
};

struct Ran {
  int exit = -1;
  std::string out;
};

// A client program, its standard output and error together.
class Program {
 public:
  explicit Program(const std::string& command) : pipe_(::popen((command + " 2>&1").c_str(), "r")) {}
  ~Program() {
    if (pipe_) Wait();
  }
  Ran Wait() {
    Ran r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe_)) > 0;) r.out.append(buf, n);
    // pclose waits for the client to exit. pipe_ turns null so that the destructor does not close
    // it again; call Wait once per Program.
    int status = ::pclose(std::exchange(pipe_, nullptr));
    // A client killed by a signal has no exit code and reports -1.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  FILE* pipe_;
};

inline Ran RunProgram(const std::string& command) { return Program(command).Wait(); }

struct TLSServer {
  explicit TLSServer(api::Handler h, Options o = Loopback()) {
    o.TLS = std::make_shared<OneCertificate>();
    server = std::make_unique<Server>(o, std::move(h), nullptr);
    server->Listen();
    server->Start();
  }
  ~TLSServer() {
    if (server) server->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
  }
  std::string URL(const std::string& path) const { return "https://" + server->Addr() + path; }
  std::unique_ptr<Server> server;
};

// curl's answer: -i output followed by a line with the protocol version and status.
struct CurlAnswer {
  std::string head, body, version;
  int status = 0;
  int exit = 0;
};

inline CurlAnswer Curl(const std::string& flags, const std::string& url) {
  auto r = RunProgram("curl -sk -i " + flags + " -w '\\n%{http_version} %{http_code}' '" + url + "'");
  CurlAnswer a;
  a.exit = r.exit;
  // The -w text starts with a newline, so the last newline ends the body even if the body has its
  // own. With "\r\n\r\nhi\n2 200" at the end, tail is "2 200": version "2", status 200, body "hi".
  auto last = r.out.rfind('\n');
  if (last == std::string::npos) return a;
  auto tail = r.out.substr(last + 1);
  auto sp = tail.find(' ');
  a.version = tail.substr(0, sp);
  if (sp != std::string::npos) a.status = std::atoi(tail.c_str() + sp + 1);
  auto all = r.out.substr(0, last);
  auto cut = all.find("\r\n\r\n");
  // cut + 2 keeps the last header's line break in head; the blank line goes to neither part.
  a.head = Client::Lower(all.substr(0, cut == std::string::npos ? all.size() : cut + 2));
  a.body = cut == std::string::npos ? "" : all.substr(cut + 4);
  return a;
}

}  // namespace velmora::http::server::testing
