// Fixed-duration prices: the whole-stay amount of a pack for a week, a fortnight, a month or the season.
#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "domain/pricingcfg/service.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

// A price without a period is written with a null RatePeriodCode, so the key is present in each
// record. Creation and deletion store this whole object as their audit diff.
json RecordJSON(const store::FixedDurationPrice& r) {
  return json{{"ID", r.ID},
              {"EstablishmentID", r.EstablishmentID},
              {"SeasonID", r.SeasonID},
              {"PackID", r.PackID},
              {"Formula", r.Formula},
              {"PriceCategory", r.PriceCategory},
              {"RatePeriodCode", r.RatePeriodCode ? json(*r.RatePeriodCode) : json(nullptr)},
              {"Amount", r.Amount},
              {"Version", r.Version},
              {"CreatedAt", FormatRFC3339(r.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(r.UpdatedAt)}};
}

namespace {

constexpr std::size_t kPriceCategoryMax = 32;

// Normalises the input in place as well as checking it, so callers must store the same object they
// passed in. It works in two rounds: first the checks that need no database, then the lookups.
// Each round gathers its errors and throws them together.
void ValidateFixed(const Context& ctx, const WriteCtx& w, FixedPriceInput& in) {
  ValidationError errs;
  in.PriceCategory = std::string(TrimSpace(in.PriceCategory));
  if (in.PriceCategory.empty()) errs.Add("price_category", "Campo obbligatorio.");
  // No longer than a zone's category may be: a longer one could never be priced.
  if (in.PriceCategory.size() > kPriceCategoryMax)
    errs.Add("price_category", fmt::format("Al massimo {} caratteri.", kPriceCategoryMax));
  if (in.Formula != "week" && in.Formula != "fortnight" && in.Formula != "month" && in.Formula != "season")
    errs.Add("formula", "Usa week, fortnight, month o season.");
  if (in.Amount < 0) errs.Add("amount", "Deve essere maggiore o uguale a zero.");
  // A blank period means no period: "  " becomes nullopt, while " alta " becomes "alta". Without
  // this, a blank code would be looked up below and refused as unknown.
  if (in.RatePeriodCode) {
    std::string code(TrimSpace(*in.RatePeriodCode));
    in.RatePeriodCode = code.empty() ? std::nullopt : std::optional<std::string>(code);
  }
  // Ends the first round. With a blank category, formula "day" and amount -1 the caller gets three
  // errors at once, and nothing about the season even if that is blank too.
  errs.ThrowIfAny();
  // Throws on its own for a blank or unknown season, so the pack and period errors are only
  // reported for a season that exists. The period lookup below needs its ID.
  auto season = SeasonOf(ctx, w.tx, w.es, in.SeasonID);
  // Asks only whether the pack exists in this establishment; an inactive pack is accepted.
  auto packs = Wrapped([&] {
    return store::CatalogExistingIDs(ctx, w.tx, w.es, "packs", {in.PackID}, "fixed price pack");
  });
  if (packs.empty()) errs.Add("pack_id", "Pack inesistente.");
  if (in.RatePeriodCode) {
    auto periods = Wrapped([&] { return store::PricingListRatePeriods(ctx, w.tx, w.es, season.ID); });
    // The comparison is exact and case-sensitive, so "Alta" doesn't find a period coded "alta".
    // The code must belong to the price's own season.
    if (std::ranges::none_of(periods, [&](const store::RatePeriod& rp) { return rp.Code == *in.RatePeriodCode; }))
      errs.Add("rate_period_code", "Periodo tariffario inesistente nella stagione.");
  }
  errs.ThrowIfAny();
}

// Overwrites the six editable fields and leaves ID, version and timestamps to the caller. It must
// run after ValidateFixed, or untrimmed values would be stored.
void ApplyFixed(store::FixedDurationPrice& row, const FixedPriceInput& in) {
  row.SeasonID = in.SeasonID;
  row.PackID = in.PackID;
  row.Formula = in.Formula;
  row.PriceCategory = in.PriceCategory;
  row.RatePeriodCode = in.RatePeriodCode;
  row.Amount = in.Amount;
}

// Reads the row inside the write's transaction and compares its version with the one the caller
// expects; nullopt means the caller doesn't ask for that check. Update and delete both start here,
// so a stale request fails before anything is changed.
store::FixedDurationPrice ReadFixed(const Context& ctx, const WriteCtx& w, std::string_view id,
                                    std::optional<std::int64_t> expected) {
  auto row = Stored([&] { return store::GetFixedPrice(ctx, w.tx, w.es, id); });
  configerr::CheckVersion(expected, row.Version);
  return row;
}

}  // namespace

// Reading needs only bookings.read, whereas the write methods go through Write, which demands
// establishment.configure. The establishment scope returned by Authorize limits the query.
store::Page<store::FixedDurationPrice> Service::ListFixedPrices(const Context& ctx, const auth::Principal* p,
                                                                std::string_view establishment,
                                                                std::string_view cursor, int limit,
                                                                const FixedPriceListFilter& filter) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return Wrapped(
      [&] { return store::ListFixedPrices(ctx, *deps_.DB, es, filter.SeasonID, filter.PackID, cursor, limit); });
}

store::FixedDurationPrice Service::GetFixedPrice(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return Stored([&] { return store::GetFixedPrice(ctx, *deps_.DB, es, id); });
}

// Takes the input by value because validation rewrites it. The row, its audit entry, its event and
// the created-resource record share one transaction, so a failure in a later step also undoes the
// insert.
store::FixedDurationPrice Service::CreateFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                                    std::string_view establishment, FixedPriceInput in) const {
  store::FixedDurationPrice row;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    ValidateFixed(ctx, w, in);
    row.ID = store::NewID();
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = Now();
    ApplyFixed(row, in);
    // The extra argument names the error for a clash with an existing price of the same season,
    // pack, formula, category and period.
    Stored([&] { store::InsertFixedPrice(ctx, w.tx, w.es, row); }, &ErrDuplicateFixedPrice);
    Change(ctx, w, "fixed_price", row.ID, "created", row.SeasonID, RecordJSON(row));
    store::RecordCreatedResource(ctx, w.tx, store::effect::kFixedPrices, row.ID);
  });
  return row;
}

// Replaces all editable fields instead of patching them: a request without a period clears the
// stored one. The price may also move to another season or pack, as long as the resulting key is
// free.
store::FixedDurationPrice Service::UpdateFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                                    std::string_view establishment, std::string_view id,
                                                    std::optional<std::int64_t> expected,
                                                    FixedPriceInput in) const {
  store::FixedDurationPrice out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    auto row = ReadFixed(ctx, w, id, expected);
    ValidateFixed(ctx, w, in);
    // Copied before ApplyFixed overwrites the row, since the audit diff needs both states.
    auto before = row;
    auto read = row.Version;
    ApplyFixed(row, in);
    row.Version = read + 1;
    row.UpdatedAt = Now();
    // The version read above is passed along as a condition of the update. A row read at version 1
    // is saved as 2; if another writer got there first, the call reports no update and the caller
    // gets a version conflict instead of overwriting that change.
    if (!Stored([&] { return store::UpdateFixedPrice(ctx, w.tx, w.es, row, read); }, &ErrDuplicateFixedPrice))
      throw configerr::VersionConflictError(read);
    // row already holds the new values, so after a move between seasons the event names the season
    // the price went to.
    Change(ctx, w, "fixed_price", row.ID, "updated", row.SeasonID, UpdateDiff(before, row));
    out = row;
  });
  return out;
}

void Service::DeleteFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                               std::string_view establishment, std::string_view id,
                               std::optional<std::int64_t> expected) const {
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Besides checking the version, this keeps the full row, which is the only source for the
    // audit diff and the season ID once the row is gone.
    auto before = ReadFixed(ctx, w, id, expected);
    Stored([&] { store::DeleteFixedPrice(ctx, w.tx, w.es, before.ID); });
    Change(ctx, w, "fixed_price", before.ID, "deleted", before.SeasonID, RecordJSON(before));
  });
}

}  // namespace velmora::pricingcfg
