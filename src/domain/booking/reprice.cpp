// Re-pricing a changed booking: its rows and its money fields follow the new price.
#include <nlohmann/json.hpp>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/change.h"
#include "domain/booking/service.h"
#include "domain/policy/resolve.h"
#include "domain/policy/validate.h"
#include "domain/priceoverride/override.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/pricing_rules.h"
#include "domain/configerr/configerr.h"

namespace velmora::booking {
namespace {

// The stored policy's rules; a snapshot that cannot be read has none.
policy::Rules storedRules(const store::Booking& b) {
  try {
    return policy::ParseSnapshot(b.PolicySnapshot.Text()).Rules;
  } catch (const std::exception&) {
    return {};
  }
}

// dump throws on text that is not valid UTF-8; the prefix then tells which document failed.
std::string breakdownJSON(const pricing::PriceBreakdown& breakdown) {
  return errors::Prefixed("booking: price current", [&] { return nlohmann::json(breakdown).dump(); });
}

}  // namespace

// Prices the stay described by st, while the booking supplies the customer, the agreement and the
// promo code. The booking itself is left untouched; rewriteRows and applyTotals carry the result
// over to the rows and the money fields.
priced Service::repriceAs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const store::Booking& b, const changeStay& st, const std::vector<PricedLine>& lines,
                          const std::vector<ExtraInput>& extras, const catalog& cat) const {
  const auto customer =
      errors::Prefixed("booking: customer", [&] { return store::GetCustomer(ctx, q, scope, b.CustomerID); });
  priceRequest req{st.StartsOn,    st.EndsOn, st.Slots, st.Formula, st.Channel, st.SeasonID, lines, extras,
                   customer.Tags, b.AgreementID.value_or(""), "", &cat};
  if (b.PromoCodeID) {
    // A code that cannot be read any more prices the booking without it.
    try {
      // The code is read before the held id is set, so a failed read leaves the id empty and the
      // catch has only the code to clear.
      req.PromoCode = store::GetPromoCode(ctx, q, scope, *b.PromoCodeID).Code;
      // Its use was counted when the booking took the code; its last use is still this booking's.
      req.HeldPromoCodeID = *b.PromoCodeID;
    } catch (const std::exception&) {
      req.PromoCode.clear();
    }
  }
  if (req.PromoCode.empty()) return price(ctx, q, scope, req);
  // Any validation failure leads to the second attempt, not just one about the code. If the cause
  // lies elsewhere, the call without the code is outside this try and its error reaches the
  // caller.
  try {
    return price(ctx, q, scope, req);
  } catch (const std::exception& e) {
    // A code that no longer applies does not stop the change; the booking keeps its reference.
    if (!errors::Is(e, configerr::ErrValidationFailed)) throw;
  }
  req.PromoCode.clear();
  // Cleared along with the code, or the request would still claim a held use of a code it no
  // longer names.
  req.HeldPromoCodeID.clear();
  return price(ctx, q, scope, req);
}

// Returns the lines under the ids they are stored with. Kept ids let whatever refers to a line go
// on doing so; with replace set, or a different number of lines, every line gets a new id.
std::vector<store::BookingLine> Service::rewriteRows(const Context& ctx, store::Querier& q,
                                                     const store::EstablishmentScope& scope, const store::Booking& b,
                                                     const std::vector<store::BookingLine>& current, const priced& pr,
                                                     const catalog& cat, Instant at, bool replace) const {
  auto rows = buildRows(b.ID, pr, cat, at);
  // Old and new lines are paired by position, which works only for equal counts: going from three
  // lines to two replaces all of them.
  if (replace || current.size() != rows.lines.size()) {
    store::DeleteBookingLines(ctx, q, scope, b.ID);
    errors::Prefixed("booking", [&] {
      // Lines go in before extras, since an extra may name its line by id.
      store::InsertBookingLines(ctx, q, scope, rows.lines);
      store::InsertBookingLineExtras(ctx, q, scope, rows.extras);
    });
    return std::move(rows.lines);
  }
  // Extras are rewritten even when the lines are kept; only line ids survive a change.
  store::DeleteBookingExtras(ctx, q, scope, b.ID);
  std::map<std::string, std::string> kept;  // new id -> stored id
  for (std::size_t i = 0; i < rows.lines.size(); ++i) {
    auto& line = rows.lines[i];
    // The new id must be noted before the next statement overwrites it, because the extras built
    // above still refer to it.
    kept[line.ID] = current[i].ID;
    line.ID = current[i].ID;
    line.CreatedAt = current[i].CreatedAt;
    // The update leaves both as stored.
    line.PackID = current[i].PackID;
    line.SortOrder = current[i].SortOrder;
    errors::Prefixed("booking", [&] { store::UpdateBookingLine(ctx, q, scope, line); });
  }
  for (auto& e : rows.extras) {
    // An extra without a line belongs to the booking as a whole and stays so. The others move to
    // the stored id; at() throws if an extra names a line that was not built here.
    if (e.BookingLineID) e.BookingLineID = kept.at(*e.BookingLineID);
  }
  errors::Prefixed("booking", [&] { store::InsertBookingLineExtras(ctx, q, scope, rows.extras); });
  return std::move(rows.lines);
}

// Changes only the booking in memory; storing it is left to the caller. A manual price outranks
// the quote, and confirmation decides whether the snapshots may still be replaced.
void Service::applyTotals(store::Booking& b, const priced& pr, Instant at, nlohmann::json* diff) const {
  const auto& quote = pr.res;
  const Cents engine_total = quote.Breakdown.Total;
  if (!quote.SeasonID.empty()) b.SeasonID = quote.SeasonID;
  const bool confirmed = b.ConfirmedAt.has_value();
  if (b.PriceOverrideAmount) {
    const Cents amount = *b.PriceOverrideAmount;
    // After confirmation the engine's new price is handed to Apply, so that removing the manual
    // price can bring it back. Before confirmation it stays empty, as the new snapshot already
    // holds that price.
    std::optional<std::string> previous;
    if (confirmed) {
      previous = breakdownJSON(quote.Breakdown);
    } else {
      setSnapshots(b, quote, b.Channel, at);
    }
    b.PriceCurrent =
        store::JSON(errors::Prefixed("booking", [&] { return priceoverride::Apply(previous, amount, quote.Breakdown); }));
    b.TotalAmount = amount;
    b.PriceOverrideEngineAmount = engine_total;
    // Must follow setSnapshots, since the rules are read from the booking's snapshot. For a manual
    // price of 5000, an unconfirmed booking moving to a 50 % policy owes 2500, a confirmed one
    // agreed at 30 % owes 1500.
    b.DepositDue = policy::Deposit(amount, storedRules(b));
    if (diff != nullptr) {
      (*diff)["price_override_kept"] = true;
      (*diff)["engine_total"] = engine_total;
    }
    return;
  }
  b.TotalAmount = engine_total;
  if (!confirmed) {
    b.DepositDue = quote.DepositDue;
    // The fresh snapshot is the current price until confirmation, so a separate one left from
    // earlier would contradict it.
    b.PriceCurrent = store::JSON();
    setSnapshots(b, quote, b.Channel, at);
    return;
  }
  // The quote's own deposit is ignored here: the customer agreed to the stored policy, so a new
  // total of 6000 under its 30 % gives 1800.
  b.DepositDue = policy::Deposit(engine_total, storedRules(b));
  b.PriceCurrent = store::JSON(breakdownJSON(quote.Breakdown));
}

}  // namespace velmora::booking
