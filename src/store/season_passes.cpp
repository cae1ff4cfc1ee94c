/*
 * Reads season passes, which are bookings with is_season_pass set, and updates their notes. The
 * list and single reads load Booking rows first; SeasonPassViews then adds line, spot and release
 * data from SeasonPassPartsOf and the customers' names, with one call for the whole list instead
 * of one per booking. The statements written here filter by the scope's establishment. An id that
 * cannot name a row is settled without a query: single reads throw ErrNotFound, list reads leave
 * it out or come back empty, and the notes update answers false.
 */
#include "store/season_passes.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/pricing_rules.h"
#include "store/seasons.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

// Optimistic update: the version in the WHERE must still be the one the caller read. With
// expected_version 3 the row moves to 4, and a second call with 3 matches nothing and answers
// false. False also covers an unknown id, another establishment's booking and one that is no
// season pass, so a caller cannot tell these apart. Both notes are replaced each time.
bool UpdateSeasonPassNotes(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pass_id,
                           std::int64_t expected_version, std::string_view customer_notes,
                           std::string_view internal_notes, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(pass_id)) return false;
  return errors::Prefixed("store: update season pass notes", [&] {
    return q.Exec(ctx,
                  "UPDATE bookings SET notes_customer = $1, notes_internal = $2, version = version + 1, updated_at = "
                  "$3 WHERE id = $4 AND establishment_id = $5 AND is_season_pass = $6 AND version = $7",
                  {customer_notes, internal_notes, at, pass_id, scope.ID(), true, expected_version}) == 1;
  });
}

// Maps line id to booking id. A line that is unknown or belongs to another establishment has no
// entry, so callers must look up with find and not assume a hit.
std::map<std::string, std::string> PassLineBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      const std::vector<std::string>& line_ids) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  auto ids = DistinctRowIDs(line_ids);
  // An IN list without values is a syntax error in PostgreSQL, so nothing may go on from here with
  // no ids.
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto in = BindIn(args, ids);
  errors::Prefixed("store: line booking ids", [&] {
    auto rs = q.Query(
        ctx,
        fmt::format("SELECT bl.id, bl.booking_id FROM booking_lines AS bl WHERE bl.establishment_id = $1 AND bl.id IN ({})",
                    in),
        args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
  });
  return out;
}

std::map<std::string, SeasonPassParts> SeasonPassPartsOf(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope,
                                                         const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, SeasonPassParts> out;
  auto ids = DistinctRowIDs(booking_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  // The establishment is already $1, so two ids become $2 and $3. Both statements below use this
  // text with the same args, so nothing may be added to args between them.
  auto in = BindIn(args, ids);
  errors::Prefixed("store: season pass lines", [&] {
    // Each row overwrites the one before, so the line kept is the last: lowest sort order, lowest id.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT bl.id, bl.booking_id, bl.pack_id, bl.spot_id, sp.label FROM booking_lines AS "
                                  "bl LEFT JOIN spots AS sp ON sp.id = bl.spot_id WHERE bl.establishment_id = $1 AND "
                                  "bl.booking_id IN ({}) ORDER BY bl.sort_order DESC, bl.id DESC",
                                  in),
                      args);
    while (auto r = rs.Next()) {
      auto& p = out[r->Get<std::string>(1)];
      p.LineID = r->Get<std::string>(0);
      p.PackID = r->Get<std::string>(2);
      // A line without a spot has to write an empty text here, or the spot of the row before it
      // would stay in the entry.
      p.SpotID = r->Get<std::optional<std::string>>(3).value_or("");
      p.SpotLabel = r->Get<std::optional<std::string>>(4).value_or("");
    }
  });
  errors::Prefixed("store: season pass releases", [&] {
    // Revoked releases count neither as days nor as credit. A booking with no other releases
    // yields no group and keeps the default figures; COALESCE covers a group whose amounts are all
    // NULL.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT sr.booking_id, COUNT(*), COALESCE(SUM(sr.credit_amount), 0) FROM "
                                  "season_releases AS sr WHERE sr.establishment_id = $1 AND sr.booking_id IN ({}) AND "
                                  "sr.revoked_at IS NULL GROUP BY sr.booking_id",
                                  in),
                      args);
    while (auto r = rs.Next()) {
      // Adds to the entry the lines made, or creates one when the booking has releases but no
      // line.
      auto& p = out[r->Get<std::string>(0)];
      p.ReleasedDays = r->Get<std::int64_t>(1);
      p.CreditAmount = r->Get<money::Cents>(2);
    }
  });
  return out;
}

// Answers one view per booking, in the order given; GetSeasonPass relies on this count. A booking
// without parts or without a known customer name still gets its view, with those fields at their
// defaults.
std::vector<SeasonPassView> SeasonPassViews(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::vector<Booking> bookings) {
  scope.MustBeValid();
  std::vector<SeasonPassView> out;
  if (bookings.empty()) return out;
  std::vector<std::string> booking_ids, customer_ids;
  for (const auto& b : bookings) {
    booking_ids.push_back(b.ID);
    customer_ids.push_back(b.CustomerID);
  }
  auto parts = SeasonPassPartsOf(ctx, q, scope, booking_ids);
  auto names = CustomerDisplayNames(ctx, q, scope, customer_ids);
  out.reserve(bookings.size());
  for (auto& b : bookings) {
    SeasonPassView v;
    if (auto it = parts.find(b.ID); it != parts.end()) {
      v.LineID = it->second.LineID;
      v.PackID = it->second.PackID;
      v.SpotID = it->second.SpotID;
      v.SpotLabel = it->second.SpotLabel;
      v.ReleasedDays = it->second.ReleasedDays;
      v.CreditAmount = it->second.CreditAmount;
    }
    if (auto it = names.find(b.CustomerID); it != names.end()) v.CustomerDisplayName = it->second;
    // Comes last, because the lookups above still read b.ID and b.CustomerID, which the move
    // empties or leaves unspecified.
    v.Booking = std::move(b);
    out.push_back(std::move(v));
  }
  return out;
}

Page<SeasonPassView> ListSeasonPasses(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const SeasonPassFilter& filter, int limit, std::string_view cursor) {
  scope.MustBeValid();
  // The result is dropped. Standing before the filter test, it lets a cursor that fails to decode
  // be reported even when the filter could match nothing.
  DecodeRowCursor(cursor);
  for (auto id : {filter.SeasonID, filter.CustomerID, filter.SpotID})
    if (!id.empty() && !PlausibleID(id)) return {};
  // These take $1 and $2, and each filter that is set takes the next number: with a season and a
  // spot given, the season is $3 and the spot $4.
  Args args{scope.ID(), true};
  auto sql = "SELECT " + BookingColumns("bk") +
             " FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.is_season_pass = $2";
  if (!filter.SeasonID.empty()) AndBound(sql, args, "bk.season_id =", filter.SeasonID);
  if (!filter.CustomerID.empty()) AndBound(sql, args, "bk.customer_id =", filter.CustomerID);
  if (!filter.Status.empty()) AndBound(sql, args, "bk.status =", filter.Status);
  // A subquery and not a join, so a booking with two lines on the spot is listed once and does not
  // use up two places of the page. It reuses $1 for the establishment.
  if (!filter.SpotID.empty()) {
    args.emplace_back(filter.SpotID);
    sql += fmt::format(
        " AND bk.id IN (SELECT bl.booking_id FROM booking_lines AS bl WHERE bl.establishment_id = $1 AND "
        "bl.spot_id = ${})",
        args.size());
  }
  auto page = CatalogKeysetPage<Booking>(ctx, q, std::move(sql), std::move(args), "bk", cursor, limit, ScanBooking,
                                         [](const Booking& b) { return b.ID; }, "list season passes");
  return {SeasonPassViews(ctx, q, scope, std::move(page.Items)), std::move(page.NextCursor)};
}

// Reads all of the customer's passes without paging, latest start first; the id settles the order
// of passes that start on the same day.
std::vector<SeasonPassView> SeasonPassesOfCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  std::vector<Booking> bookings;
  errors::Prefixed("store: season passes of customer", [&] {
    bookings = Collect<Booking>(ctx, q,
                                 "SELECT " + BookingColumns("bk") +
                                     " FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.is_season_pass = $2 "
                                     "AND bk.customer_id = $3 ORDER BY bk.starts_on DESC, bk.id DESC",
                                 Args{scope.ID(), true, customer_id}, ScanBooking);
  });
  return SeasonPassViews(ctx, q, scope, std::move(bookings));
}

SeasonPassView GetSeasonPass(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view booking_id) {
  auto b = PassGetBooking(ctx, q, scope, booking_id);
  // A plain booking gets the same error as a missing one.
  if (!b.IsSeasonPass) throw ErrNotFound;
  std::vector<Booking> one;
  one.push_back(std::move(b));
  // One booking went in, so front() exists. The view is moved into the return value before the
  // temporary vector is destroyed.
  return std::move(SeasonPassViews(ctx, q, scope, std::move(one)).front());
}

// Adds no check of its own; scope and id are handled by GetBooking.
Booking PassGetBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetBooking(ctx, q, scope, id);
}

// Another establishment's line fails the WHERE and is reported as ErrNotFound, just like an id
// that does not exist.
BookingLine PassGetBookingLine(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<BookingLine>(
      ctx, q, "get booking line",
      "SELECT " + BookingLineColumns("bl") + " FROM booking_lines AS bl WHERE bl.id = $1 AND bl.establishment_id = $2",
      {id, scope.ID()}, ScanBookingLine);
}

Spot PassGetSpot(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<Spot>(ctx, q, "get spot",
                          "SELECT " + SpotColumns("sp") +
                              " FROM spots AS sp WHERE sp.id = $1 AND sp.establishment_id = $2",
                          {id, scope.ID()}, ScanSpot);
}

// Both dates are inclusive: 1 June to 3 June covers three days, and a first after last matches
// nothing. A day can give several rows, one per slot, and allocations of a kind other than season
// are left out.
std::vector<SpotAllocation> SeasonAllocationsOfLine(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view line_id, calendar::Date first,
                                                    calendar::Date last) {
  scope.MustBeValid();
  if (!PlausibleID(line_id)) return {};
  return errors::Prefixed("store: season allocations of line", [&] {
    return Collect<SpotAllocation>(
        ctx, q,
        "SELECT " + SpotAllocationColumns("sa") +
            " FROM spot_allocations AS sa WHERE sa.establishment_id = $1 AND sa.booking_line_id = $2 AND sa.kind = $3 "
            "AND sa.date >= $4 AND sa.date <= $5 ORDER BY sa.date ASC, sa.slot ASC",
        Args{scope.ID(), line_id, "season", first, last}, ScanSpotAllocation);
  });
}

}  // namespace velmora::store
