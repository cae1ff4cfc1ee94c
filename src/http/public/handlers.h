#pragma once
// The public booking site under /api/public/v1/{slug}: anonymous operations, one method each,
// on one set built at start and only read afterwards.
#include <memory>
#include <string>

#include "core/log.h"
#include "http/api/contract/public_types.h"
#include "http/api/contract/server.h"
#include "http/public/kit.h"

namespace velmora {
namespace checkout { class Service; }
namespace establishment { class Service; }
namespace ext { class TenantResolver; }
}  // namespace velmora

namespace velmora::http::public_site {

// Every service but Log may be absent; a handler that needs an absent one answers
// "not_implemented". The online-booking services join this set as they are built.
class Handlers : public api::Unimplemented {
 public:
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<ext::TenantResolver> TenantResolver;
  std::shared_ptr<Logger> Log;

  // profile and browsing
  std::shared_ptr<checkout::Service> Checkout;
  std::string PublicBaseURL;
  void GetPublicEstablishment(ResponseWriter& w, Request& r, std::string slug,
                              api::GetPublicEstablishmentParams params) override;
  void GetPublicCalendar(ResponseWriter& w, Request& r, std::string slug, api::GetPublicCalendarParams params) override;
  void GetPublicMap(ResponseWriter& w, Request& r, std::string slug, std::string mapId,
                    api::GetPublicMapParams params) override;
  void GetPublicAvailability(ResponseWriter& w, Request& r, std::string slug,
                             api::GetPublicAvailabilityParams params) override;
  void GetPublicCatalog(ResponseWriter& w, Request& r, std::string slug, api::GetPublicCatalogParams params) override;
  void GetPublicAgreement(ResponseWriter& w, Request& r, std::string slug, std::string agreementCode) override;

 protected:
  template <class F>
  void run(ResponseWriter& w, Request& r, F&& body) const {
    Run(w, r, Log.get(), std::forward<F>(body));
  }
};

}  // namespace velmora::http::public_site
