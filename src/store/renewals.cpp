/*
 * Stores renewal campaigns and their proposals, and gathers the booking, customer and spot details
 * that a proposal list shows. Reads pair a column list with a scan function that takes values by
 * position, and inserts pair one with an argument list in the same order. Later changes go through
 * version-checked updates, usually on a row that a lock call has just returned inside the same
 * transaction. The proposal page and the id listing share one helper that turns a filter into SQL
 * conditions, so both select the same proposals. Ids that cannot be row ids are turned away before
 * they reach a query.
 */
#include "store/renewals.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/seasons.h"
#include "store/types.h"

namespace velmora::store {
namespace {

using OptText = std::optional<std::string>;

// Insert order of the 13 columns. CampaignArgs must list its values in this order and the insert
// asks for 13 placeholders, so a new column has to be added in all three places.
constexpr std::string_view kCampaignColumns =
    "id, establishment_id, name, status, source_season_id, target_season_id, deadline_at, notes, "
    "created_by_user_id, closed_at, version, created_at, updated_at";
// The same columns in the same order under the alias rcp, because ScanCampaign reads them by index
// 0 to 12.
constexpr std::string_view kRCP =
    "rcp.id, rcp.establishment_id, rcp.name, rcp.status, rcp.source_season_id, rcp.target_season_id, "
    "rcp.deadline_at, rcp.notes, rcp.created_by_user_id, rcp.closed_at, rcp.version, rcp.created_at, rcp.updated_at";
// Insert order of the 21 proposal columns, matched by ProposalArgs and by the placeholder count in
// InsertRenewalProposal.
constexpr std::string_view kProposalColumns =
    "id, establishment_id, campaign_id, source_booking_id, booking_id, customer_id, spot_id, pack_id, status, "
    "previous_amount, total_amount, deposit_due, deadline_at, send_count, last_sent_at, responded_at, "
    "response_channel, decline_reason, version, created_at, updated_at";
// Select order for ScanProposal, index 0 to 20. A column added in the middle shifts every index
// after it.
constexpr std::string_view kRNP =
    "rnp.id, rnp.establishment_id, rnp.campaign_id, rnp.source_booking_id, rnp.booking_id, rnp.customer_id, "
    "rnp.spot_id, rnp.pack_id, rnp.status, rnp.previous_amount, rnp.total_amount, rnp.deposit_due, rnp.deadline_at, "
    "rnp.send_count, rnp.last_sent_at, rnp.responded_at, rnp.response_channel, rnp.decline_reason, rnp.version, "
    "rnp.created_at, rnp.updated_at";
// The statuses in which a proposal still awaits its outcome. It names the alias rnp, so it fits
// only queries that use that alias. OpenRenewalSources does not use it, since it counts converted
// proposals too.
constexpr std::string_view kOpen = "rnp.status IN ('proposed', 'accepted')";

// The braces fill the struct by position, so the select list and the field order of
// RenewalCampaign must stay in step. Neighbours of one type, such as the two season ids at 4 and
// 5, would swap without a compile error.
RenewalCampaign ScanCampaign(const Row& r) {
  return RenewalCampaign{r.Get<std::string>(0),  r.Get<std::string>(1),  r.Get<std::string>(2),
                         r.Get<std::string>(3),  r.Get<std::string>(4),  r.Get<std::string>(5),
                         r.Get<Instant>(6),      r.Get<std::string>(7),  r.Get<OptText>(8),
                         r.Get<std::optional<Instant>>(9), r.Get<std::int64_t>(10), r.Get<Instant>(11),
                         r.Get<Instant>(12)};
}

RenewalProposal ScanProposal(const Row& r) {
  RenewalProposal p;
  p.ID = r.Get<std::string>(0);
  p.EstablishmentID = r.Get<std::string>(1);
  p.CampaignID = r.Get<std::string>(2);
  p.SourceBookingID = r.Get<std::string>(3);
  p.BookingID = r.Get<std::string>(4);
  p.CustomerID = r.Get<std::string>(5);
  p.SpotID = r.Get<std::string>(6);
  p.PackID = r.Get<std::string>(7);
  p.Status = r.Get<std::string>(8);
  p.PreviousAmount = r.Get<money::Cents>(9);
  p.TotalAmount = r.Get<money::Cents>(10);
  p.DepositDue = r.Get<money::Cents>(11);
  p.DeadlineAt = r.Get<Instant>(12);
  p.SendCount = r.Get<int>(13);
  p.LastSentAt = r.Get<std::optional<Instant>>(14);
  p.RespondedAt = r.Get<std::optional<Instant>>(15);
  p.ResponseChannel = r.Get<OptText>(16);
  p.DeclineReason = r.Get<std::string>(17);
  p.Version = r.Get<std::int64_t>(18);
  p.CreatedAt = r.Get<Instant>(19);
  p.UpdatedAt = r.Get<Instant>(20);
  return p;
}

Args CampaignArgs(const RenewalCampaign& c) {
  return {c.ID,       c.EstablishmentID,  c.Name,     c.Status,  c.SourceSeasonID, c.TargetSeasonID, c.DeadlineAt,
          c.Notes,    c.CreatedByUserID,  c.ClosedAt, c.Version, c.CreatedAt,      c.UpdatedAt};
}

Args ProposalArgs(const RenewalProposal& p) {
  return {p.ID,          p.EstablishmentID, p.CampaignID,  p.SourceBookingID, p.BookingID,       p.CustomerID,
          p.SpotID,      p.PackID,          p.Status,      p.PreviousAmount,  p.TotalAmount,     p.DepositDue,
          p.DeadlineAt,  p.SendCount,       p.LastSentAt,  p.RespondedAt,     p.ResponseChannel, p.DeclineReason,
          p.Version,     p.CreatedAt,       p.UpdatedAt};
}

// The where text is appended after the establishment condition, so args must begin with the
// scope's id and the caller's own placeholders start at $2.
RenewalCampaign OneCampaign(const Context& ctx, Querier& q, std::string_view op, std::string_view where,
                            const Args& args) {
  return ReadOneRow<RenewalCampaign>(
      ctx, q, op,
      fmt::format("SELECT {} FROM renewal_campaigns AS rcp WHERE rcp.establishment_id = $1 AND {}", kRCP, where), args,
      ScanCampaign);
}

// Follows the same numbering as OneCampaign: $1 is the establishment and where starts at $2. LIMIT
// 1 keeps the result to one row when the condition is on a booking rather than on the proposal's
// own id.
RenewalProposal OneProposal(const Context& ctx, Querier& q, std::string_view op, std::string_view where,
                            const Args& args) {
  return ReadOneRow<RenewalProposal>(
      ctx, q, op,
      fmt::format("SELECT {} FROM renewal_proposals AS rnp WHERE rnp.establishment_id = $1 AND {} LIMIT 1", kRNP,
                  where),
      args, ScanProposal);
}

// The no-op update that takes a row's write lock; ErrNotFound when nothing was touched.
void LockRow(const Context& ctx, Querier& q, std::string_view table, std::string_view op, std::string_view id,
             const EstablishmentScope& scope) {
  // An id of the wrong shape is reported as missing without running the update. The table name
  // below is written into the SQL text, so callers must pass a fixed name, as both do here.
  if (!PlausibleID(id)) throw ErrNotFound;
  // Setting version to itself takes the lock but leaves the number as it was, so a version-checked
  // update afterwards still finds the value it expects. The establishment condition makes another
  // establishment's row count as missing.
  auto n = Write(op, [&] {
    return q.Exec(ctx, fmt::format("UPDATE {} SET version = version WHERE id = $1 AND establishment_id = $2", table),
                  {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// "%" and "_" dropped, trimmed, lower-cased; the LIKE escape itself is doubled so a backslash
// stays a plain character on both engines.
std::string SearchTerm(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '%' && c != '_') out += c;
  }
  // Trimming comes after the wildcards are dropped, so "% ab" gives "ab" and not " ab". Text made
  // only of wildcards and blanks gives an empty term, which ProposalConditions takes as no search
  // at all.
  auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
  std::string escaped;
  for (char c : out) {
    // The cast is needed because tolower is undefined for negative values, which the bytes of
    // non-ASCII text can be where char is signed.
    escaped += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The input A\B becomes a\\b, which LIKE with ESCAPE '\' reads as one plain backslash between
    // the letters.
    if (c == '\\') escaped += '\\';
  }
  return escaped;
}

// The filtered selection's conditions after "rnp.establishment_id = $1"; false when it can
// match nothing.
bool ProposalConditions(std::string_view campaign_id, const RenewalProposalFilter& f, std::string& where,
                        Args& args) {
  auto add = [&](std::string_view cond, Value v) {
    // The value is pushed before the text is formatted, so args.size() is already its placeholder
    // number. With the scope's id as $1, a campaign id becomes $2 and a status after it $3. The
    // inner format fills the number into the condition, which must therefore hold exactly one pair
    // of braces.
    args.push_back(std::move(v));
    where += fmt::format(" AND {}", fmt::format(fmt::runtime(cond), args.size()));
  };
  // An empty campaign id means proposals of every campaign, while one that cannot be an id matches
  // nothing.
  if (!campaign_id.empty()) {
    if (!PlausibleID(campaign_id)) return false;
    add("rnp.campaign_id = ${}", campaign_id);
  }
  if (!f.Status.empty()) add("rnp.status = ${}", f.Status);
  // Sent has three states: unset adds no condition, true asks for at least one send and false for
  // none.
  if (f.Sent) where += *f.Sent ? " AND rnp.send_count > 0" : " AND rnp.send_count = 0";
  if (!f.IDs.empty()) {
    auto ids = DistinctRowIDs(f.IDs);
    // When a list was given but no id is left of it, the selection is empty. Leaving the condition
    // out instead would widen it to all proposals that pass the other filters.
    if (ids.empty()) return false;
    where += fmt::format(" AND rnp.id IN ({})", BindIn(args, ids));
  }
  // A proposal stores only its spot, so the zone is resolved through the spots table. The subquery
  // reuses $1 to stay within the establishment.
  if (!f.ZoneID.empty()) {
    if (!PlausibleID(f.ZoneID)) return false;
    add("rnp.spot_id IN (SELECT sp.id FROM spots AS sp WHERE sp.establishment_id = $1 AND sp.zone_id = ${})",
        f.ZoneID);
  }
  if (auto term = SearchTerm(f.Search); !term.empty()) {
    // Booking codes and spot labels match from their start, customer text anywhere. For the term
    // "ab" the two values are "ab%" and "%ab%"; when only a campaign id came before, they are $3
    // and $4, and $3 serves both the code and the label. Code and label are lowered in SQL because
    // the term is already lower case.
    args.emplace_back(term + "%");
    auto prefix = args.size();
    args.emplace_back("%" + term + "%");
    auto inside = args.size();
    where += fmt::format(
        " AND (rnp.booking_id IN (SELECT bk.id FROM bookings AS bk WHERE bk.establishment_id = $1 AND lower(bk.code) "
        "LIKE ${0} ESCAPE '\\') OR rnp.customer_id IN (SELECT cu.id FROM customers AS cu WHERE cu.establishment_id "
        "= $1 AND cu.search_text LIKE ${1} ESCAPE '\\') OR rnp.spot_id IN (SELECT sp.id FROM spots AS sp WHERE "
        "sp.establishment_id = $1 AND lower(sp.label) LIKE ${0} ESCAPE '\\'))",
        prefix, inside);
  }
  return true;
}

// Blank text gives an empty string, which the email check in RenewalProposalRows relies on.
std::string Trimmed(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

void InsertRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope, RenewalCampaign row) {
  scope.MustBeValid();
  // The scope decides the establishment, whatever the caller left in the row. Since row is a copy,
  // the caller's object is not changed.
  row.EstablishmentID = scope.ID();
  Write("insert renewal campaign", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO renewal_campaigns ({}) VALUES ({})", kCampaignColumns, Placeholders(1, 13)),
           CampaignArgs(row));
  });
}

RenewalCampaign GetRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return OneCampaign(ctx, q, "get renewal campaign", "rcp.id = $2", {scope.ID(), id});
}

// Looks a campaign up by its pair of seasons. The order matters: swapping source and target asks
// for a different campaign.
RenewalCampaign FindRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view source_season_id, std::string_view target_season_id) {
  scope.MustBeValid();
  if (!PlausibleID(source_season_id) || !PlausibleID(target_season_id)) throw ErrNotFound;
  return OneCampaign(ctx, q, "find renewal campaign", "rcp.source_season_id = $2 AND rcp.target_season_id = $3",
                     {scope.ID(), source_season_id, target_season_id});
}

// Locks first and reads second, so the returned campaign, version included, cannot be changed by
// another transaction until this one ends. Run it inside a transaction, since otherwise the lock
// is gone as soon as the update finishes.
RenewalCampaign LockRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view id) {
  scope.MustBeValid();
  LockRow(ctx, q, "renewal_campaigns", "lock renewal campaign", id, scope);
  return GetRenewalCampaign(ctx, q, scope, id);
}

bool UpdateRenewalCampaignVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    RenewalCampaign& row, std::int64_t expected) {
  scope.MustBeValid();
  // With expected 4 the row is written as version 5. The caller's object keeps the raised number
  // even when the result is false, so read the campaign again before another attempt.
  row.Version = expected + 1;
  if (!PlausibleID(row.ID)) return false;
  // Only the listed columns are written, with values in the same order as the names. Changes to
  // the seasons or the creator in row are not stored, and updated_at is whatever the caller put
  // there.
  return UpdateIfVersion(ctx, q, "update renewal campaign", "renewal_campaigns",
                         "id, establishment_id, name, notes, deadline_at, status, closed_at, version, updated_at",
                         {row.ID, scope.ID(), row.Name, row.Notes, row.DeadlineAt, row.Status, row.ClosedAt,
                          row.Version, row.UpdatedAt},
                         expected);
}

Page<RenewalCampaign> ListRenewalCampaigns(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                           std::string_view target_season_id, std::string_view status,
                                           std::string_view cursor) {
  scope.MustBeValid();
  // The cursor is handled before the early return below, so an error it raises is seen even when
  // the season filter can match nothing.
  auto page = StartDescPage(cursor, limit);
  if (!target_season_id.empty() && !PlausibleID(target_season_id)) return {};
  Args args{scope.ID()};
  std::string sql = fmt::format("SELECT {} FROM renewal_campaigns AS rcp WHERE rcp.establishment_id = $1", kRCP);
  auto add = [&](std::string_view cond, Value v) { AndBound(sql, args, cond, std::move(v)); };
  if (!target_season_id.empty()) add("rcp.target_season_id =", target_season_id);
  if (!status.empty()) add("rcp.status =", status);
  return ReadDescPage<RenewalCampaign>(
      ctx, q, std::move(sql), std::move(args), "rcp", page, ScanCampaign, [](const RenewalCampaign& c) { return c.ID; },
      "store: list renewal campaigns");
}

std::map<std::string, RenewalCampaignStats> RenewalCampaignStatsOf(const Context& ctx, Querier& q,
                                                                   const EstablishmentScope& scope,
                                                                   const std::vector<std::string>& campaign_ids) {
  scope.MustBeValid();
  std::map<std::string, RenewalCampaignStats> out;
  // Creates an entry for every requested id up front. A campaign without proposals yields no group
  // in the query and would otherwise be missing from the map.
  for (const auto& id : campaign_ids) out[id];
  auto ids = DistinctRowIDs(campaign_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto in = BindIn(args, ids);
  errors::Prefixed("store: renewal campaign stats", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT rnp.campaign_id, rnp.status, COUNT(*), "
                                  "SUM(CASE WHEN rnp.send_count > 0 THEN 1 ELSE 0 END), "
                                  "COALESCE(SUM(rnp.total_amount), 0) FROM renewal_proposals AS rnp WHERE "
                                  "rnp.establishment_id = $1 AND rnp.campaign_id IN ({}) GROUP BY rnp.campaign_id, "
                                  "rnp.status",
                                  in),
                      args);
    // Each row is one campaign and status pair, so the count is assigned while the sums add up
    // over the statuses. Take two proposed worth 10000 cents, one converted worth 5000 and one
    // declined worth 3000: TotalAmount is 15000, ConvertedAmount is 5000, and ByStatus still
    // counts the declined one.
    while (auto r = rs.Next()) {
      auto& s = out[r->Get<std::string>(0)];
      auto status = r->Get<std::string>(1);
      auto amount = r->Get<money::Cents>(4);
      s.ByStatus[status] = r->Get<std::int64_t>(2);
      s.Sent += r->Get<std::int64_t>(3);
      // Declined and expired proposals no longer stand for money to expect, so they are left out
      // here though their sends are counted above. Any other status counts, including one added
      // later.
      if (status != "declined" && status != "expired") s.TotalAmount += amount;
      if (status == "converted") s.ConvertedAmount += amount;
    }
  });
  return out;
}

void InsertRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope, RenewalProposal row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert renewal proposal", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO renewal_proposals ({}) VALUES ({})", kProposalColumns, Placeholders(1, 21)),
           ProposalArgs(row));
  });
}

RenewalProposal GetRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return OneProposal(ctx, q, "get renewal proposal", "rnp.id = $2", {scope.ID(), id});
}

// Searches by the booking made for the renewal, not by the one being renewed, which is
// source_booking_id.
RenewalProposal GetRenewalProposalByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) throw ErrNotFound;
  return OneProposal(ctx, q, "get renewal proposal by booking", "rnp.booking_id = $2", {scope.ID(), booking_id});
}

// Searches by the booking being renewed. The status condition passes over proposals of the same
// source that were declined, expired or converted.
RenewalProposal GetOpenRenewalProposalBySource(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view source_booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(source_booking_id)) throw ErrNotFound;
  return OneProposal(ctx, q, "get renewal proposal by source",
                     fmt::format("rnp.source_booking_id = $2 AND {}", kOpen), {scope.ID(), source_booking_id});
}

// Takes the write lock before reading, as LockRenewalCampaign does, and needs a surrounding
// transaction for the same reason.
RenewalProposal LockRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view id) {
  scope.MustBeValid();
  LockRow(ctx, q, "renewal_proposals", "lock renewal proposal", id, scope);
  return GetRenewalProposal(ctx, q, scope, id);
}

bool UpdateRenewalProposalVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    RenewalProposal& row, std::int64_t expected) {
  scope.MustBeValid();
  // As with campaigns, the object carries expected + 1 whatever the result.
  row.Version = expected + 1;
  if (!PlausibleID(row.ID)) return false;
  // The links to campaign, bookings, customer, spot and pack are not among the written columns,
  // nor is previous_amount, so these stay as inserted. A new field that should change after the
  // insert must be added to both the names and the values, at the same position.
  return UpdateIfVersion(ctx, q, "update renewal proposal", "renewal_proposals",
                         "id, establishment_id, status, total_amount, deposit_due, deadline_at, send_count, "
                         "last_sent_at, responded_at, response_channel, decline_reason, version, updated_at",
                         {row.ID, scope.ID(), row.Status, row.TotalAmount, row.DepositDue, row.DeadlineAt,
                          row.SendCount, row.LastSentAt, row.RespondedAt, row.ResponseChannel, row.DeclineReason,
                          row.Version, row.UpdatedAt},
                         expected);
}

Page<RenewalProposalRow> ListRenewalProposalRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 int limit, std::string_view campaign_id,
                                                 const RenewalProposalFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  // Refused even when the filter matches nothing; an id that cannot be one was not written by us.
  if (auto after = DecodeCursor(cursor); !after.empty() && !PlausibleID(after)) throw ErrInvalidCursor;
  Args args{scope.ID()};
  std::string where;
  // The conditions are numbered on from the one value already in args, so the scope's id must be
  // in place before this call.
  if (!ProposalConditions(campaign_id, filter, where, args)) return {};
  auto page = CatalogKeysetPage<RenewalProposal>(
      ctx, q, fmt::format("SELECT {} FROM renewal_proposals AS rnp WHERE rnp.establishment_id = $1{}", kRNP, where),
      args, "rnp", cursor, limit, ScanProposal, [](const RenewalProposal& p) { return p.ID; },
      "list renewal proposals");
  // The details are fetched for the proposals of this page only, and the cursor still comes from
  // the proposals themselves.
  return Page<RenewalProposalRow>{RenewalProposalRows(ctx, q, scope, page.Items), page.NextCursor};
}

std::vector<std::string> ListRenewalProposalIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view campaign_id, const RenewalProposalFilter& filter) {
  scope.MustBeValid();
  Args args{scope.ID()};
  std::string where;
  // A filter that can match nothing gives an empty list without a query. There is no limit here,
  // so the result holds every matching id and not just one page.
  if (!ProposalConditions(campaign_id, filter, where, args)) return {};
  return errors::Prefixed("store: renewal proposal ids", [&] {
    return Collect<std::string>(
        ctx, q,
        fmt::format("SELECT rnp.id FROM renewal_proposals AS rnp WHERE rnp.establishment_id = $1{} ORDER BY rnp.id",
                    where),
        args, [](const Row& r) { return r.Get<std::string>(0); });
  });
}

// Adds details with at most three queries, however many proposals there are, and joins them in
// memory. The result has one row per proposal in the order given, so the paging order survives.
// Callers may pass proposals that share a booking, customer or spot.
std::vector<RenewalProposalRow> RenewalProposalRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    const std::vector<RenewalProposal>& proposals) {
  scope.MustBeValid();
  if (proposals.empty()) return {};
  std::vector<std::string> bookings, customers, spots;
  for (const auto& p : proposals) {
    bookings.push_back(p.BookingID);
    customers.push_back(p.CustomerID);
    spots.push_back(p.SpotID);
  }
  // Each read: the establishment's rows of the distinct ids, keyed by id.
  auto read = [&](const std::vector<std::string>& ids, std::string_view select, std::string_view op, auto&& keep) {
    // With no usable id the read is skipped and its map stays empty, so the matching fields of the
    // rows keep their defaults.
    auto distinct = DistinctRowIDs(ids);
    if (distinct.empty()) return;
    Args args{scope.ID()};
    auto in = BindIn(args, distinct);
    errors::Prefixed(op, [&] {
      // The select text is a format string with one pair of braces for the id list. Its values
      // start at $2, after the establishment.
      auto rs = q.Query(ctx, fmt::format(fmt::runtime(select), in), args);
      while (auto r = rs.Next()) keep(*r);
    });
  };
  struct BookingPart {
    std::string Code, Status, Slots;
    calendar::Date StartsOn, EndsOn;
    money::Cents Paid = 0;
    std::optional<Instant> HoldExpiresAt;
  };
  struct CustomerPart {
    std::string Name;
    bool HasEmail = false;
  };
  std::map<std::string, BookingPart> booking_of;
  std::map<std::string, CustomerPart> customer_of;
  std::map<std::string, std::pair<std::string, std::string>> spot_of;
  read(bookings,
       "SELECT bk.id, bk.code, bk.status, bk.starts_on, bk.ends_on, bk.slots, bk.paid_amount, bk.hold_expires_at "
       "FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.id IN ({})",
       "store: renewal bookings", [&](const Row& r) {
         // BookingPart keeps its three strings together, so slots, column 5, is passed before the
         // dates in columns 3 and 4. Reordering either the struct or the select list means
         // changing these indexes.
         booking_of[r.Get<std::string>(0)] =
             BookingPart{r.Get<std::string>(1),   r.Get<std::string>(2),   r.Get<std::string>(5),
                         r.Get<calendar::Date>(3), r.Get<calendar::Date>(4), r.Get<money::Cents>(6),
                         r.Get<std::optional<Instant>>(7)};
       });
  read(customers,
       "SELECT cu.id, cu.first_name, cu.last_name, cu.email, cu.anonymized_at FROM customers AS cu WHERE "
       "cu.establishment_id = $1 AND cu.id IN ({})",
       "store: renewal customers", [&](const Row& r) {
         // An email counts only if it is present, not blank and the customer has not been
         // anonymized. The row carries just this yes or no, not the address.
         auto email = r.Get<OptText>(3);
         bool anonymized = !r.At(4).IsNull();
         // The name is put together as last name, space, first name. Trimming removes the stray
         // space when one of them is empty, and gives an empty name when both are.
         customer_of[r.Get<std::string>(0)] =
             CustomerPart{Trimmed(r.Get<std::string>(2) + " " + r.Get<std::string>(1)),
                          !anonymized && email && !Trimmed(*email).empty()};
       });
  read(spots, "SELECT sp.id, sp.label, sp.zone_id FROM spots AS sp WHERE sp.establishment_id = $1 AND sp.id IN ({})",
       "store: renewal spots", [&](const Row& r) {
         spot_of[r.Get<std::string>(0)] = {r.Get<std::string>(1), r.Get<std::string>(2)};
       });
  std::vector<RenewalProposalRow> out;
  out.reserve(proposals.size());
  for (const auto& p : proposals) {
    RenewalProposalRow row;
    row.Proposal = p;
    // The lookups use find, so a proposal whose booking, customer or spot was not read still gets
    // its row, with those fields left at their defaults.
    if (auto it = booking_of.find(p.BookingID); it != booking_of.end()) {
      row.BookingCode = it->second.Code;
      row.BookingStatus = it->second.Status;
      row.StartsOn = it->second.StartsOn;
      row.EndsOn = it->second.EndsOn;
      row.Slots = it->second.Slots;
      row.PaidAmount = it->second.Paid;
      row.HoldExpiresAt = it->second.HoldExpiresAt;
    }
    if (auto it = customer_of.find(p.CustomerID); it != customer_of.end()) {
      row.CustomerDisplayName = it->second.Name;
      row.CustomerHasEmail = it->second.HasEmail;
    }
    if (auto it = spot_of.find(p.SpotID); it != spot_of.end()) {
      row.SpotLabel = it->second.first;
      row.ZoneID = it->second.second;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Returns those of the given bookings that already have a renewal under way or done, drawn from
// two places: proposals and bookings that name the source directly. The set merges a source found
// by both.
std::set<std::string> OpenRenewalSources(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::vector<std::string>& source_ids) {
  scope.MustBeValid();
  std::set<std::string> out;
  auto ids = DistinctRowIDs(source_ids);
  if (ids.empty()) return out;
  auto collect = [&](std::string_view sql, std::string_view op) {
    // The arguments are built anew for each query, so the id list starts at $2 both times.
    Args args{scope.ID()};
    auto in = BindIn(args, ids);
    errors::Prefixed(op, [&] {
      auto rs = q.Query(ctx, fmt::format(fmt::runtime(sql), in), args);
      while (auto r = rs.Next()) out.insert(r->Get<std::string>(0));
    });
  };
  // Converted is included here, unlike in kOpen, because a source whose renewal went through must
  // not look free to renew.
  collect(
      "SELECT rnp.source_booking_id FROM renewal_proposals AS rnp WHERE rnp.establishment_id = $1 AND "
      "rnp.source_booking_id IN ({}) AND rnp.status IN ('proposed', 'accepted', 'converted')",
      "store: open renewal proposals");
  // Finds renewal bookings whether or not a proposal belongs to them. One that was cancelled,
  // expired or rejected, or is still a draft, does not hold the source.
  collect(
      "SELECT bk.renewal_of_booking_id FROM bookings AS bk WHERE bk.establishment_id = $1 AND "
      "bk.renewal_of_booking_id IN ({}) AND bk.status NOT IN ('cancelled', 'expired', 'rejected', 'draft')",
      "store: renewal bookings");
  return out;
}

// Works across establishments and takes no scope, which is why each reference carries its
// establishment id for the caller to build one from.
std::vector<RenewalProposalRef> RenewalProposalsToSync(const Context& ctx, Querier& q, Instant now, int max) {
  return errors::Prefixed("store: renewal proposals to sync", [&] {
    // Picks open proposals that events have overtaken: the deadline is reached, the new booking is
    // no longer waiting, or the source booking no longer stands. An accepted proposal whose
    // booking has become confirmed is returned even with days left to its deadline. A deadline
    // equal to now counts as reached. The earliest deadlines come first, so the limit puts off the
    // later ones.
    return Collect<RenewalProposalRef>(
        ctx, q,
        fmt::format("SELECT rnp.id, rnp.establishment_id FROM renewal_proposals AS rnp JOIN bookings AS bk ON bk.id = "
                    "rnp.booking_id JOIN bookings AS src ON src.id = rnp.source_booking_id WHERE {} AND "
                    "(rnp.deadline_at <= $1 OR bk.status NOT IN ('held', 'pending_payment') OR src.status NOT IN "
                    "('confirmed', 'checked_in', 'completed')) ORDER BY rnp.deadline_at, rnp.id LIMIT $2",
                    kOpen),
        {now, max}, [](const Row& r) {
          return RenewalProposalRef{r.Get<std::string>(0), r.Get<std::string>(1)};
        });
  });
}

std::vector<SeasonPassView> RenewalCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view source_season_id,
                                              const std::optional<std::vector<std::string>>& pass_ids) {
  scope.MustBeValid();
  if (!PlausibleID(source_season_id)) return {};
  Args args{scope.ID(), true, source_season_id};
  auto sql = "SELECT " + BookingColumns("bk") +
             " FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.is_season_pass = $2 AND bk.season_id = $3";
  // Naming passes replaces the status condition: a named pass of the season is returned even if it
  // was cancelled. Without a list, only confirmed, checked-in and completed passes qualify. A list
  // that is given but empty returns nothing, which is not the same as no list.
  if (pass_ids) {
    auto ids = DistinctRowIDs(*pass_ids);
    if (ids.empty()) return {};
    // Three values are already bound, so the ids, or the statuses in the other branch, start at
    // $4.
    sql += " AND bk.id IN (" + BindIn(args, ids) + ")";
  } else {
    sql += " AND bk.status IN (" + BindIn(args, {"confirmed", "checked_in", "completed"}) + ")";
  }
  sql += " ORDER BY bk.id ASC";
  std::vector<Booking> passes;
  errors::Prefixed("store: renewal candidates", [&] { passes = Collect<Booking>(ctx, q, sql, args, ScanBooking); });
  // The views are built after the booking query has been read to its end, and take over the
  // passes.
  return SeasonPassViews(ctx, q, scope, std::move(passes));
}

std::vector<BookingLineExtra> LineExtrasOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view line_id) {
  scope.MustBeValid();
  // Unlike the single-row getters, an id that cannot exist gives an empty list here and not
  // ErrNotFound, the same answer as for a line without extras.
  if (!PlausibleID(line_id)) return {};
  return errors::Prefixed("store: line extras of", [&] {
    return Collect<BookingLineExtra>(ctx, q,
                                      "SELECT " + BookingLineExtraColumns("ble") +
                                          " FROM booking_line_extras AS ble WHERE ble.establishment_id = $1 AND "
                                          "ble.booking_line_id = $2 ORDER BY ble.id ASC",
                                      Args{scope.ID(), line_id}, ScanBookingLineExtra);
  });
}

}  // namespace velmora::store
