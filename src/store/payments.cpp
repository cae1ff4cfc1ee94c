/*
 * Stores and reads the payments ledger, where money taken and money refunded are separate rows
 * told apart by direction. The public queries check an EstablishmentScope and restrict their rows
 * to it, so a foreign id behaves like an unknown one. Whole rows are scanned by position from a
 * shared column list, which PaymentColumns and ScanPayment also offer to queries elsewhere. Totals
 * are summed from succeeded rows on each call, with booking totals and refunds of one payment
 * going through the same helper.
 */
#include "store/payments.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

// nlohmann::json finds this pair by argument-dependent lookup, so both must stay in the namespace
// of VATShare. They define the stored form of the vat_breakdown column.
void to_json(nlohmann::json& j, const VATShare& v) {
  j = nlohmann::json{{"rate_bp", v.RateBP}, {"gross", v.Gross}, {"taxable", v.Taxable}, {"tax", v.Tax}};
}
void from_json(const nlohmann::json& j, VATShare& v) {
  // A missing key reads as 0 instead of failing. Renaming a key would therefore make shares
  // already stored come back as zeros without any error.
  v.RateBP = j.value("rate_bp", std::int64_t{0});
  v.Gross = j.value("gross", money::Cents{0});
  v.Taxable = j.value("taxable", money::Cents{0});
  v.Tax = j.value("tax", money::Cents{0});
}

namespace {

// Order of the insert arguments in InsertPayment and of the indexes in ScanPayment; a new column
// must go into all of them and into kPM at the same position.
constexpr std::string_view kColumns =
    "id, establishment_id, booking_id, customer_id, provider, method, direction, amount, status, provider_ref, "
    "idempotency_key, cash_session_id, refund_of_payment_id, received_by_user_id, description, note, vat_breakdown, "
    "business_date, metadata, test, created_at, updated_at";
// The same 22 columns qualified with pm for queries that join bookings. Extra selected columns
// start at index 22.
constexpr std::string_view kPM =
    "pm.id, pm.establishment_id, pm.booking_id, pm.customer_id, pm.provider, pm.method, pm.direction, pm.amount, "
    "pm.status, pm.provider_ref, pm.idempotency_key, pm.cash_session_id, pm.refund_of_payment_id, "
    "pm.received_by_user_id, pm.description, pm.note, pm.vat_breakdown, pm.business_date, pm.metadata, pm.test, "
    "pm.created_at, pm.updated_at";

}  // namespace

using OptText = std::optional<std::string>;

// Expects the payment columns first and in kColumns order, under whatever alias the query uses.
// Columns from index 22 on belong to the caller.
Payment ScanPayment(const Row& r) {
  Payment p;
  p.ID = r.Get<std::string>(0);
  p.EstablishmentID = r.Get<std::string>(1);
  p.BookingID = r.Get<OptText>(2);
  p.CustomerID = r.Get<OptText>(3);
  p.Provider = r.Get<std::string>(4);
  p.Method = r.Get<std::string>(5);
  p.Direction = r.Get<std::string>(6);
  p.Amount = r.Get<money::Cents>(7);
  p.Status = r.Get<std::string>(8);
  p.ProviderRef = r.Get<OptText>(9);
  p.IdempotencyKey = r.Get<OptText>(10);
  p.CashSessionID = r.Get<OptText>(11);
  p.RefundOfPaymentID = r.Get<OptText>(12);
  p.ReceivedByUserID = r.Get<OptText>(13);
  p.Description = r.Get<std::string>(14);
  p.Note = r.Get<std::string>(15);
  p.VATBreakdown = FromJSONColumn<std::vector<VATShare>>(r.At(16));
  p.BusinessDate = r.Get<calendar::Date>(17);
  p.Metadata = FromJSONColumn<std::map<std::string, nlohmann::json>>(r.At(18));
  p.Test = r.Get<bool>(19);
  p.CreatedAt = r.Get<Instant>(20);
  p.UpdatedAt = r.Get<Instant>(21);
  return p;
}

// For queries with their own alias: selecting this list first makes the row readable by
// ScanPayment.
std::string PaymentColumns(std::string_view alias) { return QualifiedColumns(alias, kColumns); }

namespace {

// $1 is taken by the scope, so conditions start at $2. They follow an unparenthesized AND, so a
// top-level OR would escape the establishment check; a trailing ORDER BY or LIMIT is fine.
std::string Select(std::string_view where) {
  return fmt::format("SELECT {} FROM payments AS pm WHERE pm.establishment_id = $1 AND {}", kPM, where);
}

// The succeeded sums of the rows that cond (bound at $2) picks, per direction.
PaymentTotals paymentTotals(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view cond,
                            std::string_view arg) {
  scope.MustBeValid();
  PaymentTotals t;
  // An id that cannot name a row yields the untouched default totals, the same as an id without
  // payments.
  if (!PlausibleID(arg)) return t;
  errors::Prefixed("store: payment totals", [&] {
    // Grouping gives at most one row per direction and none for a direction without payments. Rows
    // of 5000 and 2000 in and 1500 refunded come back as 7000 for in and 1500 for refund. Test
    // payments are counted too, since nothing filters on pm.test.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT pm.direction AS direction, COALESCE(SUM(pm.amount), 0) AS total FROM "
                                  "payments AS pm WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND {} "
                                  "GROUP BY pm.direction",
                                  cond),
                      {scope.ID(), arg});
    while (auto r = rs.Next()) {
      auto dir = r->Get<std::string>(0);
      auto sum = r->Get<money::Cents>(1);
      // The two sums stay separate and are not netted; a row with any other direction is ignored.
      if (dir == "in") t.InTotal += sum;
      if (dir == "refund") t.RefundTotal += sum;
    }
  });
  return t;
}

// Note the argument order: the id is $1 and the scope $2, the reverse of Select. COUNT returns a
// row even with no match, so QueryOne has one to read.
bool Exists(const Context& ctx, Querier& q, std::string_view sql, std::string_view id, const EstablishmentScope& scope,
            std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return errors::Prefixed(op, [&] { return q.QueryOne(ctx, sql, {id, scope.ID()}).Get<std::int64_t>(0) > 0; });
}

}  // namespace

void InsertPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, Payment row) {
  scope.MustBeValid();
  // Overrides whatever establishment the caller set, so a payment can only be written into the
  // scope's own ledger.
  row.EstablishmentID = scope.ID();
  Args args{row.ID,
            row.EstablishmentID,
            row.BookingID,
            row.CustomerID,
            row.Provider,
            row.Method,
            row.Direction,
            row.Amount,
            row.Status,
            row.ProviderRef,
            row.IdempotencyKey,
            row.CashSessionID,
            row.RefundOfPaymentID,
            row.ReceivedByUserID,
            row.Description,
            row.Note,
            JSONText(row.VATBreakdown),
            row.BusinessDate,
            row.Metadata.empty() ? Value("{}") : JSONText(row.Metadata),
            row.Test,
            row.CreatedAt,
            row.UpdatedAt};
  Write("insert payment", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO payments ({}) VALUES ({})", kColumns, Placeholders(1, args.size())), args);
  });
}

Payment GetPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<Payment>(ctx, q, "get payment", Select("pm.id = $2"), {scope.ID(), id}, ScanPayment);
}

Payment GetPaymentByIdempotencyKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view key) {
  scope.MustBeValid();
  // Keys are free text and not row ids, so there is no PlausibleID check before the query.
  return ReadOneRow<Payment>(ctx, q, "get payment by idempotency key", Select("pm.idempotency_key = $2"),
                             {scope.ID(), key}, ScanPayment);
}

Payment GetPaymentByProviderRef(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view provider, std::string_view ref) {
  scope.MustBeValid();
  std::optional<Row> row;
  errors::Prefixed("store: get payment by provider ref", [&] {
    row = q.QueryRow(ctx, Select("pm.provider = $2 AND pm.provider_ref = $3 LIMIT 1"), {scope.ID(), provider, ref});
  });
  // Raised after the labelled block, so a missing payment is plain ErrNotFound while database
  // errors carry the operation.
  if (!row) throw ErrNotFound;
  return ScanPayment(*row);
}

std::vector<Payment> ListBookingPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  return errors::Prefixed("store: list booking payments", [&] {
    // Every status and both directions are returned, so callers that add up money must filter on
    // status themselves or use BookingPaymentTotals. The id settles the order of rows created at
    // the same instant.
    return Collect<Payment>(ctx, q, Select("pm.booking_id = $2 ORDER BY pm.created_at, pm.id"),
                             {scope.ID(), booking_id}, ScanPayment);
  });
}

std::vector<Payment> ListSessionPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view cash_session_id) {
  scope.MustBeValid();
  if (!PlausibleID(cash_session_id)) return {};
  return errors::Prefixed("store: list session payments", [&] {
    return Collect<Payment>(ctx, q, Select("pm.cash_session_id = $2 ORDER BY pm.id"), {scope.ID(), cash_session_id},
                             ScanPayment);
  });
}

std::vector<Payment> ListSucceededPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  return errors::Prefixed("store: list succeeded payments", [&] {
    // Both dates are included, so passing the same date twice selects that one day. It goes by
    // business_date and not created_at, and test payments are left out.
    return Collect<Payment>(ctx, q,
                             Select("pm.status = 'succeeded' AND pm.test = $2 AND pm.business_date >= $3 AND "
                                    "pm.business_date <= $4 ORDER BY pm.business_date, pm.id"),
                             {scope.ID(), false, first, last}, ScanPayment);
  });
}

Page<PaymentWithBooking> ListPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const PaymentFilter& filter, std::string_view cursor, int limit) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  // An id filter that cannot name a row matches nothing.
  for (const auto* id : {&filter.CashSessionID, &filter.BookingID}) {
    // Returned before any SQL is built, so a malformed id filter gives an empty page and no error.
    if (!id->empty() && !PlausibleID(*id)) return {};
  }
  Args args{scope.ID()};
  // The left join keeps payments without a booking. The WHERE clause already exists here, so each
  // filter below can simply be joined on with AND.
  std::string sql = fmt::format(
      "SELECT {}, bk.code AS booking_code FROM payments AS pm LEFT JOIN bookings AS bk ON bk.id = pm.booking_id AND "
      "bk.establishment_id = pm.establishment_id WHERE pm.establishment_id = $1",
      kPM);
  // The conditions end in their operator; AndBound adds the value to args together with its
  // placeholder. Since the numbering depends on args, sql and args must grow together through this
  // helper.
  auto add = [&](std::string_view cond, Value v) { AndBound(sql, args, cond, std::move(v)); };
  // One day is an equality, so its rows come newest first off the date index with no sort.
  if (filter.From && filter.To && *filter.From == *filter.To) {
    add("pm.business_date =", *filter.From);
  } else {
    // Either bound may be given alone, leaving the other side open. A From later than To matches
    // nothing.
    if (filter.From) add("pm.business_date >=", *filter.From);
    if (filter.To) add("pm.business_date <=", *filter.To);
  }
  // Empty strings mean no filter. Status and test are not filtered at all, so pending, failed and
  // test payments show up in the list.
  if (!filter.Method.empty()) add("pm.method =", filter.Method);
  if (!filter.Direction.empty()) add("pm.direction =", filter.Direction);
  if (!filter.CashSessionID.empty()) add("pm.cash_session_id =", filter.CashSessionID);
  if (!filter.BookingID.empty()) add("pm.booking_id =", filter.BookingID);
  // sql and args are moved away here, so every filter has to be added before this call.
  return ReadDescPage<PaymentWithBooking>(
      ctx, q, std::move(sql), std::move(args), "pm", page,
      [](const Row& r) { return PaymentWithBooking{ScanPayment(r), r.Get<OptText>(22)}; },
      [](const PaymentWithBooking& p) { return p.Payment.ID; }, "store: list payments");
}

PaymentTotals BookingPaymentTotals(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view booking_id) {
  return paymentTotals(ctx, q, scope, "pm.booking_id = $2", booking_id);
}

// Reads the amount from the metadata entry and falls back to 0 when it is absent or not a JSON
// integer: 500 gives 500, while the string "500" or 500.0 gives 0.
money::Cents Payment::Credited() const {
  const auto it = Metadata.find(std::string(kCreditedAmount));
  return it != Metadata.end() && it->second.is_number_integer() ? it->second.get<money::Cents>() : 0;
}

money::Cents RefundedOfPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view payment_id) {
  // Matches the rows that point at this payment, not the payment itself, so only the refund side
  // of the totals has meaning here. Refunds that have not succeeded are not included.
  return paymentTotals(ctx, q, scope, "pm.refund_of_payment_id = $2", payment_id).RefundTotal;
}

bool PaymentBookingExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id) {
  return Exists(ctx, q, "SELECT COUNT(*) FROM bookings AS bk WHERE bk.id = $1 AND bk.establishment_id = $2",
                booking_id, scope, "store: booking exists");
}

bool PaymentCustomerExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::string_view customer_id) {
  // An anonymized customer counts as not existing even though the row is still there.
  return Exists(ctx, q,
                "SELECT COUNT(*) FROM customers AS cu WHERE cu.id = $1 AND cu.establishment_id = $2 AND "
                "cu.anonymized_at IS NULL",
                customer_id, scope, "store: customer exists");
}

}  // namespace velmora::store
