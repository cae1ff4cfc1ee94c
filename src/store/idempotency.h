#pragma once
// The claimed Idempotency-Key a request runs under, handed by the HTTP layer to the operations it
// calls: an operation that creates something names its effect on the key in its own transaction,
// so that a process dying before the answer is kept leaves the effect findable, never made twice.
// The key's row holds response_status kEffectStored and the effect ("kind:id") as its body until
// the answer replaces them; ReleaseIdempotencyKey leaves such a row alone.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/time.h"
#include "store/db.h"

namespace velmora::store {

inline constexpr std::int64_t kEffectStored = 0;

// What a creation names on its key: the effects an operation answers itself (StoredIdempotentEffect),
// and the collections whose creations the repeat answers by reading the row made. Declared here
// once, so that a misspelt name does not compile and the crash test can hold every route to one.
struct EffectKind {
  std::string_view name;
};
struct CreatedCollection {
  std::string_view name;        // the last segment of the path the creation posts to
  std::string_view permission;  // the creation's: the repeat's read runs under it
};

namespace effect {
inline constexpr EffectKind kBooking{"booking"}, kBookingChange{"booking_change"}, kCashMovement{"cash_movement"},
    kCashSession{"cash_session"}, kCustomer{"customer"}, kCustomerCredit{"customer_credit"},
    kPartnerPayment{"partner_payment"}, kRequirementVerification{"requirement_verification"},
    kSeasonCopy{"season_copy"}, kSeasonPass{"season_pass"}, kSpotBlocks{"spot_blocks"}, kTermsVersion{"terms_version"},
    kTicketSale{"ticket_sale"}, kWaitlistEntry{"waitlist_entry"};
inline constexpr std::array kKinds = {kBooking,       kBookingChange,          kCashMovement, kCashSession,
                                      kCustomer,      kCustomerCredit,         kPartnerPayment,
                                      kRequirementVerification, kSeasonCopy,   kSeasonPass,   kSpotBlocks,
                                      kTermsVersion,  kTicketSale,             kWaitlistEntry};
}  // namespace effect

namespace created {
inline constexpr std::string_view kConfigure = "establishment.configure";
inline constexpr CreatedCollection kAgreements{"agreements", kConfigure}, kCashRegisters{"cash-registers", kConfigure},
    kClosureDays{"closure-days", kConfigure}, kComponents{"components", kConfigure},
    kCustomerCategories{"customer-categories", kConfigure}, kEstablishments{"establishments", kConfigure},
    kExtras{"extras", kConfigure}, kFixedPrices{"fixed-prices", kConfigure}, kHolds{"holds", "bookings.write"},
    kImports{"imports", kConfigure}, kMaps{"maps", kConfigure}, kPacks{"packs", kConfigure},
    kPartners{"partners", kConfigure}, kPolicies{"policies", kConfigure}, kPools{"pools", kConfigure},
    kPriceRules{"price-rules", kConfigure}, kPrinters{"printers", kConfigure}, kPromoCodes{"promo-codes", kConfigure},
    kRatePeriods{"rate-periods", kConfigure}, kSeasons{"seasons", kConfigure}, kZones{"zones", kConfigure};
inline constexpr std::array kCollections = {
    kAgreements, kCashRegisters, kClosureDays, kComponents, kCustomerCategories, kEstablishments, kExtras,
    kFixedPrices, kHolds, kImports, kMaps, kPacks, kPartners, kPolicies, kPools, kPriceRules, kPrinters,
    kPromoCodes, kRatePeriods, kSeasons, kZones};
}  // namespace created

// The collection of this name; none when it is not one whose creations are answered by a read.
const CreatedCollection* FindCreatedCollection(std::string_view name);

// The request's own claim: claimed_at is its row's created_at, which every later statement on the
// key matches, so that a claim taken over after its lease is left to its new owner.
struct IdempotentClaim {
  std::string scope, key;
  Instant claimed_at{};
};

// effect: the one stored by an earlier run of the request whose answer was lost; empty: none.
// collection: the last segment of the path the request posted to. log: where an effect whose
// claim is gone is told (absent: discarded).
Context WithIdempotentRequest(const Context& ctx, IdempotentClaim claim, std::string effect,
                              std::string collection = "", std::shared_ptr<Logger> log = nullptr);
// For the operations a request runs as parts of its own (a customer per imported row): they
// neither name nor find an effect.
Context WithoutIdempotentRequest(const Context& ctx);
// Inside the transaction that makes the effect; nothing without a claimed key.
void RecordIdempotentEffect(const Context& ctx, Tx& tx, EffectKind kind, std::string_view id);
// A creation answered as its resource is read (the same body, 201): names the row it made in the
// collection the request posted to, so that a repetition after a lost answer is answered by
// reading that row at the request's path + "/" + id. Nothing when the request posted elsewhere
// (a creation made as a part of another operation).
void RecordCreatedResource(const Context& ctx, Tx& tx, const CreatedCollection& collection, std::string_view id);
// The id of the effect of this kind an earlier run of the request stored; none: make it now.
// Asked first thing, before any check of the time or of the state that the first run changed.
std::optional<std::string> StoredIdempotentEffect(const Context& ctx, EffectKind kind);
// For an operation whose stored effect cannot be read back: a conflict, never a second effect.
[[noreturn]] void ThrowEffectNotReadable(EffectKind kind, std::string_view id);

}  // namespace velmora::store
