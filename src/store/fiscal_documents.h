#pragma once
// Fiscal documents: one row per receipt issued, or to be issued, for a payment, and the per-day
// counter that numbers them. Plain statements inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct FiscalDocument {
  std::string ID;
  std::string EstablishmentID;
  std::string PaymentID;
  std::string Driver;
  std::string Status;  // "pending", "issued", "failed", "void"
  std::optional<std::string> DocumentNumber;
  calendar::Date BusinessDate;
  JSON Payload;   // never NULL: "{}" when empty
  JSON Response;  // NULL when empty
  std::optional<std::string> Error;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Absent days and an empty status do not filter; both days are included.
struct FiscalDocumentFilter {
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
  std::string Status;
};

// The next place in the day of the scope's establishment, from 1, taken from the day's counter
// row by one upsert: the row stays locked until the caller's transaction ends, so concurrent
// payments of a day wait for each other and read the committed count. Under PostgreSQL's
// repeatable read a second writer of the day is aborted (ErrConflict and ErrBusy) instead of
// reusing a number. A rolled-back caller gives its number back.
std::int64_t NextFiscalSequence(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day);

// Every document of the day, whatever its status or driver.
std::int64_t CountFiscalDocumentsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    calendar::Date day);

// The row's establishment becomes the scope's; an empty payload is stored as "{}".
void InsertFiscalDocument(const Context& ctx, Querier& q, const EstablishmentScope& scope, FiscalDocument row);

// Writes status, number, response, error and updated_at only while the row is still "pending";
// false when it is not (or is of another establishment, or missing).
bool UpdateFiscalDocumentOutcome(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const FiscalDocument& row);

// Newest first; a limit below 1 is 50.
Page<FiscalDocument> ListFiscalDocuments(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         const FiscalDocumentFilter& filter, std::string_view cursor);

// Pending documents of every establishment, oldest first, at most limit.
std::vector<FiscalDocument> ListPendingFiscalDocuments(const Context& ctx, Querier& q, int limit);

}  // namespace velmora::store

namespace velmora::store {

// One document of the scope's establishment; ErrNotFound when there is none.
FiscalDocument GetFiscalDocument(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

}  // namespace velmora::store
