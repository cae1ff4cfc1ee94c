/*
 * Prices a booking request and lists the spots that stand in its way, storing no booking.
 * Authorization and validation come first, then the customer's agreement and tags, the catalog and
 * the price; the conflict check reuses that price and catalog on rows built in memory.
 */
#include "domain/auth/authorize.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/service.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::booking {

booking::Quote Service::Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              CreateInput in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  // Set before validation, so the checks and the price both see the channel that applies to the
  // key.
  if (p != nullptr && p->Kind == auth::KindAPIKey) in.Channel = "api";
  validateCreate(in);

  auto& q = *deps_.DB;
  std::string agreement = in.AgreementID;
  std::vector<std::string> tags;
  if (!in.CustomerID.empty()) {
    const store::Customer c =
        store::NotFoundAs(configerr::Invalid("customer_id", "Cliente inesistente."), "booking: customer",
                          [&] { return store::GetCustomer(ctx, q, scope, in.CustomerID); });
    // An agreement named in the request wins; the customer's fills in only when there is none.
    // Tags come from the customer either way.
    if (agreement.empty() && c.AgreementID) agreement = *c.AgreementID;
    tags = std::move(c.Tags);
  } else if (in.Customer) {
    if (agreement.empty()) agreement = in.Customer->AgreementID;
    tags = in.Customer->Tags;
  }

  auto cat = loadCatalog(ctx, q, scope, in.Lines, in.Extras);
  auto pr = price(ctx, q, scope, createPriceRequest(in, cat, std::move(tags), agreement));

  booking::Quote out{pr.res, {}};
  // A draft takes nothing; a panel hold already holds its places.
  if (in.Status == Status::kDraft || !in.HoldID.empty()) return out;

  // Carries just the stay, channel and agreement that the allocation request is built from.
  store::Booking b;
  b.Channel = in.Channel;
  b.StartsOn = in.StartsOn;
  b.EndsOn = in.EndsOn;
  b.Slots = in.Slots;
  if (!agreement.empty()) b.AgreementID = agreement;
  auto rows = buildRows("", pr, cat, deps_.Clock->Now());
  auto check = allocRequest(b, inventory::KindBooking, std::nullopt, rows.lines, cat, rows.extras);
  for (auto& l : check.Lines) l.LineID.clear();
  out.Conflicts = checkSplit(ctx, q, scope, check, pr.lines, cat);
  return out;
}

}  // namespace velmora::booking
