#pragma once
// Bookings, their lines and extras, the lists and sweeps over them. Plain statements inside the
// caller's transaction; statuses, prices and permissions belong to the booking service.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "money/money.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/json.h"
#include "store/outbox.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

using money::Cents;

struct Booking {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  std::string CustomerID;
  std::string Channel;
  std::string Status;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  std::string Formula;
  std::optional<std::string> SeasonID;
  bool IsSeasonPass = false;
  std::optional<std::string> RenewalOfBookingID;
  JSON PriceSnapshot;
  JSON PriceCurrent;  // empty: the snapshot is the current price
  Cents TotalAmount = 0;
  Cents PaidAmount = 0;
  Cents DepositDue = 0;
  JSON PolicySnapshot;
  std::optional<std::string> PromoCodeID;
  std::optional<std::string> AgreementID;
  std::optional<Instant> HoldExpiresAt;
  std::optional<std::string> HoldID;
  std::optional<std::string> ManageTokenHash;
  std::optional<std::string> TermsVersion;
  std::optional<Instant> TermsAcceptedAt;
  std::optional<std::string> Locale;
  std::string NotesCustomer;
  std::string NotesInternal;
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> ConfirmedAt;
  std::optional<Instant> CheckedInAt;
  std::optional<Instant> CancelledAt;
  std::optional<std::string> CancelReason;
  bool Test = false;
  std::optional<Cents> PriceOverrideAmount;
  std::optional<Cents> PriceOverrideEngineAmount;
  std::optional<std::string> PriceOverrideReason;
  std::optional<std::string> PriceOverrideByUserID;
  std::optional<Instant> PriceOverrideAt;
  std::optional<std::string> PartnerID;
  std::string GroupName;
  std::string GroupOrigin;
  std::optional<std::int64_t> PartyAdults;
  std::optional<std::int64_t> PartyChildren;
  std::optional<std::vector<std::string>> GuestNames;  // absent: NULL
  std::optional<std::string> PartnerShareType;
  std::optional<std::int64_t> PartnerShareValue;
  Cents PartnerAmount = 0;
  calendar::Date PartnerStayFrom;  // zero: NULL
  calendar::Date PartnerStayTo;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  // What is left to collect: 0 for cancelled, expired and rejected bookings and when overpaid.
  Cents BalanceDue() const;
  // The latest re-pricing when there is one, else the snapshot.
  const JSON& CurrentPrice() const;
};

// The booking's charge on its partner's account: 0 without partner or share, for a total of 0
// or less and for drafts, expired, rejected and cancelled bookings; else the share of the total
// ("full", "amount" in cents, "percent" in basis points, half to even), within 0 and the total.
Cents PartnerAmountOf(const Booking& b);
// The share agreed with the partner whatever the status: what PartnerAmountOf charges while the
// booking is live, still there once it ended unsold.
Cents PartnerShareOf(const Booking& b);

// Every booking column, each under "alias." when alias is given, in the order ScanBooking reads them.
std::string BookingColumns(std::string_view alias);
Booking ScanBooking(const Row& r);

void InsertBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row);
// As InsertBooking, but a code the establishment already uses inserts nothing and answers false
// (the transaction stays usable).
bool InsertBookingUnlessCodeTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row);
// ErrNotFound itself when the establishment has no such booking.
Booking GetBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Takes the row's write lock for the rest of the transaction, then reads it.
Booking LockBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Writes the updatable columns where the stored version is expected; the row then carries
// expected + 1. False (row's version restored) for a stale version or a missing row.
bool UpdateBookingVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row,
                            std::int64_t expected);
// Adds the signed amount to paid_amount in SQL and raises the version; the row as now stored.
Booking ApplyBookingPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                            Cents amount, Instant now);
// On PostgreSQL, waits until no other open transaction numbers bookings of the prefix, and keeps
// them waiting until tx ends; nothing on SQLite, whose single writer numbers in turn already. The
// wait happens with tx's next statement, which goes out with it.
void LockBookingNumbering(const Context& ctx, Tx& tx, const EstablishmentScope& scope, std::string_view prefix);
// Gives a booking inserted earlier in tx its code and test flag, with the transaction's next statement.
void NumberBookingLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope, std::string_view id,
                        std::string_view code, bool test);
// The establishment's highest code that begins with the prefix taken literally, the longest
// codes first so that a number that outgrew its padding still counts as the highest; "" when none.
std::string LastBookingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view prefix);

struct BookingLine {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string PackID;
  std::string ZoneID;
  std::optional<std::string> SpotID;
  std::string AssignmentStatus;  // "assigned", "pending" or "not_applicable"
  int Quantity = 1;
  std::string PriceCategory;
  Cents LineTotal = 0;
  int SortOrder = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct BookingLineExtra {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::optional<std::string> BookingLineID;  // absent: an extra of the whole booking
  std::string ExtraID;
  int Quantity = 1;
  Cents Total = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// One multi-row INSERT each (in batches within the engines' parameter limits); empty lists
// touch nothing.
// Every booking line column under the given alias, in the order ScanBookingLine reads them.
std::string BookingLineColumns(std::string_view alias);
BookingLine ScanBookingLine(const Row& r);

std::string BookingLineExtraColumns(std::string_view alias);
BookingLineExtra ScanBookingLineExtra(const Row& r);

void InsertBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::vector<BookingLine>& rows);
void InsertBookingLineExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::vector<BookingLineExtra>& rows);
// Writes spot, assignment status, zone, quantity, price category, total and updated_at only.
void UpdateBookingLine(const Context& ctx, Querier& q, const EstablishmentScope& scope, const BookingLine& row);
// Extras first, then lines.
void DeleteBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id);
void DeleteBookingExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                         std::string_view booking_id);
// By booking id, sort order, line id.
std::vector<BookingLine> ListBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids);
std::vector<BookingLineExtra> ListBookingLineExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view booking_id);
// By date, half day, spot / pool.
std::vector<SpotAllocation> ListBookingSpotAllocations(const Context& ctx, Querier& q,
                                                       const EstablishmentScope& scope, std::string_view booking_id);
std::vector<PoolAllocation> ListBookingPoolAllocations(const Context& ctx, Querier& q,
                                                       const EstablishmentScope& scope, std::string_view booking_id);

// Every field optional: empty adds no condition.
struct BookingFilter {
  std::optional<calendar::Date> From;  // ends on or after
  std::optional<calendar::Date> To;    // starts on or before
  std::vector<std::string> Statuses;
  std::string CustomerID;
  std::string SpotID;
  std::string Channel;
  std::optional<bool> SeasonPass;
  std::optional<bool> BalanceDue;  // true: the bookings that owe (OwesBalanceSQL); false: the others
  std::optional<bool> Test;
  std::string Q;
  std::string AgreementID;
  std::string PartnerID;
  std::string GroupName;
};

struct BookingRow : Booking {
  std::string CustomerFirstName;
  std::string CustomerLastName;
  std::vector<std::string> SpotLabels;  // one per line with a spot, by sort order
  std::optional<std::string> AgreementName;
  std::optional<std::string> PartnerName;
};

// Keyset page by starts_on, id; a page size of 0 or less is 50.
Page<BookingRow> ListBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope, const BookingFilter& filter,
                         std::string_view cursor, int page_size);
// Spot id -> label for the ids that name a spot of the establishment.
std::map<std::string, std::string> SpotLabels(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const std::vector<std::string>& spot_ids);
std::vector<Spot> BookingSpotsByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    const std::vector<std::string>& spot_ids);
// The booking's audit entries and those of the given payments, in one time line.
std::vector<AuditEntry> ListBookingHistory(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view booking_id, const std::vector<std::string>& payment_ids);

struct BookingRef {
  std::string EstablishmentID;
  std::string ID;
};

struct PendingLine : BookingLine {
  std::string CustomerID;
  std::string Channel;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
};

// Across establishments: held bookings whose hold expired at or before now, oldest first.
std::vector<BookingRef> ListExpiredBookingHolds(const Context& ctx, Querier& q, Instant now, int limit);
std::vector<std::string> ListBookingsEndedBefore(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 calendar::Date day, const std::vector<std::string>& statuses,
                                                 int limit);
// Establishment id -> time zone name of every establishment that is not archived.
std::map<std::string, std::string> ListEstablishmentTimezones(const Context& ctx, Querier& q);
// Counts one use unless the code is exhausted; false also for a code the establishment lacks.
bool ConsumePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view promo_code_id,
                      Instant now);
// Lines waiting for a spot of bookings in the statuses that overlap the days; zone_id "" for all.
std::vector<PendingLine> ListPendingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date first, calendar::Date last, std::string_view zone_id,
                                          const std::vector<std::string>& statuses);
// Spot id -> price category of the spots that name one of their own rather than their zone's.
std::map<std::string, std::string> SpotPriceCategoryOverrides(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope);
// Active spots of the zones, by id.
std::vector<Spot> ListZoneSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& zone_ids);
// Half days taken on the spots between the days; a hold counts until it expires. Only SpotID,
// Date, Slot, Kind and BookingID are filled.
std::vector<SpotAllocation> OccupiedHalfDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& spot_ids, calendar::Date first,
                                             calendar::Date last, Instant now);

}  // namespace velmora::store
