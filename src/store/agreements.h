#pragma once
// Agreement versions and quota counters: the snapshots of saved agreements, the per half-day
// counters that never pass their cap, and the allocations that give units back on release.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/pricing_rules.h"

namespace velmora::store {

struct AgreementVersion {
  std::string ID;
  std::string EstablishmentID;
  std::string AgreementID;
  std::int64_t Version = 0;
  JSON Snapshot;
  std::optional<std::string> ChangedByUserID;
  Instant ChangedAt{};
};

struct AgreementQuotaUsage {
  std::string EstablishmentID;
  std::string AgreementID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::int64_t Reserved = 0;
  std::int64_t Used = 0;
  std::optional<std::int64_t> MaxUnits;  // absent: no cap
  calendar::Date ReleaseOn;
  Instant UpdatedAt{};
  bool operator==(const AgreementQuotaUsage&) const = default;
};

struct AgreementQuotaAllocation {
  std::string ID;
  std::string EstablishmentID;
  std::string AgreementID;
  std::string BookingID;
  std::string BookingLineID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::int64_t Quantity = 1;
  Instant CreatedAt{};
};

struct QuotaKey {
  std::string AgreementID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  auto operator<=>(const QuotaKey&) const = default;
};

struct LineHalfDay {
  std::string LineID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  auto operator<=>(const LineHalfDay&) const = default;
};

struct ZoneHalfDay {
  std::string ZoneID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::int64_t N = 0;
  bool operator==(const ZoneHalfDay&) const = default;
};

// A second row for the same agreement and version is ErrConflict.
void InsertAgreementVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, AgreementVersion& row);
// Newest version first.
std::vector<AgreementVersion> ListAgreementVersions(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view agreement_id);
// Active agreements that carry a quota, by id.
std::vector<Agreement> ListQuotaAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Row locks on the agreements, taken in ascending id order whatever the order given; ids of no
// agreement of the establishment are passed over.
void LockAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                    const std::vector<std::string>& agreement_ids);
// The code as typed (blanks around it dropped, letter case ignored); inactive agreements too.
Agreement GetAgreementByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code);

// Creates the counter rows that do not exist yet; an existing row keeps all its values.
void EnsureAgreementQuotaRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::vector<AgreementQuotaUsage> rows);
// Takes units on the key's counter when they fit under cap (none: always) and refreshes the
// counter's cap, reserved units and release day. False when they do not fit or the counter
// does not exist: a concurrent consumer is seen by the database, so the cap is never passed.
bool ConsumeAgreementQuota(const Context& ctx, Querier& q, const EstablishmentScope& scope, const QuotaKey& key,
                           std::int64_t units, std::optional<std::int64_t> cap, std::int64_t reserved,
                           calendar::Date release_on, Instant now);
// A second row for one booking line and half day is ErrConflict.
void InsertAgreementQuotaAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::vector<AgreementQuotaAllocation> rows);
// Gives back the units the bookings took, all of them or only those of the selected line half
// days; counters never go below 0. Answers the allocation rows released.
std::int64_t ReleaseAgreementQuota(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::optional<std::set<LineHalfDay>>& selection,
                                   const std::vector<std::string>& booking_ids, Instant now);
// Both days included, by date and slot.
std::vector<AgreementQuotaUsage> AgreementQuotaUsageRange(const Context& ctx, Querier& q,
                                                          const EstablishmentScope& scope,
                                                          std::string_view agreement_id, calendar::Date from,
                                                          calendar::Date to);
// Units used per counter; a key without a counter is absent.
std::map<QuotaKey, std::int64_t> AgreementUsedOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& agreement_ids, calendar::Date from,
                                                 calendar::Date to);
// Occupied seats per zone and half day: live allocations (expired holds left out) on active spots.
std::vector<ZoneHalfDay> SeatOccupancy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       const std::vector<std::string>& zone_ids, calendar::Date from,
                                       calendar::Date to, Instant now);

}  // namespace velmora::store
