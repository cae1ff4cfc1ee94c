#pragma once
// The establishment logo fetched over HTTPS through the checked HTTP client: every address it
// connects to must be public, except for a logo on the server's own base URL; at most two
// redirects, each to https and checked the same way; 2 MiB at most; PNG, JPEG or GIF.
#include <memory>
#include <string>

#include "domain/event/http_client.h"
#include "domain/printing/service.h"

namespace velmora::printing {

class HTTPLogoLoader : public LogoLoader {
 public:
  // Clients for tests; none: curl clients with a 3 s limit, public addresses only for
  // external logos, any for the server's own.
  explicit HTTPLogoLoader(std::string base_url, std::shared_ptr<event::HTTPClient> external = nullptr,
                          std::shared_ptr<event::HTTPClient> own = nullptr);
  escpos::Image LoadLogo(const Context& ctx, std::string_view url) override;

 private:
  std::string base_;
  std::shared_ptr<event::HTTPClient> external_;
  std::shared_ptr<event::HTTPClient> own_;
};

}  // namespace velmora::printing
