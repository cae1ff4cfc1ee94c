#pragma once
// The waitlist: per-establishment settings, the queued requests and the offers made to them.
// Plain statements in the caller's transaction or on the pool; the rules belong to the waitlist
// service. Every ordered read of entries uses the queue order: priority, created_at, id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct WaitlistSettings {
  std::string EstablishmentID;
  bool Enabled = true;
  bool PublicJoin = false;
  bool AutoOffer = true;
  int OfferHoldMinutes = 120;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct WaitlistEntry {
  std::string ID;
  std::string EstablishmentID;
  std::string CustomerID;
  std::string Channel = "desk";
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;
  std::string PackID;
  std::optional<std::string> ZoneID;
  std::optional<std::string> SpotID;
  int Quantity = 1;
  int Priority = 0;
  std::string Status = "waiting";
  std::string Note;
  std::string Locale = "it";
  std::optional<std::string> AccessTokenHash;
  std::optional<std::string> ConvertedBookingID;
  std::optional<Instant> RemovedAt;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Empty texts and absent days set no condition. CustomerIDs absent: any customer; present and
// empty: nobody (the page is empty, no statement runs).
struct WaitlistEntryFilter {
  std::string Status;
  std::string ZoneID;
  std::string PackID;
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
  std::optional<std::vector<std::string>> CustomerIDs;
  std::string Cursor;
};

struct WaitlistOffer {
  std::string ID;
  std::string EstablishmentID;
  std::string EntryID;
  std::string Status = "pending";
  std::string HoldID;
  std::optional<std::string> SpotID;
  std::optional<std::string> BookingID;
  std::string Cause;
  Instant ExpiresAt{};
  std::optional<Instant> RespondedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct DueWaitlistOffer {
  std::string ID;
  std::string EstablishmentID;
  std::string EntryID;
};

// Per entry id: how many offers it had, and its pending one. Entries without offers have no key.
struct WaitlistOfferStatistics {
  std::map<std::string, int> Counts;
  std::map<std::string, WaitlistOffer> Pending;
};

WaitlistSettings GetWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// A second row for the establishment is ErrConflict.
void InsertWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistSettings row);
// The new version is the row's; false when the stored one is not expected.
bool UpdateWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistSettings row,
                            std::int64_t expected);

// A token hash already in use is ErrConflict.
void InsertWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistEntry row);
WaitlistEntry GetWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// hash: lower-case hexadecimal SHA-256 of the link's token, never the token.
WaitlistEntry GetWaitlistEntryByToken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view hash);
// Writes everything but id, establishment, customer, channel and created_at; false when stale.
bool UpdateWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WaitlistEntry& row,
                         std::int64_t expected);
// Changes the queue key and bumps the version whatever it was.
bool SetWaitlistPriority(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                         int priority, Instant now);
// Highest priority among open entries, 0 when none.
int MaxWaitlistPriority(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Size 1..200, else 50. A bad cursor is ErrInvalidCursor, bare, before any statement.
Page<WaitlistEntry> ListWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        const WaitlistEntryFilter& filter, int size);
// Ids of waiting entries in queue order, at most limit.
std::vector<std::string> WaitingQueue(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit);
// Waiting entries whose days overlap [from, to] and that have not ended before today.
std::vector<WaitlistEntry> WaitlistCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              calendar::Date from, calendar::Date to, calendar::Date today,
                                              int limit);
// Expires the waiting entries whose last day is before today; answers exactly the ids it changed.
std::vector<std::string> ExpireEndedWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    calendar::Date today, Instant now);
// Every establishment with an open entry; no scope, no order.
std::vector<std::string> EstablishmentsWithWaitlist(const Context& ctx, Querier& q);
// The customer's open entries by id.
std::vector<WaitlistEntry> CustomerWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view customer_id);
// email as normalised by the caller (trimmed, lower case).
bool HasOpenWaitlistEntryForEmail(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view email, std::string_view pack_id, calendar::Date first,
                                  calendar::Date last);

// A second pending offer for the entry, or a second offer for the hold, is ErrConflict.
void InsertWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistOffer row);
WaitlistOffer GetWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
WaitlistOffer GetWaitlistOfferByHold(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view hold_id);
// ErrNotFound when the entry has no pending offer.
WaitlistOffer PendingWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view entry_id);
// Newest first.
std::vector<WaitlistOffer> ListWaitlistOffers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view entry_id);
// One statement for a page of entries; no ids, no statement.
WaitlistOfferStatistics WaitlistOfferStats(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           const std::vector<std::string>& entry_ids);
// Compare-and-set from 'pending': of racing closers exactly one gets true. The booking is
// written only when given.
bool CloseWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::string_view status, const std::optional<std::string>& booking_id, Instant now);
// Pending offers of every establishment expired at or before now, earliest first.
std::vector<DueWaitlistOffer> DueWaitlistOffers(const Context& ctx, Querier& q, Instant now, int limit);
// Empties the note and the link of every entry of the customer, whatever its status.
void WipeCustomerWaitlist(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view customer_id, Instant now);

}  // namespace velmora::store
