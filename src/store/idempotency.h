#pragma once
// Idempotency records, one per caller and key, and the claimed Idempotency-Key a request runs
// under, handed by the HTTP layer to the operations it calls: an operation that creates something
// names its effect on the key in its own transaction, so that a process dying before the answer
// is kept leaves the effect findable, never made twice. The key's row is then in the state
// KeyState::kEffectStored with the effect ("kind:id") in its own column until the answer is kept;
// ReleaseIdempotencyKey leaves such a row alone.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/time.h"
#include "errors/errors.h"
#include "store/db.h"

namespace velmora::store {

// What a creation names on its key: the effects an operation answers itself (StoredIdempotentEffect),
// the rows that keep the key themselves (RecordKeyedEffect) and the rows whose creation the HTTP
// layer answers by reading them (RecordCreatedResource).
// Declared here once, so that a misspelt name does not compile and the crash test can hold every
// route to one.
struct EffectKind {
  std::string_view name;
};

namespace effect {
inline constexpr EffectKind kBooking{"booking"}, kBookingChange{"booking_change"}, kCashMovement{"cash_movement"},
    kCashSession{"cash_session"}, kCustomer{"customer"}, kCustomerCredit{"customer_credit"},
    kPartnerPayment{"partner_payment"}, kRequirementVerification{"requirement_verification"},
    kSeasonCopy{"season_copy"}, kSeasonPass{"season_pass"}, kSpotBlocks{"spot_blocks"}, kTermsVersion{"terms_version"},
    kTicketSale{"ticket_sale"}, kWaitlistEntry{"waitlist_entry"};
inline constexpr EffectKind kQuickPricelist{"quick_pricelist"}, kRenewalBulk{"renewal_bulk"},
    kRenewalSend{"renewal_send"}, kSetupTemplate{"setup_template"};
inline constexpr EffectKind kPayment{"payment"}, kPaymentIntent{"payment_intent"}, kPrintJob{"print_job"};
inline constexpr std::array kKinds = {kBooking,       kBookingChange,          kCashMovement, kCashSession,
                                      kCustomer,      kCustomerCredit,         kPartnerPayment,
                                      kRequirementVerification, kSeasonCopy,   kSeasonPass,   kSpotBlocks,
                                      kTermsVersion,  kTicketSale,             kWaitlistEntry,
                                      kQuickPricelist, kRenewalBulk,           kRenewalSend,  kSetupTemplate,
                                      kPayment,       kPaymentIntent,          kPrintJob};

// The rows read back, named as the claims already stored name them.
inline constexpr EffectKind kAgreements{"agreements"}, kCashRegisters{"cash-registers"}, kClosureDays{"closure-days"},
    kComponents{"components"}, kCustomerCategories{"customer-categories"}, kEntryTicketTypes{"entry-ticket-types"},
    kEstablishments{"establishments"},
    kExtras{"extras"}, kFixedPrices{"fixed-prices"}, kHolds{"holds"}, kImports{"imports"}, kMaps{"maps"},
    kPacks{"packs"}, kPartners{"partners"}, kPolicies{"policies"}, kPools{"pools"}, kPriceRules{"price-rules"},
    kPrinters{"printers"}, kPromoCodes{"promo-codes"}, kRatePeriods{"rate-periods"}, kSeasons{"seasons"},
    kZones{"zones"};
}  // namespace effect

// The claim a request holds while it runs, carried in its context: claimed_at is its row's
// created_at, which every later statement on the key matches, so that a claim taken over after
// its lease is left to its new owner.
struct HeldClaim {
  std::string scope, key;
  Instant claimed_at{};
};

// effect: the one stored by an earlier run of the request whose answer was lost; empty: none.
// created: the kind of row whose creation the request's answer reads back; empty: none. log: where
// an effect whose claim is gone is told (absent: discarded).
Context WithIdempotentRequest(const Context& ctx, HeldClaim claim, std::string effect,
                              std::string created = "", std::shared_ptr<Logger> log = nullptr);
// For the operations a request runs as parts of its own (a customer per imported row): they
// neither name nor find an effect.
Context WithoutIdempotentRequest(const Context& ctx);
// Inside the transaction that makes the effect; nothing without a claimed key. A claim that is no
// longer the request's (it lapsed and a repeat took it over) throws ErrIdempotencyClaimLost, so
// that the effect does not commit beside the repeat's.
void RecordIdempotentEffect(const Context& ctx, Tx& tx, EffectKind kind, std::string_view id);
inline const errors::Sentinel ErrIdempotencyClaimLost("store: idempotency claim lost");
// A creation that keeps the Idempotency-Key on its own row and finds itself by it (a desk payment,
// a print job): named on the claim when key is the request's, so that a repeat after a lost answer
// runs at once to find that row rather than wait for the claim to lapse. Nothing for another key.
void RecordKeyedEffect(const Context& ctx, Tx& tx, EffectKind kind, std::string_view key, std::string_view id);
// Such a creation that answers the row an earlier request left under the request's own key
// (another caller's, or its own whose answer was lost): the answer is marked as the replay it is,
// never told as a fresh creation. Nothing for another key.
void AnswerKeyedEffect(const Context& ctx, std::string_view key);
// Whether the request's operation answered such a row.
bool AnsweredKeyedEffect(const Context& ctx);
// A creation answered as its resource is read (the same body, 201): names the row it made, so that
// a repetition after a lost answer is answered by reading that row. Nothing when the request
// creates another kind of row (a creation made as a part of another operation).
void RecordCreatedResource(const Context& ctx, Tx& tx, EffectKind kind, std::string_view id);
// The id of the effect of this kind an earlier run of the request stored; none: make it now.
// Asked first thing, before any check of the time or of the state that the first run changed.
std::optional<std::string> StoredIdempotentEffect(const Context& ctx, EffectKind kind);
// For an operation whose stored effect cannot be read back: a conflict, never a second effect.
[[noreturn]] void ThrowEffectNotReadable(EffectKind kind, std::string_view id);

// Where a key's request is, as its row's state column says: "running" (claimed, nothing kept),
// "effect_stored" (its creation committed and named on the key, no answer kept yet) or
// "answered" (the answer kept for every repeat).
enum class KeyState { kRunning, kEffectStored, kAnswered };

// The key's row (table idempotency_keys), one per caller and key.
struct IdempotencyKey {
  std::string Scope;
  std::string Key;
  std::string RequestHash;
  std::optional<std::int64_t> ResponseStatus;  // none until answered
  std::optional<std::string> ResponseContentType;
  std::optional<Bytes> ResponseBody;
  Instant CreatedAt{};
  Instant ExpiresAt{};
  KeyState State = KeyState::kRunning;
  std::optional<std::string> Effect;  // "kind:id", named by the run that made it
};

// How long a key holds its first answer, and how long an unfinished claim is taken to be running
// (past that, its process died with it: the claim lapses), unless the caller says otherwise.
inline constexpr std::chrono::hours kKeyLifetime{24};
inline constexpr std::chrono::minutes kClaimLease{5};

// What a claim of a key came to: the row claimed, or the one already on the key.
struct ClaimOutcome {
  bool claimed = false;
  IdempotencyKey row;  // the given row when claimed (created at the database's time), else the stored one
  bool expired = false;  // the stored row's lifetime is over on the database's clock
};

// The claim is made at the database's time and lives ttl from it, whatever row.CreatedAt and
// row.ExpiresAt say: the claimed row answers both.
ClaimOutcome ClaimIdempotencyKey(const Context& ctx, Querier& q, const IdempotencyKey& row,
                                     std::chrono::microseconds ttl = kKeyLifetime);
// claimed_at: the created_at of the caller's own claim; a claim taken over since is left alone.
// The answer to a stored effect lives ttl from now.
void CompleteIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                            Instant claimed_at, std::int64_t status, std::string_view content_type,
                            const Bytes& body, std::chrono::microseconds ttl = kKeyLifetime);
void ReleaseIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                           Instant claimed_at);
// Drops an unfinished claim made at least lease ago on the database's clock, so that the next claim
// can take its place; false when there is none.
bool ReleaseLapsedIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                 std::chrono::microseconds lease);
// Expiry, on the database's clock, drops a kept answer or a lapsed claim; never a claim still
// running within its lease, nor a stored effect, which stays for the repeat that answers it.
// False when the key's row stays.
bool ReleaseExpiredIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                  std::chrono::microseconds lease = kClaimLease);
std::int64_t DeleteExpiredIdempotencyKeys(const Context& ctx, Querier& q, std::chrono::microseconds lease = kClaimLease);

}  // namespace velmora::store
