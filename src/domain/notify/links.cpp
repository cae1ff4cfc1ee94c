// Manage links: issuing, resolving, the public request.
#include <chrono>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::notify {

namespace {

constexpr auto kLinkLife = std::chrono::hours(30 * 24);
// 32 random bytes are 256 bits; at 6 bits a character, unpadded base64 needs 43. This must change
// together with the byte count in newLinkToken, or wellFormedToken refuses every new token.
constexpr std::size_t kTokenLength = 43;
constexpr std::size_t kMaxCode = 64;

// The statuses whose customers get no manage link.
bool linkless(std::string_view status) {
  const store::BookingStatus st(status);
  return st.AwaitsPayment() || st == store::BookingStatus::kDraft || st == store::BookingStatus::kExpired;
}

// Returns the token for the customer and its digest for the database, in that order.
std::pair<std::string, std::string> newLinkToken() {
  std::string raw(32, '\0');
  errors::Prefixed("notify: token", [&] { RandomBytes(raw.data(), raw.size()); });
  auto token = crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
  return {token, HashLinkToken(token)};
}

// The decoded bytes are thrown away; what counts is whether decoding throws. The length is
// compared first, so oversized input is never decoded.
bool wellFormedToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  try {
    crypto::DecodeBase64(token, crypto::Alphabet::URL, crypto::Padding::Without);
    return true;
  } catch (...) {
    // not base64url: no token of ours
    return false;
  }
}

// Touches a to z alone, so the bytes of multi-byte characters pass through unchanged.
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Hashes the token's text, not the 32 bytes it encodes. Issuing and resolving both go through here
// and have to agree, or no stored link would be found.
std::string HashLinkToken(std::string_view token) { return crypto::Sha256Hex(token); }

// The later of two dates, so a link issued long after the stay still lives 30 days. An unknown
// time zone counts as UTC instead of failing.
Instant LinkExpiry(const store::Booking& b, const store::Establishment& est, Instant now) {
  auto zone = calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
  // Adds 720 elapsed hours to a local midnight, not 30 calendar days. For a stay in Rome ending on
  // 10 October 2026 that gives 9 November 22:00 UTC, which is 23:00 local, as summer time ends in
  // between.
  auto after_stay = calendar::StartOfDay(b.EndsOn.AddDays(1), zone) + kLinkLife;
  return std::max(after_stay, now + kLinkLife);
}

MagicLink Service::IssueMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  std::string_view booking_id, const std::optional<std::string>& created_by) const {
  // Both reads come before the token is made, so an unknown booking ends in ErrBooking with
  // nothing written.
  store::Establishment est =
      errors::Prefixed("notify: issue link", [&] { return store::GetEstablishment(ctx, q, scope); });
  store::Booking booking =
      store::NotFoundAs(ErrBooking, "notify: issue link", [&] { return store::GetBooking(ctx, q, scope, booking_id); });
  auto [token, digest] = newLinkToken();
  // One reading of the clock serves the expiry and the creation time.
  const auto at = deps_.Clock->Now();
  store::MagicLinkToken row;
  row.ID = store::NewID();
  row.BookingID = booking.ID;
  row.TokenHash = digest;
  row.ExpiresAt = LinkExpiry(booking, est, at);
  row.CreatedByUserID = created_by;
  row.CreatedAt = at;
  errors::Prefixed("notify: issue link", [&] { store::InsertMagicLink(ctx, q, scope, row); });
  // The one moment the token is available: the row holds its digest, from which no link can be
  // rebuilt. Links issued earlier stay valid.
  return MagicLink{row.ID, token, manageURL(est.Slug, token), row.ExpiresAt};
}

store::MagicLinkToken Service::ResolveMagicLink(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope, std::string_view token) const {
  // Ends malformed input before any hashing or query.
  if (!wellFormedToken(token)) throw ErrLink;
  const auto at = deps_.Clock->Now();
  store::MagicLinkToken link = store::NotFoundAs(ErrLink, "notify: resolve link", [&] {
    return store::ActiveMagicLinkByHash(ctx, q, scope, HashLinkToken(token), at);
  });
  // Resolving also writes, so the querier must allow it.
  errors::Prefixed("notify: resolve link", [&] { store::TouchMagicLink(ctx, q, scope, link.ID, at); });
  // The row was read before the touch; this brings the returned copy in line with the database.
  link.LastUsedAt = at;
  return link;
}

void Service::RequestLink(const Context& ctx, const store::EstablishmentScope& scope, std::string_view email,
                          std::string_view code) const {
  std::string to;
  try {
    to = normalizeRecipient(email);
  } catch (...) {
    // a malformed address gets the same silent answer as an unknown one
    return;
  }
  const auto wanted = toUpperASCII(TrimSpace(code));
  if (wanted.empty() || RuneCount(wanted) > kMaxCode) return;
  // Both limits are spent before the lookup, so guesses at unknown codes count too. A request
  // refused for its code is not counted against the address, while one refused for its address has
  // already used up a try of the code.
  if (!limiter_->Allow(scope.ID() + ":" + wanted).allowed) return;
  if (!limiter_->Allow(scope.ID() + ":" + RecipientHash(scope.ID(), to)).allowed) return;

  bool queued = false;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto found = errors::Prefixed("notify: request link", [&] {
      return store::IfFound([&] { return store::FindBookingForLinkRequest(ctx, tx, scope, wanted, to); });
    });
    if (!found) return;
    const std::string& booking_id = *found;
    BookingRecipient r;
    try {
      r = bookingRecipient(ctx, tx, scope, booking_id);
    } catch (...) {
      // removed since it was found: one more outcome the requester must not see
      if (errors::Is(std::current_exception(), ErrBooking)) return;
      throw;
    }
    if (!r.Customer || linkless(r.Booking.Status)) return;
    // Numbers fixed ten-minute periods, not a sliding window: second 1199 is in period 1 and
    // second 1200 in period 2. As part of the dedupe key it allows one message per booking and
    // period.
    const auto period =
        std::chrono::duration_cast<std::chrono::seconds>(deps_.Clock->Now().time_since_epoch()).count() / 600;
    auto req = customerMessage(r, "manage_link", "manage_link:" + r.Booking.ID + ":" + std::to_string(period));
    try {
      // False when the key already exists, in which case there is nothing to wake for.
      queued = enqueue(ctx, tx, scope, req).Inserted;
    } catch (...) {
      // A stored address that is no address is one more outcome the requester must not see.
      if (errors::Is(std::current_exception(), ErrRecipient)) return;
      throw;
    }
  });
  // After the transaction, so that the new row can be seen by whoever is woken.
  if (queued) Wake();
}

}  // namespace velmora::notify
