/*
 * Runs the SQL behind an establishment's waitlist: its settings, the entries queued by priority
 * and then age, and the offers made to those entries. Functions that take a scope validate it
 * first and take the establishment id from it, not from the caller's row;
 * EstablishmentsWithWaitlist and DueWaitlistOffers take none and read across establishments, so
 * that a caller can find where work is waiting. Rows are mapped by column position through shared
 * column lists and scan functions. Guarded updates return false when no row matched, which is how
 * a caller learns that another writer came first.
 */
#include "store/waitlist.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// ScanSettings reads these by position and InsertWaitlistSettings binds its values in the same
// order, so a column added or moved here must change in both, along with the placeholder count of
// 8.
constexpr std::string_view kSettingsColumns =
    "establishment_id, enabled, public_join, auto_offer, offer_hold_minutes, version, created_at, updated_at";
// The order is a contract with ScanEntry, which reads positions 0 to 20. The wle prefix ties the
// list to the alias used in EntrySelect, so the INSERT has to spell out its own unprefixed list.
constexpr std::string_view kEntryColumns =
    "wle.id, wle.establishment_id, wle.customer_id, wle.channel, wle.starts_on, wle.ends_on, wle.slots, "
    "wle.pack_id, wle.zone_id, wle.spot_id, wle.quantity, wle.priority, wle.status, wle.note, wle.locale, "
    "wle.access_token_hash, wle.converted_booking_id, wle.removed_at, wle.version, wle.created_at, wle.updated_at";
// Shared by the offer queries, ScanOffer and InsertWaitlistOffer; the order and the count of 12
// must match in each of them.
constexpr std::string_view kOfferColumns =
    "id, establishment_id, entry_id, status, hold_id, spot_id, booking_id, cause, expires_at, responded_at, "
    "created_at, updated_at";
// A lower priority number comes first, then the older entry. The id breaks ties, which makes the
// order total; the keyset paging in ListWaitlistEntries compares the same three columns and would
// skip or repeat rows if the two differed.
constexpr std::string_view kQueueOrder = "ORDER BY wle.priority, wle.created_at, wle.id";
constexpr std::size_t kMaxCursorBytes = 512;

WaitlistSettings ScanSettings(const Row& r) {
  return WaitlistSettings{r.Get<std::string>(0), r.Get<bool>(1),          r.Get<bool>(2),    r.Get<bool>(3),
                          r.Get<int>(4),         r.Get<std::int64_t>(5),  r.Get<Instant>(6), r.Get<Instant>(7)};
}

WaitlistEntry ScanEntry(const Row& r) {
  WaitlistEntry e;
  e.ID = r.Get<std::string>(0);
  e.EstablishmentID = r.Get<std::string>(1);
  e.CustomerID = r.Get<std::string>(2);
  e.Channel = r.Get<std::string>(3);
  e.StartsOn = r.Get<calendar::Date>(4);
  e.EndsOn = r.Get<calendar::Date>(5);
  e.Slots = r.Get<std::string>(6);
  e.PackID = r.Get<std::string>(7);
  e.ZoneID = r.Get<std::optional<std::string>>(8);
  e.SpotID = r.Get<std::optional<std::string>>(9);
  e.Quantity = r.Get<int>(10);
  e.Priority = r.Get<int>(11);
  e.Status = r.Get<std::string>(12);
  e.Note = r.Get<std::string>(13);
  e.Locale = r.Get<std::string>(14);
  e.AccessTokenHash = r.Get<std::optional<std::string>>(15);
  e.ConvertedBookingID = r.Get<std::optional<std::string>>(16);
  e.RemovedAt = r.Get<std::optional<Instant>>(17);
  e.Version = r.Get<std::int64_t>(18);
  e.CreatedAt = r.Get<Instant>(19);
  e.UpdatedAt = r.Get<Instant>(20);
  return e;
}

WaitlistOffer ScanOffer(const Row& r) {
  return WaitlistOffer{r.Get<std::string>(0),
                       r.Get<std::string>(1),
                       r.Get<std::string>(2),
                       r.Get<std::string>(3),
                       r.Get<std::string>(4),
                       r.Get<std::optional<std::string>>(5),
                       r.Get<std::optional<std::string>>(6),
                       r.Get<std::string>(7),
                       r.Get<Instant>(8),
                       r.Get<std::optional<Instant>>(9),
                       r.Get<Instant>(10),
                       r.Get<Instant>(11)};
}

// The keyset position of an entry in the queue.
struct WaitlistCursor {
  std::int64_t P = 0;
  Instant C{};
  std::string ID;
};

// Stores the three sort keys of the queue as compact JSON in unpadded URL-safe base64, so the text
// can travel in a query string without escaping. The time is written with its fractional digits,
// because a rounded value would no longer equal created_at in the next page's comparison.
std::string EncodeWaitlistCursor(const WaitlistEntry& e) {
  nlohmann::json j{{"p", e.Priority}, {"c", FormatRFC3339Nano(e.CreatedAt)}, {"i", e.ID}};
  return crypto::EncodeBase64(j.dump(), crypto::Alphabet::URL, crypto::Padding::Without);
}

// Empty text means the first page and gives nullopt. Other text must decode to a JSON object with
// a plausible id, or ErrInvalidCursor is thrown; a missing p or c keeps its default from
// WaitlistCursor.
std::optional<WaitlistCursor> DecodeWaitlistCursor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The bound is the unpadded base64 length of the largest payload, checked before any decoding
  // work: (512 * 4 + 2) / 3 is 683, and 683 characters hold exactly 512 bytes.
  if (text.size() > (kMaxCursorBytes * 4 + 2) / 3) throw ErrInvalidCursor;
  std::string bytes;
  try {
    bytes = crypto::DecodeBase64(text, crypto::Alphabet::URL, crypto::Padding::Without);
  } catch (const std::exception&) {
    throw ErrInvalidCursor;
  }
  if (bytes.size() > kMaxCursorBytes) throw ErrInvalidCursor;
  WaitlistCursor c;
  try {
    auto j = nlohmann::json::parse(bytes);
    if (!j.is_object()) throw ErrInvalidCursor;
    // A value of the wrong JSON type makes get throw a json exception, which the handler below
    // turns into ErrInvalidCursor, just like malformed JSON.
    if (j.contains("p")) c.P = j.at("p").get<std::int64_t>();
    if (j.contains("c")) {
      auto t = ParseRFC3339(j.at("c").get<std::string>());
      if (!t) throw ErrInvalidCursor;
      c.C = *t;
    }
    if (j.contains("i")) c.ID = j.at("i").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    throw ErrInvalidCursor;
  }
  // PostgreSQL would refuse a non-UUID id; such a cursor was not written by us.
  if (c.ID.empty() || !PlausibleID(c.ID)) throw ErrInvalidCursor;
  return c;
}

// Runs a query that returns many rows, maps each with scan, and prefixes errors with the operation
// name so that a failure can be traced to its query.
template <class T, class Scan>
std::vector<T> ListOp(const Context& ctx, Querier& q, std::string_view op, std::string_view sql, const Args& args,
                      Scan scan) {
  return errors::Prefixed("store: " + std::string(op), [&] { return Collect<T>(ctx, q, sql, args, scan); });
}

// The condition goes into the SQL text as it is, so it must be built from fixed fragments and
// placeholders, with values passed as arguments. Callers may append ORDER BY and LIMIT, since the
// WHERE clause comes last.
std::string EntrySelect(std::string_view where) {
  return fmt::format("SELECT {} FROM waitlist_entries wle WHERE {}", kEntryColumns, where);
}

}  // namespace

// The row must exist already: with no settings stored for the establishment, QueryOne throws
// inside Read instead of defaults being returned.
WaitlistSettings GetWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("get waitlist settings", [&] {
    return ScanSettings(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM waitlist_settings wls WHERE establishment_id = $1", kSettingsColumns),
        {scope.ID()}));
  });
}

void InsertWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistSettings s) {
  scope.MustBeValid();
  // The row is a by-value copy, so the scope's id replaces whatever the caller had put there
  // without touching the caller's object.
  s.EstablishmentID = scope.ID();
  Write("insert waitlist settings", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO waitlist_settings ({}) VALUES ({})", kSettingsColumns, Placeholders(1, 8)),
           {s.EstablishmentID, s.Enabled, s.PublicJoin, s.AutoOffer, s.OfferHoldMinutes, s.Version, s.CreatedAt,
            s.UpdatedAt});
  });
}

bool UpdateWaitlistSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistSettings s,
                            std::int64_t expected) {
  scope.MustBeValid();
  s.EstablishmentID = scope.ID();
  return Write("update waitlist settings", [&] {
    return q.Exec(ctx,
                  "UPDATE waitlist_settings SET enabled = $2, public_join = $3, auto_offer = $4, "
                  "offer_hold_minutes = $5, version = $6, updated_at = $7 "
                  "WHERE establishment_id = $1 AND version = $8",
                  {s.EstablishmentID, s.Enabled, s.PublicJoin, s.AutoOffer, s.OfferHoldMinutes, s.Version,
                   s.UpdatedAt, expected}) == 1;
  });
}

// The column list, the value list and the count of 21 must be kept in step; the values are bound
// by position, so two swapped fields of the same type would be stored without an error.
void InsertWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistEntry e) {
  scope.MustBeValid();
  e.EstablishmentID = scope.ID();
  Write("insert waitlist entry", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO waitlist_entries (id, establishment_id, customer_id, channel, starts_on, "
                       "ends_on, slots, pack_id, zone_id, spot_id, quantity, priority, status, note, locale, "
                       "access_token_hash, converted_booking_id, removed_at, version, created_at, updated_at) "
                       "VALUES ({})",
                       Placeholders(1, 21)),
           {e.ID, e.EstablishmentID, e.CustomerID, e.Channel, e.StartsOn, e.EndsOn, e.Slots, e.PackID, e.ZoneID,
            e.SpotID, e.Quantity, e.Priority, e.Status, e.Note, e.Locale, e.AccessTokenHash, e.ConvertedBookingID,
            e.RemovedAt, e.Version, e.CreatedAt, e.UpdatedAt});
  });
}

WaitlistEntry GetWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // An id that could not name a row is reported as not found without a query, the same answer a
  // caller gets for an entry it cannot have.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get waitlist entry", [&] {
    return ScanEntry(q.QueryOne(ctx, EntrySelect("wle.id = $1 AND wle.establishment_id = $2"), {id, scope.ID()}));
  });
}

// Looks up by the stored hash, so the caller hashes the token beforehand. Entries whose hash was
// set to NULL, by expiry or by WipeCustomerWaitlist, can no longer be reached this way.
WaitlistEntry GetWaitlistEntryByToken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view hash) {
  scope.MustBeValid();
  return Read("get waitlist entry by token", [&] {
    return ScanEntry(q.QueryOne(ctx, EntrySelect("wle.access_token_hash = $1 AND wle.establishment_id = $2"),
                                {hash, scope.ID()}));
  });
}

// Customer, channel and creation time are not in the column list, so changes to them in e are not
// written. As with the settings, e carries the new version and expected the one that was read.
bool UpdateWaitlistEntry(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WaitlistEntry& e,
                         std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(e.ID)) return false;
  return UpdateIfVersion(ctx, q, "update waitlist entry", "waitlist_entries",
                         "id, establishment_id, starts_on, ends_on, slots, pack_id, zone_id, spot_id, quantity, "
                         "priority, status, note, locale, access_token_hash, converted_booking_id, removed_at, "
                         "version, updated_at",
                         {e.ID, scope.ID(), e.StartsOn, e.EndsOn, e.Slots, e.PackID, e.ZoneID, e.SpotID, e.Quantity,
                          e.Priority, e.Status, e.Note, e.Locale, e.AccessTokenHash, e.ConvertedBookingID,
                          e.RemovedAt, e.Version, e.UpdatedAt},
                         expected);
}

// Takes no expected version, so the last caller wins on priority. The version is raised inside the
// statement, from the stored value, so the change still shows to anyone holding an earlier
// version.
bool SetWaitlistPriority(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                         int priority, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return errors::Prefixed("store: set waitlist priority", [&] {
    return q.Exec(ctx,
                  "UPDATE waitlist_entries SET priority = $3, version = version + 1, updated_at = $4 "
                  "WHERE id = $1 AND establishment_id = $2",
                  {id, scope.ID(), priority, now}) == 1;
  });
}

// Counts only entries still in play: with priorities 0 and 3 among waiting or offered entries and
// 9 on an expired one, the result is 3. COALESCE turns the NULL of an empty queue into 0.
int MaxWaitlistPriority(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return errors::Prefixed("store: max waitlist priority", [&] {
    return q.QueryOne(ctx,
                      "SELECT COALESCE(MAX(priority), 0) FROM waitlist_entries "
                      "WHERE establishment_id = $1 AND status IN ('waiting', 'offered')",
                      {scope.ID()})
        .Get<int>(0);
  });
}

// Builds the WHERE clause and its arguments side by side, then pages by keyset: the cursor names
// the last entry already shown, so rows inserted or removed before it do not shift the next page.
// The cursor is decoded before the filters are looked at, so a malformed one throws even when the
// filters would match nothing.
Page<WaitlistEntry> ListWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        const WaitlistEntryFilter& f, int size) {
  scope.MustBeValid();
  auto cursor = DecodeWaitlistCursor(f.Cursor);
  // Sizes from 1 to 200 are used as given; others, such as 0 or 500, fall back to 50 instead of
  // being clamped.
  std::size_t n = size >= 1 && size <= 200 ? static_cast<std::size_t>(size) : 50;
  Page<WaitlistEntry> page;
  std::string where = "wle.establishment_id = $1";
  Args args{scope.ID()};
  // Pushes the value first, so that args.size() is then its placeholder number: the first filter
  // after the scope id becomes $2. Any argument added without its placeholder, or the reverse,
  // would shift the ones that follow.
  auto add = [&](std::string_view cond, Value v) {
    args.push_back(std::move(v));
    where += fmt::format(" AND {} ${}", cond, args.size());
  };
  // An id that cannot name a row on PostgreSQL matches nothing on either dialect.
  auto plausible_or_nothing = [](const std::string& id) { return id.empty() || PlausibleID(id); };
  if (!plausible_or_nothing(f.ZoneID) || !plausible_or_nothing(f.PackID)) return page;
  if (!f.Status.empty()) add("wle.status =", f.Status);
  if (!f.ZoneID.empty()) add("wle.zone_id =", f.ZoneID);
  if (!f.PackID.empty()) add("wle.pack_id =", f.PackID);
  // The two bounds together select entries whose date range overlaps the window, not only those
  // inside it: an entry for the 10th to the 12th matches From = 12th and To = 15th.
  if (f.From) add("wle.ends_on >=", *f.From);
  if (f.To) add("wle.starts_on <=", *f.To);
  // No list means no customer filter, whereas an empty list, or one without a plausible id, means
  // that nobody matched and returns an empty page. The numbering follows the arguments present:
  // with a status filter set, first is 3, and two ids raise args.size() to 4, giving 4 + 1 - 3 = 2
  // placeholders.
  if (f.CustomerIDs) {
    std::size_t first = args.size() + 1;
    for (const auto& id : *f.CustomerIDs)
      if (PlausibleID(id)) args.emplace_back(id);
    if (args.size() + 1 == first) return page;  // a customer search that found nobody
    where += fmt::format(" AND wle.customer_id IN ({})", Placeholders(first, args.size() + 1 - first));
  }
  if (cursor) {
    // Spells out "after the cursor" in queue order. For a cursor at priority 2, an entry passes
    // with priority 3, or with priority 2 and a later creation time, or with both equal and a
    // greater id. Each value is bound once and its number reused, so the three pushes must stay in
    // the order priority, time, id.
    std::size_t p = args.size() + 1;
    args.insert(args.end(), {Value(cursor->P), Value(cursor->C), Value(cursor->ID)});
    where += fmt::format(
        " AND (wle.priority > ${0} OR (wle.priority = ${0} AND (wle.created_at > ${1} OR "
        "(wle.created_at = ${1} AND wle.id > ${2}))))",
        p, p + 1, p + 2);
  }
  // Asks for one row more than the page holds, which shows whether another page exists without a
  // separate count.
  args.emplace_back(static_cast<std::int64_t>(n) + 1);
  auto rows = ListOp<WaitlistEntry>(ctx, q, "list waitlist entries",
                                    EntrySelect(where) + fmt::format(" {} LIMIT ${}", kQueueOrder, args.size()),
                                    args, ScanEntry);
  if (rows.size() > n) {
    // The extra row is dropped before the cursor is made. The cursor must name the last entry
    // returned; taken from the extra row, it would make the next page skip that row, as the
    // comparison is strict.
    rows.resize(n);
    page.NextCursor = EncodeWaitlistCursor(rows.back());
  }
  page.Items = std::move(rows);
  return page;
}

// Returns ids in the same order as the list, but only of waiting entries, so an entry that holds
// an offer takes no place among the first limit results.
std::vector<std::string> WaitingQueue(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit) {
  scope.MustBeValid();
  return ListOp<std::string>(
      ctx, q, "waiting queue",
      fmt::format("SELECT wle.id FROM waitlist_entries wle WHERE wle.establishment_id = $1 AND wle.status = "
                  "'waiting' {} LIMIT $2",
                  kQueueOrder),
      {scope.ID(), limit}, [](const Row& r) { return r.Get<std::string>(0); });
}

// Finds waiting entries whose dates overlap from..to and have not wholly passed. For a window of
// the 10th to the 12th, an entry for the 8th to the 10th overlaps, but is left out once today is
// the 11th. Note the binding order: to is $2 and from is $3, because the start is compared with
// the window's end and the end with its start.
std::vector<WaitlistEntry> WaitlistCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              calendar::Date from, calendar::Date to, calendar::Date today,
                                              int limit) {
  scope.MustBeValid();
  return ListOp<WaitlistEntry>(
      ctx, q, "waitlist candidates",
      EntrySelect("wle.establishment_id = $1 AND wle.status = 'waiting' AND wle.starts_on <= $2 AND "
                  "wle.ends_on >= $3 AND wle.ends_on >= $4 ") +
          fmt::format("{} LIMIT $5", kQueueOrder),
      {scope.ID(), to, from, today, limit}, ScanEntry);
}

// The comparison is strict, so an entry whose last day is today stays waiting until tomorrow.
// Offered entries are left alone whatever their dates. Clearing the hash ends access by token in
// the same step.
std::vector<std::string> ExpireEndedWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    calendar::Date today, Instant now) {
  scope.MustBeValid();
  // One statement, so only the rows this update changed are reported: an entry that left
  // 'waiting' meanwhile is neither touched nor announced as expired.
  return ListOp<std::string>(
      ctx, q, "expire waitlist entries",
      "UPDATE waitlist_entries SET status = 'expired', access_token_hash = NULL, version = version + 1, "
      "updated_at = $3 WHERE establishment_id = $1 AND status = 'waiting' AND ends_on < $2 RETURNING id",
      {scope.ID(), today, now}, [](const Row& r) { return r.Get<std::string>(0); });
}

std::vector<std::string> EstablishmentsWithWaitlist(const Context& ctx, Querier& q) {
  return ListOp<std::string>(
      ctx, q, "establishments with waitlist",
      "SELECT DISTINCT establishment_id FROM waitlist_entries WHERE status IN ('waiting', 'offered')", {},
      [](const Row& r) { return r.Get<std::string>(0); });
}

// Leaves out closed entries and sorts by id, not by queue position.
std::vector<WaitlistEntry> CustomerWaitlistEntries(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  return ListOp<WaitlistEntry>(ctx, q, "customer waitlist entries",
                               EntrySelect("wle.establishment_id = $1 AND wle.customer_id = $2 AND wle.status IN "
                                           "('waiting', 'offered') ORDER BY wle.id"),
                               {scope.ID(), customer_id}, ScanEntry);
}

// Detects a repeated request: same pack and exactly the same first and last day, so an entry for
// overlapping but different dates does not count. Only the stored address is lower-cased in the
// SQL; the caller must pass email in lower case already, or nothing matches.
bool HasOpenWaitlistEntryForEmail(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view email, std::string_view pack_id, calendar::Date first,
                                  calendar::Date last) {
  scope.MustBeValid();
  if (!PlausibleID(pack_id)) return false;
  return errors::Prefixed("store: open waitlist entry by email", [&] {
    return q.QueryOne(ctx,
                      "SELECT COUNT(*) FROM waitlist_entries wle JOIN customers cu ON cu.id = wle.customer_id "
                      "WHERE wle.establishment_id = $1 AND wle.status IN ('waiting', 'offered') AND "
                      "wle.pack_id = $2 AND wle.starts_on = $3 AND wle.ends_on = $4 AND lower(cu.email) = $5",
                      {scope.ID(), pack_id, first, last, email})
               .Get<std::int64_t>(0) > 0;
  });
}

void InsertWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, WaitlistOffer o) {
  scope.MustBeValid();
  o.EstablishmentID = scope.ID();
  Write("insert waitlist offer", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO waitlist_offers ({}) VALUES ({})", kOfferColumns, Placeholders(1, 12)),
           {o.ID, o.EstablishmentID, o.EntryID, o.Status, o.HoldID, o.SpotID, o.BookingID, o.Cause, o.ExpiresAt,
            o.RespondedAt, o.CreatedAt, o.UpdatedAt});
  });
}

namespace {
// Shared lookup for the three single-offer reads below. cond becomes part of the SQL text and must
// be a fixed fragment that uses $2, while value is bound to $2. An implausible value throws
// ErrNotFound before any query.
WaitlistOffer ReadOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view op,
                        std::string_view cond, std::string_view value) {
  scope.MustBeValid();
  if (!PlausibleID(value)) throw ErrNotFound;
  return Read(op, [&] {
    return ScanOffer(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM waitlist_offers wlo WHERE establishment_id = $1 AND {}", kOfferColumns, cond),
        {scope.ID(), value}));
  });
}
}  // namespace

WaitlistOffer GetWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return ReadOffer(ctx, q, scope, "get waitlist offer", "id = $2", id);
}

WaitlistOffer GetWaitlistOfferByHold(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view hold_id) {
  return ReadOffer(ctx, q, scope, "get waitlist offer by hold", "hold_id = $2", hold_id);
}

// The argument is the entry's id, not the offer's. Offers that were already closed do not count,
// so an entry with nothing but those is treated like one without offers.
WaitlistOffer PendingWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view entry_id) {
  return ReadOffer(ctx, q, scope, "get pending waitlist offer", "entry_id = $2 AND status = 'pending'", entry_id);
}

// Newest first, with the id deciding between offers created at the same instant so that the order
// is stable.
std::vector<WaitlistOffer> ListWaitlistOffers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view entry_id) {
  scope.MustBeValid();
  if (!PlausibleID(entry_id)) return {};
  return ListOp<WaitlistOffer>(
      ctx, q, "list waitlist offers",
      fmt::format("SELECT {} FROM waitlist_offers wlo WHERE establishment_id = $1 AND entry_id = $2 "
                  "ORDER BY created_at DESC, id DESC",
                  kOfferColumns),
      {scope.ID(), entry_id}, ScanOffer);
}

// Gathers, in one query for a whole list of entries, how many offers each has had and which one is
// pending. Entries without offers are absent from both maps, so callers must look them up rather
// than expect a zero.
WaitlistOfferStatistics WaitlistOfferStats(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           const std::vector<std::string>& entry_ids) {
  scope.MustBeValid();
  WaitlistOfferStatistics out;
  Args args{scope.ID()};
  for (const auto& id : entry_ids)
    if (PlausibleID(id)) args.emplace_back(id);
  // Only the scope id is present, so no usable entry id was given; returning here avoids an empty
  // IN list, which PostgreSQL rejects as a syntax error.
  if (args.size() == 1) return out;
  auto offers = ListOp<WaitlistOffer>(
      ctx, q, "waitlist offer stats",
      fmt::format("SELECT {} FROM waitlist_offers wlo WHERE establishment_id = $1 AND entry_id IN ({})",
                  kOfferColumns, Placeholders(2, args.size() - 1)),
      args, ScanOffer);
  for (auto& o : offers) {
    // Counting comes before the move below, which may empty o and with it the key.
    ++out.Counts[o.EntryID];
    if (o.Status == "pending") out.Pending[o.EntryID] = std::move(o);
  }
  return out;
}

// The status condition makes closing a one-time step: once an offer has left pending, a later call
// changes nothing and returns false, so when an acceptance and an expiry compete only one gets
// true and should act on it. Without a booking id, COALESCE keeps the one already stored.
bool CloseWaitlistOffer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::string_view status, const std::optional<std::string>& booking_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return Write("close waitlist offer", [&] {
    return q.Exec(ctx,
                  "UPDATE waitlist_offers SET status = $3, responded_at = $4, updated_at = $4, "
                  "booking_id = COALESCE($5, booking_id) "
                  "WHERE id = $1 AND establishment_id = $2 AND status = 'pending'",
                  {id, scope.ID(), status, now, booking_id}) == 1;
  });
}

// Only reads: an offer stays due until something closes it, so two callers may see the same one.
// An offer that expires exactly at now is included. The longest overdue come first, so a small
// limit does not starve them.
std::vector<DueWaitlistOffer> DueWaitlistOffers(const Context& ctx, Querier& q, Instant now, int limit) {
  return ListOp<DueWaitlistOffer>(
      ctx, q, "due waitlist offers",
      "SELECT id, establishment_id, entry_id FROM waitlist_offers WHERE status = 'pending' AND expires_at <= $1 "
      "ORDER BY expires_at, id LIMIT $2",
      {now, limit}, [](const Row& r) {
        // The establishment id is returned with each offer because the caller needs a scope for
        // that establishment to close it.
        return DueWaitlistOffer{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2)};
      });
}

// Clears the note and the access token on the customer's entries in every status, closed ones too.
// The rows themselves stay, with their dates, status and customer id. No entries, or an
// implausible id, is not an error.
void WipeCustomerWaitlist(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return;
  errors::Prefixed("store: wipe customer waitlist", [&] {
    return q.Exec(ctx,
                  "UPDATE waitlist_entries SET note = '', access_token_hash = NULL, updated_at = $3 "
                  "WHERE establishment_id = $1 AND customer_id = $2",
                  {scope.ID(), customer_id, now});
  });
}

}  // namespace velmora::store
