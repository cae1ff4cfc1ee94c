// The inventory service's frame: construction, the map editor's allocation check, and the
// shared routines through which every operation words errors, writes events and audit entries.
#include "domain/inventory/service.h"

#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"
#include "domain/inventory/fixture_testing.h"
#include "store/errors.h"

namespace velmora::inventory {

// Reaches the private routines the operations share.
class ServiceTestPeer {
 public:
  static std::exception_ptr Wrap(std::string_view op, std::exception_ptr e) { return Service::wrap(op, e); }
  // The action, entity and diff are fixed here, so a test varies only the service, the principal
  // and the address, then looks for "hold.created" and "h1" in the stored row.
  static void Record(const Service& s, const Context& ctx, store::Querier& q, const auth::Principal* p,
                     std::string_view ip, const store::EstablishmentScope& scope) {
    s.record(ctx, q, p, ip, scope, "hold.created", "hold", "h1", nlohmann::json{{"a", 1}});
  }
  // Builds the change and writes it in one step. The callback sets only holdID and leaves the
  // other owner ids empty, which the payload check on booking_id relies on. The allocation pointer
  // may be null.
  static void Event(const Service& s, const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const Allocation* a) {
    s.writeEvent(ctx, q, scope, "hold.created",
                 s.allocationChange("hold_created", a, [](Service::changeIDs& ids) { ids.holdID = "h1"; }));
  }
};

namespace {

using testing::D;

class Frame : public testing::InventoryTest {};

// Zero and a negative TTL both fall back to the default when the service is constructed, while 3
// minutes comes back unchanged.
TEST_P(Frame, HoldTTLBelowOneNanosecondIsTenMinutes) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    auto deps = NewDeps();
    deps.HoldTTL = ttl;
    EXPECT_EQ(Service(deps).HoldTTL(), std::chrono::minutes(10));
  }
  auto deps = NewDeps();
  deps.HoldTTL = std::chrono::minutes(3);
  EXPECT_EQ(Service(deps).HoldTTL(), std::chrono::minutes(3));
}

// Each of the four spots gets one row, and the cut-off is 1 July. The booking on 1 July counts
// because the first date is included, and the hold expiring a minute after now_ is still live. The
// booking of 30 June is too early, and the hold expiring exactly at now_ has already lapsed.
TEST_P(Frame, SpotsWithFutureAllocationsCountsOnlyLiveRowsFromTheDate) {
  auto live_hold = spots_[0], expired_hold = spots_[1], before = spots_[2];
  auto booked = w_.Spot(a_, map_, zone_, "4");
  auto booking = booking_;
  auto line = line1_;
  auto hold = hold_;
  // The owner columns follow the kind: a hold row carries only the hold id, any other row the
  // booking and its line.
  auto insert = [&](const std::string& spot, const char* day, std::string kind, std::optional<Instant> expires) {
    store::SpotAllocation r;
    r.ID = store::NewID();
    r.SpotID = spot;
    r.Date = D(day);
    r.Slot = "AM";
    r.Kind = kind;
    if (kind == "hold") {
      r.HoldID = hold;
    } else {
      r.BookingID = booking;
      r.BookingLineID = line;
    }
    r.ExpiresAt = expires;
    r.CreatedAt = now_;
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this lambda, so the
    // test body carries on.
    ASSERT_EQ(store::InsertSpotAllocations(ctx_, db(), a_, {r}), 1);
  };
  insert(live_hold, "2026-07-02", "hold", now_ + std::chrono::minutes(1));
  insert(expired_hold, "2026-07-02", "hold", now_);
  insert(before, "2026-06-30", "booking", std::nullopt);
  insert(booked, "2026-07-01", "booking", std::nullopt);

  // The ids go in unsorted and with booked twice, yet the answer must name it once.
  auto got = svc_->SpotsWithFutureAllocations(ctx_, db(), a_, {booked, before, expired_hold, live_hold, booked},
                                              D("2026-07-01"));
  // The order of the generated ids is not fixed by the test, so the expected list is sorted to
  // match the ascending answer.
  std::vector<std::string> want{booked, live_hold};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // An empty id list means no spots, not every spot.
  EXPECT_TRUE(svc_->SpotsWithFutureAllocations(ctx_, db(), a_, {}, D("2026-07-01")).empty());
}

TEST_P(Frame, WrapTurnsStoreNotFoundIntoConfigNotFound) {
  auto e = ServiceTestPeer::Wrap("get hold", std::make_exception_ptr(store::ErrNotFound));
  EXPECT_EQ(errors::Text(e), "inventory: get hold: config: not found");
  EXPECT_TRUE(errors::Is(e, configerr::ErrConfigNotFound));
  // The store's error is replaced, not nested: callers can match only the config error afterwards.
  EXPECT_FALSE(errors::Is(e, store::ErrNotFound));

  // Other errors gain the prefix but keep their identity, so ErrBusy can still be matched.
  auto other = ServiceTestPeer::Wrap("get hold", std::make_exception_ptr(store::ErrBusy));
  EXPECT_EQ(errors::Text(other), "inventory: get hold: store: busy");
  EXPECT_TRUE(errors::Is(other, store::ErrBusy));
  EXPECT_EQ(ServiceTestPeer::Wrap("get hold", nullptr), nullptr);
}

TEST_P(Frame, SentinelsAreConfigConflicts) {
  EXPECT_TRUE(errors::Is(ErrHoldNotActive, configerr::ErrConfigConflict));
  EXPECT_EQ(std::string(ErrHoldNotActive.what()), "config: conflict: l'hold non è più attivo");
  EXPECT_TRUE(errors::Is(ErrSeasonDaysNotOccupied, configerr::ErrConfigConflict));
  // Sharing the conflict parent does not make the two sentinels match each other, so a caller can
  // tell them apart.
  EXPECT_FALSE(errors::Is(ErrSeasonDaysNotOccupied, ErrHoldNotActive));
}

TEST_P(Frame, AuditActorAndAbsentWriters) {
  auth::Principal user;
  user.Kind = "user";
  user.UserID = store::NewID();
  auth::Principal key;
  key.Kind = "api_key";
  key.APIKeyID = store::NewID();
  // The null principal is also given an address, but its expected ip is empty: system entries drop
  // it.
  struct Case {
    const auth::Principal* p;
    std::string type, id, ip;
  } cases[] = {{nullptr, "system", "", ""}, {&user, "user", user.UserID, "10.0.0.9"}, {&key, "api_key", key.APIKeyID, "10.0.0.9"}};
  for (const auto& c : cases) {
    // Emptying the table each round leaves one row, so the unfiltered query reads this case's
    // entry.
    db().Exec(ctx_, "DELETE FROM audit_log");
    ServiceTestPeer::Record(*svc_, ctx_, db(), c.p, "10.0.0.9", a_);
    auto r = db().QueryOne(ctx_, "SELECT actor_type, actor_id, ip, action, entity_type, entity_id FROM audit_log");
    EXPECT_EQ(r.Get<std::string>(0), c.type);
    // Reading through an optional lets a system entry store its missing actor as NULL or as empty
    // text.
    EXPECT_EQ(r.Get<std::optional<std::string>>(1).value_or(""), c.id);
    EXPECT_EQ(r.Get<std::string>(2), c.ip);
    EXPECT_EQ(r.Get<std::string>(3), "hold.created");
    EXPECT_EQ(r.Get<std::string>(5), "h1");
  }

  Allocation a;
  a.SpotIDs = {"s1"};
  a.Dates = {D("2026-07-01"), D("2026-07-02")};
  ServiceTestPeer::Event(*svc_, ctx_, db(), a_, &a);
  auto payload = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT payload FROM outbox_events WHERE type = 'hold.created'").Get<std::string>(0));
  EXPECT_EQ(payload["reason"], "hold_created");
  EXPECT_EQ(payload["hold_id"], "h1");
  EXPECT_EQ(payload["dates"], nlohmann::json({"2026-07-01", "2026-07-02"}));
  // An owner id left empty is omitted from the payload, not written as an empty string.
  EXPECT_FALSE(payload.contains("booking_id"));

  auto bare = NewDeps();
  bare.Audit = nullptr;
  bare.Outbox = nullptr;
  Service quiet(bare);
  // Rows from the steps above must go first, or the zero counts below would prove nothing.
  db().Exec(ctx_, "DELETE FROM audit_log");
  db().Exec(ctx_, "DELETE FROM outbox_events");
  ServiceTestPeer::Record(quiet, ctx_, db(), nullptr, "", a_);
  ServiceTestPeer::Event(quiet, ctx_, db(), a_, nullptr);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log").Get<std::int64_t>(0), 0);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM outbox_events").Get<std::int64_t>(0), 0);
}

// Runs every Frame test once per dialect that TestDialects() returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Frame, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::inventory
