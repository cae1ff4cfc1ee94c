/*
 * Turns a logo URL into a decoded image. An https URL goes to the external client, while a path on
 * the server is joined to the origin of the base URL and goes to the own client; other forms are
 * refused before a request is made. One loop then follows redirects, and from the first redirect
 * on it uses the external client even if the load began on the own one. Failures leave as
 * exceptions, and loads share only the base URL and the two clients.
 */
#include "domain/printing/logo_loader.h"

#include <fmt/format.h>

#include "core/text.h"
#include "escpos/raster.h"

namespace velmora::printing {
namespace {

constexpr std::size_t kMaxLogoBytes = 2 * 1024 * 1024;
constexpr auto kLogoTimeout = std::chrono::milliseconds(3000);
constexpr int kMaxRequests = 3;  // the first and two redirects

// "scheme://authority" of an absolute http(s) URL; empty when it has none.
std::string originOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  const auto s = ToLowerASCII(url.substr(0, scheme));
  if (s != "http" && s != "https") return "";
  const auto rest = url.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  if (authority.empty()) return "";
  return std::string(url.substr(0, scheme + 3)) + std::string(authority);
}

std::shared_ptr<event::HTTPClient> curl(bool allow_private) {
  event::CurlClientOptions o;
  o.Egress.AllowPrivate = allow_private;
  o.Timeout = kLogoTimeout;
  o.MaxResponseBytes = kMaxLogoBytes + 1;  // one byte more tells a cut image from a whole one
  return std::make_shared<event::CurlClient>(o);
}

[[noreturn]] void fetchFailed(const std::exception_ptr& cause) {
  throw errors::Wrap(cause, "printing: fetch logo: " + errors::Text(cause));
}

}  // namespace

HTTPLogoLoader::HTTPLogoLoader(std::string base_url, std::shared_ptr<event::HTTPClient> external,
                               std::shared_ptr<event::HTTPClient> own)
    : base_(std::move(base_url)),
      external_(external ? std::move(external) : curl(false)),
      own_(own ? std::move(own) : curl(true)) {}

escpos::Image HTTPLogoLoader::LoadLogo(const Context& ctx, std::string_view url) {
  std::string target;
  event::HTTPClient* client = external_.get();
  // A URL starting with "//" names another host, so it must not count as a path on the server; it
  // ends in the refusal below.
  if (url.starts_with("https://")) {
    target = std::string(url);
  } else if (url.starts_with("/") && !url.starts_with("//")) {
    const auto origin = originOf(base_);
    if (origin.empty()) throw ErrUnsupportedLogoURL;
    target = origin + std::string(url);
    client = own_.get();
  } else {
    throw ErrUnsupportedLogoURL;
  }
  for (int requests = 0;; ++requests) {
    event::HTTPResponse res;
    try {
      res = client->Get(ctx, {target, {}});
    } catch (...) {
      fetchFailed(std::current_exception());
    }
    // A 3xx without a Location falls through to the status error. A relative Location is refused,
    // since it does not begin with https.
    if (res.Status >= 300 && res.Status < 400 && !res.Location.empty()) {
      // each hop is a new fetch from outside: https and public addresses only
      if (requests + 1 >= kMaxRequests || !ToLowerASCII(res.Location).starts_with("https://"))
        fetchFailed(std::make_exception_ptr(ErrLogoRedirectRefused));
      target = res.Location;
      client = external_.get();
      continue;
    }
    if (res.Status != 200) throw errors::Error(fmt::format("printing: fetch logo: status {}", res.Status));
    std::string why = "image cut off at 2 MiB";
    std::optional<escpos::Image> img;
    // A body of exactly 2 MiB is still decoded; a longer one skips the decoder and keeps the
    // reason set above.
    if (res.Body.size() <= kMaxLogoBytes) img = escpos::DecodeImage(res.Body, &why);
    if (!img) throw errors::Error("printing: decode logo: " + why);
    return std::move(*img);
  }
}

}  // namespace velmora::printing
