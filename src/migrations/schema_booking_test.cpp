// Migrations 00003 and 00005-00011 on a database that already holds rows: the backfills and the
// rebuild keep and repair what is there, and the keys that guard availability refuse duplicates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/time.h"
#include "core/uuid.h"
#include "migrations/runner.h"
#include "store/testing.h"

namespace velmora::migrations {
namespace {

// Values go into the statements as literals: the same text then suits both dialects (PostgreSQL
// reads a quoted literal as the column's type; SQLite knows TRUE and FALSE).
std::string Q(std::string_view s) { return fmt::format("'{}'", s); }

// Fixture for tests that move the schema forward in stages: UpTo stops at a version, the helpers
// insert rows as that version knows them, and a second UpTo runs the migration under test over
// those rows. The insert helpers answer bare ids without quotes, so each id passes through Q when
// it enters a statement. Exec is for rows that must be accepted, Err for statements that should be
// refused.
class SchemaBookingTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = std::make_unique<store::TestDB>(GetParam());
  }
  store::DB& db() { return *t_->db; }
  bool pg() const { return GetParam() == "postgres"; }

  // Applies the embedded migrations up to and including `last`, on top of what is applied. Until
  // the core migration is in the embedded set, the few core columns these rows need stand in for it.
  void UpTo(std::int64_t last) {
    // The runner gets only the front part of the embedded set, so UpTo(7) followed by UpTo(8)
    // applies just version 8. The versions given within one test must not go down: with a set
    // ending below the database's version the runner throws SchemaNewerError.
    std::vector<Migration> set;
    const auto& embedded = Embedded(GetParam());
    if (embedded.empty() || embedded.front().version != 1) {
      // These two types fill {0} and {1} in the text below. SQLite has no uuid or timestamptz type
      // of its own, so both are plain TEXT there.
      std::string id = pg() ? "uuid" : "TEXT", at = pg() ? "timestamptz" : "TEXT";
      set.push_back(Migration{1, "00001_core", fmt::format(R"(
CREATE TABLE organizations (id {0} PRIMARY KEY, name TEXT NOT NULL, created_at {1} NOT NULL, updated_at {1} NOT NULL);
CREATE TABLE establishments (id {0} PRIMARY KEY, organization_id {0} NOT NULL REFERENCES organizations (id),
  slug TEXT NOT NULL, name TEXT NOT NULL, created_at {1} NOT NULL, updated_at {1} NOT NULL);
CREATE TABLE users (id {0} PRIMARY KEY);
CREATE TABLE devices (id {0} PRIMARY KEY, establishment_id {0} NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  name TEXT NOT NULL);
)", id, at), "", false});
    }
    for (const auto& m : embedded)
      if (m.version <= last) set.push_back(m);
    Runner(db(), std::move(set)).Up(ctx);
  }
  // Lets the exception out, so a row that a test depends on ends that test at once when it is
  // refused.
  void Exec(const std::string& sql) { db().Exec(ctx, sql); }
  // Reads the first column of one row as an integer, so it serves for any single number, such as
  // the "used" counter further down, and not only for count(*).
  std::int64_t Count(const std::string& sql) { return db().QueryOne(ctx, sql).Get<std::int64_t>(0); }
  // Answers "" when the statement was accepted. Any error text counts as a refusal, so a statement
  // passed here has to be valid in everything except the rule being tested.
  std::string Err(const std::string& sql) {
    try {
      db().Exec(ctx, sql);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The organization goes in first because the establishment references it. The creation time is a
  // parameter because the register backfill copies it, and that test needs a different one for
  // each establishment.
  std::string Establishment(std::string_view createdAt = "2026-01-10T08:00:00.000000Z") {
    auto org = NewUUIDv7(), id = NewUUIDv7();
    Exec(fmt::format("INSERT INTO organizations (id, name, created_at, updated_at) VALUES ({}, 'Lido', {}, {})",
                     Q(org), Q(createdAt), Q(createdAt)));
    // The slug takes the last 12 of the id's 36 characters. A version 7 UUID begins with its
    // timestamp, so ids made close together can share their first characters, while the tail is
    // random.
    Exec(fmt::format("INSERT INTO establishments (id, organization_id, slug, name, created_at, updated_at) "
                     "VALUES ({}, {}, {}, 'Lido', {}, {})",
                     Q(id), Q(org), Q("lido-" + id.substr(24)), Q(createdAt), Q(createdAt)));
    return id;
  }
  // Needs a schema that already has the customers table. The customer starts with no ledger rows,
  // which the credit test uses for its "empty" case.
  std::string Customer(const std::string& est) {
    auto id = NewUUIDv7();
    Exec(fmt::format("INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) "
                     "VALUES ({}, {}, 'Rossi', {}, {})",
                     Q(id), Q(est), Q(kAt), Q(kAt)));
    return id;
  }

  // The beach of one establishment: a map, a zone, two spots, a pool, a pack, a customer.
  struct Beach {
    // Bare ids in the order in which NewBeach initialises them by position; a member added in the
    // middle has to be added there as well.
    std::string est, zone, spot1, spot2, pool, pack, customer;
  };
  Beach NewBeach() {
    // A braced list is evaluated from left to right, so the establishment row exists before
    // anything below names it. The other ids are only generated here, and the customer stays empty
    // until its row is inserted at the end.
    Beach b{Establishment(), NewUUIDv7(), NewUUIDv7(), NewUUIDv7(), NewUUIDv7(), NewUUIDv7(), ""};
    // The map's id is not kept in Beach, since only the spots inserted below refer to it.
    auto map = NewUUIDv7();
    Exec(fmt::format("INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) "
                     "VALUES ({}, {}, 10, 10, {}, {})",
                     Q(map), Q(b.est), Q(kAt), Q(kAt)));
    Exec(fmt::format("INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) "
                     "VALUES ({}, {}, 'A', 'seat', {}, {})",
                     Q(b.zone), Q(b.est), Q(kAt), Q(kAt)));
    // The spots come after the map and the zone because each row names both. They differ only in
    // id and label.
    for (const auto& [spot, label] : {std::pair{b.spot1, "1"}, std::pair{b.spot2, "2"}})
      Exec(fmt::format("INSERT INTO spots (id, establishment_id, map_id, zone_id, label, created_at, updated_at) "
                       "VALUES ({}, {}, {}, {}, {}, {}, {})",
                       Q(spot), Q(b.est), Q(map), Q(b.zone), Q(label), Q(kAt), Q(kAt)));
    Exec(fmt::format("INSERT INTO pools (id, establishment_id, component_code, created_at, updated_at) "
                     "VALUES ({}, {}, 'sunbed', {}, {})",
                     Q(b.pool), Q(b.est), Q(kAt), Q(kAt)));
    Exec(fmt::format("INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ({}, {}, 'P', {}, {})",
                     Q(b.pack), Q(b.est), Q(kAt), Q(kAt)));
    b.customer = Customer(b.est);
    return b;
  }
  // A confirmed booking with one line on spot1; answers {booking, line}.
  std::pair<std::string, std::string> Booking(const Beach& b, std::string_view code) {
    // The booking row is inserted before its line, which refers to it. Calling this twice for one
    // beach puts two lines on spot1 for the same dates, and that is accepted: occupancy per half
    // day is guarded by spot_allocations, to which nothing is added here.
    auto id = NewUUIDv7(), line = NewUUIDv7();
    Exec(fmt::format("INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, "
                     "ends_on, slots, formula, created_at, updated_at) VALUES ({}, {}, {}, {}, 'desk', 'confirmed', "
                     "'2026-07-01', '2026-07-02', 'FULL', 'multi_day', {}, {})",
                     Q(id), Q(b.est), Q(code), Q(b.customer), Q(kAt), Q(kAt)));
    Exec(fmt::format("INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, spot_id, "
                     "assignment_status, created_at, updated_at) VALUES ({}, {}, {}, {}, {}, {}, 'assigned', {}, {})",
                     Q(line), Q(b.est), Q(id), Q(b.pack), Q(b.zone), Q(b.spot1), Q(kAt), Q(kAt)));
    return {id, line};
  }
  // Inserts only the hold itself, for 1 July and with an expiry at kLater. Allocations that belong
  // to it are left to each test.
  std::string Hold(const Beach& b) {
    auto id = NewUUIDv7();
    Exec(fmt::format("INSERT INTO holds (id, establishment_id, starts_on, ends_on, slots, expires_at, created_at, "
                     "updated_at) VALUES ({}, {}, '2026-07-01', '2026-07-01', 'FULL', {}, {}, {})",
                     Q(id), Q(b.est), Q(kLater), Q(kAt), Q(kAt)));
    return id;
  }

  // Times are written in UTC at a fixed width with six fraction digits, so where SQLite keeps them
  // as TEXT their text order is also their time order.
  static constexpr std::string_view kAt = "2026-06-01T09:00:00.000000Z";
  // Ten minutes after kAt, so an expiry lies after the creation time of its row.
  static constexpr std::string_view kLater = "2026-06-01T09:10:00.000000Z";
  Context ctx = Context::Background();
  std::unique_ptr<store::TestDB> t_;
};

// Dereferences the parse result directly, so it is meant for literals known to parse. Comparing
// Instants instead of text makes "30:00.25Z" equal to a stored "30:00.250000Z".
Instant At(std::string_view text) { return *ParseRFC3339(text); }

// Version 8 rebuilds the credit ledger, lifts negative sums to zero with an adjustment row and
// adds a balance row per customer. The test fills the ledger at version 7, checks the repair, and
// then tries the rules of the new tables one at a time.
TEST_P(SchemaBookingTest, CreditRebuildRepairsNegativeLedgers) {
  UpTo(7);
  auto est = Establishment();
  // Three ledgers for three outcomes: "negative" sums to 500 - 800 + 100 = -200 and needs repair,
  // "positive" sums to 200 - 50 = 150 and must be left alone, and "empty" has no rows at all.
  auto negative = Customer(est), positive = Customer(est), empty = Customer(est);
  auto credit = [&](const std::string& customer, int amount, std::string_view source, std::string_view at) {
    Exec(fmt::format("INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, created_at) "
                     "VALUES ({}, {}, {}, {}, {}, {})",
                     Q(NewUUIDv7()), Q(est), Q(customer), amount, Q(source), Q(at)));
  };
  credit(negative, 500, "manual", "2026-06-01T09:00:00.000000Z");
  // The latest row by time is deliberately not the last one inserted. A repair stamped by
  // insertion order would carry 2 June instead of 3 June and fail the check below.
  credit(negative, -800, "redemption", "2026-06-03T18:30:00.250000Z");
  credit(negative, 100, "weather", "2026-06-02T12:00:00.000000Z");
  credit(positive, 200, "cancellation", "2026-06-04T10:00:00.000000Z");
  credit(positive, -50, "redemption", "2026-06-05T10:00:00.000000Z");

  UpTo(8);
  // Old rows survive the rebuild (SQLite) untouched.
  EXPECT_EQ(Count("SELECT count(*) FROM customer_credits WHERE reference_credit_id IS NULL AND source <> 'adjustment'"),
            5);
  auto repair = db().QueryOne(ctx, fmt::format("SELECT id, amount, note, created_at, booking_id FROM customer_credits "
                                               "WHERE customer_id = {} AND source = 'adjustment'",
                                               Q(negative)));
  // This id is produced by the migration and not by NewUUIDv7, so its form is checked: lower-case
  // hex in groups of 8, 4, 4, 4 and 12. In a TEXT column nothing else would reject a malformed
  // one.
  EXPECT_TRUE(std::regex_match(repair.Get<std::string>(0),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << repair.Get<std::string>(0);
  // The ledger stood at -200, so the adjustment is +200 and brings the sum to exactly zero.
  EXPECT_EQ(repair.Get<std::int64_t>(1), 200);
  EXPECT_EQ(repair.Get<std::string>(2), "Rettifica automatica (migrazione 00008): saldo negativo riportato a zero");
  // The repair takes the time of the customer's latest ledger row, not the time of the migration,
  // so the outcome does not depend on when it is run.
  EXPECT_EQ(repair.Get<Instant>(3), At("2026-06-03T18:30:00.25Z"));
  EXPECT_FALSE(repair.Get<std::optional<std::string>>(4).has_value());
  // A sum of 150 is not negative, so no adjustment may appear for this customer.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM customer_credits WHERE customer_id = {} AND source = 'adjustment'",
                              Q(positive))),
            0);

  // One balance row per customer with a ledger, equal to its sum, stamped with its latest row.
  EXPECT_EQ(Count("SELECT count(*) FROM customer_credit_balances"), 2);
  // Runs a new query on each call. Both columns of the key are given, and QueryOne reads the
  // single row expected for them.
  auto balance = [&](const std::string& customer) {
    return db().QueryOne(ctx, fmt::format("SELECT balance, updated_at FROM customer_credit_balances "
                                          "WHERE establishment_id = {} AND customer_id = {}",
                                          Q(est), Q(customer)));
  };
  // The stored balance includes the repair row: 500 - 800 + 100 + 200 = 0. Had it been computed
  // before the repair, it would be -200.
  EXPECT_EQ(balance(negative).Get<std::int64_t>(0), 0);
  EXPECT_EQ(balance(negative).Get<Instant>(1), At("2026-06-03T18:30:00.25Z"));
  EXPECT_EQ(balance(positive).Get<std::int64_t>(0), 150);
  // A customer without ledger rows gets no balance row, so code that reads this table has to
  // expect its absence as well as a zero.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM customer_credit_balances WHERE customer_id = {}", Q(empty))), 0);

  // The rebuilt ledger's rules.
  auto grant = NewUUIDv7();
  // The id is kept because the expiry rows below must name this grant.
  Exec(fmt::format("INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, expires_on, "
                   "created_at) VALUES ({}, {}, {}, 300, 'goodwill', '2026-08-31', {})",
                   Q(grant), Q(est), Q(positive), Q(kAt)));
  // Each call generates a new id, so a refusal is never caused by the primary key. An empty ref
  // becomes an unquoted NULL, since a quoted empty string would be a value and not an absent
  // reference.
  auto row = [&](int amount, std::string_view source, std::string_view ref) {
    return fmt::format("INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, "
                       "reference_credit_id, created_at) VALUES ({}, {}, {}, {}, {}, {}, {})",
                       Q(NewUUIDv7()), Q(est), Q(positive), amount, Q(source), ref.empty() ? "NULL" : Q(ref), Q(kAt));
  };
  EXPECT_NE(Err(row(-10, "goodwill", "")), "") << "goodwill is never negative";
  EXPECT_NE(Err(row(10, "redemption", "")), "") << "redemption is never positive";
  EXPECT_NE(Err(row(-10, "expiry", "")), "") << "an expiry names its grant";
  EXPECT_NE(Err(row(-10, "manual", grant)), "") << "only an expiry names a grant";
  EXPECT_NE(Err(row(-10, "bonus", "")), "") << "unknown source";
  // The accepted write-off has to come before the next check, which repeats it under another id
  // and must then fail because the grant is already named by an expiry.
  EXPECT_EQ(Err(row(-300, "expiry", grant)), "");
  EXPECT_NE(Err(row(-300, "expiry", grant)), "") << "a grant is written off once";
  // One more than the balance: 150 - 151 = -1. The grant of 300 and its expiry of -300 cancel out,
  // so 150 is also what the ledger sums to here.
  EXPECT_NE(Err(fmt::format("UPDATE customer_credit_balances SET balance = balance - 151 WHERE customer_id = {}",
                            Q(positive))),
            "");
  // A second row for the same establishment and customer; its balance of 0 is valid in itself, so
  // the key is what refuses it.
  EXPECT_NE(Err(fmt::format("INSERT INTO customer_credit_balances (establishment_id, customer_id, balance, "
                            "updated_at) VALUES ({}, {}, 0, {})",
                            Q(est), Q(positive), Q(kAt))),
            "");
}

// Version 9 turns the register name written on each cash session into a row of cash_registers and
// links the sessions to it. Sessions are inserted at version 8, where only the text exists, and
// the registers, the links and the new constraints are checked afterwards.
TEST_P(SchemaBookingTest, RegisterBackfillMakesSessionsBelongToRegisters) {
  UpTo(8);
  auto est = Establishment("2025-11-02T07:00:00.000000Z");
  auto other = Establishment("2025-12-24T07:00:00.000000Z");
  // closed_at, counted_totals and difference change together: all NULL for an open session, all
  // set for a closed one, which closes at its opening time. The "'{}'" is an argument and not part
  // of the format string, so its braces reach the database unchanged as an empty JSON object.
  auto session = [&](const std::string& e, std::string_view reg, std::string_view openedAt, bool open) {
    auto id = NewUUIDv7();
    Exec(fmt::format("INSERT INTO cash_sessions (id, establishment_id, register, opened_at, closed_at, "
                     "counted_totals, difference, created_at, updated_at) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {})",
                     Q(id), Q(e), Q(reg), Q(openedAt), open ? "NULL" : Q(openedAt), open ? "NULL" : "'{}'",
                     open ? "NULL" : "0", Q(openedAt), Q(openedAt)));
    return id;
  };
  auto main1 = session(est, "main", "2026-06-01T08:00:00.000000Z", true);
  auto bar1 = session(est, "bar", "2026-06-03T08:00:00.000000Z", false);
  // Inserted after bar1 but opened earlier, on 30 May against 3 June. The two sessions must share
  // one "bar" register, dated from the earlier of them.
  auto bar2 = session(est, "bar", "2026-05-30T08:00:00.000000Z", true);

  UpTo(9);
  struct Want {
    std::string est, code, name;
    bool isDefault;
    int sortOrder;
    std::string_view createdAt;
  };
  // The main register takes the establishment's creation time, not that of its first session. A
  // register known only from sessions takes the earliest of those and keeps its code as its name.
  // The second establishment has no sessions at all and still gets a default main register.
  for (const auto& w : {Want{est, "main", "Cassa principale", true, 0, "2025-11-02T07:00:00Z"},
                        Want{est, "bar", "bar", false, 10, "2026-05-30T08:00:00Z"},
                        Want{other, "main", "Cassa principale", true, 0, "2025-12-24T07:00:00Z"}}) {
    SCOPED_TRACE(w.code);
    auto r = db().QueryOne(ctx, fmt::format("SELECT name, active, is_default, sort_order, version, created_at, "
                                            "updated_at, id FROM cash_registers WHERE establishment_id = {} AND code = {}",
                                            Q(w.est), Q(w.code)));
    EXPECT_EQ(r.Get<std::string>(0), w.name);
    EXPECT_TRUE(r.Get<bool>(1));
    EXPECT_EQ(r.Get<bool>(2), w.isDefault);
    EXPECT_EQ(r.Get<std::int64_t>(3), w.sortOrder);
    EXPECT_EQ(r.Get<std::int64_t>(4), 1);
    EXPECT_EQ(r.Get<Instant>(5), At(w.createdAt));
    EXPECT_EQ(r.Get<Instant>(6), At(w.createdAt));
    EXPECT_EQ(r.Get<std::string>(7).size(), 36u);
  }
  // Two registers for the first establishment and one for the other. A fourth would mean that the
  // two "bar" sessions had been given a register each.
  EXPECT_EQ(Count("SELECT count(*) FROM cash_registers"), 3);
  // The join goes through the new register_id and compares the code with the old text, so each
  // session is shown to be linked to the right register and not just to some register.
  for (const auto& [id, code] : {std::pair{main1, "main"}, std::pair{bar1, "bar"}, std::pair{bar2, "bar"}})
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM cash_sessions cs JOIN cash_registers cr ON cr.id = cs.register_id "
                                "WHERE cs.id = {} AND cr.establishment_id = {} AND cr.code = {}",
                                Q(id), Q(est), Q(code))),
              1);

  // From now on a session names a register of its own establishment.
  auto otherMain = db().QueryOne(ctx, fmt::format("SELECT id FROM cash_registers WHERE establishment_id = {}", Q(other)))
                       .Get<std::string>(0);
  // The text column holds the valid name 'main' each time, so only the register_id can decide the
  // outcome. An empty argument gives NULL.
  auto insert = [&](std::string_view registerId) {
    return fmt::format("INSERT INTO cash_sessions (id, establishment_id, register, register_id, opened_at, "
                       "created_at, updated_at) VALUES ({}, {}, 'main', {}, {}, {}, {})",
                       Q(NewUUIDv7()), Q(est), registerId.empty() ? "NULL" : Q(registerId), Q(kAt), Q(kAt), Q(kAt));
  };
  // The wording is compared on SQLite only; for PostgreSQL it is enough that the statement is
  // refused.
  const std::string refusal = "cash_sessions.register_id must name a register of the same establishment";
  // Covers both ways in, insert and update, with both bad values: no register at all, and an
  // existing register that belongs to the other establishment. The latter satisfies a plain
  // foreign key, so it takes a further rule to refuse it.
  for (const auto& text : {Err(insert("")), Err(insert(otherMain)),
                           Err(fmt::format("UPDATE cash_sessions SET register_id = NULL WHERE id = {}", Q(bar1))),
                           Err(fmt::format("UPDATE cash_sessions SET register_id = {} WHERE id = {}", Q(otherMain),
                                           Q(bar1)))}) {
    EXPECT_NE(text, "");
    if (!pg()) {
      EXPECT_NE(text.find(refusal), std::string::npos) << text;
    }
  }
  // One open session per register; the "bar" register already has one.
  auto barId = db().QueryOne(ctx, fmt::format("SELECT register_id FROM cash_sessions WHERE id = {}", Q(bar2)))
                   .Get<std::string>(0);
  // Reopening bar1 clears all three closing columns, so the row itself is a well-formed open
  // session. It is refused because bar2 is already open on the same register.
  EXPECT_NE(Err(fmt::format("UPDATE cash_sessions SET closed_at = NULL, counted_totals = NULL, difference = NULL "
                            "WHERE id = {}",
                            Q(bar1))),
            "");
  EXPECT_NE(Err(fmt::format("DELETE FROM cash_registers WHERE id = {}", Q(barId))), "") << "sessions restrict";
  EXPECT_NE(Err(fmt::format("UPDATE cash_registers SET active = FALSE WHERE establishment_id = {} AND code = 'main'",
                            Q(est))),
            "")
      << "the default register stays active";
}

// Each case: a row that must be accepted, then one that the key or check must refuse.
TEST_P(SchemaBookingTest, AvailabilityKeysRefuseDuplicates) {
  UpTo(11);
  // One beach serves all the cases below, and the rows they add pile up on it.
  auto b = NewBeach();
  auto [booking, line] = Booking(b, "VM-1");
  auto [booking2, line2] = Booking(b, "VM-2");
  auto hold = Hold(b);
  // Owner is a hold's id when kind is "hold", and otherwise a booking line's id. The booking is
  // worked out from the line: the first line gives booking, any other owner is taken to be line2
  // and gives booking2. Hold rows carry a hold and an expiry, the other kinds a booking and a
  // line, with the opposite columns NULL.
  auto alloc = [&](std::string_view spot, std::string_view slot, std::string_view kind, std::string_view owner) {
    bool isHold = kind == "hold";
    return fmt::format("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
                       "booking_line_id, hold_id, expires_at, created_at) VALUES ({}, {}, {}, '2026-07-01', {}, {}, "
                       "{}, {}, {}, {}, {})",
                       Q(NewUUIDv7()), Q(b.est), Q(spot), Q(slot), Q(kind),
                       isHold ? "NULL" : Q(owner == line ? booking : booking2), isHold ? "NULL" : Q(owner),
                       isHold ? Q(owner) : "NULL", isHold ? Q(kLater) : "NULL", Q(kAt));
  };
  // Spot, date and half day are fixed, so two calls for one line differ only in id and revoked_at.
  // An empty revokedAt gives NULL, which means the release still stands.
  auto release = [&](std::string_view l, std::string_view bk, std::string_view revokedAt) {
    return fmt::format("INSERT INTO season_releases (id, establishment_id, booking_id, booking_line_id, spot_id, date, "
                       "slot, revoked_at, created_at, updated_at) VALUES ({}, {}, {}, {}, {}, '2026-07-01', 'AM', {}, "
                       "{}, {})",
                       Q(NewUUIDv7()), Q(b.est), Q(bk), Q(l), Q(b.spot1), revokedAt.empty() ? "NULL" : Q(revokedAt),
                       Q(kAt), Q(kAt));
  };
  // The gate token is new on each call, which leaves only the booking and the ticket number to
  // collide.
  auto ticket = [&](std::string_view bk, int number) {
    return fmt::format("INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, "
                       "zone_id, payment_method, gate_token, created_at, updated_at) VALUES ({}, {}, {}, '2026-07-01', "
                       "{}, 'sale', {}, 'cash', {}, {}, {})",
                       Q(NewUUIDv7()), Q(b.est), Q(bk), number, Q(b.zone), Q("GATE" + NewUUIDv7()), Q(kAt), Q(kAt));
  };
  // Starts the morning counter at 1, so that the first decrement in the cases below is allowed (1
  // to 0) and the second is not (0 to -1).
  Exec(fmt::format("INSERT INTO pool_usage (establishment_id, pool_id, date, slot, used, updated_at) "
                   "VALUES ({}, {}, '2026-07-01', 'AM', 1, {})",
                   Q(b.est), Q(b.pool), Q(kAt)));
  // Both members are complete SQL texts. The accepted one may hold several statements, the refused
  // one is a single statement.
  struct Case {
    std::string name, accepted, refused;
  };
  // The order of the cases matters, because accepted rows stay in place for the later ones. The
  // pool decrement, for example, touches only the morning row because the afternoon row arrives
  // with the case after it. Refused rows that lack an expiry or a line use 2 July, a day without
  // allocations, so the key on spot and half day cannot be what stops them. A revoked release does
  // not block a new one, so that case accepts two rows and refuses the third.
  std::vector<Case> cases = {
      {"one row per spot and half day, whatever the kind", alloc(b.spot1, "AM", "booking", line),
       alloc(b.spot1, "AM", "hold", hold)},
      {"the same spot's other half day is free, the same half day is not", alloc(b.spot1, "PM", "hold", hold),
       alloc(b.spot1, "PM", "season", line2)},
      {"a hold row has an expiry", alloc(b.spot2, "AM", "hold", hold),
       fmt::format("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, "
                   "created_at) VALUES ({}, {}, {}, '2026-07-02', 'AM', 'hold', {}, {})",
                   Q(NewUUIDv7()), Q(b.est), Q(b.spot2), Q(hold), Q(kAt))},
      {"a booking row names its line and booking", alloc(b.spot2, "PM", "booking", line2),
       fmt::format("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
                   "created_at) VALUES ({}, {}, {}, '2026-07-02', 'PM', 'booking', {}, {})",
                   Q(NewUUIDv7()), Q(b.est), Q(b.spot2), Q(booking), Q(kAt))},
      {"pool counters never go below zero",
       fmt::format("UPDATE pool_usage SET used = used - 1 WHERE pool_id = {}", Q(b.pool)),
       fmt::format("UPDATE pool_usage SET used = used - 1 WHERE pool_id = {}", Q(b.pool))},
      {"one counter row per pool and half day",
       fmt::format("INSERT INTO pool_usage (establishment_id, pool_id, date, slot, updated_at) "
                   "VALUES ({}, {}, '2026-07-01', 'PM', {})",
                   Q(b.est), Q(b.pool), Q(kAt)),
       fmt::format("INSERT INTO pool_usage (establishment_id, pool_id, date, slot, updated_at) "
                   "VALUES ({}, {}, '2026-07-01', 'PM', {})",
                   Q(b.est), Q(b.pool), Q(kAt))},
      {"one unrevoked release per line and half day", release(line, booking, "2026-06-20T10:00:00.000000Z") + ";" +
                                                          release(line, booking, ""),
       release(line, booking, "")},
      {"one ticket number per establishment and day", ticket(booking, 1), ticket(booking2, 1)},
      {"one ticket per booking", ticket(booking2, 2), ticket(booking2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ExecScript and not Exec, since the release case joins two statements with a semicolon. A
    // refusal here would throw and end the test, as the later cases build on these rows.
    db().ExecScript(ctx, c.accepted);
    EXPECT_NE(Err(c.refused), "");
  }
  // Both spots with both half days, 2 x 2 = 4, all from accepted statements; the refused ones left
  // nothing behind.
  EXPECT_EQ(Count("SELECT count(*) FROM spot_allocations"), 4);
  // The counter went from 1 to 0, and the refused second decrement did not change it.
  EXPECT_EQ(Count("SELECT used FROM pool_usage WHERE slot = 'AM'"), 0);
}

// Deleting an establishment takes every row that names it, across references that refuse a delete
// of their own (a pack with booking lines, a spot with allocations, a paid booking).
TEST_P(SchemaBookingTest, EstablishmentDeletionCascadesThroughBookings) {
  UpTo(11);
  auto b = NewBeach();
  auto [booking, line] = Booking(b, "VM-1");
  auto hold = Hold(b);
  // Only rows that other rows refer to get a named id here. Rows that nothing names receive theirs
  // directly in the argument list below.
  auto session = NewUUIDv7(), payment = NewUUIDv7(), intent = NewUUIDv7(), entry = NewUUIDv7(), grant = NewUUIDv7();
  // The statements run in order of dependency: the register before its session, the session before
  // the payment, the payment before its fiscal document, intent and refund, and the credit grant
  // before the expiry that names it. Named arguments are used because the same ids recur in many
  // rows. Moving a statement up past one it refers to would break the foreign keys.
  db().ExecScript(
      ctx,
      fmt::format(
          "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
          "booking_line_id, created_at) VALUES ({id1}, {e}, {s1}, '2026-07-01', 'AM', 'booking', {bk}, {ln}, {at});"
          "INSERT INTO pool_allocations (id, establishment_id, pool_id, date, slot, kind, quantity, hold_id, "
          "expires_at, created_at) VALUES ({id2}, {e}, {pl}, '2026-07-01', 'AM', 'hold', 1, {ho}, {later}, {at});"
          "INSERT INTO cash_registers (id, establishment_id, code, name, is_default, created_at, updated_at) "
          "VALUES ({cr}, {e}, 'main', 'Cassa principale', TRUE, {at}, {at});"
          "INSERT INTO cash_sessions (id, establishment_id, register_id, opened_at, created_at, updated_at) "
          "VALUES ({cs}, {e}, {cr}, {at}, {at}, {at});"
          "INSERT INTO payments (id, establishment_id, booking_id, customer_id, provider, method, direction, amount, "
          "status, cash_session_id, business_date, created_at, updated_at) VALUES ({pm}, {e}, {bk}, {cu}, 'manual', "
          "'cash', 'in', 1000, 'succeeded', {cs}, '2026-07-01', {at}, {at});"
          "INSERT INTO fiscal_documents (id, establishment_id, payment_id, driver, status, business_date, created_at, "
          "updated_at) VALUES ({id3}, {e}, {pm}, 'none', 'issued', '2026-07-01', {at}, {at});"
          "INSERT INTO payment_intents (id, establishment_id, booking_id, payment_id, provider, mode, kind, "
          "external_id, status, amount, created_at, updated_at) VALUES ({pi}, {e}, {bk}, {pm}, 'card', 'test', "
          "'payment', 'cs_1', 'succeeded', 1000, {at}, {at});"
          "INSERT INTO refund_requests (id, establishment_id, booking_id, payment_intent_id, payment_id, provider, "
          "amount, reason, status, idempotency_key, created_at, updated_at, completed_at) VALUES ({id4}, {e}, {bk}, "
          "{pi}, {pm}, 'card', 100, 'panel_cancellation', 'succeeded', 'k', {at}, {at}, {at});"
          "INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, booking_id, payment_id, "
          "created_at) VALUES ({cc}, {e}, {cu}, 100, 'manual', {bk}, {pm}, {at});"
          "INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, reference_credit_id, "
          "created_at) VALUES ({id5}, {e}, {cu}, -100, 'expiry', {cc}, {at});"
          "INSERT INTO waitlist_entries (id, establishment_id, customer_id, starts_on, ends_on, slots, pack_id, "
          "status, converted_booking_id, created_at, updated_at) VALUES ({we}, {e}, {cu}, '2026-07-01', "
          "'2026-07-01', 'AM', {pa}, 'converted', {bk}, {at}, {at});"
          "INSERT INTO waitlist_offers (id, establishment_id, entry_id, status, hold_id, booking_id, cause, "
          "expires_at, responded_at, created_at, updated_at) VALUES ({id6}, {e}, {we}, 'accepted', {ho}, {bk}, "
          "'manual', {later}, {at}, {at}, {at});"
          "INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, "
          "payment_method, payment_id, cash_session_id, gate_token, created_at, updated_at) VALUES ({id7}, {e}, {bk}, "
          "'2026-07-01', 1, 'sale', {z}, 'cash', {pm}, {cs}, 'GATE-TOKEN-0123456789', {at}, {at});"
          "INSERT INTO entry_ticket_types (id, establishment_id, code, pack_id, zone_id, created_at, updated_at) "
          "VALUES ({id8}, {e}, 'E', {pa}, {z}, {at}, {at});",
          fmt::arg("e", Q(b.est)), fmt::arg("s1", Q(b.spot1)), fmt::arg("pl", Q(b.pool)), fmt::arg("pa", Q(b.pack)),
          fmt::arg("z", Q(b.zone)), fmt::arg("cu", Q(b.customer)), fmt::arg("bk", Q(booking)), fmt::arg("ln", Q(line)),
          fmt::arg("ho", Q(hold)), fmt::arg("cs", Q(session)), fmt::arg("pm", Q(payment)), fmt::arg("pi", Q(intent)),
          fmt::arg("we", Q(entry)), fmt::arg("cc", Q(grant)), fmt::arg("at", Q(kAt)), fmt::arg("later", Q(kLater)),
          fmt::arg("id1", Q(NewUUIDv7())), fmt::arg("id2", Q(NewUUIDv7())), fmt::arg("id3", Q(NewUUIDv7())),
          fmt::arg("id4", Q(NewUUIDv7())), fmt::arg("id5", Q(NewUUIDv7())), fmt::arg("id6", Q(NewUUIDv7())),
          fmt::arg("id7", Q(NewUUIDv7())), fmt::arg("id8", Q(NewUUIDv7())), fmt::arg("cr", Q(NewUUIDv7()))));

  // Direct deletes of referenced rows are still refused.
  for (const auto& sql : {fmt::format("DELETE FROM packs WHERE id = {}", Q(b.pack)),
                          fmt::format("DELETE FROM spots WHERE id = {}", Q(b.spot1)),
                          fmt::format("DELETE FROM bookings WHERE id = {}", Q(booking)),
                          fmt::format("DELETE FROM customers WHERE id = {}", Q(b.customer)),
                          fmt::format("DELETE FROM customer_credits WHERE id = {}", Q(grant))}) {
    SCOPED_TRACE(sql);
    // These refusals also leave the data whole, so the deletion of the establishment below still
    // meets every one of the blocking references.
    EXPECT_NE(Err(sql), "");
  }

  // A single statement has to remove, for instance, both the pack and the booking line that names
  // it, although deleting the pack alone was refused just above. A new table that restricts
  // deletes of its parents must also be reachable from the establishment, or this statement fails.
  Exec(fmt::format("DELETE FROM establishments WHERE id = {}", Q(b.est)));
  // Whole tables are counted without a filter, which works because this test creates only one
  // establishment. A table added to the script above should be listed here too.
  for (const auto* table : {"bookings", "booking_lines", "spot_allocations", "pool_allocations", "holds", "payments",
                            "fiscal_documents", "customer_credits", "waitlist_entries", "waitlist_offers", "tickets",
                            "cash_sessions", "cash_registers", "refund_requests", "customers"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
}

// Rows that keep their history when what they name is deleted: the reference is cleared, the status stays.
TEST_P(SchemaBookingTest, ClearedReferencesKeepTheirRows) {
  UpTo(11);
  auto b = NewBeach();
  auto [booking, line] = Booking(b, "VM-1");
  // A second booking carries the money rows. The first one has no payment, so it can be deleted
  // below, while this one must survive to be named again in the last two checks.
  auto [paid, paidLine] = Booking(b, "VM-2");
  auto hold = Hold(b);
  // Here refund is the id of a payments row with direction 'refund'; the refund request points at
  // it through payment_id.
  auto entry = NewUUIDv7(), intent = NewUUIDv7(), refund = NewUUIDv7();
  // Two separate groups: the waitlist entry and its offer name the first booking, while the
  // intent, the refund payment and the refund request name the paid one. Each of the two deletes
  // below therefore clears references in one group only.
  db().ExecScript(
      ctx, fmt::format(
               "INSERT INTO waitlist_entries (id, establishment_id, customer_id, starts_on, ends_on, slots, pack_id, "
               "status, converted_booking_id, created_at, updated_at) VALUES ({we}, {e}, {cu}, '2026-07-01', "
               "'2026-07-01', 'AM', {pa}, 'converted', {bk}, {at}, {at});"
               "INSERT INTO waitlist_offers (id, establishment_id, entry_id, status, hold_id, booking_id, cause, "
               "expires_at, responded_at, created_at, updated_at) VALUES ({wo}, {e}, {we}, 'accepted', {ho}, {bk}, "
               "'release', {at}, {at}, {at}, {at});"
               "INSERT INTO payment_intents (id, establishment_id, booking_id, provider, mode, kind, external_id, "
               "status, amount, created_at, updated_at) VALUES ({pi}, {e}, {paid}, 'card', 'test', 'payment', "
               "'cs_9', 'succeeded', 1000, {at}, {at});"
               "INSERT INTO payments (id, establishment_id, booking_id, provider, method, direction, amount, status, "
               "business_date, created_at, updated_at) VALUES ({pm}, {e}, {paid}, 'card', 'card', 'refund', 400, "
               "'succeeded', '2026-07-01', {at}, {at});"
               "INSERT INTO refund_requests (id, establishment_id, booking_id, payment_intent_id, payment_id, "
               "provider, amount, reason, status, idempotency_key, created_at, updated_at, completed_at) VALUES "
               "({rr}, {e}, {paid}, {pi}, {pm}, 'card', 400, 'customer_cancellation', 'succeeded', 'k', {at}, {at}, "
               "{at});",
               fmt::arg("e", Q(b.est)), fmt::arg("cu", Q(b.customer)), fmt::arg("pa", Q(b.pack)),
               fmt::arg("bk", Q(booking)), fmt::arg("paid", Q(paid)), fmt::arg("ho", Q(hold)), fmt::arg("we", Q(entry)),
               fmt::arg("wo", Q(NewUUIDv7())), fmt::arg("pi", Q(intent)), fmt::arg("pm", Q(refund)),
               fmt::arg("rr", Q(NewUUIDv7())), fmt::arg("at", Q(kAt))));

  // Accepted although a waitlist entry and an offer name this booking: their references are set to
  // NULL instead of blocking the delete or being deleted along with it.
  Exec(fmt::format("DELETE FROM bookings WHERE id = {}", Q(booking)));
  EXPECT_EQ(Count("SELECT count(*) FROM waitlist_entries WHERE status = 'converted' AND converted_booking_id IS NULL"),
            1);
  // The status constraint therefore has to let an accepted offer have no booking; a rule that
  // demanded one would make the delete above fail.
  EXPECT_EQ(Count("SELECT count(*) FROM waitlist_offers WHERE status = 'accepted' AND booking_id IS NULL"), 1);
  Exec(fmt::format("DELETE FROM payments WHERE id = {}", Q(refund)));
  // The refund request still reads as succeeded after its payment row is gone, so a NULL
  // payment_id does not by itself mean that no refund was made.
  EXPECT_EQ(Count("SELECT count(*) FROM refund_requests WHERE status = 'succeeded' AND payment_id IS NULL"), 1);
  // A reference is still allowed only where the status says so.
  EXPECT_NE(Err(fmt::format("UPDATE waitlist_entries SET status = 'waiting', converted_booking_id = {}", Q(paid))), "");
  // The paid booking still exists, so the foreign key is satisfied and it is the combination with
  // the status that is refused. No WHERE is needed, as the table holds a single row.
  EXPECT_NE(Err(fmt::format("UPDATE waitlist_offers SET status = 'declined', booking_id = {}", Q(paid))), "");
}

// Names each instance after its dialect instead of a number, so a failure shows which database it
// came from. GoogleTest accepts only letters, digits and underscores in such names, which a new
// dialect name would have to respect.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaBookingTest, ::testing::ValuesIn(store::TestDialects()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::migrations
