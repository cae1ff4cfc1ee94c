#pragma once
// The transactional outbox and the audit log.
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

// The live stream's order on PostgreSQL, which every server sharing the database reads alike: a
// line of marks, each holding the writing transactions of the events that became visible since the
// mark before, whatever their age. A transaction that commits late, after younger ones, comes in
// the mark that first sees it, so that no open transaction (in any database of the cluster) holds
// the stream back and every server reads the same events in the same order.
//
// Where a reader stands: the mark it reads and, in it, the writing transaction and the id of the
// last event read.
struct OutboxPosition {
  std::int64_t mark = 0;
  std::int64_t tx = 0;
  std::string id = "00000000-0000-0000-0000-000000000000";
  bool operator==(const OutboxPosition&) const = default;
};
// Adds a mark of the transactions that wrote events and became visible since the newest mark,
// when there are any, under a lock that one server at a time holds for a moment (a wait past two
// seconds fails as a conflict). The first mark of a database holds nothing: no event before it
// is streamed. Marks older than an hour are removed now and then.
void MarkOutboxStream(const Context& ctx, DB& db);
// The position after every mark so far.
OutboxPosition OutboxStreamHead(const Context& ctx, Querier& q);
// Up to limit events after the position, mark by mark and in each by writing transaction, then
// id. Events born dispatched are left out. Moves the position past what it read, and past marks
// whose events are gone.
std::vector<OutboxEvent> ReadCommittedOutboxEvents(const Context& ctx, Querier& q, OutboxPosition& after, int limit);
// Whether the stream is behind the outbox: events committed that no mark holds yet, or marks after
// the position.
bool OutboxStreamBehind(const Context& ctx, Querier& q, const OutboxPosition& at);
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

}  // namespace velmora::store
