#pragma once
// Which booking policy applies to a request, its rules laid over the establishment's defaults,
// and the snapshot of them that every booking keeps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "domain/policy/rules.h"
#include "errors/errors.h"
#include "money/money.h"

namespace velmora::policy {

inline const errors::Sentinel ErrInvalidSnapshot("policy: invalid snapshot");

// An empty list covers everything on its axis.
struct Scope {
  std::vector<policy::Channel> Channels;
  std::vector<std::string> Zones;        // zone ids or codes
  std::vector<std::string> Packs;        // pack ids or codes
  std::vector<std::string> RatePeriods;  // rate period codes
  bool operator==(const Scope&) const = default;
};

// What a request is, for matching: each line's zone and pack by id and by code, and the codes of
// the rate periods holding any day of the stay.
struct Target {
  policy::Channel Channel;
  std::vector<std::string> Zones;
  std::vector<std::string> Packs;
  std::vector<std::string> RatePeriods;
};

struct Policy {
  std::string ID;
  policy::Scope Scope;
  policy::Rules Rules;
  std::int64_t Priority = 0;  // higher wins
};

struct Resolution {
  std::string PolicyID;  // empty when no policy matched
  std::int64_t Priority = 0;
  policy::Rules Rules;
  bool operator==(const Resolution&) const = default;
};

struct Snapshot {
  std::int64_t Version = 0;
  std::string PolicyID;
  std::int64_t Priority = 0;
  policy::Channel Channel;
  policy::Rules Rules;
  Instant ResolvedAt{};
  bool operator==(const Snapshot&) const = default;
};

bool Matches(const Scope& s, const Target& t);

// The best matching policy's rules over the defaults; the defaults alone when none matches.
// Best: higher priority, then more non-empty scope lists, then the smaller id.
Resolution Resolve(const std::vector<Policy>& policies, const Rules& defaults, const Target& t);

// over laid on base, member by member; lists are replaced whole, never merged.
Rules Merge(const Rules& base, const Rules& over);
Rules Clone(const Rules& r);

Snapshot NewSnapshot(const Resolution& r, const policy::Channel& channel, Instant at);
// Throws "policy: marshal snapshot: <cause>".
std::string Marshal(const Snapshot& s);
// Throws ErrInvalidSnapshot with the decoding error, or for any version but 1.
Snapshot ParseSnapshot(std::string_view json);
// The deposit of total under a booking's stored snapshot; one that cannot be read keeps the
// deposit the booking stored, capped at total.
money::Cents SnapshotDeposit(money::Cents total, std::string_view snapshot, money::Cents stored);

// What the guest pays of a booking whose partner pays partner of it: the rest of the total and
// its deposit under the snapshot. Without a share, the total and the stored deposit.
struct GuestPart {
  money::Cents Total = 0;    // the booking's total less the partner's share
  money::Cents Deposit = 0;  // the deposit of that part; 0 or Total: no deposit of its own
};
GuestPart GuestPartOf(money::Cents total, money::Cents partner, money::Cents stored_deposit, std::string_view snapshot);

// How the guest pays their part: its deposit first, or the whole part at once.
enum class PayAs { Deposit, Full };
// Whether the part has a deposit of its own: above 0 and below the part. A deposit of 0, or of
// the whole part, pays as a full payment.
bool HasDeposit(const GuestPart& part);
// What the guest is still to pay now of their part, as chosen: its deposit when it has one, else
// the whole part, less what was paid; never below 0.
money::Cents DueNow(const GuestPart& part, money::Cents paid, PayAs as);

// The scope column: lists in field order, empty ones left out.
nlohmann::ordered_json OrderedJSON(const Scope& s);
void to_json(nlohmann::json& j, const Scope& s);
void from_json(const nlohmann::json& j, Scope& s);

}  // namespace velmora::policy
