#pragma once
// The read-only queries behind the reports: occupancy counts, money and customer figures, and the
// agreement and partner rows. Plain grouped statements over the live tables; test bookings never
// count.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/partners.h"
#include "store/payments.h"
#include "store/pricing_rules.h"
#include "store/json.h"
#include "store/scope.h"
#include "store/seasons.h"
#include "store/types.h"

namespace velmora::store {

// The statuses of a booking that never came to be; the other reports keep every other status.
inline constexpr std::array<std::string_view, 4> kReportExcludedStatuses = {"draft", "held", "expired", "rejected"};

struct ReportZone {
  std::string ID;
  std::string Code;
  I18nText Name;
  int SortOrder = 0;
};

struct ReportSpotCount {
  std::string ZoneID;
  std::string RowLabel;
  std::int64_t Spots = 0;
};

struct ReportUnitCount {
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::string Kind;  // "booking", "season", "block"; "release" for free releases
  std::string ZoneID;
  std::string RowLabel;
  std::int64_t Units = 0;
};

struct ReportSeasonSpan {
  calendar::Date OpensOn;
  calendar::Date ClosesOn;
};

struct ReportOpenCalendar {
  std::vector<ReportSeasonSpan> Seasons;
  std::vector<ClosureDay> Closures;
};

// Empty: any.
struct ReportSpotFilter {
  std::string ZoneID;
  std::string MapID;
  // Counts by day, slot and kind only, zone and row left empty: what a day or slot grouping
  // needs, and the order the allocations' index already has.
  bool DayOnly = false;
};

struct ReportPayment {
  calendar::Date BusinessDate;
  std::string Method;
  std::string Direction;
  money::Cents Amount = 0;
  std::vector<VATShare> VATBreakdown;  // the VAT shares fixed when the payment was recorded
  std::optional<std::string> BookingID;
  std::optional<std::string> Channel;
};

struct ReportBooking {
  std::string ID;
  std::string CustomerID;
  std::string Channel;
  std::string Status;
  std::string Formula;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  bool IsSeasonPass = false;
  std::optional<std::string> RenewalOf;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  Instant CreatedAt{};
  std::optional<Instant> ConfirmedAt;
  money::Cents Refunded = 0;
  JSON PriceSnapshot;
  JSON PriceCurrentRaw;
  // The breakdown in force: the latest re-quote, else the snapshot.
  const JSON& CurrentPrice() const { return PriceCurrentRaw.Empty() ? PriceSnapshot : PriceCurrentRaw; }
};

// Three windows, OR-ed; a window with both bounds at zero matches nothing. Instants: from
// included, to excluded. Days: both included.
struct ReportBookingsFilter {
  Instant CreatedFrom{}, CreatedTo{};
  Instant ConfirmedFrom{}, ConfirmedTo{};
  calendar::Date StartsFrom, StartsTo;
  bool WithPrice = false;
};

struct ReportCatalogRevenue {
  std::string ID;
  std::string Code;
  I18nText Name;
  std::optional<std::int64_t> VATRateBP;
  std::int64_t Count = 0;
  money::Cents Gross = 0;
};

struct ReportRelease {
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::string ZoneID;
  money::Cents CreditAmount = 0;
  std::optional<std::string> ResoldLineID;
  money::Cents LineTotal = 0;
  std::int64_t LineUnits = 0;
};

struct ReportCustomer {
  std::string CustomerID;
  std::string FirstName;
  std::string LastName;
  std::optional<Instant> AnonymizedAt;
  std::int64_t Bookings = 0;
  money::Cents Revenue = 0;
  std::optional<calendar::Date> LastBookingOn;
  std::int64_t SpotDays = 0;  // filled by the caller from ReportCustomerSpotDays
};

struct ReportOpenBalance {
  std::string BookingID;
  std::string Code;
  std::string CustomerID;
  std::string FirstName;
  std::string LastName;
  std::optional<Instant> AnonymizedAt;
  std::string Status;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  money::Cents PartnerAmount = 0;
};

struct AffiliationReportFilter {
  calendar::Date From;
  calendar::Date To;
  std::vector<std::string> PartnerIDs;
  bool WithPartner = false;
  std::vector<std::string> AgreementIDs;
  bool WithAgreement = false;
};

struct AffiliationReportBooking {
  std::string ID;
  std::string Code;
  std::string Status;
  std::string CustomerID;
  std::string FirstName;
  std::string LastName;
  std::optional<std::string> PartnerID;
  std::optional<std::string> AgreementID;
  std::string GroupName;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  money::Cents TotalAmount = 0;
  money::Cents PartnerAmount = 0;
  std::optional<int> PartyAdults;
  std::optional<int> PartyChildren;
  JSON PriceSnapshot;
  JSON PriceCurrent;
  std::int64_t Units = 0;
  const JSON& Price() const { return PriceCurrent.Empty() ? PriceSnapshot : PriceCurrent; }
};

// Adds the filter's conditions on the spots table under alias.
void ApplyReportSpotFilter(const ReportSpotFilter& f, std::string& sql, Args& args, std::string_view alias);

// Occupancy.
std::vector<ReportZone> ReportZones(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<ReportSpotCount> ReportSpotCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const ReportSpotFilter& filter);
// Booked, season and blocked half-days of active spots; holds and test bookings do not count.
std::vector<ReportUnitCount> ReportAllocationCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    calendar::Date from, calendar::Date to,
                                                    const ReportSpotFilter& filter);
// Released season-pass half-days in force that no allocation of any kind occupies.
std::vector<ReportUnitCount> ReportFreeReleaseCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     calendar::Date from, calendar::Date to,
                                                     const ReportSpotFilter& filter);
ReportOpenCalendar ReportCalendar(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  calendar::Date from, calendar::Date to);

// Money and customers.
std::vector<ReportPayment> ReportPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date from, calendar::Date to);
std::vector<ReportBooking> ReportBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const ReportBookingsFilter& filter);
// Per day, what the summary and the year comparison count, folded by the database: the signed
// takings (refunds negative) by business date, and the bookings by their first day.
struct ReportDayTakings {
  calendar::Date Date;
  money::Cents Amount = 0;
};
std::vector<ReportDayTakings> ReportTakingsByDay(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 calendar::Date from, calendar::Date to);
struct ReportDayBookings {
  calendar::Date Date;
  std::int64_t Bookings = 0;
  money::Cents Value = 0;   // every counted booking's total
  money::Cents Booked = 0;  // of those confirmed, checked in, completed or no-show
  std::int64_t Passes = 0;  // season passes among those
  std::int64_t NoShows = 0;
  std::int64_t Cancellations = 0;
};
std::vector<ReportDayBookings> ReportBookingsByStartDay(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        calendar::Date from, calendar::Date to);
std::vector<ReportCatalogRevenue> ReportBookedPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    Instant from, Instant to);
std::vector<ReportCatalogRevenue> ReportBookedExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     Instant from, Instant to);
std::vector<ReportRelease> ReportReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date from, calendar::Date to);
// limit 0 or less: no bound.
std::vector<ReportCustomer> ReportTopCustomers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               bool by_bookings, calendar::Date from, calendar::Date to, int limit);
// customer id -> distinct (spot, day) pairs held; customers without any are absent.
std::map<std::string, std::int64_t> ReportCustomerSpotDays(const Context& ctx, Querier& q,
                                                           const EstablishmentScope& scope, calendar::Date from,
                                                           calendar::Date to,
                                                           const std::vector<std::string>& customer_ids);
// The sold bookings (the partner-booked statuses) of the period that owe (OwesBalanceSQL).
std::vector<ReportOpenBalance> ReportOpenBalances(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  calendar::Date from, calendar::Date to);

// Agreements and partners.
std::vector<AffiliationReportBooking> ReportAffiliationBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const AffiliationReportFilter& filter);
// A partner's account before a day: what its booked stays that ended before it were charged,
// and what it paid before it.
PartnerBalance PartnerAccountBefore(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view partner_id, calendar::Date day);
// Every row of the establishment, active or not, by name then id.
std::vector<Agreement> ListAllAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Partner> ListAllPartners(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// List exports: keyset batches in ascending id, at most limit rows whose id is above after
// (every row when after is empty).
struct ExportCustomer {
  std::string ID;
  std::string FirstName;
  std::string LastName;
  std::string Locale;
  std::vector<std::string> Tags;
  bool MarketingConsent = false;  // a consent is recorded
  std::optional<Instant> AnonymizedAt;
  Instant CreatedAt{};
};

struct ExportBooking {
  std::string ID;
  std::string Code;
  std::string Status;
  std::string Channel;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;
  std::string Formula;
  bool IsSeasonPass = false;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  money::Cents PartnerAmount = 0;
  Instant CreatedAt{};
  std::string FirstName;
  std::string LastName;
  std::optional<Instant> AnonymizedAt;
};

struct ExportPayment {
  std::string ID;
  calendar::Date BusinessDate;
  std::string Direction;
  std::string Method;
  std::string Provider;
  std::string Status;
  money::Cents Amount = 0;
  std::optional<std::string> BookingCode;
};

std::vector<ExportCustomer> ExportCustomersBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 int limit, std::string_view after);
// Test bookings left out; from: ending on or after it; to: starting on or before it.
std::vector<ExportBooking> ExportBookingsBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::optional<calendar::Date> from, std::optional<calendar::Date> to,
                                               bool season_passes_only, std::string_view after, int limit);
// Booking id -> the spot label of its first line that names a spot.
std::map<std::string, std::string> ExportPassSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::vector<std::string>& booking_ids);
// Test payments left out; business date within the days given.
std::vector<ExportPayment> ExportPaymentsBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::optional<calendar::Date> from, std::optional<calendar::Date> to,
                                               std::string_view after, int limit);

}  // namespace velmora::store
