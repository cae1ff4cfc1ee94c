#pragma once
// Test helper: the real HTTP server on a loopback port and a blocking client that sends one
// request per connection and reads the whole answer.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"
#include "http/server/server.h"
#include "http/server/testing.h"

namespace velmora::http::testing {

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower case
  std::string body;
  bool cut = false;  // a chunked body that ended without its last chunk

  std::string Header(const std::string& name) const {
    auto it = headers.find(ToLowerASCII(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(ToLowerASCII(name)) > 0; }
};

// The request header lines of a signed-in panel: the session and CSRF cookies and the CSRF
// header that writes need.
inline std::string SignedInHeaders(const std::string& session, const std::string& csrf) {
  return "Cookie: velmora_session=" + session + "; velmora_csrf=" + csrf + "\r\nX-CSRF-Token: " + csrf + "\r\n";
}

// The middlewares around h, the first listed outermost.
inline api::Handler Chain(std::vector<api::Middleware> ms, api::Handler h) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

class TestServer {
 public:
  explicit TestServer(api::Handler handler, std::shared_ptr<Logger> log = DiscardLogger())
      : TestServer(std::move(handler), SmallOptions(), std::move(log)) {}
  // With the given threads (a benchmark's server sized as in production); Addr is loopback.
  TestServer(api::Handler handler, server::Options o, std::shared_ptr<Logger> log = DiscardLogger()) {
    o.Addr = "127.0.0.1:0";
    server_ = std::make_unique<server::Server>(o, std::move(handler), std::move(log));
    server_->Listen();
    server_->Start();
  }
  ~TestServer() { server_->Shutdown(Context::Background()); }

  std::string Addr() const { return server_->Addr(); }

  // headers: full lines, "Name: value\r\n" each. Content-Length is added for a body.
  Answer Do(const std::string& method, const std::string& target, const std::string& headers = "",
            const std::string& body = "", const std::string& host = "localhost") const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return Parse(RoundTrip(req));
  }

 private:
  static server::Options SmallOptions() {
    server::Options o;
    o.Workers = 4;
    o.IOThreads = 1;
    return o;
  }
  std::string RoundTrip(const std::string& req) const {
    server::testing::Client c(server_->Addr());
    c.SendAsFarAsRead(req);
    return c.ReadAll();
  }

  static Answer Parse(const std::string& raw) {
    Answer a;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return a;
    std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    auto eol = head.find("\r\n");
    a.status = std::stoi(head.substr(9, 3));
    while (eol != std::string::npos) {
      auto next = head.find("\r\n", eol + 2);
      auto line = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        a.headers.emplace(ToLowerASCII(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
      }
      eol = next;
    }
    if (ToLowerASCII(a.Header("Transfer-Encoding")) == "chunked") {
      std::size_t pos = 0;
      a.cut = true;
      for (;;) {
        auto e = rest.find("\r\n", pos);
        if (e == std::string::npos) break;
        auto n = std::stoul(rest.substr(pos, e - pos), nullptr, 16);
        if (n == 0) {
          a.cut = false;
          break;
        }
        a.body += rest.substr(e + 2, n);
        pos = e + 2 + n + 2;
      }
    } else {
      a.body = rest;
    }
    return a;
  }

  std::unique_ptr<server::Server> server_;
};

}  // namespace velmora::http::testing
