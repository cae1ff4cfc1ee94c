/*
 * Supplies what the pricing configuration services share: input checks, translation of store and
 * engine errors into API errors, and the frame around each write. Write authorises the caller and
 * runs the change in one transaction, handing it a WriteCtx. The change then calls Change on that
 * same context, so its audit entry and outbox event commit or roll back with the data.
 */
#include "domain/pricingcfg/frame.h"

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/access.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "domain/pricing/types.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/seasons.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

namespace {

constexpr std::size_t kNameMax = 200;
constexpr std::size_t kTextMax = 2000;

// Plain ASCII ranges, so the result doesn't depend on the locale and the bytes of an accented
// UTF-8 letter are refused.
bool CodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// ^[A-Za-z0-9][A-Za-z0-9_-]{1,39}$
bool CodeMatches(std::string_view code) {
  // One leading character plus 1 to 39 more gives the range of 2 to 40. This also keeps code[0]
  // below from reading an empty view.
  if (code.size() < 2 || code.size() > 40) return false;
  if (code[0] == '_' || code[0] == '-') return false;
  for (char c : code)
    if (!CodeChar(c)) return false;
  return true;
}

// Never returns: each path throws. Without a conflict error supplied, a store conflict falls
// through to the last line and is passed on with the "pricingconfig" prefix.
void MapStoreErr(std::exception_ptr e, const WrappingError* conflict) {
  if (errors::Is(e, store::ErrNotFound)) throw ErrPricingNotFound;
  if (conflict && errors::Is(e, store::ErrConflict)) throw *conflict;
  throw errors::Prefix("pricingconfig", e);
}

void FromEngine(std::exception_ptr e, std::string_view prefix) {
  // Joins prefix and field with a dot: "action" and "amount" give "action.amount". If either is
  // empty, the other stands alone without a stray dot.
  auto field = [&](std::string_view f) {
    if (prefix.empty()) return std::string(f);
    if (f.empty()) return std::string(prefix);
    return std::string(prefix) + "." + std::string(f);
  };
  // The two typed errors are tried first because they carry the field at fault; the general ones
  // further down can only point at the prefix.
  if (const auto* re = errors::As<pricing::RuleError>(e))
    throw configerr::Invalid(field(re->Field), "Valore non valido: " + re->Reason + ".");
  if (const auto* o = errors::As<pricing::PriceOutOfRangeError>(e))
    throw configerr::Invalid(field(o->Field), std::string(kPriceOutOfRange));
  if (errors::Is(e, pricing::ErrInvalidRule) || errors::Is(e, pricing::ErrInvalidInput))
    throw configerr::Invalid(std::string(prefix), errors::Text(e));
  // Anything that isn't an input problem goes on unchanged, so an internal failure isn't shown as
  // a validation error.
  std::rethrow_exception(e);
}

// Adds at most one error and returns the trimmed text even then, so the caller can go on
// collecting errors for other fields. Length is counted in characters after trimming, and an empty
// optional name is accepted.
std::string TrimName(ValidationError& errs, std::string_view field, std::string_view value, bool required) {
  std::string out(TrimSpace(value));
  if (out.empty()) {
    if (required) errs.Add(std::string(field), "Campo obbligatorio.");
  } else if (establishment::CountChars(out) > kNameMax) {
    errs.Add(std::string(field), fmt::format("Massimo {} caratteri.", kNameMax));
  } else if (HasControlChars(out)) {
    errs.Add(std::string(field), kControlCharsMessage);
  }
  return out;
}

void CheckText(ValidationError& errs, std::string_view field, std::string_view value) {
  if (establishment::CountChars(value) > kTextMax)
    errs.Add(std::string(field), fmt::format("Massimo {} caratteri.", kTextMax));
  else if (HasControlChars(value, true))
    errs.Add(std::string(field), kControlCharsMessage);
}

// Trims, drops blanks and keeps the first of each duplicate in the given order: {" a", "b", "a",
// ""} becomes {"a", "b"}. Trimming comes before the comparison, or " a" and "a" would both stay.
std::vector<std::string> CleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty() || std::ranges::find(out, id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Reports both a blank and an unknown season as an error on season_id, because here the season is
// a field of the request and not the resource it addresses.
store::Season SeasonOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                       std::string_view season_id) {
  if (TrimSpace(season_id).empty()) throw configerr::Invalid("season_id", "Campo obbligatorio.");
  return FoundOr([&] { return store::PricingGetSeason(ctx, q, es, season_id); }, "season_id",
                 "Stagione inesistente.");
}

store::JSON JSONOf(const json& value) {
  return Wrapped([&] { return store::MarshalJSONValue(value); });
}

// ---- the frame ----

Instant Base::Now() const { return deps_.Clock->Now(); }

store::EstablishmentScope Base::Authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                          std::string_view establishment, std::string_view permission) const {
  // Thrown without the "pricingconfig" prefix and before any query.
  if (p == nullptr) throw auth::ErrUnauthenticated;
  return errors::Prefixed("pricingconfig", [&] { return auth::Authorize(ctx, q, p, establishment, permission); });
}

void Base::Write(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                 const std::function<void(WriteCtx&)>& fn) const {
  // Checked here as well, so that a call without a principal doesn't open a transaction.
  if (p == nullptr) throw auth::ErrUnauthenticated;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The permission is read on the same transaction as the change, and fn never runs if it is
    // refused. The scope obtained here is the one fn must use for its store calls.
    WriteCtx w{tx, Authorize(ctx, tx, p, establishment, "establishment.configure"), p, std::string(ip)};
    fn(w);
  });
}

// Call it after the row has been written, with the transaction of that write. The audit action
// joins entity and kind, so "fixed_price" and "created" are recorded as "fixed_price.created",
// while the event carries them separately along with the season.
void Base::Change(const Context& ctx, const WriteCtx& w, std::string_view entity, std::string_view id,
                  std::string_view kind, std::string_view season_id, json diff) const {
  Wrapped([&] {
    deps_.Audit->Record(ctx, w.tx,
                        audit::Entry{w.es.ID(), auth::AuditActor(w.p, w.ip),
                                     std::string(entity) + "." + std::string(kind), std::string(entity),
                                     std::string(id), std::move(diff)});
  });
  event::ConfigChange c;
  c.Entity = std::string(entity);
  c.EntityID = std::string(id);
  c.Change = std::string(kind);
  c.SeasonID = std::string(season_id);
  Wrapped([&] { deps_.Outbox->Write(ctx, w.tx, establishment::EventPricingChanged, w.es.ID(), 1, c); });
}

}  // namespace velmora::pricingcfg
