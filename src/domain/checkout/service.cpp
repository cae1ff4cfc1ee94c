#include "domain/checkout/service.h"

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"

namespace velmora::checkout {

namespace {

constexpr auto kDefaultHoldTTL = std::chrono::minutes(10);
constexpr auto kDefaultPriceTTL = std::chrono::seconds(60);
constexpr auto kSessionGrace = std::chrono::hours(24);

// 0: the default; negative: no limiter. On PostgreSQL the counts are shared by every server.
std::unique_ptr<auth::RateLimiter> limiter(const Deps& d, int setting, std::int64_t fallback,
                                           std::chrono::nanoseconds window, std::string bucket) {
  if (setting < 0) return nullptr;
  return std::make_unique<auth::RateLimiter>(d.Clock, setting == 0 ? fallback : setting, window, d.DB,
                                             std::move(bucket));
}

bool tokenShaped(std::string_view token) {
  if (token.size() != 43) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Token NewToken() {
  std::string raw(32, '\0');
  try {
    RandomBytes(raw.data(), raw.size());
  } catch (...) {
    errors::Rethrow("checkout: token");
  }
  Token t;
  t.Plain = crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
  t.Hash = HashToken(t.Plain);
  return t;
}

std::string HashToken(std::string_view token) { return crypto::Sha256Hex(token); }

Service::Service(Deps deps) : d(std::move(deps)) {
  if (!d.Clock) errors::Fatal("checkout: clock required");
  if (!d.Log) d.Log = DiscardLogger();
  if (d.HoldTTL <= std::chrono::nanoseconds::zero()) d.HoldTTL = kDefaultHoldTTL;
  while (!d.BaseURL.empty() && d.BaseURL.back() == '/') d.BaseURL.pop_back();
  createLimit = limiter(d, d.CreatesPerEstablishment, 300, std::chrono::minutes(1), "checkout.creates");
  linkLimitIP = limiter(d, d.LinkRequestsPerIP, 5, std::chrono::minutes(15), "checkout.links_ip");
  linkLimitBooking = limiter(d, d.LinkRequestsPerBooking, 3, std::chrono::hours(1), "checkout.links_booking");
  promoLimit = limiter(d, d.PromoAttemptsPerIP, 10, std::chrono::minutes(15), "checkout.promo_ip");
  if (d.PriceCacheTTL >= std::chrono::nanoseconds::zero()) {
    prices = std::make_unique<PriceCache>(d.Clock, d.PriceCacheTTL == std::chrono::nanoseconds::zero()
                                                       ? std::chrono::nanoseconds(kDefaultPriceTTL)
                                                       : d.PriceCacheTTL);
  }
}

// The background link sends hold the service; each ends within its send time-out.
Service::~Service() { Wait(); }

void Service::SetRefunds(std::shared_ptr<const RefundSender> r) { d.Refunds = std::move(r); }

void Service::Wait() {
  std::unique_lock lock(linkMu);
  linkCV.wait(lock, [&] { return linkRunning == 0; });
}

Instant Service::now() const { return d.Clock->Now(); }

Date Service::today(const store::Establishment& e) const {
  const auto zone = calendar::LoadZone(e.Timezone);
  return calendar::In(now(), zone ? *zone : calendar::Zone::UTC());
}

void Service::allow(const Context& ctx, auth::RateLimiter* l, std::string_view key, bool peek,
                    store::Querier* tx) const {
  if (!l) return;
  const auto decision = peek ? l->Peek(ctx, key) : tx ? l->Allow(ctx, *tx, key) : l->Allow(ctx, key);
  if (!decision.allowed) throw auth::RateLimitError(decision.retry_after);
}

PublicEstablishment Service::establishment(const Context& ctx, std::string_view slug, bool strict) const {
  try {
    return d.Settings->ResolvePublic(ctx, slug);
  } catch (...) {
    if (strict || !errors::Is(std::current_exception(), online::ErrBookingDisabled)) throw;
  }
  // Checkouts already open keep working after online booking is switched off.
  PublicEstablishment pe;
  try {
    pe.Establishment = store::GetEstablishmentBySlug(ctx, *d.DB, ToLowerASCII(slug));
  } catch (...) {
    throw online::ErrEstablishmentNotFound;
  }
  pe.Scope = store::EstablishmentScope(pe.Establishment.ID, pe.Establishment.OrganizationID);
  pe.Terms = d.Settings->CurrentTerms(ctx, *d.DB, pe.Scope);
  pe.Flow = online::Config{};
  pe.Flow.PromoCodesEnabled = true;
  pe.Provider = std::string(online::kManual);
  return pe;
}

bool Service::sessionAlive(const store::CheckoutSession& s, Instant at) const {
  const Instant ref = s.State == "completed" ? s.UpdatedAt : s.ExpiresAt;
  return at < ref + kSessionGrace;
}

std::pair<PublicEstablishment, store::CheckoutSession> Service::session(const Context& ctx, std::string_view slug,
                                                                        std::string_view booking_id,
                                                                        std::string_view token) const {
  if (!tokenShaped(token) || booking_id.empty()) throw ErrSessionNotFound;
  PublicEstablishment pe;
  try {
    pe = establishment(ctx, slug, false);
  } catch (...) {
    if (errors::Is(std::current_exception(), configerr::ErrConfigNotFound)) throw ErrSessionNotFound;
    throw;
  }
  store::CheckoutSession row;
  row = store::NotFoundAs(ErrSessionNotFound, "checkout", [&] {
    return store::GetCheckoutSessionByToken(ctx, *d.DB, pe.Scope, booking_id, HashToken(token));
  });
  if (!sessionAlive(row, now())) throw ErrSessionNotFound;
  return {std::move(pe), std::move(row)};
}

}  // namespace velmora::checkout
