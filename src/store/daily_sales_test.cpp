/*
 * Exercises the ticket type and settings functions against a real database in each test dialect.
 * The fixture inserts the packs, zones and booking lines they refer to with plain SQL, then works
 * through the store functions under test. Establishment a_ owns the data, and b_ repeats calls to
 * show that nothing crosses over. Expected versions build up within a test, so its steps depend on
 * their order.
 */
#include "store/daily_sales.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/sales_fixture_testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

class DailySaleRows : public salestest::Fixture {
 protected:
  // Writes only the columns named here and leaves the rest to their defaults; $4 supplies both
  // timestamps.
  std::string Pack(const EstablishmentScope& s, const std::string& code) {
    auto id = NewID();
    db().Exec(ctx_, "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
              {id, s.ID(), code, t0_});
    return id;
  }
  std::string Zone(const EstablishmentScope& s, const std::string& code) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) "
              "VALUES ($1, $2, $3, 'quantity', $4, $4)",
              {id, s.ID(), code, t0_});
    return id;
  }
  void Line(const EstablishmentScope& s, const std::string& booking, const std::string& pack,
            const std::string& zone) {
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
              "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', $6, $6)",
              {NewID(), s.ID(), booking, pack, zone, t0_});
  }
  // The establishment is left blank because InsertEntryTicketType fills it in from the scope, so
  // the returned copy has it. The zone is whatever zone_ holds at the time, and the version starts
  // at 1.
  EntryTicketType Type(const EstablishmentScope& s, const std::string& code, int sort, const std::string& pack) {
    EntryTicketType t{NewID(), "", code, {{"it", "Ingresso " + code}}, {}, pack, zone_, sort, true, 1, t0_, t0_};
    InsertEntryTicketType(ctx_, db(), s, t);
    return t;
  }
  static std::vector<std::string> Codes(const std::vector<EntryTicketType>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.Code);
    return out;
  }

  void SetUp() override {
    salestest::Fixture::SetUp();
    // A skip raised in the base SetUp does not end this function by itself, so it must return here
    // before using the database.
    if (IsSkipped()) return;
    zone_ = Zone(a_, "ING");
  }
  // The zone Type puts on new ticket types. It starts as one of a_, so a test must replace it
  // before adding types to b_.
  std::string zone_;
};

TEST_P(DailySaleRows, TypesListReadAndConflicts) {
  EXPECT_TRUE(ListEntryTicketTypes(ctx_, db(), a_).empty());
  auto b = Type(a_, "B", 1, Pack(a_, "P1"));
  auto c = Type(a_, "C", 0, Pack(a_, "P2"));
  auto a = Type(a_, "A", 1, Pack(a_, "P3"));
  // Switched off to show that inactive types are still listed. C comes first with sort order 0; A
  // and B tie at 1 and fall back to the code, although B was inserted first.
  a.Active = false;
  ASSERT_TRUE(UpdateEntryTicketTypeVersioned(ctx_, db(), a_, a, 1));
  EXPECT_EQ(Codes(ListEntryTicketTypes(ctx_, db(), a_)), (std::vector<std::string>{"C", "A", "B"}));

  auto got = GetEntryTicketType(ctx_, db(), a_, b.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.Name, (I18nText{{"it", "Ingresso B"}}));
  EXPECT_TRUE(got.Description.empty());
  EXPECT_EQ(got.PackID, b.PackID);
  EXPECT_EQ(got.ZoneID, zone_);
  EXPECT_TRUE(got.Active);
  EXPECT_EQ(got.CreatedAt, t0_);
  ExpectIs([&] { GetEntryTicketType(ctx_, db(), b_, b.ID); }, ErrNotFound, "another establishment");
  ExpectIs([&] { GetEntryTicketType(ctx_, db(), a_, "nope"); }, ErrNotFound, "implausible id");
  EXPECT_TRUE(ListEntryTicketTypes(ctx_, db(), b_).empty());

  // Same code, or same pack: a conflict; the same code elsewhere is fine.
  ExpectIs([&] { Type(a_, "B", 0, Pack(a_, "P4")); }, ErrConflict, "same code");
  ExpectIs([&] { Type(a_, "Z", 0, b.PackID); }, ErrConflict, "same pack");
  // From here on Type uses a zone of b_. Code "B" and pack code "P1" are both taken in a_, yet
  // must be accepted here because uniqueness stops at the establishment.
  zone_ = Zone(b_, "ING");
  EXPECT_NO_THROW(Type(b_, "B", 0, Pack(b_, "P1")));

  // A copy of C pointed at the pack that B already uses. The version given is correct, so the
  // failure comes from the pack alone, and the record must then show 1 again instead of the 2 it
  // carried during the attempt.
  auto moved = c;
  moved.PackID = b.PackID;
  ExpectIs([&] { UpdateEntryTicketTypeVersioned(ctx_, db(), a_, moved, 1); }, ErrConflict, "update onto a used pack");
  EXPECT_EQ(moved.Version, 1);
}

TEST_P(DailySaleRows, TypeUpdateKeepsCodeAndChecksVersion) {
  auto t = Type(a_, "A", 0, Pack(a_, "P1"));
  auto row = t;
  // Changed together with other fields, so the read below shows the update going through while the
  // code stays "A".
  row.Code = "X";
  row.Name = {{"en", "Entry"}};
  row.SortOrder = 7;
  row.UpdatedAt = salestest::At("2026-06-02T08:00:00Z");
  ASSERT_TRUE(UpdateEntryTicketTypeVersioned(ctx_, db(), a_, row, 1));
  EXPECT_EQ(row.Version, 2);
  auto got = GetEntryTicketType(ctx_, db(), a_, t.ID);
  EXPECT_EQ(got.Code, "A");
  EXPECT_EQ(got.Name, (I18nText{{"en", "Entry"}}));
  EXPECT_EQ(got.SortOrder, 7);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.CreatedAt, t0_);
  EXPECT_EQ(got.UpdatedAt, row.UpdatedAt);

  // The row is at version 2, so expecting 1 fails and sets the record back to 1. The next call
  // expects the right version but uses b_, and must fail as well.
  EXPECT_FALSE(UpdateEntryTicketTypeVersioned(ctx_, db(), a_, row, 1));
  EXPECT_EQ(row.Version, 1);
  EXPECT_FALSE(UpdateEntryTicketTypeVersioned(ctx_, db(), b_, row, 2));
  EXPECT_EQ(GetEntryTicketType(ctx_, db(), a_, t.ID).Version, 2);
}

// Sells a pack through a cancelled booking and then deletes its ticket type, which the earlier
// sale does not prevent.
TEST_P(DailySaleRows, DeleteAndPackSold) {
  auto pack = Pack(a_, "P1");
  auto t = Type(a_, "A", 0, pack);
  EXPECT_FALSE(PackSold(ctx_, db(), a_, pack));
  // Any status counts, and only the establishment's own lines.
  auto booking = Booking(a_, Customer(a_), {.Status = "cancelled"});
  Line(a_, booking, pack, zone_);
  EXPECT_TRUE(PackSold(ctx_, db(), a_, pack));
  EXPECT_FALSE(PackSold(ctx_, db(), b_, pack));

  ExpectIs([&] { DeleteEntryTicketType(ctx_, db(), b_, t.ID); }, ErrNotFound, "another establishment");
  DeleteEntryTicketType(ctx_, db(), a_, t.ID);
  ExpectIs([&] { GetEntryTicketType(ctx_, db(), a_, t.ID); }, ErrNotFound, "deleted");
  ExpectIs([&] { DeleteEntryTicketType(ctx_, db(), a_, t.ID); }, ErrNotFound, "deleted twice");
}

// Takes the settings row through its whole life: absent, created with defaults, given a walk-in
// customer, updated, and finally refused two updates.
TEST_P(DailySaleRows, SettingsEnsureLockUpdateAndWalkIn) {
  ExpectIs([&] { GetDailySaleSettings(ctx_, db(), a_); }, ErrNotFound, "no row yet");
  ExpectIs([&] { LockDailySaleSettings(ctx_, db(), a_); }, ErrNotFound, "lock before ensure");
  SetDailySaleWalkIn(ctx_, db(), a_, Customer(a_), t0_);  // no row: nothing, no error
  ExpectIs([&] { GetDailySaleSettings(ctx_, db(), a_); }, ErrNotFound, "walk-in without a row");

  auto later = salestest::At("2026-06-03T08:00:00Z");
  EnsureDailySaleSettings(ctx_, db(), a_, t0_);
  // The second call passes a later time, so the checks that both timestamps equal t0_ prove the
  // existing row was left alone.
  EnsureDailySaleSettings(ctx_, db(), a_, later);
  DailySaleSettings got;
  // Run in a transaction because the lock is held only as long as one is open.
  RunInTx(ctx_, db(), [&](Tx& tx) { got = LockDailySaleSettings(ctx_, tx, a_); });
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_FALSE(got.WalkInCustomerID);
  EXPECT_EQ(got.PrintFormat, "thermal_80");
  EXPECT_TRUE(got.AutoPrint);
  EXPECT_TRUE(got.ZoneFirstEnabled);
  EXPECT_TRUE(got.FooterText.empty());
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.CreatedAt, t0_);
  EXPECT_EQ(got.UpdatedAt, t0_);
  ExpectIs([&] { GetDailySaleSettings(ctx_, db(), b_); }, ErrNotFound, "other establishment has none");

  auto walk_in = Customer(a_, "Cliente", "Banco");
  SetDailySaleWalkIn(ctx_, db(), a_, walk_in, later);
  got = GetDailySaleSettings(ctx_, db(), a_);
  EXPECT_EQ(got.WalkInCustomerID, walk_in);
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.UpdatedAt, later);

  // Copied while the row is at version 1. Setting the walk-in customer did not raise the version,
  // so the update just below can still expect 1; once it succeeds, this copy is out of date.
  auto stale = got;
  got.PrintFormat = "a5";
  got.AutoPrint = false;
  got.FooterText = {{"it", "Grazie"}};
  ASSERT_TRUE(UpdateDailySaleSettingsVersioned(ctx_, db(), a_, got, 1));
  EXPECT_EQ(got.Version, 2);
  auto now = GetDailySaleSettings(ctx_, db(), a_);
  EXPECT_EQ(now.WalkInCustomerID, walk_in);
  EXPECT_EQ(now.PrintFormat, "a5");
  EXPECT_FALSE(now.AutoPrint);
  EXPECT_EQ(now.FooterText, (I18nText{{"it", "Grazie"}}));
  EXPECT_EQ(now.Version, 2);

  EXPECT_FALSE(UpdateDailySaleSettingsVersioned(ctx_, db(), a_, stale, 1));
  EXPECT_EQ(stale.Version, 1);
  // Formats are case-sensitive: "A4" is not "a4" and the write must throw. The record goes back
  // from 3 to 2, and the stored format is still "a5".
  got.PrintFormat = "A4";
  EXPECT_ANY_THROW(UpdateDailySaleSettingsVersioned(ctx_, db(), a_, got, 2));
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(GetDailySaleSettings(ctx_, db(), a_).PrintFormat, "a5");
}

INSTANTIATE_TEST_SUITE_P(Dialects, DailySaleRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
