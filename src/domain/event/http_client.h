#pragma once
// The HTTP client webhook posts and the update feed go through. The built-in one checks the
// address of every connection it opens against the egress policy (so a name that resolves to
// a private address is refused at connect time), follows no redirects and ignores proxy
// settings.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "domain/event/egress.h"

namespace velmora::event {

struct HTTPPost {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HTTPGet {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;  // at most the client's limit; longer answers are cut
  std::string Location;  // a redirect's target, absolute; empty otherwise (never followed)
};

// The host of a URL as the built-in client reads it: libcurl's parser decodes a percent-encoded
// name and writes an IPv4 address given in short, decimal, octal or hexadecimal form as its
// four parts, and the name is then read as the system's resolver reads a numeric one ("127.1").
// In lower case, without brackets, interface zone or one trailing dot; nullopt when the URL
// does not parse or names no host.
std::optional<std::string> URLHost(std::string_view url);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Any answer, 3xx and 5xx included, is a response; a failure to get one throws
  // (ErrDestinationRefused when the egress policy refused the address).
  virtual HTTPResponse Post(const Context& ctx, const HTTPPost& req) = 0;
  // The same for a GET; a client that only posts refuses it ("event: get: not supported").
  virtual HTTPResponse Get(const Context& ctx, const HTTPGet& req);
};

struct CurlClientOptions {
  EgressPolicy Egress;
  std::chrono::milliseconds Timeout{10000};
  std::size_t MaxResponseBytes = 64 * 1024;
};

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(CurlClientOptions options = {});
  HTTPResponse Post(const Context& ctx, const HTTPPost& req) override;
  HTTPResponse Get(const Context& ctx, const HTTPGet& req) override;

 private:
  HTTPResponse Perform(const Context& ctx, std::string_view what, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& header_lines,
                       const std::string* post_body);

  CurlClientOptions options_;
};

}  // namespace velmora::event
