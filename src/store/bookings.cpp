/*
 * Stores and reads bookings with their lines, extras, allocations and history, in SQL that runs on
 * both SQLite and PostgreSQL. One column table gives the booking's column list and the values
 * written, and the scan function reads the same columns by position. Inserts and versioned updates
 * first normalize the row, which recomputes the partner amount, while payments are added inside
 * the database. For a new code, the numbering lock must come before the read of the last code, in
 * the same transaction that writes the new one. Public calls that take a scope check it before
 * they touch the database.
 */
#include "store/bookings.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <array>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "crypto/base64.h"
#include "errors/prefixed.h"
#include "store/balance.h"
#include "store/booking_core.h"
#include "store/booking_status.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

// Void bookings owe nothing, whatever the amounts say. Otherwise a total of 10000 with 3000 paid
// and 2000 from the partner leaves 5000. With 9000 paid the difference is -1000, and an overpaid
// booking gives 0, not a negative balance.
Cents BalanceDueOf(std::string_view status, Cents total, Cents paid, Cents partner) {
  if (BookingStatus(status).IsVoid()) return 0;
  return std::max<Cents>(0, total - paid - partner);
}

// The condition under which BalanceDueOf is above zero, written for SQL; the two must change
// together. The alias is pasted into the text, so it has to be a constant of the calling code.
std::string OwesBalanceSQL(std::string_view alias) {
  // The statuses are our constants, never outside input.
  return fmt::format("{0}.status NOT IN ('{1}') AND {0}.total_amount > {0}.paid_amount + {0}.partner_amount", alias,
                     fmt::join(BookingStatus::kVoid, "', '"));
}

// The condition already demands a total above what is paid and covered, so the difference cannot
// be negative and needs no lower bound.
std::string BalanceDueSQL(std::string_view alias) {
  return fmt::format("CASE WHEN {1} THEN {0}.total_amount - {0}.paid_amount - {0}.partner_amount ELSE 0 END", alias,
                     OwesBalanceSQL(alias));
}

// Narrower than the condition for an open balance: a held booking is not void and can have a
// balance, but it is not sold.
std::string SoldSQL(std::string_view alias) {
  return fmt::format("{}.status IN ('{}')", alias, fmt::join(BookingStatus::kSold, "', '"));
}

Cents Booking::BalanceDue() const { return BalanceDueOf(Status, TotalAmount, PaidAmount, PartnerAmount); }

// Returns a reference into the booking, so it must not outlive it. Until a current price is
// written, the snapshot serves as the price.
const JSON& Booking::CurrentPrice() const { return PriceCurrent.Empty() ? PriceSnapshot : PriceCurrent; }

// A draft or void booking earns its partner nothing, whatever share is agreed. NormalizeBooking
// stores this result, so cancelling a booking through a versioned update sets its stored partner
// amount to 0.
Cents PartnerAmountOf(const Booking& b) {
  const BookingStatus st(b.Status);
  if (st == BookingStatus::kDraft || st.IsVoid()) return 0;
  return PartnerShareOf(b);
}

Cents PartnerShareOf(const Booking& b) {
  // A total of zero or less stops here, which also keeps the upper bound of the final clamp from
  // falling below its lower bound, a case std::clamp does not allow.
  if (!b.PartnerID || !b.PartnerShareType || b.TotalAmount <= 0) return 0;
  std::int64_t value = b.PartnerShareValue.value_or(0);
  // Stays zero when the share type is none of the three known texts.
  Cents amount = 0;
  const std::string& type = *b.PartnerShareType;
  if (type == "full") {
    amount = b.TotalAmount;
  } else if (type == "amount") {
    // A negative value becomes 0; one above the total is cut by the final clamp, so 15000 on a
    // total of 10000 gives 10000.
    amount = std::max<std::int64_t>(0, value);
  } else if (type == "percent") {
    // The value counts parts of money::kWholeBP and is limited to that range first, so half of
    // kWholeBP gives half of the total and anything larger gives the whole total.
    amount = money::MulRat(b.TotalAmount, std::clamp<std::int64_t>(value, 0, money::kWholeBP), money::kWholeBP);
  }
  return std::clamp<Cents>(amount, 0, b.TotalAmount);
}

namespace {

using Getter = std::function<Value(const Booking&)>;

// A list that is not set is written as NULL and an empty one as JSON, so the two can still be told
// apart after reading.
Value GuestNamesValue(const std::optional<std::vector<std::string>>& names) {
  return names ? JSONText(*names) : Value();
}

// Every column of bookings in the row's field order, with the value the row writes.
const std::vector<std::pair<std::string_view, Getter>>& BookingColumnTable() {
  // Built once, on first use. The order is a contract with ScanBookingInto, which reads by
  // position, and the number of entries must equal kBookingColumnCount. A new column has to be
  // added in all three places, and to kBookingUpdatable if the versioned update may change it.
  static const std::vector<std::pair<std::string_view, Getter>> table = {
      {"id", [](const Booking& b) { return Value(b.ID); }},
      {"establishment_id", [](const Booking& b) { return Value(b.EstablishmentID); }},
      {"code", [](const Booking& b) { return Value(b.Code); }},
      {"customer_id", [](const Booking& b) { return Value(b.CustomerID); }},
      {"channel", [](const Booking& b) { return Value(b.Channel); }},
      {"status", [](const Booking& b) { return Value(b.Status); }},
      {"starts_on", [](const Booking& b) { return Value(b.StartsOn); }},
      {"ends_on", [](const Booking& b) { return Value(b.EndsOn); }},
      {"slots", [](const Booking& b) { return Value(b.Slots.String()); }},
      {"formula", [](const Booking& b) { return Value(b.Formula); }},
      {"season_id", [](const Booking& b) { return Value(b.SeasonID); }},
      {"is_season_pass", [](const Booking& b) { return Value(b.IsSeasonPass); }},
      {"renewal_of_booking_id", [](const Booking& b) { return Value(b.RenewalOfBookingID); }},
      {"price_snapshot", [](const Booking& b) { return Value(b.PriceSnapshot); }},
      {"price_current", [](const Booking& b) { return Value(b.PriceCurrent); }},
      {"total_amount", [](const Booking& b) { return Value(b.TotalAmount); }},
      {"paid_amount", [](const Booking& b) { return Value(b.PaidAmount); }},
      {"deposit_due", [](const Booking& b) { return Value(b.DepositDue); }},
      {"policy_snapshot", [](const Booking& b) { return Value(b.PolicySnapshot); }},
      {"promo_code_id", [](const Booking& b) { return Value(b.PromoCodeID); }},
      {"agreement_id", [](const Booking& b) { return Value(b.AgreementID); }},
      {"hold_expires_at", [](const Booking& b) { return Value(b.HoldExpiresAt); }},
      {"hold_id", [](const Booking& b) { return Value(b.HoldID); }},
      {"manage_token_hash", [](const Booking& b) { return Value(b.ManageTokenHash); }},
      {"terms_version", [](const Booking& b) { return Value(b.TermsVersion); }},
      {"terms_accepted_at", [](const Booking& b) { return Value(b.TermsAcceptedAt); }},
      {"locale", [](const Booking& b) { return Value(b.Locale); }},
      {"notes_customer", [](const Booking& b) { return Value(b.NotesCustomer); }},
      {"notes_internal", [](const Booking& b) { return Value(b.NotesInternal); }},
      {"created_by_user_id", [](const Booking& b) { return Value(b.CreatedByUserID); }},
      {"confirmed_at", [](const Booking& b) { return Value(b.ConfirmedAt); }},
      {"checked_in_at", [](const Booking& b) { return Value(b.CheckedInAt); }},
      {"cancelled_at", [](const Booking& b) { return Value(b.CancelledAt); }},
      {"cancel_reason", [](const Booking& b) { return Value(b.CancelReason); }},
      {"test", [](const Booking& b) { return Value(b.Test); }},
      {"price_override_amount", [](const Booking& b) { return Value(b.PriceOverrideAmount); }},
      {"price_override_engine_amount", [](const Booking& b) { return Value(b.PriceOverrideEngineAmount); }},
      {"price_override_reason", [](const Booking& b) { return Value(b.PriceOverrideReason); }},
      {"price_override_by_user_id", [](const Booking& b) { return Value(b.PriceOverrideByUserID); }},
      {"price_override_at", [](const Booking& b) { return Value(b.PriceOverrideAt); }},
      {"partner_id", [](const Booking& b) { return Value(b.PartnerID); }},
      {"group_name", [](const Booking& b) { return Value(b.GroupName); }},
      {"group_origin", [](const Booking& b) { return Value(b.GroupOrigin); }},
      {"party_adults", [](const Booking& b) { return Value(b.PartyAdults); }},
      {"party_children", [](const Booking& b) { return Value(b.PartyChildren); }},
      {"guest_names", [](const Booking& b) { return GuestNamesValue(b.GuestNames); }},
      {"partner_share_type", [](const Booking& b) { return Value(b.PartnerShareType); }},
      {"partner_share_value", [](const Booking& b) { return Value(b.PartnerShareValue); }},
      {"partner_amount", [](const Booking& b) { return Value(b.PartnerAmount); }},
      {"partner_stay_from", [](const Booking& b) { return Value(b.PartnerStayFrom); }},
      {"partner_stay_to", [](const Booking& b) { return Value(b.PartnerStayTo); }},
      {"version", [](const Booking& b) { return Value(b.Version); }},
      {"created_at", [](const Booking& b) { return Value(b.CreatedAt); }},
      {"updated_at", [](const Booking& b) { return Value(b.UpdatedAt); }},
  };
  return table;
}

// What the versioned update writes; paid_amount, the terms and the fixed columns are not among them.
constexpr std::array<std::string_view, 40> kBookingUpdatable = {
    "customer_id",
    "status",
    "starts_on",
    "ends_on",
    "slots",
    "formula",
    "season_id",
    "price_snapshot",
    "price_current",
    "total_amount",
    "deposit_due",
    "policy_snapshot",
    "promo_code_id",
    "agreement_id",
    "hold_expires_at",
    "hold_id",
    "notes_customer",
    "notes_internal",
    "confirmed_at",
    "checked_in_at",
    "cancelled_at",
    "cancel_reason",
    "version",
    "updated_at",
    "price_override_amount",
    "price_override_engine_amount",
    "price_override_reason",
    "price_override_by_user_id",
    "price_override_at",
    "partner_id",
    "group_name",
    "group_origin",
    "party_adults",
    "party_children",
    "guest_names",
    "partner_share_type",
    "partner_share_value",
    "partner_amount",
    "partner_stay_from",
    "partner_stay_to",
};

}  // namespace

// With alias "bk" the text starts "bk.id, bk.establishment_id"; an empty alias gives bare names,
// which INSERT and RETURNING need here.
std::string BookingColumns(std::string_view alias) {
  std::string out;
  for (const auto& [name, get] : BookingColumnTable()) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += fmt::format("{}.", alias);
    out += name;
  }
  return out;
}

namespace {

// Kept after the first call because the text never changes. A query that uses it must name the
// bookings table bk.
const std::string& BookingSelect() {
  static const std::string cols = BookingColumns("bk");
  return cols;
}

// Must equal the number of entries in BookingColumnTable. The insert makes this many placeholders,
// and ListBookings finds its extra columns right after this many.
constexpr std::size_t kBookingColumnCount = 54;

// Reads the booking columns starting at column `at`.
void ScanBookingInto(const Row& r, Booking& b, std::size_t at = 0) {
  // Each read moves on by one, so a field inserted or swapped here without the same change in
  // BookingColumnTable would shift the values of the fields that follow.
  std::size_t i = at;
  b.ID = r.Get<std::string>(i++);
  b.EstablishmentID = r.Get<std::string>(i++);
  b.Code = r.Get<std::string>(i++);
  b.CustomerID = r.Get<std::string>(i++);
  b.Channel = r.Get<std::string>(i++);
  b.Status = r.Get<std::string>(i++);
  b.StartsOn = r.Get<calendar::Date>(i++);
  b.EndsOn = r.Get<calendar::Date>(i++);
  b.Slots = calendar::Slots(r.Get<std::string>(i++));
  b.Formula = r.Get<std::string>(i++);
  b.SeasonID = r.Get<std::optional<std::string>>(i++);
  b.IsSeasonPass = r.Get<bool>(i++);
  b.RenewalOfBookingID = r.Get<std::optional<std::string>>(i++);
  b.PriceSnapshot = r.Get<JSON>(i++);
  b.PriceCurrent = r.Get<JSON>(i++);
  b.TotalAmount = r.Get<Cents>(i++);
  b.PaidAmount = r.Get<Cents>(i++);
  b.DepositDue = r.Get<Cents>(i++);
  b.PolicySnapshot = r.Get<JSON>(i++);
  b.PromoCodeID = r.Get<std::optional<std::string>>(i++);
  b.AgreementID = r.Get<std::optional<std::string>>(i++);
  b.HoldExpiresAt = r.Get<std::optional<Instant>>(i++);
  b.HoldID = r.Get<std::optional<std::string>>(i++);
  b.ManageTokenHash = r.Get<std::optional<std::string>>(i++);
  b.TermsVersion = r.Get<std::optional<std::string>>(i++);
  b.TermsAcceptedAt = r.Get<std::optional<Instant>>(i++);
  b.Locale = r.Get<std::optional<std::string>>(i++);
  b.NotesCustomer = r.Get<std::string>(i++);
  b.NotesInternal = r.Get<std::string>(i++);
  b.CreatedByUserID = r.Get<std::optional<std::string>>(i++);
  b.ConfirmedAt = r.Get<std::optional<Instant>>(i++);
  b.CheckedInAt = r.Get<std::optional<Instant>>(i++);
  b.CancelledAt = r.Get<std::optional<Instant>>(i++);
  b.CancelReason = r.Get<std::optional<std::string>>(i++);
  b.Test = r.Get<bool>(i++);
  b.PriceOverrideAmount = r.Get<std::optional<Cents>>(i++);
  b.PriceOverrideEngineAmount = r.Get<std::optional<Cents>>(i++);
  b.PriceOverrideReason = r.Get<std::optional<std::string>>(i++);
  b.PriceOverrideByUserID = r.Get<std::optional<std::string>>(i++);
  b.PriceOverrideAt = r.Get<std::optional<Instant>>(i++);
  b.PartnerID = r.Get<std::optional<std::string>>(i++);
  b.GroupName = r.Get<std::string>(i++);
  b.GroupOrigin = r.Get<std::string>(i++);
  b.PartyAdults = r.Get<std::optional<std::int64_t>>(i++);
  b.PartyChildren = r.Get<std::optional<std::int64_t>>(i++);
  // NULL means that no names were given, which is not the same as an empty list, so the field is
  // reset and not filled with an empty vector.
  if (r.At(i).IsNull()) {
    b.GuestNames.reset();
  } else {
    b.GuestNames = FromJSONColumn<std::vector<std::string>>(r.At(i));
  }
  // Neither branch moves the index. Without this step the partner share type would be read from
  // the guest names column.
  ++i;
  b.PartnerShareType = r.Get<std::optional<std::string>>(i++);
  b.PartnerShareValue = r.Get<std::optional<std::int64_t>>(i++);
  b.PartnerAmount = r.Get<Cents>(i++);
  b.PartnerStayFrom = r.Get<calendar::Date>(i++);
  b.PartnerStayTo = r.Get<calendar::Date>(i++);
  b.Version = r.Get<std::int64_t>(i++);
  b.CreatedAt = r.Get<Instant>(i++);
  b.UpdatedAt = r.Get<Instant>(i++);
}

}  // namespace

// Expects the booking columns first in the row and in table order, as BookingColumns lists them.
Booking ScanBooking(const Row& r) {
  Booking b;
  ScanBookingInto(r, b);
  return b;
}

namespace {

// Brings a row into the form that is stored. Missing snapshots become "{}" and version 0 becomes
// 1, while an empty current price is left alone because CurrentPrice reads it as "use the
// snapshot". The partner amount is worked out anew, so a value set by the caller is overwritten.
void NormalizeBooking(Booking& b) {
  if (b.PriceSnapshot.Empty()) b.PriceSnapshot = JSON("{}");
  if (b.PolicySnapshot.Empty()) b.PolicySnapshot = JSON("{}");
  if (b.Version == 0) b.Version = 1;
  b.PartnerAmount = PartnerAmountOf(b);
}

// Runs a list query; a failure is "store: <op>: <cause>".
template <class T, class Scan>
std::vector<T> List(const Context& ctx, Querier& q, std::string_view op, std::string_view sql, const Args& args,
                    Scan scan) {
  // The rows are collected in full before returning, so the result set is closed by the time the
  // caller runs its next query. An error during reading is prefixed just like one from the query
  // itself.
  std::vector<T> out;
  errors::Prefixed(fmt::format("store: {}", op), [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out.push_back(scan(*r));
  });
  return out;
}

// The ids that can name a row, each once; an implausible id would make PostgreSQL refuse the
// statement, and it names no row anyway.
std::vector<std::string> PlausibleIDs(const std::vector<std::string>& ids) {
  // A set, not a scan of out: a day's list passes thousands of ids.
  std::vector<std::string> out;
  // The views point into the caller's strings. They must not point into out, whose strings can
  // move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    // The first occurrence wins and the input order is kept: the ids A, B, A give A, B.
    if (PlausibleID(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Appends "col IN ($k, ...)" for the values.
std::string InList(Args& args, std::string_view column, const std::vector<std::string>& values) {
  // Numbering continues after the arguments already bound: with two bound, three values become $3
  // to $5. The values must not be empty, since PostgreSQL refuses an empty list.
  auto first = args.size() + 1;
  for (const auto& v : values) args.emplace_back(v);
  return fmt::format("{} IN ({})", column, Placeholders(first, values.size()));
}

// Drops "%" and "_": the search term then has no wildcard of its own.
std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '%' && c != '_') out += c;
  }
  return out;
}

// The first text after every text that begins with prefix, in byte order; empty when there is
// none (a prefix of only 0xFF bytes).
std::string PrefixUpperBound(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  // The last byte goes up by one, so "26-" becomes "26.". The loop above has removed trailing 0xFF
  // bytes, which would wrap round to zero here.
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Reads thirteen columns from position i on, in the order of kLineColumns and kLineSelect. The
// values are matched to fields purely by position.
BookingLine ScanBookingLineAt(const Row& r, std::size_t i) {
  return BookingLine{r.Get<std::string>(i),
                     r.Get<std::string>(i + 1),
                     r.Get<std::string>(i + 2),
                     r.Get<std::string>(i + 3),
                     r.Get<std::string>(i + 4),
                     r.Get<std::optional<std::string>>(i + 5),
                     r.Get<std::string>(i + 6),
                     r.Get<int>(i + 7),
                     r.Get<std::string>(i + 8),
                     r.Get<Cents>(i + 9),
                     r.Get<int>(i + 10),
                     r.Get<Instant>(i + 11),
                     r.Get<Instant>(i + 12)};
}

}  // namespace

BookingLine ScanBookingLine(const Row& r) { return ScanBookingLineAt(r, 0); }

namespace {

// This list, the qualified one below, the scan function and the values bound by InsertBookingLines
// must keep one order. The count below is the width of an inserted row and also the position where
// ListPendingLines finds the booking's columns.
constexpr std::string_view kLineColumns =
    "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, price_category, "
    "line_total, sort_order, created_at, updated_at";
constexpr std::string_view kLineSelect =
    "bl.id, bl.establishment_id, bl.booking_id, bl.pack_id, bl.zone_id, bl.spot_id, bl.assignment_status, "
    "bl.quantity, bl.price_category, bl.line_total, bl.sort_order, bl.created_at, bl.updated_at";
constexpr std::size_t kLineColumnCount = 13;

}  // namespace

std::string BookingLineColumns(std::string_view alias) { return QualifiedColumns(alias, kLineColumns); }

namespace {

// The same contract holds for extras: both lists, the scan and the insert share one order of nine
// columns.
constexpr std::string_view kExtraColumns =
    "id, establishment_id, booking_id, booking_line_id, extra_id, quantity, total, created_at, updated_at";
constexpr std::string_view kExtraSelect =
    "ble.id, ble.establishment_id, ble.booking_id, ble.booking_line_id, ble.extra_id, ble.quantity, ble.total, "
    "ble.created_at, ble.updated_at";
constexpr std::size_t kExtraColumnCount = 9;

}  // namespace

// The line id may be NULL, so an extra can belong to the booking without naming one of its lines.
BookingLineExtra ScanBookingLineExtra(const Row& r) {
  return BookingLineExtra{r.Get<std::string>(0), r.Get<std::string>(1),
                          r.Get<std::string>(2), r.Get<std::optional<std::string>>(3),
                          r.Get<std::string>(4), r.Get<int>(5),
                          r.Get<Cents>(6),       r.Get<Instant>(7),
                          r.Get<Instant>(8)};
}

std::string BookingLineExtraColumns(std::string_view alias) { return QualifiedColumns(alias, kExtraColumns); }

namespace {

// Multi-row INSERTs of rows whose values `args_of` appends, in batches that stay within both
// engines' parameter limits.
template <class T, class ArgsOf>
void InsertRows(const Context& ctx, Querier& q, std::string_view op, std::string_view table,
                std::string_view columns, std::size_t width, const std::vector<T>& rows, ArgsOf args_of) {
  // With 13 columns a full batch of lines binds 400 x 13 = 5200 parameters, and with 9 columns a
  // batch of extras binds 3600.
  constexpr std::size_t kBatch = 400;
  for (std::size_t i = 0; i < rows.size(); i += kBatch) {
    // The last batch takes what is left: 900 rows go out as 400, 400 and 100.
    std::size_t n = std::min(kBatch, rows.size() - i);
    Args args;
    std::vector<std::string> groups;
    for (std::size_t k = 0; k < n; ++k) {
      // The placeholders must be numbered before the row's values are appended: in a batch of
      // lines the first row gets $1 to $13 and the second starts at $14.
      groups.push_back(fmt::format("({})", Placeholders(args.size() + 1, width)));
      args_of(rows[i + k], args);
    }
    // Each batch is a statement of its own. If several batches must go in together or not at all,
    // the caller has to run them in a transaction.
    Write(op, [&] {
      q.Exec(ctx, fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, fmt::join(groups, ", ")), args);
    });
  }
}

}  // namespace

namespace {

// Shared by both inserts. The conflict text is appended to the statement as it stands, so it must
// be a constant of this code. The caller's row is changed as well: it gets the establishment and
// the normalized values. Returns how many rows went in.
std::int64_t InsertBookingRow(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row,
                              std::string_view on_conflict) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // Must run before the values are collected, otherwise the old partner amount and missing
  // snapshots would be written.
  NormalizeBooking(row);
  Args args;
  for (const auto& [name, get] : BookingColumnTable()) args.push_back(get(row));
  std::int64_t n = 0;
  Write("insert booking", [&] {
    n = q.Exec(ctx,
               fmt::format("INSERT INTO bookings ({}) VALUES ({}){}", BookingColumns(""),
                           Placeholders(1, kBookingColumnCount), on_conflict),
               args);
  });
  return n;
}

}  // namespace

// Without a conflict clause a code already in use is an error, not a silent skip.
void InsertBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row) {
  InsertBookingRow(ctx, q, scope, row, "");
}

// Returns false, with nothing stored, when the establishment already uses the code. On PostgreSQL
// a failed insert would abort the transaction, whereas this way the caller can try another code in
// the same one. A clash on some other unique key is still an error.
bool InsertBookingUnlessCodeTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row) {
  return InsertBookingRow(ctx, q, scope, row, " ON CONFLICT (establishment_id, code) DO NOTHING") > 0;
}

Booking GetBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // An id that cannot name a row counts as not found, as does the id of a booking in another
  // establishment, so a caller cannot tell these cases apart.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get booking", [&] {
    return ScanBooking(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM bookings AS bk WHERE bk.id = $1 AND bk.establishment_id = $2", BookingSelect()),
        {id, scope.ID()}));
  });
}

// Setting the version to itself changes no data but makes the statement a write, so the row stays
// locked until the transaction ends. Run outside a transaction, the lock would be gone as soon as
// the call returns. Version and updated_at stay as they were.
Booking LockBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  // The row lock of an update and the row it leaves, in one statement.
  auto r = errors::Prefixed("store: lock booking", [&] {
    return q.QueryRow(ctx,
                      fmt::format("UPDATE bookings SET version = version WHERE id = $1 AND establishment_id = $2 "
                                  "RETURNING {}",
                                  BookingColumns("")),
                      {id, scope.ID()});
  });
  // No returned row means that the id does not exist in this establishment; nothing has been
  // locked then.
  if (!r) throw ErrNotFound;
  return ScanBooking(*r);
}

// Saves a booking if its stored version is still the expected one. False means that someone else
// changed it, or that the id names no row, and the caller should read it again. The row is
// normalized in place even when the update fails, but its version is then put back to the expected
// one.
bool UpdateBookingVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Booking& row,
                            std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  // Set before the values are collected because version is itself a written column. With expected
  // 4 the update writes 5 and matches a row that still holds 4.
  row.Version = expected + 1;
  NormalizeBooking(row);
  // UpdateIfVersion takes id and establishment_id first, then the columns it writes.
  std::string columns = "id, establishment_id";
  Args args{row.ID, scope.ID()};
  const auto& table = BookingColumnTable();
  for (auto name : kBookingUpdatable) {
    // The result is used without a check, so each name in kBookingUpdatable must also be in the
    // column table.
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& c) { return c.first == name; });
    columns += fmt::format(", {}", name);
    args.push_back(it->second(row));
  }
  bool updated = false;
  try {
    updated = UpdateIfVersion(ctx, q, "update booking", "bookings", columns, std::move(args), expected);
  } catch (...) {
    // Nothing was stored, so the object must not claim the higher version; a retry with it would
    // otherwise expect a version that does not exist.
    row.Version = expected;
    throw;
  }
  if (!updated) row.Version = expected;
  return updated;
}

// The database does the addition, so two payments at the same time both count: from 1000, payments
// of 500 and 300 end at 1800 in either order. The higher version makes a versioned update fail if
// it was prepared from the older row. The returned booking is the state after this payment.
Booking ApplyBookingPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                            Cents amount, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto r = errors::Prefixed("store: apply booking payment", [&] {
    return q.QueryRow(ctx,
                      fmt::format("UPDATE bookings SET paid_amount = paid_amount + $1, version = version + 1, "
                                  "updated_at = $2 WHERE id = $3 AND establishment_id = $4 RETURNING {}",
                                  BookingColumns("")),
                      {amount, now, id, scope.ID()});
  });
  if (!r) throw ErrNotFound;
  return ScanBooking(*r);
}

// Makes transactions that number bookings with the same establishment and prefix wait for one
// another. Without it two of them could read the same last code and both choose the next one. The
// lock lasts until the transaction ends, so no call is needed to release it.
void LockBookingNumbering(const Context& ctx, Tx& tx, const EstablishmentScope& scope, std::string_view prefix) {
  scope.MustBeValid();
  // The advisory lock is a PostgreSQL function; SQLite lets one writer work at a time and has no
  // such call.
  if (!tx.IsPostgres()) return;
  errors::Prefixed("store: lock booking numbering", [&] {
    // Sent with the next statement (the read of the last code): the server runs it first, and that
    // read takes its snapshot once the lock is granted, so the lock is held one exchange less.
    tx.ExecLater(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                 {fmt::format("booking code {} {}", scope.ID(), prefix)});
  });
}

// Queues the final code and test flag for a booking that is already inserted. An error, such as a
// code in use, shows up when the statement is sent and not here. The number of rows changed is not
// looked at, and the version is not raised.
void NumberBookingLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope, std::string_view id,
                        std::string_view code, bool test) {
  scope.MustBeValid();
  errors::Prefixed("store: number booking", [&] {
    tx.ExecLater(ctx, "UPDATE bookings SET code = $1, test = $2 WHERE id = $3 AND establishment_id = $4",
                 {code, test, id, scope.ID()});
  });
}

namespace {

// The query of the establishment's last code under prefix, its arguments appended to args.
std::string LastCodeQuery(const Querier& q, std::string_view prefix, Args& args) {
  // The prefix is taken literally: a byte-order range of the codes that begin with it; no LIKE
  // wildcards to escape. The (establishment_id, length, code) index gives the answer from its
  // end; SQLite would rather sort the range out of the unique key, so it is told which to use.
  std::string_view collate = q.IsPostgres() ? " COLLATE \"C\"" : "";
  std::string_view indexed = q.IsPostgres() ? "" : " INDEXED BY bookings_establishment_code_length_idx";
  // The caller must have bound the establishment as $1. The prefix takes the next number and its
  // upper bound the one after.
  args.emplace_back(std::string(prefix));
  std::string sql =
      fmt::format("SELECT code FROM bookings{} WHERE establishment_id = $1 AND code{} >= ${}", indexed, collate,
                  args.size());
  // For the prefix "26-" the range is from "26-" up to but not including "26.", which covers the
  // codes beginning with "26-". A prefix without an upper bound keeps just the lower limit.
  if (auto upper = PrefixUpperBound(std::string(prefix)); !upper.empty()) {
    args.emplace_back(upper);
    sql += fmt::format(" AND code{} < ${}", collate, args.size());
  }
  // A number that outgrew its zero padding is longer, and text order alone would rank it below.
  sql += fmt::format(" ORDER BY LENGTH(code) DESC, code{} DESC LIMIT 1", collate);
  // Length is compared before text: after "26-9999" comes "26-10000", which plain text order would
  // place below it, and the same number would then be handed out again.
  return sql;
}

}  // namespace

// An empty text means that no code has this prefix yet. The result is safe to count on from only
// while the numbering lock is held.
std::string LastBookingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view prefix) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto sql = LastCodeQuery(q, prefix, args);
  return errors::Prefixed("store: last booking code", [&] {
    auto r = q.QueryRow(ctx, sql, args);
    return r ? r->Get<std::string>(0) : std::string();
  });
}

// Reads both values in one exchange with the database. As a subquery the code becomes NULL when
// there is none, and that is turned into an empty text; an establishment without a settings row
// counts as not in test mode.
CodeAndTestMode LastBookingCodeAndTestMode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view prefix) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto sql = fmt::format(
      "SELECT ({}), COALESCE((SELECT enabled FROM test_mode_settings WHERE establishment_id = $1), FALSE)",
      LastCodeQuery(q, prefix, args));
  return errors::Prefixed("store: last booking code", [&] {
    auto r = q.QueryOne(ctx, sql, args);
    return CodeAndTestMode{r.Get<std::optional<std::string>>(0).value_or(""), r.Get<bool>(1)};
  });
}

void InsertBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::vector<BookingLine>& rows) {
  scope.MustBeValid();
  if (rows.empty()) return;
  // The establishment from the scope replaces whatever the caller's rows held, so lines cannot be
  // written into another one.
  for (auto& r : rows) r.EstablishmentID = scope.ID();
  InsertRows(ctx, q, "insert booking lines", "booking_lines", kLineColumns, kLineColumnCount, rows,
             [](const BookingLine& l, Args& a) {
               // The values must follow the order of kLineColumns, since the insert matches them
               // by position.
               a.insert(a.end(), {l.ID, l.EstablishmentID, l.BookingID, l.PackID, l.ZoneID, l.SpotID,
                                  l.AssignmentStatus, l.Quantity, l.PriceCategory, l.LineTotal, l.SortOrder,
                                  l.CreatedAt, l.UpdatedAt});
             });
}

void InsertBookingLineExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::vector<BookingLineExtra>& rows) {
  scope.MustBeValid();
  if (rows.empty()) return;
  // As with the lines, the scope decides the establishment, and the caller's rows are changed to
  // show it.
  for (auto& r : rows) r.EstablishmentID = scope.ID();
  InsertRows(ctx, q, "insert booking extras", "booking_line_extras", kExtraColumns, kExtraColumnCount, rows,
             [](const BookingLineExtra& e, Args& a) {
               a.insert(a.end(), {e.ID, e.EstablishmentID, e.BookingID, e.BookingLineID, e.ExtraID, e.Quantity,
                                  e.Total, e.CreatedAt, e.UpdatedAt});
             });
}

// Changes the assignment, zone, quantity, price category and total of a line; its booking, pack
// and sort order stay as they were. There is no version check on a line, so the last write wins
// unless the caller holds the booking's lock.
void UpdateBookingLine(const Context& ctx, Querier& q, const EstablishmentScope& scope, const BookingLine& row) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  auto n = Write("update booking line", [&] {
    return q.Exec(ctx,
                  "UPDATE booking_lines SET spot_id = $1, assignment_status = $2, zone_id = $3, quantity = $4, "
                  "price_category = $5, line_total = $6, updated_at = $7 WHERE id = $8 AND establishment_id = $9",
                  {row.SpotID, row.AssignmentStatus, row.ZoneID, row.Quantity, row.PriceCategory, row.LineTotal,
                   row.UpdatedAt, row.ID, scope.ID()});
  });
  // No row changed means that the line is missing or belongs to another establishment.
  if (n == 0) throw ErrNotFound;
}

void DeleteBookingExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                         std::string_view booking_id) {
  scope.MustBeValid();
  // An id that cannot name a row has nothing to delete, so this is not an error, and neither is a
  // booking without extras.
  if (!PlausibleID(booking_id)) return;
  errors::Prefixed("store: delete booking extras", [&] {
    q.Exec(ctx, "DELETE FROM booking_line_extras WHERE booking_id = $1 AND establishment_id = $2",
           {booking_id, scope.ID()});
  });
}

void DeleteBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id) {
  // Extras go first because they can refer to a line by its id. This removes the booking's extras
  // that name no line too. The call also checks the scope, which this function does not repeat.
  DeleteBookingExtras(ctx, q, scope, booking_id);
  if (!PlausibleID(booking_id)) return;
  errors::Prefixed("store: delete booking lines", [&] {
    q.Exec(ctx, "DELETE FROM booking_lines WHERE booking_id = $1 AND establishment_id = $2", {booking_id, scope.ID()});
  });
}

std::vector<BookingLine> ListBookingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids) {
  // Returns the lines of many bookings, grouped by booking id and in their sort order within each.
  // The order in which the caller passed the ids is not kept, and a booking without lines simply
  // does not appear.
  scope.MustBeValid();
  auto ids = PlausibleIDs(booking_ids);
  // Batches in id order keep the booking order across them and stay within the parameter limits.
  std::sort(ids.begin(), ids.end());
  constexpr std::size_t kBatch = 400;
  std::vector<BookingLine> out;
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    // The arguments start afresh for each batch, so the numbers do too: $1 is the establishment
    // and the ids begin at $2.
    Args args{scope.ID()};
    auto in = InList(args, "bl.booking_id",
                     {ids.begin() + static_cast<std::ptrdiff_t>(i),
                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kBatch))});
    auto part = List<BookingLine>(
        ctx, q, "list booking lines",
        fmt::format("SELECT {} FROM booking_lines AS bl WHERE bl.establishment_id = $1 AND {} ORDER BY "
                    "bl.booking_id ASC, bl.sort_order ASC, bl.id ASC",
                    kLineSelect, in),
        args, ScanBookingLine);
    // The strings are moved out of the batch, which is dropped right afterwards, so they are not
    // copied a second time.
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<BookingLineExtra> ListBookingLineExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  return List<BookingLineExtra>(ctx, q, "list booking extras",
                                fmt::format("SELECT {} FROM booking_line_extras AS ble WHERE ble.establishment_id = $1 "
                                            "AND ble.booking_id = $2 ORDER BY ble.id ASC",
                                            kExtraSelect),
                                {scope.ID(), booking_id}, ScanBookingLineExtra);
}

std::vector<SpotAllocation> ListBookingSpotAllocations(const Context& ctx, Querier& q,
                                                       const EstablishmentScope& scope, std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  // Sorted by date, half-day and spot, so the same allocations come back in the same order each
  // time. No expiry is checked, so allocations of a lapsed hold are listed for as long as their
  // rows exist.
  return List<SpotAllocation>(ctx, q, "list booking spot allocations",
                              fmt::format("SELECT {} FROM spot_allocations AS sa WHERE sa.establishment_id = $1 AND "
                                          "sa.booking_id = $2 ORDER BY sa.date ASC, sa.slot ASC, sa.spot_id ASC",
                                          SpotAllocationColumns("sa")),
                              {scope.ID(), booking_id}, ScanSpotAllocation);
}

std::vector<PoolAllocation> ListBookingPoolAllocations(const Context& ctx, Querier& q,
                                                       const EstablishmentScope& scope, std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  // Ordered like the spot allocations, with the pool in place of the spot, and equally without a
  // look at the expiry.
  return List<PoolAllocation>(ctx, q, "list booking pool allocations",
                              fmt::format("SELECT {} FROM pool_allocations AS pla WHERE pla.establishment_id = $1 AND "
                                          "pla.booking_id = $2 ORDER BY pla.date ASC, pla.slot ASC, pla.pool_id ASC",
                                          PoolAllocationColumns("pla")),
                              {scope.ID(), booking_id}, ScanPoolAllocation);
}

namespace {

// One query for the labels of every row of the page.
void FillSpotLabels(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<BookingRow>& rows) {
  // Without rows the id list would be empty, and an empty IN list is not valid on PostgreSQL.
  if (rows.empty()) return;
  std::vector<std::string> ids;
  for (auto& r : rows) {
    r.SpotLabels.clear();
    ids.push_back(r.ID);
  }
  Args args{scope.ID()};
  auto in = InList(args, "l.booking_id", PlausibleIDs(ids));
  // The inner join drops lines that have no spot yet, so a booking with two assigned lines and one
  // pending gets two labels.
  auto labels = List<std::pair<std::string, std::string>>(
      ctx, q, "booking spot labels",
      fmt::format("SELECT l.booking_id, sp.label FROM booking_lines AS l JOIN spots AS sp ON sp.id = l.spot_id "
                  "WHERE l.establishment_id = $1 AND {} ORDER BY l.booking_id ASC, l.sort_order ASC, l.id ASC",
                  in),
      args, [](const Row& r) { return std::pair{r.Get<std::string>(0), r.Get<std::string>(1)}; });
  // Compares each label with each row of the page, which is fine for the rows of one page. The
  // labels arrive in line order and keep it within their booking.
  for (auto& [booking, label] : labels) {
    for (auto& r : rows) {
      if (r.ID == booking) r.SpotLabels.push_back(label);
    }
  }
}

}  // namespace

// Lists bookings by first day and then id, a page at a time. Each filter that is set adds a
// condition and binds its values as it goes, so the numbers in the text follow the order of the
// calls to bind. The cursor names the last row shown, so rows added before it do not shift later
// pages.
Page<BookingRow> ListBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              const BookingFilter& f, std::string_view cursor, int page_size) {
  scope.MustBeValid();
  std::string after = DecodeCursor(cursor);
  // Zero or a negative size means 50. No upper limit is applied here, so the caller must bound
  // large sizes.
  std::size_t n = page_size <= 0 ? 50 : static_cast<std::size_t>(page_size);
  Args args{scope.ID()};
  std::vector<std::string> where{"bk.establishment_id = $1"};
  // Appends the value and returns its number: with one argument already bound the next call gives
  // "$2". The returned text can be used several times in the SQL without binding the value again.
  auto bind = [&](Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  };
  // Tests the cursor as it was passed in. One that is not empty but decodes to something unusable
  // is refused, where testing the decoded text could start over at the first page.
  if (!cursor.empty()) {
    auto bar = after.find('|');
    if (bar == std::string::npos) throw ErrInvalidCursor;
    // The decoded text has the form of a day, a bar and an id, such as "2026-07-01|" followed by
    // the id of the last row. All parts are checked before one is bound, so a damaged cursor gives
    // ErrInvalidCursor and not an error from the database.
    auto day = calendar::Date::TryParse(after.substr(0, bar));
    std::string id = after.substr(bar + 1);
    if (!day || id.empty() || !PlausibleID(id)) throw ErrInvalidCursor;
    // Bookings often share a first day, so the id continues within that day: after the 1st and id
    // X come the rows of the 1st with a greater id, then the later days.
    auto d = bind(*day);
    auto i = bind(id);
    where.push_back(fmt::format("(bk.starts_on > {0} OR (bk.starts_on = {0} AND bk.id > {1}))", d, i));
  }
  // An id that cannot name a row matches nothing (and PostgreSQL would refuse it as a uuid).
  for (const std::string* id : {&f.CustomerID, &f.SpotID, &f.AgreementID, &f.PartnerID}) {
    if (!id->empty() && !PlausibleID(*id)) return {};
  }
  // Keeps bookings that overlap the period, both ends included: from the 5th to the 10th also
  // finds a stay from the 1st to the 5th.
  if (f.From) where.push_back("bk.ends_on >= " + bind(*f.From));
  if (f.To) where.push_back("bk.starts_on <= " + bind(*f.To));
  if (!f.Statuses.empty()) where.push_back(InList(args, "bk.status", f.Statuses));
  if (!f.CustomerID.empty()) where.push_back("bk.customer_id = " + bind(f.CustomerID));
  // Asks whether some line uses the spot. A join would return the booking once for each matching
  // line and upset the page size.
  if (!f.SpotID.empty()) {
    where.push_back("EXISTS (SELECT 1 FROM booking_lines AS l WHERE l.booking_id = bk.id AND l.spot_id = " +
                    bind(f.SpotID) + ")");
  }
  if (!f.Channel.empty()) where.push_back("bk.channel = " + bind(f.Channel));
  if (f.SeasonPass) where.push_back("bk.is_season_pass = " + bind(*f.SeasonPass));
  // Unset means no filter. False selects the opposite of the condition, that is void bookings as
  // well as those paid or covered in full.
  if (f.BalanceDue) {
    where.push_back(*f.BalanceDue ? OwesBalanceSQL("bk") : "NOT (" + OwesBalanceSQL("bk") + ")");
  }
  if (f.Test) where.push_back("bk.test = " + bind(*f.Test));
  if (!f.AgreementID.empty()) where.push_back("bk.agreement_id = " + bind(f.AgreementID));
  if (!f.PartnerID.empty()) where.push_back("bk.partner_id = " + bind(f.PartnerID));
  // The whole name must match, apart from case and outer spaces. A name of nothing but spaces adds
  // no condition.
  if (auto group = ToLowerASCII(TrimSpace(f.GroupName)); !group.empty()) {
    where.push_back("LOWER(bk.group_name) = " + bind(group));
  }
  // The wildcards are removed before trimming, so "% ab" becomes "ab". If nothing is left the
  // filter is skipped and does not match everything by pattern.
  if (auto term = ToLowerASCII(TrimSpace(EscapeLike(f.Q))); !term.empty()) {
    // A code is matched from its start and the customer's text at any place: "ab1" becomes "ab1%"
    // and "%ab1%".
    auto code = bind(term + "%");
    auto text = bind("%" + term + "%");
    where.push_back(fmt::format("(LOWER(bk.code) LIKE {} OR cu.search_text LIKE {})", code, text));
  }
  // One row more than the page holds shows whether another page follows, without a count: a page
  // of 50 asks for 51.
  auto limit = bind(static_cast<std::int64_t>(n) + 1);
  // The names of agreement and partner come from subqueries, which give NULL when a booking has
  // none and still keep the booking in the list. The customer is joined, since its columns are
  // also searched.
  auto sql = fmt::format(
      "SELECT {}, cu.first_name AS customer_first_name, cu.last_name AS customer_last_name, "
      "(SELECT ag.name FROM agreements AS ag WHERE ag.id = bk.agreement_id) AS agreement_name, "
      "(SELECT pa.name FROM partners AS pa WHERE pa.id = bk.partner_id) AS partner_name "
      "FROM bookings AS bk JOIN customers AS cu ON cu.id = bk.customer_id WHERE {} "
      "ORDER BY bk.starts_on ASC, bk.id ASC LIMIT {}",
      BookingSelect(), fmt::join(where, " AND "), limit);
  auto rows = List<BookingRow>(ctx, q, "list bookings", sql, args, [](const Row& r) {
    BookingRow row;
    ScanBookingInto(r, row);
    // The four added columns follow the 54 of the booking, at positions 54 to 57, in the order in
    // which the SELECT names them.
    row.CustomerFirstName = r.Get<std::string>(kBookingColumnCount);
    row.CustomerLastName = r.Get<std::string>(kBookingColumnCount + 1);
    row.AgreementName = r.Get<std::optional<std::string>>(kBookingColumnCount + 2);
    row.PartnerName = r.Get<std::optional<std::string>>(kBookingColumnCount + 3);
    return row;
  });
  Page<BookingRow> page;
  if (rows.size() > n) {
    // The extra row is dropped before the cursor is made. The cursor then names the last row
    // shown, and the next page begins with the dropped one.
    rows.resize(n);
    page.NextCursor = crypto::EncodeBase64(fmt::format("id:{}|{}", rows.back().StartsOn.String(), rows.back().ID),
                                           crypto::Alphabet::URL, crypto::Padding::Without);
  }
  // Runs after the cut, so no labels are fetched for the row that is not shown.
  FillSpotLabels(ctx, q, scope, rows);
  page.Items = std::move(rows);
  return page;
}

// Maps each spot id to its label. Ids that are unknown or belong to another establishment are
// missing from the map, so callers must be ready for an absent key.
std::map<std::string, std::string> SpotLabels(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const std::vector<std::string>& spot_ids) {
  scope.MustBeValid();
  auto ids = PlausibleIDs(spot_ids);
  if (ids.empty()) return {};
  Args args{scope.ID()};
  auto in = InList(args, "id", ids);
  auto pairs = List<std::pair<std::string, std::string>>(
      ctx, q, "spot labels", fmt::format("SELECT id, label FROM spots WHERE establishment_id = $1 AND {}", in), args,
      [](const Row& r) { return std::pair{r.Get<std::string>(0), r.Get<std::string>(1)}; });
  return {pairs.begin(), pairs.end()};
}

// The query has no ORDER BY and skips unknown ids, so match the result by id and not by position.
// Inactive spots are included, unlike in ListZoneSpots.
std::vector<Spot> BookingSpotsByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    const std::vector<std::string>& spot_ids) {
  scope.MustBeValid();
  auto ids = PlausibleIDs(spot_ids);
  if (ids.empty()) return {};
  Args args{scope.ID()};
  auto in = InList(args, "sp.id", ids);
  return List<Spot>(ctx, q, "booking spots",
                    fmt::format("SELECT {} FROM spots AS sp WHERE sp.establishment_id = $1 AND {}", SpotColumns("sp"),
                                in),
                    args, ScanSpot);
}

// Joins the audit entries of a booking with those of the given payments, oldest first. The
// payments are named by the caller; this query does not check that they belong to the booking.
std::vector<AuditEntry> ListBookingHistory(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view booking_id, const std::vector<std::string>& payment_ids) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  Args args{scope.ID(), "booking", std::string(booking_id)};
  std::string alternatives = "(entity_type = $2 AND entity_id = $3)";
  if (auto ids = PlausibleIDs(payment_ids); !ids.empty()) {
    args.emplace_back("payment");
    // Taken straight after the type is bound, so it is the number of "payment", here $4. The ids
    // then start at $5, and reading the size later would point at the last id.
    auto type = args.size();
    auto in = InList(args, "entity_id", ids);
    alternatives += fmt::format(" OR (entity_type = ${} AND {})", type, in);
  }
  // The brackets around the alternatives matter: AND binds tighter than OR, so without them the
  // payment entries would not be limited to the establishment.
  return List<AuditEntry>(ctx, q, "list booking history",
                          fmt::format("SELECT {} FROM audit_log WHERE establishment_id = $1 AND ({}) ORDER BY "
                                      "created_at ASC, id ASC",
                                      kAuditEntryColumns, alternatives),
                          args, ScanAuditEntry);
}

// Looks across all establishments, so it takes no scope and returns the establishment with each
// id. A hold that ends exactly at now is included. The oldest come first, so with a small limit
// the longest overdue are handled before the others.
std::vector<BookingRef> ListExpiredBookingHolds(const Context& ctx, Querier& q, Instant now, int limit) {
  // The literal conditions match the partial index on hold_expires_at.
  return List<BookingRef>(ctx, q, "expired booking holds",
                          "SELECT establishment_id, id FROM bookings WHERE hold_expires_at IS NOT NULL AND "
                          "hold_expires_at <= $1 AND status IN ('held', 'pending_payment', 'awaiting_approval') "
                          "ORDER BY hold_expires_at ASC LIMIT $2",
                          {now, limit},
                          [](const Row& r) { return BookingRef{r.Get<std::string>(0), r.Get<std::string>(1)}; });
}

// A booking whose last day is the given day is not yet ended, because the comparison is strict.
// There is no cursor: the same bookings come back on the next call until their status leaves the
// given list.
std::vector<std::string> ListBookingsEndedBefore(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 calendar::Date day, const std::vector<std::string>& statuses,
                                                 int limit) {
  scope.MustBeValid();
  // No statuses can match no booking, and the query would have an empty IN list.
  if (statuses.empty()) return {};
  Args args{scope.ID(), day};
  auto in = InList(args, "status", statuses);
  // Bound last so that args.size() is its number: two statuses take $3 and $4, and the limit is
  // $5.
  args.emplace_back(limit);
  return List<std::string>(ctx, q, "bookings ended before",
                           fmt::format("SELECT id FROM bookings WHERE establishment_id = $1 AND ends_on < $2 AND {} "
                                       "ORDER BY ends_on ASC, id ASC LIMIT ${}",
                                       in, args.size()),
                           args, [](const Row& r) { return r.Get<std::string>(0); });
}

// Covers all establishments except archived ones and therefore takes no scope.
std::map<std::string, std::string> ListEstablishmentTimezones(const Context& ctx, Querier& q) {
  auto pairs = List<std::pair<std::string, std::string>>(
      ctx, q, "establishment timezones", "SELECT id, timezone FROM establishments WHERE archived_at IS NULL", {},
      [](const Row& r) { return std::pair{r.Get<std::string>(0), r.Get<std::string>(1)}; });
  return {pairs.begin(), pairs.end()};
}

// Checks the limit and counts the use in one statement, so two bookings cannot both take the last
// use: with 9 of 10 used, one gets true and the other false. A code without a limit is always
// counted. False also stands for an unknown code, and other conditions of the code are not tested
// here.
bool ConsumePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view promo_code_id,
                      Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(promo_code_id)) return false;
  return errors::Prefixed("store: consume promo code", [&] {
    return q.Exec(ctx,
                  "UPDATE promo_codes SET uses = uses + 1, updated_at = $1 WHERE id = $2 AND establishment_id = $3 "
                  "AND (max_uses IS NULL OR uses < max_uses)",
                  {now, promo_code_id, scope.ID()}) > 0;
  });
}

std::vector<PendingLine> ListPendingLines(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date first, calendar::Date last, std::string_view zone_id,
                                          const std::vector<std::string>& statuses) {
  scope.MustBeValid();
  if (statuses.empty()) return {};
  // An empty zone id means all zones, whereas one that cannot name a row matches nothing.
  if (!zone_id.empty() && !PlausibleID(zone_id)) return {};
  // The numbers are fixed by this order: $2 and $3 are the period, the statuses follow from $4,
  // and the zone, if given, comes last.
  Args args{scope.ID(), first, last};
  // The literal 'pending' lets both engines use the partial index of pending lines.
  std::string sql = fmt::format(
      "SELECT {}, bk.customer_id AS customer_id, bk.channel AS channel, bk.starts_on AS starts_on, bk.ends_on AS "
      "ends_on, bk.slots AS slots FROM booking_lines AS bl JOIN bookings AS bk ON bk.id = bl.booking_id WHERE "
      "bl.establishment_id = $1 AND bl.assignment_status = 'pending' AND bk.ends_on >= $2 AND bk.starts_on <= $3 "
      "AND {}",
      kLineSelect, InList(args, "bk.status", statuses));
  if (!zone_id.empty()) {
    args.emplace_back(zone_id);
    sql += fmt::format(" AND bl.zone_id = ${}", args.size());
  }
  sql += " ORDER BY bk.starts_on ASC, bl.id ASC";
  return List<PendingLine>(ctx, q, "pending lines", sql, args, [](const Row& r) {
    PendingLine p;
    // Fills the line part of the result from the first thirteen columns; the booking's own values
    // start right after them.
    static_cast<BookingLine&>(p) = ScanBookingLineAt(r, 0);
    p.CustomerID = r.Get<std::string>(kLineColumnCount);
    p.Channel = r.Get<std::string>(kLineColumnCount + 1);
    p.StartsOn = r.Get<calendar::Date>(kLineColumnCount + 2);
    p.EndsOn = r.Get<calendar::Date>(kLineColumnCount + 3);
    p.Slots = calendar::Slots(r.Get<std::string>(kLineColumnCount + 4));
    return p;
  });
}

// Spots with a NULL or empty override are left out, so a missing key means that the spot has none
// of its own.
std::map<std::string, std::string> SpotPriceCategoryOverrides(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope) {
  scope.MustBeValid();
  auto pairs = List<std::pair<std::string, std::string>>(
      ctx, q, "spot price categories",
      "SELECT id, price_category_override FROM spots WHERE establishment_id = $1 AND "
      "price_category_override IS NOT NULL AND price_category_override <> ''",
      {scope.ID()}, [](const Row& r) { return std::pair{r.Get<std::string>(0), r.Get<std::string>(1)}; });
  return {pairs.begin(), pairs.end()};
}

std::vector<Spot> ListZoneSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& zone_ids) {
  scope.MustBeValid();
  auto ids = PlausibleIDs(zone_ids);
  if (ids.empty()) return {};
  Args args{scope.ID()};
  auto in = InList(args, "sp.zone_id", ids);
  // Bound after the zones, so args.size() in the text below is the number of this flag. Inactive
  // spots are left out.
  args.emplace_back(true);
  return List<Spot>(ctx, q, "zone spots",
                    fmt::format("SELECT {} FROM spots AS sp WHERE sp.establishment_id = $1 AND {} AND sp.active = ${} "
                                "ORDER BY sp.id ASC",
                                SpotColumns("sp"), in, args.size()),
                    args, ScanSpot);
}

// Returns the half-days on which the given spots are taken between first and last, both included.
// An allocation without an expiry counts for good. One that expires exactly at now is already
// free, which agrees with ListExpiredBookingHolds taking that same instant as expired, so a lapsed
// hold stops blocking before its row is removed.
std::vector<SpotAllocation> OccupiedHalfDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& spot_ids, calendar::Date first,
                                             calendar::Date last, Instant now) {
  scope.MustBeValid();
  auto ids = PlausibleIDs(spot_ids);
  if (ids.empty()) return {};
  Args args{scope.ID(), first, last, now};
  auto in = InList(args, "spot_id", ids);
  return List<SpotAllocation>(
      ctx, q, "occupied half-days",
      fmt::format("SELECT spot_id, date, slot, kind, booking_id FROM spot_allocations WHERE establishment_id = $1 AND "
                  "{} AND date >= $2 AND date <= $3 AND (expires_at IS NULL OR expires_at > $4)",
                  in),
      args, [](const Row& r) {
        // Just the five selected columns are filled in; the other fields keep their defaults and
        // must not be read as stored values.
        SpotAllocation a;
        a.SpotID = r.Get<std::string>(0);
        a.Date = r.Get<calendar::Date>(1);
        a.Slot = r.Get<std::string>(2);
        a.Kind = r.Get<std::string>(3);
        a.BookingID = r.Get<std::optional<std::string>>(4);
        return a;
      });
}

}  // namespace velmora::store
