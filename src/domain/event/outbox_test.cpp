/*
 * Checks on every available dialect what Outbox writes, refuses and flags as test data. Each test
 * starts from the fixture's own new database, so the counts of pending events begin at zero.
 * Events go in through Outbox and are mostly read back from the store, because the returned Event
 * alone would not show what was saved.
 */
#include "domain/event/outbox.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "domain/event/fixture_testing.h"
#include "domain/event/records.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

using namespace std::chrono_literals;
using testing::kT0;

class OutboxTest : public testing::DBTest {
 protected:
  // Drops the four characters of "evt_" to get the row id. Throws when the row does not exist,
  // which the transaction test relies on.
  store::OutboxEvent Row(const Event& e) { return store::GetOutboxEvent(ctx_, db(), e.ID.substr(4)); }

  std::string Customer() {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) "
              "VALUES ($1, $2, 'Rossi', $3, $3)",
              {id, est_, kT0});
    return id;
  }
  // Inserts its own customer first, since the booking refers to one. The code is the last 8 of the
  // id's 36 characters, which keeps the codes of several bookings apart.
  std::string Booking(bool test) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, created_at, updated_at, test) VALUES ($1, $2, $3, $4, 'desk', 'confirmed', "
              "'2026-07-01', '2026-07-02', 'FULL', 'multi_day', $5, $5, $6)",
              {id, est_, id.substr(28), Customer(), kT0, test});
    return id;
  }
  // Stands without a booking, so a payment's test mark can be tried independently of any
  // booking's.
  std::string Payment(bool test) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO payments (id, establishment_id, provider, method, direction, amount, status, "
              "business_date, created_at, updated_at, test) VALUES ($1, $2, 'manual', 'cash', 'in', 100, "
              "'succeeded', '2026-07-01', $3, $3, $4)",
              {id, est_, kT0, test});
    return id;
  }

  // Shares the fixture's fake clock, so moving clock_ in a test moves the time of later events.
  Outbox outbox_{clock_};
};

// Each bad type breaks the dotted form in one way: missing or empty parts, a capital, a leading
// digit or underscore, a hyphen, a trailing space. The good ones show that digits and underscores
// are fine inside a part.
TEST_P(OutboxTest, RefusesBadTypesAndWritesNothing) {
  for (std::string_view type : {"", "booking", "Booking.created", "booking.", ".created", "booking..created",
                                "booking.created.", "1booking.created", "booking.Created", "booking.cre-ated",
                                "booking.created ", "booking._x"}) {
    try {
      outbox_.Write(ctx_, db(), type, est_, 1, nlohmann::json{{"a", 1}});
      ADD_FAILURE() << type;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidEvent)) << type;
      EXPECT_EQ(e.Text(), "event: invalid event: type " + Quote(type));
    }
  }
  // The type is checked before the insert, so not one of the refused calls may leave a row.
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 100).empty());
  for (std::string_view type : {"booking.created", "a.b", "cash_session.closed", "x1.y_2.z3", "webhook.test"}) {
    EXPECT_NO_THROW(outbox_.Write(ctx_, db(), type, est_, 1)) << type;
  }
}

TEST_P(OutboxTest, WritesOnePendingRowWithDefaults) {
  // Moves the clock off kT0 by a second and a half, so the times below can only come from the
  // clock, and the half second shows that the store keeps fractions.
  clock_->Set(kT0 + 1500ms);
  auto e = outbox_.Write(ctx_, db(), "booking.created", est_, 0);
  EXPECT_TRUE(e.ID.starts_with("evt_"));
  EXPECT_TRUE(IsUUID(e.ID.substr(4)));
  EXPECT_EQ(e.Type, "booking.created");
  EXPECT_EQ(e.EstablishmentID, est_);
  EXPECT_EQ(e.OccurredAt, kT0 + 1500ms);
  EXPECT_EQ(e.Data, "{}");
  EXPECT_EQ(e.Version, 1);
  auto row = Row(e);
  EXPECT_EQ(row.EstablishmentID, est_);
  EXPECT_EQ(row.Payload.Text(), "{}");
  EXPECT_EQ(row.Version, 1);
  EXPECT_EQ(row.OccurredAt, kT0 + 1500ms);
  EXPECT_EQ(row.CreatedAt, kT0 + 1500ms);
  EXPECT_FALSE(row.DispatchedAt);
  EXPECT_FALSE(row.Test);

  // Versions below 1 are raised to 1, negative ones as well as the 0 above.
  EXPECT_EQ(outbox_.Write(ctx_, db(), "booking.created", est_, -4).Version, 1);
  auto v3 = outbox_.Write(ctx_, db(), "config.changed", "", 3, ConfigChange{.Entity = "map", .Change = "updated"});
  EXPECT_EQ(v3.Version, 3);
  EXPECT_EQ(v3.Data, R"({"entity":"map","change":"updated"})");
  EXPECT_EQ(Row(v3).Version, 3);
  EXPECT_EQ(Row(v3).EstablishmentID, "");  // no establishment is NULL
  // Compared as parsed values, so spacing and the order of members in the stored text do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(Row(v3).Payload.Text()), nlohmann::json::parse(v3.Data));
  EXPECT_EQ(outbox_.Write(ctx_, db(), "config.changed", "", 1, nlohmann::json()).Data, "{}");  // null is none
  // Four writes in this test: versions 0, -4 and 3, and the one with null data.
  EXPECT_EQ(store::ListPendingOutboxEvents(ctx_, db(), 100).size(), 4u);
}

TEST_P(OutboxTest, MarshalAndStoreFailures) {
  try {
    // The byte 0xff is never valid in UTF-8. The JSON value can still be built; turning it into
    // text is what fails, so the store is not reached.
    outbox_.Write(ctx_, db(), "customer.updated", est_, 1, nlohmann::json{{"name", "\xff"}});
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("event: marshal data: ")) << e.Text();
  }
  try {  // an establishment that does not exist breaks the foreign key
    outbox_.Write(ctx_, db(), "booking.created", store::NewID(), 1);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("event: write booking.created: store: ")) << e.Text();
  }
  // Neither failure, before the store or inside it, leaves a row behind.
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 100).empty());
}

// Covers both sources of the flag: the type by itself, and the booking or payment the data names.
// One test row is enough, so a test payment beside an ordinary booking is flagged, and so is the
// reverse. Unknown ids, a number in place of an id and data that is an array must be stored as
// ordinary events, without an error.
TEST_P(OutboxTest, TestFlag) {
  auto test_booking = Booking(true), booking = Booking(false);
  auto test_payment = Payment(true), payment = Payment(false);
  struct Case {
    std::string type;
    nlohmann::json data;
    bool test;
  } cases[] = {
      {"establishment.test_mode_enabled", nlohmann::json::object(), true},
      {"establishment.test_data_purged", nlohmann::json::object(), true},
      {"booking.test_bookings_purged", nlohmann::json::object(), true},
      {"booking.test_bookings_purged_again", nlohmann::json::object(), false},
      {"establishment.updated", nlohmann::json::object(), false},
      {"booking.created", {{"booking_id", test_booking}}, true},
      {"booking.created", {{"booking_id", booking}}, false},
      {"payment.succeeded", {{"payment_id", test_payment}, {"booking_id", booking}}, true},
      {"payment.succeeded", {{"payment_id", payment}, {"booking_id", test_booking}}, true},
      {"payment.succeeded", {{"payment_id", payment}}, false},
      {"booking.created", {{"booking_id", store::NewID()}}, false},     // no such row
      {"booking.created", {{"booking_id", "not-an-id"}}, false},
      {"booking.created", {{"booking_id", 7}}, false},
      {"booking.created", nlohmann::json::array({test_booking}), false},
  };
  for (const auto& c : cases) {
    auto e = outbox_.Write(ctx_, db(), c.type, est_, 1, c.data);
    // Read from the stored row, because Insert settles only the part that follows from the type
    // and passes the two ids on to the store.
    EXPECT_EQ(Row(e).Test, c.test) << c.type << " " << c.data.dump();
  }
}

// The second transaction throws after Write has already returned an event, so dropped has an id
// although its row is rolled back. Only the first event may remain pending.
TEST_P(OutboxTest, RowExistsExactlyWhenTheTransactionCommits) {
  Event kept, dropped;
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { kept = outbox_.Write(ctx_, tx, "booking.created", est_, 1); });
  EXPECT_THROW(store::RunInTx(ctx_, db(),
                              [&](store::Tx& tx) {
                                dropped = outbox_.Write(ctx_, tx, "booking.cancelled", est_, 1);
                                throw std::runtime_error("later step failed");
                              }),
               std::runtime_error);
  auto pending = store::ListPendingOutboxEvents(ctx_, db(), 100);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ("evt_" + pending[0].ID, kept.ID);
  EXPECT_THROW(Row(dropped), errors::Error);
}

// Runs the whole suite once for each dialect; SetUp skips those that are not available.
INSTANTIATE_TEST_SUITE_P(Dialects, OutboxTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::event
