#include <chrono>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/booking/service.h"
#include "store/booking_core.h"
#include "store/errors.h"
#include "store/pricing_rules.h"

namespace velmora::booking {

namespace {

constexpr Duration kMaxHoldTTL = std::chrono::hours(24);
constexpr std::int64_t kMaxStayDays = 366;

}  // namespace

void validateStay(configerr::ValidationError& v, Date starts_on, Date ends_on) {
  if (starts_on.IsZero()) v.Add("starts_on", "Campo obbligatorio.");
  if (ends_on.IsZero()) {
    v.Add("ends_on", "Campo obbligatorio.");
  } else if (!starts_on.IsZero() && ends_on < starts_on) {
    v.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
  }
  if (!starts_on.IsZero() && !ends_on.IsZero() && starts_on.DaysUntil(ends_on) > kMaxStayDays) {
    v.Add("ends_on", "Durata massima un anno.");
  }
}

void Service::validateCreate(CreateInput& in) {
  configerr::ValidationError v;
  if (in.Channel.empty()) in.Channel = "desk";
  if (in.Channel != "desk" && in.Channel != "online" && in.Channel != "api") v.Add("channel", "Canale sconosciuto.");
  validateStay(v, in.StartsOn, in.EndsOn);
  if (!in.Slots.Valid()) v.Add("slots", "Usa AM, PM o FULL.");
  if (in.Formula.empty()) v.Add("formula", "Campo obbligatorio.");
  if (in.Lines.empty()) v.Add("lines", "Almeno una riga.");
  if (in.HoldTTL < Duration::zero() || in.HoldTTL > kMaxHoldTTL) {
    v.Add("hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore).");
  }
  v.ThrowIfAny();
}

Detail Service::Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       CreateInput in) const {
  auto scope = auth::Authorize(ctx, *d.DB, p, establishment, "bookings.write");
  Detail out;
  store::RunInTx(ctx, *d.DB, [&](store::Tx& tx) { out = CreateInTx(ctx, tx, p, scope, std::move(in)); });
  return out;
}

Detail Service::CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                           const store::EstablishmentScope& scope, CreateInput in) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (!auth::Can(p, scope.ID(), scope.OrganizationID(), "bookings.write")) throw auth::ErrForbidden;
  const bool api_key = p->Kind == auth::KindAPIKey;
  if (api_key) in.Channel = "api";
  validateCreate(in);
  {
    configerr::ValidationError v;
    if (in.CustomerID.empty() && !in.Customer) {
      v.Add("customer_id", "Indica il cliente o i suoi dati.");
    } else if (!in.CustomerID.empty() && in.Customer) {
      v.Add("customer", "Indica il cliente esistente oppure i dati di un nuovo cliente, non entrambi.");
    }
    v.ThrowIfAny();
  }
  auto customer = d.Customers->Resolve(ctx, tx, p, scope, in.CustomerID, in.Customer);
  std::optional<std::string> user_id;
  if (p->Kind == auth::KindUser && !p->UserID.empty()) user_id = p->UserID;
  return createWith(ctx, tx, user_id, customer, actorOf(ctx, p), scope, in);
}

Detail Service::createWith(const Context&, store::Tx&, const std::optional<std::string>&, const store::Customer&,
                           const audit::Actor&, const store::EstablishmentScope&, const CreateInput&) const {
  throw errors::Error("booking: creation not built yet");
}

void Service::consumePromo(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           store::Booking& b, std::string_view code, Instant at) const {
  auto trimmed = TrimSpace(code);
  if (trimmed.empty()) return;
  store::PromoCode promo;
  try {
    promo = store::GetPromoCodeByCode(ctx, q, scope, trimmed);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) {
      throw configerr::ValidationError(std::vector<configerr::FieldError>{{"promo_code", "Codice promozionale inesistente."}});
    }
    errors::Rethrow("booking: promo code");
  }
  bool counted = false;
  try {
    counted = store::ConsumePromoCode(ctx, q, scope, promo.ID, at);
  } catch (...) {
    errors::Rethrow("booking");
  }
  if (!counted) throw configerr::ValidationError(std::vector<configerr::FieldError>{{"promo_code", "Codice promozionale esaurito."}});
  try {
    store::LinkBookingPromoCode(ctx, q, scope, b.ID, promo.ID);
  } catch (...) {
    errors::Rethrow("booking: link promo code");
  }
  b.PromoCodeID = promo.ID;
}

}  // namespace velmora::booking
