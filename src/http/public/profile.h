#pragma once
// The public profile's page meta for the booking page /b/{slug}, and its pieces.
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "domain/establishment/service.h"
#include "http/static/static.h"

namespace velmora::ext { class TenantResolver; }

namespace velmora::http::public_site {

// The static server's meta hook. The origin is the base address's; with a resolver, the
// request's own host only when the resolver designates the page's slug by it.
statics::MetaSource BookingPageMeta(std::shared_ptr<establishment::Service> profiles,
                                    std::shared_ptr<ext::TenantResolver> resolver, std::string base_url,
                                    std::shared_ptr<Logger> log);

statics::PageMeta PageMetaOf(const establishment::Public& e, std::string_view origin);
std::string introText(const establishment::Public& e, std::string_view locale);
std::string absoluteLogo(std::string_view logo, std::string_view origin);
std::string requestOrigin(const api::Request& r);
std::string trimOrigin(std::string_view address);

}  // namespace velmora::http::public_site
