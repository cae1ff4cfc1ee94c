/*
 * Stores import jobs, each an uploaded file with its options, report and status, and answers the
 * lookups an import needs about spots, packs and season passes. Apart from the content clearing,
 * which sweeps every establishment, the functions check the scope first and filter or write by its
 * id. A job is inserted, read, then changed through UpdateImportJob, which succeeds only if the
 * row still has the version the caller read. ScanJob turns rows into jobs by column position, so
 * both column lists must keep the same order.
 */
#include "store/import_jobs.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// The order is shared by ScanJob's indexes and by the argument list in InsertImportJob. A new
// column has to be added to these, to kListColumns and to the placeholder count of 15.
constexpr std::string_view kColumns =
    "id, establishment_id, kind, status, filename, size_bytes, sha256, content, options, report, "
    "created_by_user_id, applied_at, version, created_at, updated_at";
// The list leaves the file out.
constexpr std::string_view kListColumns =
    "imj.id, imj.establishment_id, imj.kind, imj.status, imj.filename, imj.size_bytes, imj.sha256, NULL, "
    "imj.options, imj.report, imj.created_by_user_id, imj.applied_at, imj.version, imj.created_at, imj.updated_at";

// Serves both the full read and the list, whose select has NULL at position 7 to keep the later
// indexes in place.
ImportJob ScanJob(const Row& r) {
  ImportJob j;
  j.ID = r.Get<std::string>(0);
  j.EstablishmentID = r.Get<std::string>(1);
  j.Kind = r.Get<std::string>(2);
  j.Status = r.Get<std::string>(3);
  j.Filename = r.Get<std::string>(4);
  j.SizeBytes = r.Get<std::int64_t>(5);
  j.SHA256 = r.Get<std::string>(6);
  // None when the job came from the list, and also once ClearExpiredImportContent has emptied the
  // column.
  j.Content = r.Get<std::optional<std::string>>(7);
  j.Options = r.Get<JSON>(8);
  j.Report = r.Get<JSON>(9);
  j.CreatedByUserID = r.Get<std::optional<std::string>>(10);
  j.AppliedAt = r.Get<std::optional<Instant>>(11);
  j.Version = r.Get<std::int64_t>(12);
  j.CreatedAt = r.Get<Instant>(13);
  j.UpdatedAt = r.Get<Instant>(14);
  return j;
}

// Used for the options on insert and update, so that unset options are stored as an empty object.
// The report is bound as it comes.
JSON OrEmptyObject(JSON j) { return j.Empty() ? JSON("{}") : std::move(j); }

}  // namespace

// The job is taken by value because its establishment is overwritten with the scope's before it is
// written. The id, version and timestamps are the caller's to set.
void InsertImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, ImportJob job) {
  scope.MustBeValid();
  job.EstablishmentID = scope.ID();
  job.Options = OrEmptyObject(std::move(job.Options));
  Write("insert import job", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO import_jobs ({}) VALUES ({})", kColumns, Placeholders(1, 15)),
           {job.ID, job.EstablishmentID, job.Kind, job.Status, job.Filename, job.SizeBytes, job.SHA256, job.Content,
            job.Options, job.Report, job.CreatedByUserID, job.AppliedAt, job.Version, job.CreatedAt, job.UpdatedAt});
  });
}

ImportJob GetImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // A malformed id is answered like an unknown one, without running a query.
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<ImportJob>(
      ctx, q, "get import job",
      fmt::format("SELECT {} FROM import_jobs WHERE establishment_id = $1 AND id = $2", kColumns), {scope.ID(), id},
      ScanJob);
}

// Jobs returned here have no Content. Don't hand one to UpdateImportJob, which writes the content
// column too and would erase the stored file; load the job with GetImportJob first.
Page<ImportJob> ListImportJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               std::string_view cursor) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  return ReadDescPage<ImportJob>(
      ctx, q, fmt::format("SELECT {} FROM import_jobs AS imj WHERE imj.establishment_id = $1", kListColumns),
      {scope.ID()}, "imj", page, ScanJob, [](const ImportJob& j) { return j.ID; }, "store: list import jobs");
}

// Writes only if the row still has version_read. The new version is job.Version as given, so the
// caller must raise it: having read 3, it passes version_read 3 and job.Version 4, and another
// writer that also read 3 then matches no row. False therefore means a stale version, an unknown
// id or another establishment's job. Kind, filename, size and hash are not changed.
bool UpdateImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, const ImportJob& job,
                     std::int64_t version_read) {
  scope.MustBeValid();
  return Write("update import job", [&] {
    return q.Exec(ctx,
                  "UPDATE import_jobs SET status = $1, content = $2, options = $3, report = $4, applied_at = $5, "
                  "version = $6, updated_at = $7 WHERE establishment_id = $8 AND id = $9 AND version = $10",
                  {job.Status, job.Content, OrEmptyObject(job.Options), job.Report, job.AppliedAt, job.Version,
                   job.UpdatedAt, scope.ID(), job.ID, version_read}) == 1;
  });
}

// Finds whether the same file, by its hash, was already applied for this kind of import in this
// establishment. There is no ORDER BY, so if several jobs match, which id comes back is not
// defined.
std::optional<std::string> AppliedImportJobID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view kind, std::string_view sha256) {
  scope.MustBeValid();
  return errors::Prefixed("store: applied import job", [&] -> std::optional<std::string> {
    auto r = q.QueryRow(ctx,
                        "SELECT id FROM import_jobs WHERE establishment_id = $1 AND kind = $2 AND sha256 = $3 AND "
                        "status = 'applied' LIMIT 1",
                        {scope.ID(), kind, sha256});
    if (!r) return std::nullopt;
    return r->Get<std::string>(0);
  });
}

// Runs over all establishments and returns the number of jobs emptied. A job created exactly at
// cutoff is kept until a later run.
std::int64_t ClearExpiredImportContent(const Context& ctx, Querier& q, Instant cutoff, Instant now) {
  return errors::Prefixed("store: clear import content", [&] {
    // Jobs not yet applied become 'discarded', since their file is gone; other statuses, such as
    // 'applied', stay. Raising the version makes an update in progress fail: a caller that read 3
    // now finds 4 and cannot write the content back. The NOT NULL test keeps a repeated run from
    // raising versions again.
    return q.Exec(ctx,
                  "UPDATE import_jobs SET content = NULL, status = CASE WHEN status IN ('uploaded', 'validated', "
                  "'failed', 'applying') THEN 'discarded' ELSE status END, version = version + 1, updated_at = $1 "
                  "WHERE content IS NOT NULL AND created_at < $2",
                  {now, cutoff});
  });
}

// Sorted by label, with the id as tie-breaker, so that spots sharing a label come in a stable
// order.
std::vector<ImportSpot> ImportActiveSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("import active spots", [&] {
    return Collect<ImportSpot>(
        ctx, q,
        "SELECT id, label, zone_id, map_id FROM spots WHERE establishment_id = $1 AND active = $2 "
        "ORDER BY label, id",
        {scope.ID(), true}, [](const Row& r) {
          // Filled by position: the select list and the field order of ImportSpot have to agree.
          // All four are strings, so a swap would compile unnoticed.
          return ImportSpot{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                            r.Get<std::string>(3)};
        });
  });
}

std::vector<ImportPack> ImportActivePacks(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("import active packs", [&] {
    return Collect<ImportPack>(
        ctx, q,
        "SELECT id, code, name, requires_approval FROM packs WHERE establishment_id = $1 AND active = $2 "
        "ORDER BY sort_order, id",
        {scope.ID(), true}, [](const Row& r) {
          // The name is a JSON column and is decoded into its translations, unlike the plain text
          // code beside it.
          return ImportPack{r.Get<std::string>(0), r.Get<std::string>(1), FromJSONColumn<I18nText>(r.At(2)),
                            r.Get<bool>(3)};
        });
  });
}

// True when the customer already has a season pass for this season with a line on this spot.
// Bookings that were cancelled, expired, rejected or marked no-show don't count, so the pass can
// be imported again after one of those.
bool ImportSeasonPassExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view customer_id, std::string_view season_id, std::string_view spot_id) {
  scope.MustBeValid();
  // One malformed id is enough to answer false without a query, as no stored booking could match
  // it.
  if (!PlausibleID(customer_id) || !PlausibleID(season_id) || !PlausibleID(spot_id)) return false;
  return Read("import season pass exists", [&] {
    // The spot is looked up in the booking's lines, because one booking may have several. EXISTS
    // needs just one of them to match, and the lines are held to the same establishment as the
    // booking through $1.
    return q
        .QueryRow(ctx,
                  "SELECT 1 FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.is_season_pass = $2 AND "
                  "bk.customer_id = $3 AND bk.season_id = $4 AND bk.status NOT IN ('cancelled', 'expired', "
                  "'rejected', 'no_show') AND EXISTS (SELECT 1 FROM booking_lines AS bl WHERE bl.booking_id = bk.id "
                  "AND bl.establishment_id = $1 AND bl.spot_id = $5) LIMIT 1",
                  {scope.ID(), true, std::string(customer_id), std::string(season_id), std::string(spot_id)})
        .has_value();
  });
}

}  // namespace velmora::store
