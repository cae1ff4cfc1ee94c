#pragma once
// The public booking site under /api/public/v1/{slug}: anonymous operations, one method each,
// on one set built at start and only read afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "errors/errors.h"
#include "http/api/contract/public_types.h"
#include "http/api/contract/server.h"
#include "http/public/kit.h"

namespace velmora {
namespace checkout { class Service; struct Managed; struct Quote; struct Labels; struct PayOutcome; struct Session; }
namespace renewal { class Service; struct PublicProposal; }
namespace waitlist { class Service; struct PublicEntry; }
namespace credit { class Service; }
namespace booking { struct Detail; struct LineInput; struct ExtraInput; }
namespace policy { struct Violation; }
namespace store { struct SeasonRelease; }
namespace establishment { class Service; }
namespace ext { class TenantResolver; }
}  // namespace velmora

namespace velmora::http::public_site {

// checkout: the test-mode gate the public site asks; its service is not built yet.
inline const errors::Sentinel ErrPreviewTokenRequired("testmode: preview token required");
class TestMode {
 public:
  struct PublicState {
    bool Active = false;   // bookings made now are test bookings
    bool Allowed = true;   // a public booking may be created
  };
  virtual ~TestMode() = default;
  virtual PublicState Public(const Context& ctx, std::string_view slug, std::string_view preview) const = 0;
  // ErrPreviewTokenRequired while test mode is on for this site and the preview token does not open it.
  virtual void CheckPublicCreate(const Context& ctx, std::string_view slug, std::string_view preview) const = 0;
};

// Every service but Log may be absent; a handler that needs an absent one answers
// "not_implemented". The online-booking services join this set as they are built.
class Handlers : public api::PublicOperations {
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

  // waitlist: joining, and the personal link's page
  std::shared_ptr<waitlist::Service> Waitlist;
  void JoinWaitlist(ResponseWriter& w, Request& r, std::string slug, api::JoinWaitlistParams params) override;
  void GetPublicWaitlistEntry(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) override;
  void LeaveWaitlist(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) override;
  void AcceptWaitlistOffer(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken,
                           api::AcceptWaitlistOfferParams params) override;
  void DeclineWaitlistOffer(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) override;

  // checkout
  std::shared_ptr<const public_site::TestMode> TestMode;  // none: never in test mode
  void QuotePublicBooking(ResponseWriter& w, Request& r, std::string slug) override;
  void CreatePublicBooking(ResponseWriter& w, Request& r, std::string slug,
                           api::CreatePublicBookingParams params) override;
  void GetPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                        api::GetPublicBookingParams params) override;
  void UpdatePublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                           api::UpdatePublicBookingParams params) override;
  void AbandonPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                            api::AbandonPublicBookingParams params) override;
  void PayPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                        api::PayPublicBookingParams params) override;
  void GetPublicBookingQr(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                          api::GetPublicBookingQrParams params) override;
  void GetPublicBookingIcs(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                           api::GetPublicBookingIcsParams params) override;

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

// waitlist: the request as its customer sees it, without any record id.
api::PublicWaitlistEntry publicWaitlistToAPI(const waitlist::PublicEntry& e);
// renewal page: the offer as the holder sees it.
api::PublicRenewalProposal publicRenewalToAPI(const renewal::PublicProposal& p);

// checkout: the selection's lines and extras, and a quote with its rule violations, as the API shows them.
std::vector<booking::LineInput> linesFromAPI(const std::vector<api::PublicLineInput>& lines);
std::vector<booking::ExtraInput> extrasFromAPI(const std::optional<std::vector<api::PublicExtraInput>>& in);
std::vector<api::PolicyViolation> violationsToAPI(const std::vector<policy::Violation>& violations);
api::PublicQuote quoteToAPI(const checkout::Quote& q);
// A new checkout session with its token, shown once.
api::CheckoutSession sessionToAPI(const checkout::Session& s);
// The answer of a payment step, of the checkout and of the manage area.
api::PayResult payToAPI(const checkout::PayOutcome& o);

}  // namespace velmora::http::public_site
