#include "store/outbox.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

constexpr std::string_view kOutboxColumns =
    "id, establishment_id, type, payload, version, occurred_at, created_at, dispatched_at, test";

OutboxEvent ScanOutbox(const Row& r) {
  OutboxEvent e;
  e.ID = r.Get<std::string>(0);
  e.EstablishmentID = r.Get<std::optional<std::string>>(1).value_or("");
  e.Type = r.Get<std::string>(2);
  e.Payload = r.Get<JSON>(3);
  e.Version = r.Get<std::int64_t>(4);
  e.OccurredAt = r.Get<Instant>(5);
  e.CreatedAt = r.Get<Instant>(6);
  e.DispatchedAt = r.Get<std::optional<Instant>>(7);
  e.Test = r.Get<bool>(8);
  return e;
}

Value NullIfEmpty(const std::string& s) { return s.empty() ? Value() : Value(s); }

constexpr std::string_view kAuditColumns =
    "id, establishment_id, actor_type, actor_id, action, entity_type, entity_id, diff, ip, created_at";

AuditEntry ScanAudit(const Row& r) {
  return {r.Get<std::string>(0),
          r.Get<std::optional<std::string>>(1).value_or(""),
          r.Get<std::string>(2),
          r.Get<std::optional<std::string>>(3).value_or(""),
          r.Get<std::string>(4),
          r.Get<std::string>(5),
          r.Get<std::optional<std::string>>(6).value_or(""),
          r.Get<JSON>(7),
          r.Get<std::string>(8),
          r.Get<Instant>(9)};
}

bool IsTestRow(const Context& ctx, Querier& q, std::string_view table, std::string_view id) {
  if (!PlausibleID(id)) return false;
  auto row = Read(fmt::format("{} is test", table), [&] {
    return q.QueryRow(ctx, fmt::format("SELECT test FROM {} WHERE id = $1", table), {id});
  });
  return row && row->Get<bool>(0);
}

}  // namespace

void InsertOutboxEvent(const Context& ctx, Querier& q, const OutboxEvent& e) {
  Write("insert outbox event", [&] {
    auto named = [](const std::string& id) { return PlausibleID(id) ? Value(id) : Value(); };
    // The writing transaction orders the servers' reads of the outbox (see ReadCommittedOutboxEvents).
    q.Exec(ctx,
           q.IsPostgres()
               ? "INSERT INTO outbox_events (id, establishment_id, type, payload, version, occurred_at, created_at, "
                 "dispatched_at, test, tx) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9 "
                 "OR COALESCE((SELECT b.test FROM bookings b WHERE b.id = $10), FALSE) "
                 "OR COALESCE((SELECT p.test FROM payments p WHERE p.id = $11), FALSE), "
                 "pg_current_xact_id()::text::bigint)"
               : "INSERT INTO outbox_events (id, establishment_id, type, payload, version, occurred_at, created_at, "
                 "dispatched_at, test) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9 "
                 "OR COALESCE((SELECT b.test FROM bookings b WHERE b.id = $10), FALSE) "
                 "OR COALESCE((SELECT p.test FROM payments p WHERE p.id = $11), FALSE))",
           {e.ID, NullIfEmpty(e.EstablishmentID), e.Type, e.Payload.Empty() ? Value("{}") : Value(e.Payload.Text()),
            e.Version < 1 ? 1 : e.Version, e.OccurredAt, e.CreatedAt, e.DispatchedAt, e.Test,
            named(e.TestOfBookingID), named(e.TestOfPaymentID)});
  });
}

OutboxEvent GetOutboxEvent(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get outbox event", [&] {
    return ScanOutbox(q.QueryOne(ctx, fmt::format("SELECT {} FROM outbox_events WHERE id = $1", kOutboxColumns), {id}));
  });
}

std::map<std::string, std::string> OutboxEventTypes(const Context& ctx, Querier& q, const std::vector<std::string>& ids) {
  return errors::Prefixed("store: outbox event types", [&] { return TextsByID(ctx, q, "outbox_events", "type", ids); });
}

std::int64_t DeleteDispatchedOutboxEventsOfType(const Context& ctx, Querier& q, std::string_view type, Instant before) {
  return Write("delete dispatched outbox events", [&] {
    return q.Exec(ctx,
                  "DELETE FROM outbox_events WHERE type = $1 AND dispatched_at IS NOT NULL AND created_at < $2 AND "
                  "NOT EXISTS (SELECT 1 FROM webhook_deliveries d WHERE d.event_id = outbox_events.id)",
                  {type, before});
  });
}

std::vector<OutboxEvent> ListPendingOutboxEvents(const Context& ctx, Querier& q, int limit) {
  std::vector<OutboxEvent> out;
  errors::Prefixed("store: list pending outbox events", [&] {
    auto rs = q.Query(
        ctx,
        fmt::format("SELECT {} FROM outbox_events WHERE dispatched_at IS NULL ORDER BY id LIMIT $1", kOutboxColumns),
        {limit > 0 ? limit : 100});
    while (auto r = rs.Next()) out.push_back(ScanOutbox(*r));
  });
  return out;
}

bool MarkOutboxEventDispatched(const Context& ctx, Querier& q, std::string_view id, Instant at) {
  if (!PlausibleID(id)) return false;
  return Write("mark outbox event dispatched", [&] {
           return q.Exec(ctx, "UPDATE outbox_events SET dispatched_at = $1 WHERE id = $2 AND dispatched_at IS NULL",
                         {at, id});
         }) == 1;
}

namespace {

constexpr std::size_t kIDChunk = 500;

// fn(placeholders from $first, args with the chunk's ids after the given ones) per chunk of ids.
template <class F>
void ForIDChunks(const std::vector<std::string>& ids, const Args& before, F&& fn) {
  for (std::size_t i = 0; i < ids.size(); i += kIDChunk) {
    const auto end = std::min(ids.size(), i + kIDChunk);
    Args args = before;
    for (auto j = i; j < end; ++j) args.emplace_back(ids[j]);
    fn(Placeholders(before.size() + 1, end - i), args);
  }
}

// An establishment's events, and the events of none as one more group, under one key: the
// expression of the indexes that claims look groups up by.
constexpr std::string_view kNoEstablishment = "'00000000-0000-0000-0000-000000000000'";
std::string GroupOf(std::string_view alias) {
  return fmt::format("COALESCE({}.establishment_id, {})", alias, kNoEstablishment);
}

// A live claim on an event of the group whose key is the expression. On PostgreSQL, OFFSET 0 keeps
// it a lookup of that group's claims: as a join, with statistics taken while nothing was claimed,
// the planner reads every live claim (or every pending event) for each group it checks.
std::string LiveClaimOn(std::string_view key, std::string_view now, bool postgres) {
  return fmt::format("EXISTS (SELECT 1 FROM outbox_events c WHERE c.dispatched_at IS NULL AND c.claimed_until IS NOT "
                     "NULL AND {} = {} AND c.claimed_until > {}{})",
                     GroupOf("c"), key, now, postgres ? " OFFSET 0" : "");
}

// "Still pending" for events looked up by id, in a form that no partial index on pending events
// matches. Statistics are mostly taken while next to nothing is pending, so such an index looks
// empty, and during a backlog the planner would read all of it rather than look the ids up by key.
constexpr std::string_view kStillPending = "(dispatched_at IS NULL) IS TRUE";

// Any constant: the class of the advisory locks a claim takes on groups (of two keys, so apart
// from every lock of one key).
constexpr int kClaimLockClass = 0x76656c6d;

// Up to want groups besides the ones held, oldest pending event first, that no live claim holds
// and whose lock this transaction now holds. The groups come off the pending index one key at a
// time; their locks are tried in that order and only until want of them are held, so that claims
// running at once spread over the groups (OFFSET 0 keeps the lock out of the sorted subquery).
std::vector<std::string> LockFreeGroups(const Context& ctx, Tx& tx, Instant now, std::size_t want,
                                        const std::string& held) {
  std::vector<std::string> out;
  auto rs = tx.Query(
      ctx,
      fmt::format("WITH RECURSIVE g(k) AS ("
                  "(SELECT {0} FROM outbox_events o WHERE o.dispatched_at IS NULL ORDER BY 1 LIMIT 1) UNION ALL "
                  "SELECT (SELECT {0} FROM outbox_events o WHERE o.dispatched_at IS NULL AND {0} > g.k ORDER BY 1 "
                  "LIMIT 1) FROM g WHERE g.k IS NOT NULL) "
                  "SELECT f.k::text FROM (SELECT g.k, (SELECT o.id FROM outbox_events o WHERE o.dispatched_at IS NULL "
                  "AND {0} = g.k ORDER BY o.id LIMIT 1) AS first FROM g WHERE g.k IS NOT NULL "
                  "AND g.k <> ALL ($3::uuid[]) AND NOT {1} ORDER BY first OFFSET 0) f "
                  "WHERE pg_try_advisory_xact_lock({2}, hashtext(f.k::text)) LIMIT $2",
                  GroupOf("o"), LiveClaimOn("g.k", "$1", true), kClaimLockClass),
      {now, static_cast<std::int64_t>(want), held});
  while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
  return out;
}

// The groups as a PostgreSQL array.
std::string GroupArray(const std::vector<std::string>& groups) { return fmt::format("{{{}}}", fmt::join(groups, ",")); }

// Claims the oldest pending events of the groups, up to limit of them, those of a group always
// from its oldest on, passing over a group that a live claim holds.
void ClaimGroups(const Context& ctx, Tx& tx, const std::vector<std::string>& groups, std::size_t limit, Instant now,
                 Instant until, std::vector<OutboxEvent>& out) {
  auto rs = tx.Query(
      ctx,
      fmt::format("UPDATE outbox_events SET claimed_until = $1 WHERE {} AND id IN ("
                  "SELECT p.id FROM unnest($3::uuid[]) AS l(k) CROSS JOIN LATERAL (SELECT o.id FROM outbox_events o "
                  "WHERE o.dispatched_at IS NULL AND {} = l.k ORDER BY o.id LIMIT $4) p WHERE NOT {} "
                  "ORDER BY p.id LIMIT $4) RETURNING {}",
                  kStillPending, GroupOf("o"), LiveClaimOn("l.k", "$2", true), kOutboxColumns),
      {until, now, GroupArray(groups), static_cast<std::int64_t>(limit)});
  while (auto r = rs.Next()) out.push_back(ScanOutbox(*r));
}

// How many rounds of locking groups one claim goes through at most to fill its batch.
constexpr int kClaimRounds = 4;

}  // namespace

std::vector<OutboxEvent> ClaimOutboxEvents(const Context& ctx, DB& db, int limit, Instant now, Instant until) {
  std::vector<OutboxEvent> out;
  const std::size_t batch = limit > 0 ? static_cast<std::size_t>(limit) : 100;
  errors::Prefixed("store: claim outbox events", [&] {
    if (!db.IsPostgres()) {
      // One process, whose claims BEGIN IMMEDIATE puts in one line.
      RunInTx(ctx, db, [&](Tx& tx) {
        auto rs = tx.Query(ctx,
                           fmt::format("UPDATE outbox_events SET claimed_until = $1 WHERE id IN (SELECT o.id FROM "
                                       "outbox_events o WHERE o.dispatched_at IS NULL AND NOT {} ORDER BY o.id LIMIT "
                                       "$3) RETURNING {}",
                                       LiveClaimOn(GroupOf("o"), "$2", false), kOutboxColumns),
                           {until, now, static_cast<std::int64_t>(batch)});
        while (auto r = rs.Next()) out.push_back(ScanOutbox(*r));
      });
    } else {
      RunInTx(ctx, db, [&](Tx& tx) {
        // Only the holder of a group's lock claims its events. Each round claims in a statement
        // after its locks, which sees every claim committed by an earlier holder and passes
        // over a group held that way.
        std::vector<std::string> held;
        std::size_t want = 1;
        for (int round = 0; round < kClaimRounds && out.size() < batch; ++round) {
          auto fresh = LockFreeGroups(ctx, tx, now, want, GroupArray(held));
          if (fresh.empty()) break;
          ClaimGroups(ctx, tx, fresh, batch - out.size(), now, until, out);
          held.insert(held.end(), fresh.begin(), fresh.end());
          if (fresh.size() < want) break;  // no other group to be had
          // Enough groups to fill the batch if they hold as many events as the ones so far did.
          const auto per = out.empty() ? batch : std::max<std::size_t>(1, out.size() / held.size());
          want = (batch - out.size() + per - 1) / per;
        }
      });
    }
  });
  std::ranges::sort(out, {}, &OutboxEvent::ID);
  return out;
}

std::vector<std::string> MarkOutboxEventsDispatched(const Context& ctx, Querier& q, const std::vector<std::string>& ids,
                                                    Instant at) {
  std::vector<std::string> marked;
  Write("mark outbox events dispatched", [&] {
    ForIDChunks(ids, {at}, [&](const std::string& in, const Args& args) {
      auto rs = q.Query(ctx,
                        fmt::format("UPDATE outbox_events SET dispatched_at = $1 WHERE {} AND id IN ({}) RETURNING id",
                                    kStillPending, in),
                        args);
      while (auto r = rs.Next()) marked.push_back(r->Get<std::string>(0));
    });
  });
  return marked;
}

void ReleaseOutboxClaims(const Context& ctx, Querier& q, const std::vector<std::string>& ids) {
  Write("release outbox claims", [&] {
    ForIDChunks(ids, {}, [&](const std::string& in, const Args& args) {
      q.Exec(ctx,
             fmt::format("UPDATE outbox_events SET claimed_until = NULL WHERE {} AND id IN ({})", kStillPending, in),
             args);
    });
  });
}

namespace {

// A position at the end of its mark.
constexpr std::int64_t kMarkDone = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kLastID = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// The newest mark: its number, the end of its snapshot (no transaction from there on was in it)
// and the transactions still running in it, as an array literal. Nothing before the first mark.
struct Mark {
  std::int64_t seq = 0;
  std::int64_t xmax = 0;
  std::string running;
};
std::optional<Mark> NewestMark(const Context& ctx, Querier& q) {
  auto r = q.QueryRow(ctx,
                      "SELECT seq, pg_snapshot_xmax(s)::text::bigint, ARRAY(SELECT pg_snapshot_xip(s)::text::bigint)::text "
                      "FROM (SELECT seq, snapshot::pg_snapshot AS s FROM outbox_stream ORDER BY seq DESC LIMIT 1) m");
  if (!r) return std::nullopt;
  return Mark{r->Get<std::int64_t>(0), r->Get<std::int64_t>(1), r->Get<std::string>(2)};
}

// The writing transactions that the statement's snapshot sees and the mark did not: those running
// in it, and those that began after it. Both are lookups of the (tx, id) index.
constexpr std::string_view kUnmarked =
    "SELECT tx FROM outbox_events WHERE tx = ANY ($1::bigint[]) UNION SELECT tx FROM outbox_events WHERE tx >= $2::bigint";

// How many marks one read looks at, at most.
constexpr int kMarksARead = 64;

}  // namespace

void MarkOutboxStream(const Context& ctx, DB& db) {
  Write("mark outbox stream", [&] {
    RunInTx(ctx, db, [&](Tx& tx) {
      // The lock leaves plain reads of the marks alone; each statement after it sees the mark of
      // the holder before, so that every mark begins where the one before ended.
      tx.Exec(ctx, "SET LOCAL lock_timeout = '2s'");
      tx.Exec(ctx, "LOCK TABLE outbox_stream IN EXCLUSIVE MODE");
      auto newest = NewestMark(ctx, tx);
      if (!newest) {
        tx.Exec(ctx, "INSERT INTO outbox_stream (seq, snapshot, txs, created_at) "
                     "VALUES (1, pg_current_snapshot()::text, '{}', now())");
        return;
      }
      // One statement, so that the snapshot kept is the one the transactions were found in.
      auto added = tx.Exec(ctx,
                           fmt::format("WITH fresh AS ({}) INSERT INTO outbox_stream (seq, snapshot, txs, created_at) "
                                       "SELECT $3::bigint, pg_current_snapshot()::text, "
                                       "(SELECT array_agg(tx ORDER BY tx) FROM fresh)::text, now() "
                                       "WHERE EXISTS (SELECT 1 FROM fresh)",
                                       kUnmarked),
                           {newest->running, newest->xmax, newest->seq + 1});
      // Readers are at most a poll behind; an hour of marks is plenty. The oldest go now and then.
      if (added == 1 && (newest->seq + 1) % 256 == 0) {
        tx.Exec(ctx,
                "DELETE FROM outbox_stream WHERE seq < (SELECT seq FROM outbox_stream "
                "WHERE created_at > now() - interval '1 hour' ORDER BY seq LIMIT 1)");
      }
    });
  });
}

OutboxPosition OutboxStreamHead(const Context& ctx, Querier& q) {
  return Read("outbox stream head", [&] {
    auto newest = NewestMark(ctx, q);
    return OutboxPosition{newest ? newest->seq : 0, kMarkDone, std::string(kLastID)};
  });
}

std::vector<OutboxEvent> ReadCommittedOutboxEvents(const Context& ctx, Querier& q, OutboxPosition& after, int limit) {
  std::vector<OutboxEvent> out;
  auto pos = after;
  Read("read committed outbox events", [&] {
    // A mark with nothing left after the position still comes back, as one empty row, so that
    // the position moves past it.
    auto rs = q.Query(
        ctx,
        fmt::format("SELECT o.*, m.seq FROM (SELECT seq, txs FROM outbox_stream WHERE seq >= $1 ORDER BY seq LIMIT {}) m "
                    "LEFT JOIN LATERAL (SELECT {}, claimed_until, tx FROM outbox_events e "
                    "WHERE e.tx = ANY (m.txs::bigint[]) AND (m.seq, e.tx, e.id) > ($2, $3, $4::uuid)) o ON TRUE "
                    "ORDER BY m.seq, o.tx, o.id LIMIT $5",
                    kMarksARead, kOutboxColumns),
        {pos.tx == kMarkDone ? pos.mark + 1 : pos.mark, pos.mark, pos.tx, pos.id, limit > 0 ? limit : 500});
    while (auto r = rs.Next()) {
      const auto mark = r->Get<std::int64_t>(11);
      if (!r->Get<std::optional<std::string>>(0)) {
        pos = {mark, kMarkDone, std::string(kLastID)};
        continue;
      }
      auto e = ScanOutbox(*r);
      pos = {mark, r->Get<std::int64_t>(10), e.ID};
      // Born dispatched (a test post, a demo's events): never claimed, never streamed.
      if (e.DispatchedAt && !r->Get<std::optional<Instant>>(9)) continue;
      out.push_back(std::move(e));
    }
  });
  after = pos;
  return out;
}

bool OutboxStreamBehind(const Context& ctx, Querier& q, const OutboxPosition& at) {
  return Read("outbox stream behind", [&] {
    auto newest = NewestMark(ctx, q);
    if (!newest) return false;
    if (newest->seq > at.mark || (newest->seq == at.mark && at.tx != kMarkDone)) return true;
    return q.QueryRow(ctx, fmt::format("SELECT 1 FROM ({}) f LIMIT 1", kUnmarked), {newest->running, newest->xmax})
        .has_value();
  });
}

std::int64_t MarkEstablishmentEventsDispatched(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               Instant at) {
  scope.MustBeValid();
  return errors::Prefixed("mark demo events dispatched", [&] {
    return q.Exec(ctx,
                  "UPDATE outbox_events SET dispatched_at = $1 WHERE establishment_id = $2 AND dispatched_at IS NULL",
                  {at, scope.ID()});
  });
}

bool BookingIsTest(const Context& ctx, Querier& q, std::string_view booking_id) {
  return IsTestRow(ctx, q, "bookings", booking_id);
}

bool PaymentIsTest(const Context& ctx, Querier& q, std::string_view payment_id) {
  return IsTestRow(ctx, q, "payments", payment_id);
}

const std::string_view kAuditEntryColumns = kAuditColumns;
AuditEntry ScanAuditEntry(const Row& r) { return ScanAudit(r); }

void InsertAuditEntry(const Context& ctx, Querier& q, const AuditEntry& a) {
  q.Exec(ctx,
         "INSERT INTO audit_log (id, establishment_id, actor_type, actor_id, action, entity_type, entity_id, diff, ip, "
         "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
         {a.ID, NullIfEmpty(a.EstablishmentID), a.ActorType, NullIfEmpty(a.ActorID), a.Action, a.EntityType,
          NullIfEmpty(a.EntityID), a.Diff, a.IP, a.CreatedAt});
}

std::vector<AuditEntry> ListEntityAudit(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view entity_type, std::string_view entity_id) {
  scope.MustBeValid();
  std::vector<AuditEntry> out;
  errors::Prefixed("store: list entity audit", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM audit_log WHERE establishment_id = $1 AND entity_type = $2 AND "
                                  "entity_id = $3 ORDER BY created_at, id",
                                  kAuditColumns),
                      {scope.ID(), entity_type, entity_id});
    while (auto r = rs.Next()) out.push_back(ScanAudit(*r));
  });
  return out;
}

}  // namespace velmora::store
