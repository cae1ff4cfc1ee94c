/*
 * Turns what an establishment sold, collected, occupied and released into report structures and
 * their CSV form. Service methods reach the store: they open the establishment into an env and
 * load plain inputs, which the free build functions, taking neither context nor store, shape into
 * results for the Write functions. Occupancy, takings, bookings and releases meet in spanFacts,
 * the base of both the summary and the comparison. Whole lists take another path: PrepareList
 * returns a ListExport that reads the store while it writes. Amounts are money::Cents and ratios
 * are integer basis points, with 10000 for the whole.
 */
#pragma once
// Read-only management reports of one establishment over a span of days. Every figure is read
// through the store's grouped report queries, outside any transaction, and shaped in memory.
#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/auth/auth.h"
#include "domain/establishment/access.h"
#include "domain/pricing/types.h"
#include "domain/report/csv.h"
#include "domain/report/period.h"
#include "money/money.h"
#include "store/catalog.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/reports.h"
#include "store/scope.h"

namespace velmora::report {

// Being inline, these constants are one object across the program even though every file that
// includes the header defines them. The text passed in names what was not found.
inline const establishment::NotFoundError errEstablishmentNotFound("establishment");
inline const establishment::NotFoundError errSubjectNotFound("report subject");

// The database is a raw pointer that nothing here owns, so it has to outlive the Service and every
// ListExport made from it, while the clock and the logger are shared. The logger may be left null,
// as the tests do.
struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<Logger> Log;
};

// What every report body gets from open.
struct env {
  store::EstablishmentScope es;
  calendar::Zone loc = calendar::Zone::UTC();
  // In basis points, as the revenue builders take it: 1000 means 10 %. It is the rate for a
  // payment whose own VAT breakdown cannot be used.
  std::int64_t defaultVAT = 0;
};

// ---- Occupancy ------------------------------------------------------------------------------

struct OccupancyQuery {
  // The type is written report::Period because the member has the same name and would otherwise
  // change what Period means inside the struct. The return types of Service's methods are
  // qualified for the same reason.
  report::Period Period;
  std::string GroupBy;  // "day", "zone", "row", "slot"; empty: "day"
  std::string ZoneID;
  std::string MapID;
};

// A unit is one spot for one half-day. Four spots over two full days and one morning give 4 x 5 =
// 20 units, and two blocked ones leave a capacity of 18.
struct OccupancyRow {
  std::string Key;
  std::string Label;
  // Filled for the zone and row groupings and empty for day and slot, whose rows span several
  // zones.
  std::string ZoneID;
  std::int64_t CapacityUnits = 0;
  std::int64_t OccupiedUnits = 0;
  // Already contained in OccupiedUnits, so adding the two would count season passes twice.
  std::int64_t SeasonUnits = 0;
  // Half-days given back by a pass holder and still free. They are shown apart and do not raise
  // OccupiedUnits.
  std::int64_t ReleasedUnits = 0;
  // Already taken out of the capacity. A block on a half-day that is closed anyway does not appear
  // here, or it would be deducted twice.
  std::int64_t BlockedUnits = 0;
  // Occupied x 10000 / capacity, cut and not rounded: 4 of 6 units give 6666. With no capacity the
  // result is 0.
  std::int64_t OccupancyBP = 0;
};

struct Occupancy {
  report::Period Period;
  // The grouping actually applied, so an empty one in the query comes back as "day".
  std::string GroupBy;
  std::vector<OccupancyRow> Rows;
  OccupancyRow Totals;
};

// Everything buildOccupancy needs, loaded beforehand, so the counting can run without a store.
struct occupancyInput {
  report::Period period;
  std::map<std::string, std::pair<bool, bool>> open;  // "YYYY-MM-DD" -> morning, afternoon open
  std::vector<store::ReportZone> zones;
  std::vector<store::ReportSpotCount> spots;
  std::vector<store::ReportUnitCount> allocs;
  std::vector<store::ReportUnitCount> free;
};

// Combines the season and the closures into two flags per day. A day with a closed afternoon reads
// (true, false) and so gives one unit per spot, not two.
std::map<std::string, std::pair<bool, bool>> openUnits(calendar::Date from, calendar::Date to,
                                                       const store::ReportOpenCalendar& cal);
Occupancy buildOccupancy(std::string_view group_by, const occupancyInput& in);
int compareRowLabels(std::string_view a, std::string_view b);

// ---- Customers ------------------------------------------------------------------------------

struct TopCustomerRow {
  int Rank = 0;
  std::string CustomerID;
  std::string DisplayName;
  // Cancelled bookings are left out here, although what was paid on them stays in Revenue.
  std::int64_t Bookings = 0;
  // Distinct spots per day: a morning alone counts as one, and a morning plus an afternoon on the
  // same spot also count as one.
  std::int64_t SpotDays = 0;
  // What was paid on the customer's bookings, not what they cost. 4000 paid on one booking and
  // 1000 on a cancelled one give 5000.
  money::Cents Revenue = 0;
  std::optional<calendar::Date> LastBookingOn;
};

// Sort holds the order in force, so an empty request comes back as "revenue".
struct TopCustomers {
  report::Period Period;
  std::string Sort;
  std::vector<TopCustomerRow> Rows;
};

// A row exists while the guest still owes something. With 5000 total, 4500 paid and 1000 for the
// partner the result is -500, so the booking is left out and does not lower the total.
struct OpenBalanceRow {
  std::string BookingID, Code, CustomerID, DisplayName, Status;
  calendar::Date StartsOn, EndsOn;
  money::Cents Total = 0, Paid = 0, Balance = 0;
  money::Cents PartnerShare = 0;  // the partner's to pay: Total - Paid - PartnerShare = Balance
};

struct OpenBalances {
  report::Period Period;
  std::vector<OpenBalanceRow> Rows;
  money::Cents TotalBalance = 0;
};

// Spot days come in a map of their own, apart from the customer rows. No limit is passed, so the
// number of rows is settled outside this function.
TopCustomers buildTopCustomers(const Period& p, std::string_view sort, const std::map<std::string, std::int64_t>& spot_days,
                               const std::vector<store::ReportCustomer>& rows);
OpenBalances buildOpenBalances(const Period& p, const std::vector<store::ReportOpenBalance>& rows);

// ---- Summary and comparison -----------------------------------------------------------------

struct dayFacts {
  std::int64_t capacity = 0, occupied = 0, collected = 0, booked = 0, bookings = 0, bookingsValue = 0,
               cancellations = 0, noShows = 0, passes = 0, released = 0, resold = 0;
  dayFacts& operator+=(const dayFacts& o);
};

struct spanFacts {
  report::Period period;
  // One entry per day of the period, in order, with index 0 for its first day. Code that builds a
  // span by hand has to keep the length equal to the number of days.
  std::vector<dayFacts> days;
  // The days [start, end) summed; both ends clamped.
  dayFacts total(std::int64_t start, std::int64_t end) const;
};

struct Summary {
  report::Period Period;
  std::int64_t OccupancyBP = 0, OccupiedUnits = 0, CapacityUnits = 0;
  money::Cents RevenueCollected = 0, RevenueBooked = 0;
  std::int64_t Bookings = 0;
  // Divides the value of the counted bookings, cancelled and unapproved ones included, by their
  // number. It is therefore not RevenueBooked / Bookings: 72000 / 5 = 14400, while the booked
  // revenue of the same days is 62000.
  money::Cents AverageBookingValue = 0;
  std::int64_t Cancellations = 0, NoShows = 0, SeasonPassesSold = 0;
  money::Cents OpenBalanceTotal = 0;
  std::int64_t OpenBalanceBookings = 0;
  Instant GeneratedAt{};
};

struct ComparisonQuery {
  report::Period Period;
  // 0 stands for the year before the one the period starts in. A year that is given has to precede
  // that starting year.
  int CompareYear = 0;
  std::string Granularity;  // "day", "week", "month"; empty: "week"
  std::string Align;        // "calendar", "weekday"; empty: "calendar"
};

// Unit tells how to read the numbers: "cents", "count" or "basis_points".
struct ComparisonMetric {
  std::string Metric, Unit;
  std::int64_t Current = 0, Previous = 0, Delta = 0;
  // Delta x 10000 / Previous, so 54500 against 4000 gives 126250. Absent when Previous is 0,
  // because there is nothing to divide by.
  std::optional<std::int64_t> DeltaBP;
};

struct ComparisonPoint {
  std::string Key, Label;
  // The first day of the point that lies inside the period, which need not be the start of its
  // calendar week or month.
  calendar::Date CurrentFrom, PreviousFrom;
  money::Cents CurrentRevenue = 0, PreviousRevenue = 0;
  std::int64_t CurrentOccupancyBP = 0, PreviousOccupancyBP = 0;
  std::int64_t CurrentBookings = 0, PreviousBookings = 0;
};

struct Comparison {
  report::Period Current, Previous;
  std::string Granularity, Align;
  std::vector<ComparisonMetric> Metrics;
  std::vector<ComparisonPoint> Series;
};

// Brings four sources onto the same day index, so that a later sum over some of the days covers
// each measure alike.
spanFacts buildFacts(const Period& p, const Occupancy& occ, const std::vector<store::ReportDayTakings>& takings,
                     const std::vector<store::ReportDayBookings>& bookings,
                     const std::vector<store::ReportRelease>& releases);
// The time is passed in and not read here, so the same input gives the same result.
Summary buildSummary(const spanFacts& f, const OpenBalances& ob, Instant now);
// Moves the earlier figures onto the days of the current span, so the two can be read index by
// index. By calendar, 28 and 29 February of a leap year add up on the 28th of a common year; the
// other way round the 29th stays at zero.
spanFacts alignPrevious(const spanFacts& current, const spanFacts& previous, std::string_view align);
Comparison buildComparison(const spanFacts& current, const spanFacts& previous, std::string_view granularity,
                           std::string_view align);
// Weeks are named like "2026-W27", the key shared by the days that fall in one point.
std::string bucketKey(calendar::Date d, std::string_view granularity);
std::string bucketLabel(calendar::Date d, std::string_view granularity);

// ---- Revenue --------------------------------------------------------------------------------

struct RevenueQuery {
  report::Period Period;
  // "pack" and "extra" need the booked basis and "payment_method" the collected one. The remaining
  // groupings, day, week, month, channel and vat_rate, are not tied to one basis.
  std::string GroupBy;  // empty: "day"
  std::string Basis;    // "collected" (empty) or "booked"
};

struct RevenueRow {
  std::string Key, Label;
  std::int64_t Count = 0;
  // Gross is already net of Refunds: 10000 in and 1000 back give 9000 and 1000. Taxable and Tax
  // split that net figure, at 22 % into 7377 and 1623.
  money::Cents Gross = 0, Taxable = 0, Tax = 0, Refunds = 0;
};

struct Revenue {
  report::Period Period;
  std::string GroupBy, Basis;
  std::vector<RevenueRow> Rows;
  // Not always the sum of the rows: a payment split over two VAT rates counts once in each rate's
  // row and once here.
  RevenueRow Totals;
};

// Every refusal of the basis and grouping together, or none.
void validateRevenue(std::string_view group_by, std::string_view basis);
report::Revenue buildRevenueCollected(const Period& p, const std::vector<store::ReportPayment>& payments,
                                      std::string_view group_by, std::int64_t default_vat);
// Needs the zone because the confirmation is an instant: 22:30 UTC on 31 July belongs to 1 August
// in Rome.
report::Revenue buildRevenueBooked(const Period& p, const std::vector<store::ReportBooking>& bookings,
                                   std::string_view group_by, const calendar::Zone& loc, std::int64_t default_vat);
report::Revenue buildRevenueCatalog(const Period& p, std::string_view group_by, std::int64_t default_vat,
                                    const std::vector<store::ReportCatalogRevenue>& items);
// The confirmation day of a booking that counts as sold, when it falls in the period.
std::optional<calendar::Date> bookedOn(const store::ReportBooking& b, const Period& p, const calendar::Zone& loc);

// ---- Bookings, cancellations and season passes ----------------------------------------------

struct BookingsRow {
  std::string Key, Label;
  std::int64_t Bookings = 0;
  money::Cents Value = 0, AverageValue = 0;
  std::int64_t ShareBP = 0;
  // A booking that starts before the day it was created counts as 0 days, so it does not pull the
  // mean below zero.
  std::int64_t AverageLeadDays = 0;
};

struct Bookings {
  report::Period Period;
  std::string GroupBy;
  std::vector<BookingsRow> Rows;
  BookingsRow Totals;
};

struct CancellationsRow {
  std::string Key, Label;
  // Both ratios are taken over Bookings, the cancelled and no-show ones included: 1 of 5 gives
  // 2000.
  std::int64_t Bookings = 0, Cancelled = 0, NoShows = 0, CancelledBP = 0, NoShowBP = 0;
  money::Cents LostValue = 0, Refunded = 0;
};

struct Cancellations {
  report::Period Period;
  std::string GroupBy;
  std::vector<CancellationsRow> Rows;
  CancellationsRow Totals;
};

struct SeasonPassesRow {
  std::string Key, Label;
  // ResaleBP is resold over released units, so 3 of 4 give 7500.
  std::int64_t ReleasedUnits = 0, ResoldUnits = 0, ResaleBP = 0;
  money::Cents ResaleRevenue = 0, CreditsIssued = 0;
};

// Joins two measures with different dates: passes count by the day they were confirmed, the rows
// by the day of the released half-days.
struct SeasonPasses {
  report::Period Period;
  std::string GroupBy;
  std::int64_t PassesSold = 0;
  money::Cents PassesValue = 0;
  std::int64_t Renewals = 0;
  std::vector<SeasonPassesRow> Rows;
  SeasonPassesRow Totals;
};

// The bucket of a lead time in whole days ("same_day" .. "d61_plus").
std::string_view leadTimeBucket(std::int64_t days);
// Picks bookings by the day they were created, unlike the cancellations, which go by the first day
// of the stay.
report::Bookings buildBookings(const Period& p, const std::vector<store::ReportBooking>& rows, std::string_view group_by,
                               const calendar::Zone& loc);
report::Cancellations buildCancellations(const Period& p, const std::vector<store::ReportBooking>& rows,
                                         std::string_view group_by);
// Each resold release's part of its resale line: the line total spread over its units, the
// remainder cents to the first units met.
std::vector<money::Cents> resaleShares(const std::vector<store::ReportRelease>& rows);
report::SeasonPasses buildSeasonPasses(const Period& p, const std::vector<store::ReportBooking>& bookings,
                                       const std::vector<store::ReportRelease>& releases,
                                       const std::vector<store::ReportZone>& zones, std::string_view group_by,
                                       const calendar::Zone& loc);

// ---- Partners -------------------------------------------------------------------------------

struct PartnerTotals {
  std::int64_t Bookings = 0, People = 0, SpotDays = 0;
  money::Cents Revenue = 0, Discount = 0, Charged = 0, Paid = 0;
  PartnerTotals& operator+=(const PartnerTotals& o);
};

// Inheriting the counters lets a row be added to the totals directly, since it binds to the base
// reference that operator+= takes.
struct PartnerRow : PartnerTotals {
  std::string PartnerID, PartnerName, Kind;
};

struct PartnersReport {
  report::Period Period;
  std::vector<PartnerRow> Rows;
  PartnerTotals Totals;
};

struct StatementBooking {
  std::string BookingID, Code, Status, CustomerDisplayName, GroupName, AgreementName;
  calendar::Date StartsOn, EndsOn;
  std::int64_t SpotDays = 0, People = 0;
  money::Cents Total = 0, Discount = 0, PartnerAmount = 0;
};

struct StatementTotals {
  std::int64_t Bookings = 0, People = 0, SpotDays = 0;
  money::Cents Total = 0, Discount = 0;
};

struct Statement {
  report::Period Period;
  std::vector<StatementBooking> Bookings;
  // Voided payments are listed as well but do not enter Paid, so the list can add up to more than
  // that figure.
  std::vector<store::PartnerPayment> Payments;
  // Closing = opening + charged - paid: 500 + 6000 - 2500 = 4000.
  money::Cents Charged = 0, Paid = 0, OpeningBalance = 0, ClosingBalance = 0;
  StatementTotals Totals;
  Instant GeneratedAt{};
};

// What the agreements took off a price breakdown; never negative, 0 for what does not read.
money::Cents AgreementDiscount(const store::JSON& price);
// Days of the stay inside the period, both ends counted.
std::int64_t overlapDays(calendar::Date starts, calendar::Date ends, calendar::Date from, calendar::Date to);
// An empty partner_id gives the partners with something to show. A given one keeps its row even
// when all figures are zero.
PartnersReport BuildPartnersReport(calendar::Date from, calendar::Date to, const std::vector<store::Partner>& partners,
                                   const std::vector<store::AffiliationReportBooking>& bookings,
                                   const std::vector<store::PartnerPayment>& payments, std::string_view partner_id);
// The opening balance is charged_before - paid_before, so both have to stop on the day before the
// period.
Statement BuildStatement(calendar::Date from, calendar::Date to, const std::vector<store::AffiliationReportBooking>& bookings,
                         const std::map<std::string, std::string>& agreement_names, money::Cents charged_before,
                         money::Cents paid_before, const std::vector<store::PartnerPayment>& payments);

// ---- Agreements register --------------------------------------------------------------------

struct RegisterCounters {
  std::int64_t Agreements = 0, Bookings = 0, SpotDays = 0, People = 0;
  money::Cents Revenue = 0, Discount = 0;
  RegisterCounters& operator+=(const RegisterCounters& o);
};

struct RegisterEntry : RegisterCounters {
  std::string AgreementID, Name, Code, PartnerName, CustomerCategoryName, Target, RegisterCategory, ConditionsText;
  std::optional<calendar::Date> ValidFrom, ValidTo;
};

struct RegisterCategoryTotal : RegisterCounters {
  std::string RegisterCategory;
};

struct AgreementsRegister {
  std::string EstablishmentName, EstablishmentLegalName, EstablishmentVATNumber, SeasonID;
  int SeasonYear = 0;
  report::Period Period;
  Instant GeneratedAt{};
  std::vector<RegisterEntry> Entries;
  std::vector<RegisterCategoryTotal> ByCategory;
  RegisterCounters Totals;
};

struct RegisterSources {
  report::Period Period;
  std::string SeasonID;
  std::vector<store::Agreement> Agreements;
  std::map<std::string, store::Partner> Partners;
  std::map<std::string, store::CustomerCategory> Categories;
  std::map<std::string, std::string> PackNames;
  std::vector<store::AffiliationReportBooking> Bookings;
  Instant GeneratedAt{};
};

// What a printable page needs about the establishment; Organization is absent when it could not
// be read.
struct PrintContext {
  store::Establishment Establishment;
  std::optional<store::Organization> Organization;
  calendar::Zone Location = calendar::Zone::UTC();
};

// The six register categories in their fixed order.
extern const std::array<std::string_view, 6> kRegisterCategories;

report::AgreementsRegister BuildAgreementsRegister(const RegisterSources& in);
bool validityOverlaps(const store::Agreement& a, calendar::Date from, calendar::Date to);
bool inSeason(const store::Agreement& a, std::string_view season_id);
std::string ConditionsText(const store::Agreement& a, const std::map<std::string, std::string>& pack_names);
// The phrase of an agreement's action; empty when it has none.
std::string actionText(const pricing::Action& a);
std::string packName(const store::Pack& p);
// "Ospiti di <partner>", the customer category's name, or the partner or "Singoli clienti".
std::string registerRecipients(std::string_view target, std::string_view partner_name,
                               std::string_view category_name);

// ---- List exports ---------------------------------------------------------------------------

class Service;

// One of the four whole lists of an establishment, checked and ready to stream; built only by
// Service::PrepareList.
class ListExport {
 public:
  const std::string& Kind() const { return kind_; }
  // Hands the header and then one row per record to sink, reading the store in batches of 500;
  // the first store error ends the export and is thrown as it came. Never flushes the sink.
  void Write(const Context& ctx, RowSink& sink) const;

 private:
  friend class Service;
  ListExport() = default;
  void customers(const Context& ctx, RowSink& sink) const;
  // One reader for two of the lists; passes tells the season passes from the ordinary bookings.
  void bookings(const Context& ctx, RowSink& sink, bool passes) const;
  void payments(const Context& ctx, RowSink& sink) const;

  // Not owned: the Service has to live until Write has returned.
  const Service* s_ = nullptr;
  store::EstablishmentScope es_;
  std::string kind_;
  // Either end may be missing, which leaves the list open on that side.
  std::optional<calendar::Date> from_, to_;
  calendar::Zone tz_ = calendar::Zone::UTC();
};

inline constexpr int kExportBatch = 500;
// 365 + 366, so that two years containing a leap day still fit.
inline constexpr std::int64_t kMaxExportSpanDays = 731;

// ---- The service ----------------------------------------------------------------------------

class Service {
 public:
  explicit Service(Deps deps);

  report::Summary Summary(const Context& ctx, const auth::Principal* p, std::string_view establishment, calendar::Date from,
                  calendar::Date to) const;
  report::Comparison Comparison(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        ComparisonQuery q) const;
  report::TopCustomers TopCustomers(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string sort, int limit, calendar::Date from, calendar::Date to) const;
  report::OpenBalances OpenBalances(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            calendar::Date from, calendar::Date to) const;
  report::Occupancy Occupancy(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      OccupancyQuery q) const;
  report::Revenue Revenue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          RevenueQuery q) const;
  report::PartnersReport Partners(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string partner_id, calendar::Date from, calendar::Date to) const;
  report::Statement PartnerStatement(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string partner_id, calendar::Date from, calendar::Date to) const;
  report::Bookings Bookings(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string group_by, calendar::Date from, calendar::Date to) const;
  report::Cancellations Cancellations(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string group_by, calendar::Date from, calendar::Date to) const;
  report::SeasonPasses SeasonPasses(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string group_by, calendar::Date from, calendar::Date to) const;
  report::AgreementsRegister AgreementsRegister(const Context& ctx, const auth::Principal* p,
                                                std::string_view establishment, std::string season_id,
                                                calendar::Date from, calendar::Date to) const;
  report::PrintContext PrintContext(const Context& ctx, const auth::Principal* p,
                                    std::string_view establishment) const;
  // Checks the list's name and period before the caller's right: "customers", "bookings",
  // "season-passes" or "payments"; with both days, at most two years apart.
  ListExport PrepareList(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view kind, std::optional<calendar::Date> from,
                         std::optional<calendar::Date> to) const;

 private:
  // Lets an export reach the database through the private deps_ of the Service that prepared it.
  friend class ListExport;
  env open(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  occupancyInput loadOccupancy(const Context& ctx, const env& e, std::string_view zone_id, std::string_view map_id,
                               const Period& p, std::string_view group_by) const;
  // Used per period, so that a comparison can gather both of its spans the same way.
  spanFacts facts(const Context& ctx, const env& e, const Period& p) const;
  std::map<std::string, std::string> agreementNames(const Context& ctx, const env& e) const;
  store::Partner partnerOf(const Context& ctx, const env& e, std::string_view id) const;

  Deps deps_;
};

// The CSV of each report, written whole to out; throws "report: write csv: <cause>".
void WriteSummaryCSV(std::ostream& out, const Summary& s);
// Basis points are printed as a percentage with a decimal comma, 4444 as 44,44. A missing DeltaBP
// leaves its cell empty, which keeps it apart from a change of 0.
void WriteComparisonCSV(std::ostream& out, const Comparison& c);
void WriteTopCustomersCSV(std::ostream& out, const TopCustomers& t);
void WriteOpenBalancesCSV(std::ostream& out, const OpenBalances& o);
void WriteOccupancyCSV(std::ostream& out, const Occupancy& o);
void WriteBookingsCSV(std::ostream& out, const Bookings& b);
void WriteRevenueCSV(std::ostream& out, const Revenue& r);
void WritePartnersCSV(std::ostream& out, const PartnersReport& r);
void WriteStatementCSV(std::ostream& out, const Statement& s);
void WriteCancellationsCSV(std::ostream& out, const Cancellations& c);
void WriteSeasonPassesCSV(std::ostream& out, const SeasonPasses& s);
void WriteAgreementsRegisterCSV(std::ostream& out, const AgreementsRegister& r);

}  // namespace velmora::report
