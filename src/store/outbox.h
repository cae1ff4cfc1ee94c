#pragma once
// The transactional outbox, the audit log and idempotency records.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/json.h"
#include "store/scope.h"

namespace velmora::store {

struct OutboxEvent {
  std::string ID;  // the event id is "evt_" + ID
  std::string EstablishmentID;  // empty: none
  std::string Type;
  JSON Payload;
  std::int64_t Version = 1;
  Instant OccurredAt{};
  Instant CreatedAt{};
  std::optional<Instant> DispatchedAt;
  bool Test = false;
  // A booking and a payment the event names: it is test data too when either is, as the insert
  // itself reads (no statement of its own). Ids that name no row are no test data.
  std::string TestOfBookingID, TestOfPaymentID;
};

void InsertOutboxEvent(const Context& ctx, Querier& q, const OutboxEvent& row);
OutboxEvent GetOutboxEvent(const Context& ctx, Querier& q, std::string_view id);
// id -> type for the ids that have a row.
std::map<std::string, std::string> OutboxEventTypes(const Context& ctx, Querier& q, const std::vector<std::string>& ids);
// Dispatched rows of the type created before the instant and named by no webhook delivery.
std::int64_t DeleteDispatchedOutboxEventsOfType(const Context& ctx, Querier& q, std::string_view type, Instant before);
// Pending events, oldest (lowest id) first.
std::vector<OutboxEvent> ListPendingOutboxEvents(const Context& ctx, Querier& q, int limit);
// False when another dispatcher got there first.
bool MarkOutboxEventDispatched(const Context& ctx, Querier& q, std::string_view id, Instant at);

// Claims up to limit pending events until the instant, in one transaction of its own, and answers
// them oldest first: only events of establishments (and of none, as one group) on which no other
// claim is live at now, and of each its oldest pending ones, so that one dispatcher at a time holds
// an establishment's events and hands them over in write order. Claims that expired come back
// first. SQLite takes the oldest such events of all. PostgreSQL fills the batch an establishment at
// a time, the one with the oldest pending event first, under an advisory lock of each while it
// takes it; claims running at once, in any number of processes, pass over a locked one and so
// spread over the establishments.
std::vector<OutboxEvent> ClaimOutboxEvents(const Context& ctx, DB& db, int limit, Instant now, Instant until);
// Marks the pending ones of the ids dispatched and answers them; the others were dispatched
// by someone else. The claim stays on the row: it tells a dispatched event from one born so.
std::vector<std::string> MarkOutboxEventsDispatched(const Context& ctx, Querier& q, const std::vector<std::string>& ids,
                                                    Instant at);
// Gives back claims on events still pending.
void ReleaseOutboxClaims(const Context& ctx, Querier& q, const std::vector<std::string>& ids);

// Where a reader of committed events stands (PostgreSQL): the writing transaction and the id of
// the last event read, and the snapshot the reader began in while transactions it already saw as
// committed can still lie ahead of the position (empty once they cannot).
struct OutboxPosition {
  std::int64_t tx = 0;
  std::string id;
  std::string seen;
  std::int64_t seen_until = 0;  // the snapshot's xmax: no transaction from here on was in it
};
// The position after every event committed so far.
OutboxPosition OutboxStreamHead(const Context& ctx, Querier& q);
// Up to limit committed events after the position, in the order every reader sees them (by writing
// transaction, then id), and only up to the oldest transaction still running, so that no event can
// later commit before the position. Events born dispatched are left out. Moves the position past
// what it answers.
std::vector<OutboxEvent> ReadCommittedOutboxEvents(const Context& ctx, Querier& q, OutboxPosition& after, int limit);
std::int64_t MarkEstablishmentEventsDispatched(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               Instant at);
// Whether a booking / payment row is test data (false for unknown ids).
bool BookingIsTest(const Context& ctx, Querier& q, std::string_view booking_id);
bool PaymentIsTest(const Context& ctx, Querier& q, std::string_view payment_id);

struct AuditEntry {
  std::string ID;
  std::string EstablishmentID;  // empty -> NULL
  std::string ActorType;
  std::string ActorID;  // empty -> NULL
  std::string Action;
  std::string EntityType;
  std::string EntityID;  // empty -> NULL
  JSON Diff;             // empty -> NULL
  std::string IP;
  Instant CreatedAt{};
};

// The audit log's columns and their scan, for reads that gather several entities' entries.
extern const std::string_view kAuditEntryColumns;
AuditEntry ScanAuditEntry(const Row& r);

// Insert-only; runs in the caller's transaction.
void InsertAuditEntry(const Context& ctx, Querier& q, const AuditEntry& row);
// The entity's history in the establishment, oldest first.
std::vector<AuditEntry> ListEntityAudit(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view entity_type, std::string_view entity_id);

struct IdempotencyKey {
  std::string Scope;
  std::string Key;
  std::string RequestHash;
  std::optional<std::int64_t> ResponseStatus;  // none while the first request runs
  std::optional<std::string> ResponseContentType;
  std::optional<Bytes> ResponseBody;
  Instant CreatedAt{};
  Instant ExpiresAt{};
};

struct IdempotencyClaim {
  bool claimed = false;
  IdempotencyKey row;  // the given row when claimed, else the stored one
};

IdempotencyClaim ClaimIdempotencyKey(const Context& ctx, Querier& q, const IdempotencyKey& row);
void CompleteIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                            std::int64_t status, std::string_view content_type, const Bytes& body);
void ReleaseIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key);
void ReleaseExpiredIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                  Instant at);
std::int64_t DeleteExpiredIdempotencyKeys(const Context& ctx, Querier& q, Instant at);

}  // namespace velmora::store
