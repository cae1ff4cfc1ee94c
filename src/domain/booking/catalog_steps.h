#pragma once
// The steps every booking write and quote shares: the part of the catalog a request names, the
// requested lines resolved and validated against it, the quote split back onto booking lines,
// the line rows built from it, and an inventory request for stored lines. None opens a
// transaction; they run on the caller's handle and scope.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/refund.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/db.h"
#include "store/mapping.h"
#include "store/scope.h"

namespace velmora::booking {

// The catalog rows one operation works with, owned by that operation: the packs and extras of the
// establishment (active or not), the spots its lines name and the zones of those lines and spots.
struct catalog {
  template <class T>
  using byID = std::map<std::string, T, std::less<>>;
  byID<store::Zone> zones;
  byID<store::Spot> spots;
  byID<store::Pack> packs;
  byID<store::Extra> extras;

  // nullptr when the id names no row.
  const store::Zone* zone(std::string_view id) const { return find(zones, id); }
  const store::Spot* spot(std::string_view id) const { return find(spots, id); }
  const store::Pack* pack(std::string_view id) const { return find(packs, id); }
  const store::Extra* extra(std::string_view id) const { return find(extras, id); }

  // The lines as they will be priced and stored, in request order: quantity at least 1, the zone
  // of the named spot, the first segment's spot for a split line. Every field error of every
  // line is thrown together as one ValidationError, paths under prefix ("lines[2].pack_id").
  std::vector<PricedLine> resolve(const std::vector<LineInput>& lines, std::string_view prefix) const;
  // At most one field error for one requested extra, under path.
  void checkExtra(configerr::ValidationError& v, std::string_view path, std::string_view extra_id,
                  std::int64_t quantity) const;
  // The segments of a split line: puts the first segment's spot and the segments on out and adds
  // a field error per segment whose spot cannot be used by the line.
  void resolveSegments(configerr::ValidationError& v, std::string_view path, PricedLine& out,
                       const LineInput& in) const;

 private:
  template <class M>
  static const typename M::mapped_type* find(const M& m, std::string_view id) {
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
  }
};

// Two whole reads (packs, extras) and at most two keyed ones (the named spots, their zones).
// extras is accepted for the callers' symmetry: every extra is loaded.
catalog loadCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const std::vector<LineInput>& lines, const std::vector<ExtraInput>& extras);

// What price is given.
struct priceRequest {
  calendar::Date StartsOn, EndsOn;
  calendar::Slots Slots;
  std::string Formula;
  std::string Channel;
  std::string SeasonID;  // empty: the pricing configuration chooses
  std::vector<PricedLine> Lines;
  std::vector<ExtraInput> Extras;  // of the whole booking
  std::vector<std::string> CustomerTags;
  std::string AgreementID;
  std::string PromoCode;  // as typed
  const booking::catalog* Catalog = nullptr;  // required
  std::string HeldPromoCodeID;  // the code whose use the booking priced again already holds
};

// A quote laid onto the booking lines.
struct priced {
  pricingcfg::SimulateResult res;
  std::vector<PricedLine> lines;
  std::vector<money::Cents> totals;                    // one per line
  std::vector<std::vector<money::Cents>> extraTotals;  // per line, in the line's extra order
  std::vector<ExtraInput> extras;
  std::vector<money::Cents> bookingExtraTotals;
  bool approval = false;
};

// The price request of a new booking: the input's stay and choices with its lines resolved in cat
// (field errors thrown as "lines[i]...").
priceRequest createPriceRequest(const CreateInput& in, const catalog& cat, std::vector<std::string> customer_tags,
                                std::string agreement_id);

// The engine input of a price request; field errors of the booking-level extras are thrown
// before anything is asked. Beside it, the booking line of every engine line.
std::pair<pricingcfg::SimulateInput, std::vector<int>> simulateInput(const priceRequest& req);
// The quote split back onto the request's lines.
priced splitQuote(const priceRequest& req, pricingcfg::SimulateResult res, const std::vector<int>& sources);

// The rows of a booking as priced; touches no database.
struct lineRows {
  std::vector<store::BookingLine> lines;
  std::vector<store::BookingLineExtra> extras;
};
// booking_id is empty in a quote. Ids are new; the store sets the establishment.
lineRows buildRows(std::string_view booking_id, const priced& p, const catalog& cat, Instant now);

// The inventory request of stored lines: one line request per row with its pack's components
// times its quantity plus the components of its extras (and, on the first line, of the
// booking-level extras, counted once). kind "booking", "season" or "hold"; expires only for a
// hold. HoldID, Skip and ByDesk are left to the caller.
inventory::AllocateRequest allocRequest(const store::Booking& b, std::string_view kind,
                                        std::optional<Instant> expires, const std::vector<store::BookingLine>& lines,
                                        const catalog& cat, const std::vector<store::BookingLineExtra>& extras);

// A booking's rows as stored and the catalog they name.
struct storedLines {
  std::vector<store::BookingLine> lines;
  std::vector<store::BookingLineExtra> extras;
  booking::catalog cat;
};

// Stored rows back to request form: the lines with their own extras (no segments), and the
// booking-level extras.
std::pair<std::vector<LineInput>, std::vector<ExtraInput>> linesToInput(
    const std::vector<store::BookingLine>& lines, const std::vector<store::BookingLineExtra>& extras);

// What a cancellation hands the payments port for its refund preview: money by the named method
// (possibly none), or credit when the preview settles as credit. An empty reason is
// "cancellation".
RefundRequest refundRequest(std::string_view booking_id, const RefundPreview& preview, std::string_view reason,
                            bool weather, std::string_view refund_method);

}  // namespace velmora::booking
