/*
 * Keeps fiscal document rows and a counter per establishment and business day. Reads share one
 * column list, which Select puts in the query and ScanFiscalDocument decodes by position; the
 * insert binds its values in the same order. A document's outcome is written only while its row is
 * pending, so once the status has moved on, later updates change nothing. Functions that take a
 * scope check it before querying and keep to its establishment, while the pending list spans all
 * of them. Nothing here opens a transaction, so grouping these calls with other writes is up to
 * the caller.
 */
#include "store/fiscal_documents.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// The order is a contract with the indexes in ScanFiscalDocument and the argument list in
// InsertFiscalDocument; a new column has to take the same place in all three.
constexpr std::string_view kColumns =
    "id, establishment_id, payment_id, driver, status, document_number, business_date, payload, response, error, "
    "created_at, updated_at";

using OptText = std::optional<std::string>;

FiscalDocument ScanFiscalDocument(const Row& r) {
  FiscalDocument d;
  d.ID = r.Get<std::string>(0);
  d.EstablishmentID = r.Get<std::string>(1);
  d.PaymentID = r.Get<std::string>(2);
  d.Driver = r.Get<std::string>(3);
  d.Status = r.Get<std::string>(4);
  d.DocumentNumber = r.Get<OptText>(5);
  d.BusinessDate = r.Get<calendar::Date>(6);
  d.Payload = r.Get<JSON>(7);
  d.Response = r.Get<JSON>(8);
  d.Error = r.Get<OptText>(9);
  d.CreatedAt = r.Get<Instant>(10);
  d.UpdatedAt = r.Get<Instant>(11);
  return d;
}

// Ends after the alias so that callers can append their own conditions, which must name columns
// through fd.
std::string Select() { return fmt::format("SELECT {} FROM fiscal_documents AS fd", QualifiedColumns("fd", kColumns)); }

}  // namespace

// The first call for a day inserts 1; the next meets that row and returns 2. Adding and reading
// happen in one statement, so concurrent callers cannot get the same number. Inside a transaction
// that rolls back, the step is undone as well.
std::int64_t NextFiscalSequence(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day) {
  scope.MustBeValid();
  return errors::Prefixed("store: next fiscal sequence", [&] {
    return q
        .QueryOne(ctx,
                  "INSERT INTO fiscal_sequences (establishment_id, business_date, last_sequence) VALUES ($1, $2, 1) "
                  "ON CONFLICT (establishment_id, business_date) DO UPDATE SET last_sequence = "
                  "fiscal_sequences.last_sequence + 1 RETURNING last_sequence",
                  {scope.ID(), day})
        .Get<std::int64_t>(0);
  });
}

// Counts documents whatever their status, failed ones included.
std::int64_t CountFiscalDocumentsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    calendar::Date day) {
  scope.MustBeValid();
  return errors::Prefixed("store: count fiscal documents", [&] {
    return q
        .QueryOne(ctx,
                  "SELECT COUNT(*) FROM fiscal_documents AS fd WHERE fd.establishment_id = $1 AND fd.business_date = $2",
                  {scope.ID(), day})
        .Get<std::int64_t>(0);
  });
}

void InsertFiscalDocument(const Context& ctx, Querier& q, const EstablishmentScope& scope, FiscalDocument row) {
  scope.MustBeValid();
  // The scope decides the establishment, whatever the caller put in the row; being a copy, the
  // caller's own row stays as it was.
  row.EstablishmentID = scope.ID();
  Args args{row.ID,
            row.EstablishmentID,
            row.PaymentID,
            row.Driver,
            row.Status,
            row.DocumentNumber,
            row.BusinessDate,
            row.Payload.Empty() ? Value("{}") : Value(row.Payload.Text()),
            row.Response,
            row.Error,
            row.CreatedAt,
            row.UpdatedAt};
  Write("insert fiscal document", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO fiscal_documents ({}) VALUES ({})", kColumns, Placeholders(1, args.size())),
           args);
  });
}

bool UpdateFiscalDocumentOutcome(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const FiscalDocument& row) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  return errors::Prefixed("store: update fiscal document", [&] {
    // The pending condition settles races: if two callers report an outcome, the first to leave
    // pending gets true, and the second matches no row and gets false.
    return q.Exec(ctx,
                  "UPDATE fiscal_documents SET status = $1, document_number = $2, response = $3, error = $4, "
                  "updated_at = $5 WHERE id = $6 AND establishment_id = $7 AND status = $8",
                  {row.Status, row.DocumentNumber, row.Response, row.Error, row.UpdatedAt, row.ID, scope.ID(),
                   "pending"}) == 1;
  });
}

Page<FiscalDocument> ListFiscalDocuments(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         const FiscalDocumentFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  // The scope takes $1, and each filter adds its condition and its argument together, keeping
  // numbers and values in step. Both dates are inclusive: the same day as From and To selects that
  // day.
  Args args{scope.ID()};
  std::string sql = Select() + " WHERE fd.establishment_id = $1";
  if (filter.From) AndBound(sql, args, "fd.business_date >=", *filter.From);
  if (filter.To) AndBound(sql, args, "fd.business_date <=", *filter.To);
  if (!filter.Status.empty()) AndBound(sql, args, "fd.status =", filter.Status);
  return ReadDescPage<FiscalDocument>(
      ctx, q, std::move(sql), std::move(args), "fd", page, ScanFiscalDocument,
      [](const FiscalDocument& d) { return d.ID; }, "store: list fiscal documents");
}

// There is no cursor: each call starts again at the lowest id, so callers move on only as
// documents leave pending.
std::vector<FiscalDocument> ListPendingFiscalDocuments(const Context& ctx, Querier& q, int limit) {
  return errors::Prefixed("store: list pending fiscal documents", [&] {
    return Collect<FiscalDocument>(ctx, q, Select() + " WHERE fd.status = $1 ORDER BY fd.id ASC LIMIT $2",
                                   {"pending", static_cast<std::int64_t>(limit)}, ScanFiscalDocument);
  });
}

}  // namespace velmora::store

namespace velmora::store {

// An implausible id is refused without a query. The establishment is part of the condition, so
// another establishment's document is not returned even when its id is known.
FiscalDocument GetFiscalDocument(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get fiscal document", [&] {
    return ScanFiscalDocument(
        q.QueryOne(ctx, Select() + " WHERE fd.id = $1 AND fd.establishment_id = $2", {id, scope.ID()}));
  });
}

}  // namespace velmora::store
