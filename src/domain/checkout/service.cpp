/*
 * Builds the checkout service and resolves a public request to its establishment and checkout
 * session. The constructor settles every default once, and a limiter or price cache that is
 * switched off stays a null pointer. A session request passes from cheap to costly checks: the
 * token's shape, the establishment behind the slug, the row stored under the token's hash, then
 * the row's age. Background link sends share a counter guarded by a mutex, and destruction blocks
 * until it reaches zero.
 */
#include "domain/checkout/service.h"

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "errors/prefixed.h"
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
  // The null pointer is what allow() reads as unlimited.
  if (setting < 0) return nullptr;
  return std::make_unique<auth::RateLimiter>(d.Clock, setting == 0 ? fallback : setting, window, d.DB,
                                             std::move(bucket));
}

bool tokenShaped(std::string_view token) {
  // 32 random bytes are 256 bits; at 6 bits a character that takes 43 characters without padding,
  // so NewToken and this length must change together.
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
  errors::Prefixed("checkout: token", [&] { RandomBytes(raw.data(), raw.size()); });
  Token t;
  t.Plain = crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
  // The hash covers the encoded text, not the raw bytes, because session() hashes the token just
  // as the client sends it.
  t.Hash = HashToken(t.Plain);
  return t;
}

std::string HashToken(std::string_view token) { return crypto::Sha256Hex(token); }

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Clock) errors::Fatal("checkout: clock required");
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.HoldTTL <= std::chrono::nanoseconds::zero()) deps_.HoldTTL = kDefaultHoldTTL;
  while (!deps_.BaseURL.empty() && deps_.BaseURL.back() == '/') deps_.BaseURL.pop_back();
  createLimit = limiter(deps_, deps_.CreatesPerEstablishment, 300, std::chrono::minutes(1), "checkout.creates");
  linkLimitIP = limiter(deps_, deps_.LinkRequestsPerIP, 5, std::chrono::minutes(15), "checkout.links_ip");
  linkLimitBooking = limiter(deps_, deps_.LinkRequestsPerBooking, 3, std::chrono::hours(1), "checkout.links_booking");
  promoLimit = limiter(deps_, deps_.PromoAttemptsPerIP, 10, std::chrono::minutes(15), "checkout.promo_ip");
  // Zero selects the 60-second default, while a negative value leaves prices null.
  if (deps_.PriceCacheTTL >= std::chrono::nanoseconds::zero()) {
    prices = std::make_unique<PriceCache>(deps_.Clock, deps_.PriceCacheTTL == std::chrono::nanoseconds::zero()
                                                       ? std::chrono::nanoseconds(kDefaultPriceTTL)
                                                       : deps_.PriceCacheTTL);
  }
}

// The background link sends hold the service; each ends within its send time-out.
Service::~Service() { Wait(); }

void Service::SetRefunds(std::shared_ptr<const RefundSender> r) { deps_.Refunds = std::move(r); }

void Service::Wait() {
  std::unique_lock lock(linkMu);
  // The predicate is read under linkMu, so a send that ends must lower linkRunning under that
  // mutex and notify linkCV, or this wait may not wake.
  linkCV.wait(lock, [&] { return linkRunning == 0; });
}

Date Service::today(const store::Establishment& e) const {
  const auto zone = calendar::LoadZone(e.Timezone);
  // An unknown time zone falls back to UTC instead of failing the request.
  return calendar::In(deps_.Clock->Now(), zone ? *zone : calendar::Zone::UTC());
}

void Service::allow(const Context& ctx, auth::RateLimiter* l, std::string_view key, bool peek,
                    store::Querier* tx) const {
  if (!l) return;
  // Peeking takes precedence over tx, so a peek with a transaction neither counts nor uses it.
  const auto decision = peek ? l->Peek(ctx, key) : tx ? l->Allow(ctx, *tx, key) : l->Allow(ctx, key);
  if (!decision.allowed) throw auth::RateLimitError(decision.retry_after);
}

PublicEstablishment Service::establishment(const Context& ctx, std::string_view slug, bool strict) const {
  try {
    return deps_.Settings->ResolvePublic(ctx, slug);
  } catch (...) {
    // Only the booking-disabled error is passed over, and only when not strict; any other failure
    // reaches the caller.
    if (strict || !errors::Is(std::current_exception(), online::ErrBookingDisabled)) throw;
  }
  // Checkouts already open keep working after online booking is switched off.
  PublicEstablishment pe;
  try {
    pe.Establishment = store::GetEstablishmentBySlug(ctx, *deps_.DB, ToLowerASCII(slug));
  } catch (...) {
    // An outage must not look like a wrong slug, so it is rethrown; other lookup errors become not
    // found.
    if (store::IsUnavailable(std::current_exception())) throw;
    throw online::ErrEstablishmentNotFound;
  }
  pe.Scope = store::EstablishmentScope(pe.Establishment.ID, pe.Establishment.OrganizationID);
  pe.Terms = deps_.Settings->CurrentTerms(ctx, *deps_.DB, pe.Scope);
  pe.Flow = online::Config{};
  pe.Flow.PromoCodesEnabled = true;
  pe.Provider = std::string(online::kManual);
  return pe;
}

bool Service::sessionAlive(const store::CheckoutSession& s, Instant at) const {
  // A completed session ages from its last update, others from their expiry. One that expires at
  // 10:00 still answers at 09:59 the next day but not at 10:00.
  const Instant ref = s.State == "completed" ? s.UpdatedAt : s.ExpiresAt;
  return at < ref + kSessionGrace;
}

std::pair<PublicEstablishment, store::CheckoutSession> Service::session(const Context& ctx, std::string_view slug,
                                                                        std::string_view booking_id,
                                                                        std::string_view token) const {
  // Malformed input ends here, before any database read, with the same error as an unknown
  // session.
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
    return store::GetCheckoutSessionByToken(ctx, *deps_.DB, pe.Scope, booking_id, HashToken(token));
  });
  if (!sessionAlive(row, deps_.Clock->Now())) throw ErrSessionNotFound;
  return {std::move(pe), std::move(row)};
}

}  // namespace velmora::checkout
