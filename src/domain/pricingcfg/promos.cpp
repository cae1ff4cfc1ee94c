// Promo codes: an establishment's discount codes typed into a booking.
#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "domain/pricing/validate.h"
#include "domain/pricingcfg/service.h"
#include "errors/prefixed.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

// Nothing counts a customer's uses of a code yet, so a cap per customer would be stored and never
// applied; it is refused until bookings enforce it.
constexpr std::string_view kPerCustomerUnsupported =
    "Il limite di utilizzi per cliente non è ancora applicato alle prenotazioni: lascia il campo vuoto.";

// The use count and the caps are not handed over, so whether a code is used up has to be decided
// on this record, not on the converted value.
pricing::PromoCode PromoCode::Engine() const {
  pricing::PromoCode e;
  e.ID = ID;
  e.Code = Code;
  e.Action = Action;
  e.Conditions = Conditions;
  e.ValidFrom = ValidFrom;
  e.ValidTo = ValidTo;
  e.Stackable = Stackable;
  e.Active = Active;
  return e;
}

// As with policies, the plain columns are copied and the two JSON ones decoded separately, so an
// error names the promo code and the column that could not be read.
PromoCode PromoFromRow(const store::PromoCode& row) {
  PromoCode c;
  c.ID = row.ID;
  c.Code = row.Code;
  c.Description = row.Description;
  c.ValidFrom = row.ValidFrom;
  c.ValidTo = row.ValidTo;
  c.MaxUses = row.MaxUses;
  c.MaxUsesPerCustomer = row.MaxUsesPerCustomer;
  c.Uses = row.Uses;
  c.Stackable = row.Stackable;
  c.Active = row.Active;
  c.Version = row.Version;
  c.CreatedAt = row.CreatedAt;
  c.UpdatedAt = row.UpdatedAt;
  try {
    row.Action.Unmarshal(c.Action);
  } catch (...) {
    throw errors::Wrap(std::current_exception(),
                       fmt::format("pricingconfig: promo {} action: {}", row.ID, errors::Text(std::current_exception())));
  }
  try {
    row.Conditions.Unmarshal(c.Conditions);
  } catch (...) {
    throw errors::Wrap(std::current_exception(), fmt::format("pricingconfig: promo {} conditions: {}", row.ID,
                                                             errors::Text(std::current_exception())));
  }
  return c;
}

namespace {

// An unset value is written as null and not left out, so every record has the same keys and a diff
// can show a cap or date being cleared.
json Optional(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }
json Optional(const std::optional<calendar::Date>& v) { return v ? json(v->String()) : json(nullptr); }

}  // namespace

// Used as the diff of a creation or a deletion. It includes the use count, so the audit row of a
// deleted code still tells how often it had been used.
json RecordJSON(const PromoCode& c) {
  return json{{"ID", c.ID},
              {"Code", c.Code},
              {"Description", c.Description},
              {"Action", c.Action},
              {"Conditions", c.Conditions},
              {"ValidFrom", Optional(c.ValidFrom)},
              {"ValidTo", Optional(c.ValidTo)},
              {"MaxUses", Optional(c.MaxUses)},
              {"MaxUsesPerCustomer", Optional(c.MaxUsesPerCustomer)},
              {"Uses", c.Uses},
              {"Stackable", c.Stackable},
              {"Active", c.Active},
              {"Version", c.Version},
              {"CreatedAt", FormatRFC3339(c.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(c.UpdatedAt)}};
}

namespace {

// Trims and checks the input, then asks the pricing engine, then looks for another code with the
// same text. The parameter uses is the count already stored, 0 for a new code, and id is the row's
// own id, which the duplicate check must ignore. The input is changed in place, so this runs
// before ApplyPromo.
void ValidatePromo(const Context& ctx, const WriteCtx& w, int uses, std::string_view id, PromoCodeInput& in) {
  ValidationError errs;
  in.Code = std::string(TrimSpace(in.Code));
  in.Description = std::string(TrimSpace(in.Description));
  if (!CodeMatches(in.Code)) errs.Add("code", std::string(kCodeMessage));
  CheckText(errs, "description", in.Description);
  // One message at most for this field. With 7 uses recorded, a cap of 7 is accepted, 3 is refused
  // as already exceeded, and 0 gets the lower-bound message.
  if (in.MaxUses && *in.MaxUses < 1) errs.Add("max_uses", "Deve essere almeno 1.");
  else if (in.MaxUses && *in.MaxUses < uses)
    errs.Add("max_uses", fmt::format("Il codice è già stato usato {} volte.", uses));
  // No value passes, only an empty field: 0 gets the lower-bound message and 2 the one saying that
  // the cap is not supported.
  if (in.MaxUsesPerCustomer && *in.MaxUsesPerCustomer < 1)
    errs.Add("max_uses_per_customer", "Deve essere almeno 1.");
  else if (in.MaxUsesPerCustomer)
    errs.Add("max_uses_per_customer", std::string(kPerCustomerUnsupported));
  // Equal dates are allowed and give a code valid for one day. With either end missing there is
  // nothing to compare.
  if (in.ValidFrom && in.ValidTo && in.ValidTo->Before(*in.ValidFrom))
    errs.Add("valid_to", "Deve essere successiva o uguale a valid_from.");
  // The engine stops at a refusal of its own, so the field errors gathered so far are reported
  // first, all together.
  errs.ThrowIfAny();
  // The engine checks its own type, so one is filled from the input. The empty prefix keeps the
  // engine's field names as they are: a "set" action is reported on "action.type".
  try {
    pricing::PromoCode e;
    e.ID = std::string(id);
    e.Code = in.Code;
    e.Action = in.Action;
    e.Conditions = in.Conditions;
    e.ValidFrom = in.ValidFrom;
    e.ValidTo = in.ValidTo;
    e.Stackable = in.Stackable;
    e.Active = in.Active;
    pricing::ValidatePromoCode(e);
  } catch (...) {
    FromEngine(std::current_exception(), "");
  }
  // A missing row is the good outcome here, so it becomes an empty result instead of an error.
  // Finding the code's own row is fine as well, which is what lets "summer-25" be renamed to
  // "Summer-25".
  const auto other = errors::Prefixed("pricingconfig", [&] {
    return store::IfFound([&] { return store::GetPromoCodeByCode(ctx, w.tx, w.es, in.Code); });
  });
  if (other && other->ID != id) throw ErrDuplicatePromoCode;
}

// Encodes the JSON before touching the row, so a failure leaves it unchanged. Uses is deliberately
// not among the fields set, since it belongs to the bookings and not to the operator's input.
void ApplyPromo(store::PromoCode& row, const PromoCodeInput& in) {
  auto action = JSONOf(json(in.Action));
  auto conditions = JSONOf(json(in.Conditions));
  row.Code = in.Code;
  row.Description = in.Description;
  row.Action = std::move(action);
  row.Conditions = std::move(conditions);
  row.ValidFrom = in.ValidFrom;
  row.ValidTo = in.ValidTo;
  row.MaxUses = in.MaxUses;
  row.MaxUsesPerCustomer = in.MaxUsesPerCustomer;
  row.Stackable = in.Stackable;
  row.Active = in.Active;
}

// Finds the row inside the write's transaction and refuses a stale expected version before the
// caller goes any further.
store::PromoCode ReadPromo(const Context& ctx, const WriteCtx& w, std::string_view id,
                           std::optional<std::int64_t> expected) {
  auto row = Stored([&] { return store::GetPromoCode(ctx, w.tx, w.es, id); });
  configerr::CheckVersion(expected, row.Version);
  return row;
}

}  // namespace

// The active filter goes to the store as given, so pages and cursor are already those of the
// filtered list. The cursor is passed back untouched for the next call.
store::Page<PromoCode> Service::ListPromoCodes(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment, std::optional<bool> active,
                                               std::string_view cursor, int limit) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto page = Wrapped([&] { return store::ListPromoCodes(ctx, *deps_.DB, es, active, cursor, limit); });
  store::Page<PromoCode> out;
  out.NextCursor = page.NextCursor;
  out.Items.reserve(page.Items.size());
  for (const auto& row : page.Items) out.Items.push_back(PromoFromRow(row));
  return out;
}

PromoCode Service::GetPromoCode(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return PromoFromRow(Stored([&] { return store::GetPromoCode(ctx, *deps_.DB, es, id); }));
}

PromoCode Service::CreatePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, PromoCodeInput in) const {
  PromoCode out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    store::PromoCode row;
    // The id is made before validation because the duplicate check compares against it; being new,
    // it matches no stored row, so any code found counts as a duplicate.
    row.ID = store::NewID();
    ValidatePromo(ctx, w, 0, row.ID, in);
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = Now();
    ApplyPromo(row, in);
    // A conflict raised by the insert itself gets the same error as the earlier lookup, which
    // covers a matching code stored after that lookup ran.
    Stored([&] { store::InsertPromoCode(ctx, w.tx, w.es, row); }, &ErrDuplicatePromoCode);
    out = PromoFromRow(row);
    // The season is empty because a promo code belongs to the establishment as a whole.
    Change(ctx, w, "promo_code", out.ID, "created", "", RecordJSON(out));
    store::RecordCreatedResource(ctx, w.tx, store::effect::kPromoCodes, out.ID);
  });
  return out;
}

PromoCode Service::UpdatePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, std::string_view id,
                                   std::optional<std::int64_t> expected, PromoCodeInput in) const {
  PromoCode out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Reading comes first: it settles the version conflict before any field error and supplies the
    // use count that the new cap is measured against.
    auto row = ReadPromo(ctx, w, id, expected);
    auto before = PromoFromRow(row);
    ValidatePromo(ctx, w, row.Uses, row.ID, in);
    // Kept aside because the row is about to carry the next version, while the store must still
    // compare with the one that was read.
    auto read = row.Version;
    ApplyPromo(row, in);
    row.Version = read + 1;
    row.UpdatedAt = Now();
    // The store leaves uses out of the columns it writes, so a booking's use made meanwhile stays.
    if (!Stored([&] { return store::UpdatePromoCode(ctx, w.tx, w.es, row, read); }, &ErrDuplicatePromoCode))
      throw configerr::VersionConflictError(read);
    // The count in the row dates from the first read and the update did not write it, so it is
    // fetched again. If it was 7 then and the store now holds 8, the result and the audit diff
    // show 8.
    row.Uses = Stored([&] { return store::GetPromoCode(ctx, w.tx, w.es, row.ID); }).Uses;
    out = PromoFromRow(row);
    Change(ctx, w, "promo_code", out.ID, "updated", "", UpdateDiff(before, out));
  });
  return out;
}

void Service::DeletePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id,
                              std::optional<std::int64_t> expected) const {
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Read and decoded before the delete, since the audit row needs the full record and nothing
    // could supply it later.
    auto before = PromoFromRow(ReadPromo(ctx, w, id, expected));
    Stored([&] { store::DeletePromoCode(ctx, w.tx, w.es, before.ID); });
    Change(ctx, w, "promo_code", before.ID, "deleted", "", RecordJSON(before));
  });
}

}  // namespace velmora::pricingcfg
