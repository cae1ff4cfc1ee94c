/*
 * Stores print jobs as rows of print_jobs and moves them between states with conditional UPDATE
 * statements, so the database decides which of several callers wins. A worker takes ids from the
 * due list, claims one until a lock end, and reports the outcome with that same lock end, which
 * ties the result to the claim. A job goes from queued to printing, then to printed, failed or
 * back to queued; a manual retry reopens a failed one. Calls made for a user carry an
 * establishment scope, while the worker and purge calls span establishments.
 */
#include "store/print_jobs.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order is a contract with ScanJob, which reads by position: a column added in the middle
// shifts the indexes after it.
constexpr std::string_view kListColumns =
    "id, establishment_id, printer_id, document_kind, document_id, register_id, copies, status, "
    "idempotency_key, attempts, max_attempts, next_attempt_at, locked_until, last_error, created_by_user_id, "
    "created_at, updated_at, printed_at";
// The same 18 columns with payload at the end, so it lands at index 18 and the shared indexes 0 to
// 17 stay valid. InsertPrintJob also writes in this order.
constexpr std::string_view kAllColumns =
    "id, establishment_id, printer_id, document_kind, document_id, register_id, copies, status, "
    "idempotency_key, attempts, max_attempts, next_attempt_at, locked_until, last_error, created_by_user_id, "
    "created_at, updated_at, printed_at, payload";

// Columns in kListColumns order, then the payload when it was selected.
PrintJob ScanJob(const Row& r) {
  PrintJob j;
  j.ID = r.Get<std::string>(0);
  j.EstablishmentID = r.Get<std::string>(1);
  j.PrinterID = r.Get<std::optional<std::string>>(2);
  j.DocumentKind = r.Get<std::string>(3);
  j.DocumentID = r.Get<std::optional<std::string>>(4);
  j.RegisterID = r.Get<std::optional<std::string>>(5);
  j.Copies = r.Get<int>(6);
  j.Status = r.Get<std::string>(7);
  j.IdempotencyKey = r.Get<std::string>(8);
  j.Attempts = r.Get<int>(9);
  j.MaxAttempts = r.Get<int>(10);
  j.NextAttemptAt = r.Get<std::optional<Instant>>(11);
  j.LockedUntil = r.Get<std::optional<Instant>>(12);
  j.LastError = r.Get<std::optional<std::string>>(13);
  j.CreatedByUserID = r.Get<std::optional<std::string>>(14);
  j.CreatedAt = r.Get<Instant>(15);
  j.UpdatedAt = r.Get<Instant>(16);
  j.PrintedAt = r.Get<std::optional<Instant>>(17);
  // A list row has 18 columns and skips this read; a full row has 19. NULL becomes empty bytes, so
  // a purged payload and one that was never stored look alike.
  if (r.Size() > 18) j.Payload = r.Get<std::optional<Bytes>>(18).value_or(Bytes{});
  return j;
}

// The due condition shared by the due list and the claim; $N is "queued", $N+1 now, $N+2 "printing".
std::string DueCondition(int n) {
  // The literal list lets both planners use the partial index that ended jobs never enter.
  return fmt::format(
      "status IN ('queued', 'printing') AND ((status = ${0} AND next_attempt_at <= ${1}) OR "
      "(status = ${2} AND locked_until < ${1}))",
      n, n + 1, n + 2);
}

// The where text is pasted into the SQL, so it must be fixed text with placeholders; values belong
// in args.
PrintJob ReadJob(const Context& ctx, Querier& q, std::string_view op, std::string_view where, const Args& args) {
  return Read(op, [&] {
    return ScanJob(q.QueryOne(ctx, fmt::format("SELECT {} FROM print_jobs WHERE {}", kAllColumns, where), args));
  });
}

}  // namespace

bool InsertPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, PrintJob j) {
  scope.MustBeValid();
  // The scope overrides whatever establishment the caller filled in. The job was passed by value,
  // so the caller's copy doesn't change.
  j.EstablishmentID = scope.ID();
  return Write("insert print job", [&] {
    // A repeated key inserts nothing and gives a row count of 0, hence false. Only that pair of
    // columns is covered: a clash on another unique column still fails the statement.
    return q.Exec(ctx,
                  fmt::format("INSERT INTO print_jobs ({}) VALUES ({}) "
                              "ON CONFLICT (establishment_id, idempotency_key) DO NOTHING",
                              kAllColumns, Placeholders(1, 19)),
                  {j.ID, j.EstablishmentID, j.PrinterID, j.DocumentKind, j.DocumentID, j.RegisterID, j.Copies,
                   j.Status, j.IdempotencyKey, j.Attempts, j.MaxAttempts, j.NextAttemptAt, j.LockedUntil,
                   j.LastError, j.CreatedByUserID, j.CreatedAt, j.UpdatedAt, j.PrintedAt, BytesOrNull(j.Payload)}) ==
           1;
  });
}

PrintJob GetPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // An id that can't be valid is answered as missing without a query.
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadJob(ctx, q, "get print job", "id = $1 AND establishment_id = $2", {id, scope.ID()});
}

// Looks within the establishment because keys are unique only there: two establishments may use
// the same key for different jobs.
PrintJob GetPrintJobByKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view key) {
  scope.MustBeValid();
  return ReadJob(ctx, q, "get print job by key", "establishment_id = $1 AND idempotency_key = $2",
                 {scope.ID(), key});
}

// Failed and cancelled jobs don't count, so a document whose only job failed is reported as having
// none.
bool DocumentPrintJobExists(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view kind,
                            std::string_view document_id, std::optional<Instant> since) {
  scope.MustBeValid();
  std::string sql =
      "SELECT 1 FROM print_jobs WHERE establishment_id = $1 AND document_kind = $2 AND document_id = $3 "
      "AND status IN ('queued', 'printing', 'printed')";
  Args args{scope.ID(), kind, document_id};
  if (since) {
    // The three fixed arguments take $1 to $3, so the optional instant is $4.
    sql += " AND created_at >= $4";
    args.push_back(*since);
  }
  return Read("find print job of document", [&] {
    auto rows = q.Query(ctx, sql + " LIMIT 1", args);
    return rows.Next().has_value();
  });
}

Page<PrintJob> ListPrintJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             const PrintJobFilter& filter, int limit, std::string_view cursor) {
  scope.MustBeValid();
  std::string before = DecodeCursor(cursor);
  // Checked before the printer filter, so a bad cursor is reported even when the filter would give
  // an empty page.
  if (!before.empty() && !PlausibleID(before)) throw ErrInvalidCursor;
  std::size_t n = limit < 1 ? 50 : static_cast<std::size_t>(limit);
  Page<PrintJob> empty;
  if (!filter.PrinterID.empty() && !PlausibleID(filter.PrinterID)) return empty;
  std::string sql = fmt::format("SELECT {} FROM print_jobs pj WHERE pj.establishment_id = $1", kListColumns);
  Args args{scope.ID()};
  // The value is pushed first, so args.size() is already its placeholder number. With both filters
  // and a cursor, status is $2, printer $3, cursor $4 and the limit $5.
  auto add = [&](std::string_view cond, Value v) {
    args.push_back(std::move(v));
    sql += fmt::format(" AND {} ${}", cond, args.size());
  };
  if (!filter.Status.empty()) add("pj.status =", filter.Status);
  if (!filter.PrinterID.empty()) add("pj.printer_id =", filter.PrinterID);
  // Pages continue by id, not created_at, so newest first holds only as far as ids grow with time.
  if (!before.empty()) add("pj.id <", before);
  // Asks for one row beyond the page, 51 for a page of 50; MakePage gets the rows together with n.
  args.emplace_back(static_cast<std::int64_t>(n) + 1);
  sql += fmt::format(" ORDER BY pj.id DESC LIMIT ${}", args.size());
  std::vector<PrintJob> rows;
  errors::Prefixed("store: list print jobs", [&] { rows = Collect<PrintJob>(ctx, q, sql, args, ScanJob); });
  return MakePage(std::move(rows), n, [](const PrintJob& j) { return j.ID; });
}

void RetryPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                   Instant now, const Bytes* payload) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  // The status test sits inside the UPDATE, so of two simultaneous retries one changes the row and
  // the other matches nothing.
  auto n = Write("retry print job", [&] {
    // Without a payload the column is left out and the stored bytes stay. The purge may have
    // dropped those of an old failed job, and then a retry needs new ones to have content.
    if (payload != nullptr)
      return q.Exec(ctx,
                    "UPDATE print_jobs SET status = 'queued', attempts = 0, next_attempt_at = $3, "
                    "locked_until = NULL, last_error = NULL, updated_at = $3, payload = $4 "
                    "WHERE id = $1 AND establishment_id = $2 AND status = 'failed'",
                    {id, scope.ID(), now, *payload});
    return q.Exec(ctx,
                  "UPDATE print_jobs SET status = 'queued', attempts = 0, next_attempt_at = $3, "
                  "locked_until = NULL, last_error = NULL, updated_at = $3 "
                  "WHERE id = $1 AND establishment_id = $2 AND status = 'failed'",
                  {id, scope.ID(), now});
  });
  if (n != 1) throw ErrNotFound;
}

// Reserves nothing: another worker may take a listed job first, so ClaimPrintJob tests the same
// condition again. A claim leaves next_attempt_at alone, so an expired one sorts by its original
// due time.
std::vector<DuePrintJob> DuePrintJobs(const Context& ctx, Querier& q, Instant now, int limit) {
  return errors::Prefixed("store: due print jobs", [&] {
    return Collect<DuePrintJob>(
        ctx, q,
        fmt::format("SELECT id, printer_id FROM print_jobs WHERE {} ORDER BY next_attempt_at, id LIMIT $4",
                    DueCondition(1)),
        {"queued", now, "printing", limit}, [](const Row& r) {
          return DuePrintJob{r.Get<std::string>(0), r.Get<std::optional<std::string>>(1)};
        });
  });
}

PrintJob ClaimPrintJob(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lock_end) {
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("claim print job", [&] {
    // Assignments see the old row, so the CASE tests the status before the claim. A queued job
    // keeps its count, because finishing adds the attempt; an expired claim never finished, so it
    // is counted here. From attempts 1: claim 1, expired and reclaimed 2, finished 3. MaxAttempts
    // isn't compared.
    return q.Exec(ctx,
                  fmt::format("UPDATE print_jobs SET attempts = CASE WHEN status = $4 THEN attempts + 1 ELSE "
                              "attempts END, status = $4, locked_until = $5, updated_at = $3 "
                              "WHERE id = $1 AND {}",
                              DueCondition(2)),
                  {id, "queued", now, "printing", lock_end});
  });
  if (n != 1) throw ErrNotFound;
  // Reads the row back for the payload and the new count; its LockedUntil is what the finish calls
  // must match.
  return ReadJob(ctx, q, "get claimed print job", "id = $1", {id});
}

// Compares the stored lock end with the one passed, not with now, so a late worker still succeeds
// if nobody has reclaimed the job. Cancelling clears locked_until and changes the status, so that
// claim gets false.
bool FinishPrintJobPrinted(const Context& ctx, Querier& q, std::string_view id, Instant lock_end, Instant now) {
  if (!PlausibleID(id)) return false;
  return Write("finish print job", [&] {
    return q.Exec(ctx,
                  "UPDATE print_jobs SET status = 'printed', printed_at = $3, attempts = attempts + 1, "
                  "locked_until = NULL, next_attempt_at = NULL, last_error = NULL, updated_at = $3 "
                  "WHERE id = $1 AND status = 'printing' AND locked_until = $2",
                  {id, lock_end, now}) == 1;
  });
}

bool FinishPrintJobFailed(const Context& ctx, Querier& q, std::string_view id, Instant lock_end, Instant now,
                          std::optional<Instant> next_attempt, std::string_view error) {
  if (!PlausibleID(id)) return false;
  return Write("fail print job", [&] {
    // The presence of next_attempt picks the status, so the caller decides when to give up.
    // Without it the job becomes failed with a NULL next_attempt_at. Both outcomes add one
    // attempt.
    return q.Exec(ctx,
                  "UPDATE print_jobs SET status = $4, attempts = attempts + 1, next_attempt_at = $5, "
                  "locked_until = NULL, last_error = $6, updated_at = $3 "
                  "WHERE id = $1 AND status = 'printing' AND locked_until = $2",
                  {id, lock_end, now, next_attempt ? "queued" : "failed", next_attempt, error}) == 1;
  });
}

std::int64_t PurgePrintJobPayloads(const Context& ctx, Querier& q, Instant cut_off) {
  return Write("purge print job payloads", [&] {
    // Queued and printing jobs keep the bytes they still need. Testing for a non-NULL payload
    // keeps repeated runs from counting the same jobs again, and updated_at stays as it was.
    return q.Exec(ctx,
                  "UPDATE print_jobs SET payload = NULL WHERE status IN ('printed', 'failed', 'cancelled') "
                  "AND updated_at < $1 AND payload IS NOT NULL",
                  {cut_off});
  });
}

}  // namespace velmora::store
