#pragma once
// The print job queue: one job per idempotency key, a due list, a time-limited claim that only
// its holder can finish, the manual retry of a failed job, and the purge of old payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct PrintJob {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> PrinterID;
  std::string DocumentKind;
  std::optional<std::string> DocumentID;
  std::optional<std::string> RegisterID;
  int Copies = 1;
  std::string Status = "queued";
  std::string IdempotencyKey;
  Bytes Payload;  // empty is stored as NULL; lists leave it empty
  int Attempts = 0;
  int MaxAttempts = 5;
  std::optional<Instant> NextAttemptAt;
  std::optional<Instant> LockedUntil;
  std::optional<std::string> LastError;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::optional<Instant> PrintedAt;
};

struct DuePrintJob {
  std::string ID;
  std::optional<std::string> PrinterID;
};

// Empty fields: any.
struct PrintJobFilter {
  std::string Status;
  std::string PrinterID;
};

// False when the establishment already has a job with that key (left untouched).
bool InsertPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, PrintJob row);
PrintJob GetPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
PrintJob GetPrintJobByKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view key);
// Whether the establishment has a job of that document, created at or after since when given,
// that printed or is still to print.
bool DocumentPrintJobExists(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view kind,
                            std::string_view document_id, std::optional<Instant> since = std::nullopt);
// Newest first, without payloads; a limit below 1 is 50. A bad cursor is ErrInvalidCursor.
Page<PrintJob> ListPrintJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             const PrintJobFilter& filter, int limit, std::string_view cursor);
// Only a failed job goes back to the queue, due now; anything else is ErrNotFound. A payload,
// when given, replaces the stored one in the same statement.
void RetryPrintJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                   Instant now, const Bytes* payload = nullptr);

// Every establishment: queued jobs due at or before now and claims that ended strictly before it.
std::vector<DuePrintJob> DuePrintJobs(const Context& ctx, Querier& q, Instant now, int limit);
// Takes a due job until lock_end; retaking an expired claim counts the lost attempt. Nothing
// claimable: ErrNotFound.
PrintJob ClaimPrintJob(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lock_end);
// Only the claim that wrote lock_end finishes; false when the claim was lost or the job cancelled.
bool FinishPrintJobPrinted(const Context& ctx, Querier& q, std::string_view id, Instant lock_end, Instant now);
// Back to the queue at next_attempt, or failed without one.
bool FinishPrintJobFailed(const Context& ctx, Querier& q, std::string_view id, Instant lock_end, Instant now,
                          std::optional<Instant> next_attempt, std::string_view error);
// Drops the payload of ended jobs last changed before cut_off; answers the jobs changed.
std::int64_t PurgePrintJobPayloads(const Context& ctx, Querier& q, Instant cut_off);

}  // namespace velmora::store
