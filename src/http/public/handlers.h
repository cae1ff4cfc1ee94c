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
namespace checkout { class Service; struct Managed; struct Quote; struct Labels; }
namespace renewal { class Service; struct PublicProposal; }
namespace credit { class Service; }
namespace booking { struct Detail; }
namespace store { struct SeasonRelease; }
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

  // manage area
  std::shared_ptr<credit::Service> Credits;  // none: the view shows no credit
  void GetManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token) override;
  void CancelManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token,
                            api::CancelManagedBookingParams params) override;
  void RequestManageLink(ResponseWriter& w, Request& r, std::string slug) override;
  void PayManagedBookingBalance(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                api::PayManagedBookingBalanceParams params) override;
  void GetManagedBookingQr(ResponseWriter& w, Request& r, std::string slug, std::string token,
                           api::GetManagedBookingQrParams params) override;
  void GetManagedBookingIcs(ResponseWriter& w, Request& r, std::string slug, std::string token) override;

  // manage-area changes and credit
  void ModifyManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token,
                            api::ModifyManagedBookingParams params) override;
  void ReleaseManagedSeasonDays(ResponseWriter& w, Request& r, std::string slug, std::string token) override;
  void GetManagedCredits(ResponseWriter& w, Request& r, std::string slug, std::string token) override;
  void ApplyManagedCredit(ResponseWriter& w, Request& r, std::string slug, std::string token,
                          api::ApplyManagedCreditParams params) override;

  // renewal page
  std::shared_ptr<renewal::Service> Renewals;
  void GetManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token) override;
  void AcceptManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token,
                            api::AcceptManagedRenewalParams params) override;
  void DeclineManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token) override;
  // The manage view's renewal member, when the link opens a renewal booking; left out otherwise.
  void attachRenewal(Request& r, std::string_view slug, std::string_view token, api::ManageBooking& view) const;

 protected:
  template <class F>
  void run(ResponseWriter& w, Request& r, F&& body) const {
    Run(w, r, Log.get(), std::forward<F>(body));
  }
};

// manage area: the view of a booking behind its link, and its summary.
api::ManageBooking managedToAPI(const checkout::Managed& m);
api::PublicBookingSummary manageSummaryToAPI(const booking::Detail& d, const checkout::Quote* quote,
                                             const checkout::Labels& labels);
api::ManageRelease releaseToAPI(const store::SeasonRelease& r);
// The customer's available credit on the view; left out when it cannot be read.
void withCredit(const credit::Service* credits, Request& r, const checkout::Managed& m, api::ManageBooking& view);

// renewal page: the offer as the holder sees it.
api::PublicRenewalProposal publicRenewalToAPI(const renewal::PublicProposal& p);

}  // namespace velmora::http::public_site
