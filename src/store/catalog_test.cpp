// Components, packs and extras on the fully migrated schema, on every test dialect.
#include "store/catalog.h"

#include <gtest/gtest.h>

#include "errors/testing.h"

#include "crypto/base64.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/tables_fixture_testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

// The fraction of a second in kT0 lets a round trip reveal any loss of precision in the time
// columns, while kT1 is the later time that an update carries.
const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00.123456Z");
const Instant kT1 = *ParseRFC3339("2026-06-02T08:00:00Z");

// The helpers only build records in memory, so a test must insert them itself before a look-up can
// see them. Nearly every test sets a_ against b_, two establishments, to prove that a statement
// run in one scope neither reads nor changes rows of the other.
class CatalogTables : public TablesTest {
 protected:

  // Every call takes a fresh id, so two packs built with the same code can clash on the code
  // alone. The list fields stay empty, which gives the tests the "any" forms by default. The tests
  // insert no component rows for the composition first, so InsertPack is expected to store these
  // codes as they are.
  Pack NewPack(const EstablishmentScope& s, std::string code, int sort = 0) {
    Pack p;
    p.ID = NewID();
    p.EstablishmentID = s.ID();
    p.Code = std::move(code);
    p.Name = {{"it", "Ombrellone"}};
    p.Composition = {{"umbrella", 1}, {"sunbed", 2}};
    p.SortOrder = sort;
    p.Version = 1;
    p.CreatedAt = kT0;
    p.UpdatedAt = kT0;
    return p;
  }

  // PricingUnit has no default in the record, so it is set here, while AttachTo keeps its default
  // of "line".
  Extra NewExtra(const EstablishmentScope& s, std::string code) {
    Extra e;
    e.ID = NewID();
    e.EstablishmentID = s.ID();
    e.Code = std::move(code);
    e.PricingUnit = "per_day";
    e.Version = 1;
    e.CreatedAt = kT0;
    e.UpdatedAt = kT0;
    return e;
  }

};

// Covers the way from record to columns and back, then the two kinds of refusal: not found on
// reading and conflict on inserting.
TEST_P(CatalogTables, PackRowsRoundTripWithTheirEmptyForms) {
  auto p = NewPack(a_, "STD");
  p.AllowedFormulas = {"day", "season"};
  p.VATRateBP = 2200;
  p.Image = "/img/std.png";
  InsertPack(ctx_, db(), a_, p);

  auto got = GetPack(ctx_, db(), a_, p.ID);
  EXPECT_EQ(got.Code, "STD");
  EXPECT_EQ(got.Composition, p.Composition);
  EXPECT_TRUE(got.AllowedZoneIDs.empty());
  EXPECT_TRUE(got.Channels.empty());
  EXPECT_EQ(got.AllowedFormulas, p.AllowedFormulas);
  EXPECT_EQ(got.VATRateBP, 2200);
  EXPECT_EQ(got.CreatedAt, kT0);  // microseconds kept
  EXPECT_TRUE(got.Active);

  // Empty "any" lists are NULL, absent lists "[]".
  auto raw = db().QueryOne(ctx_, "SELECT allowed_zone_ids IS NULL, requires_spot_kind IS NULL, channels FROM packs WHERE id = $1",
                           {p.ID});
  // GetPack returns an empty vector for these lists, which would look the same for NULL and for an
  // empty array, so the stored form is checked on the raw row.
  EXPECT_TRUE(raw.Get<bool>(0));
  EXPECT_TRUE(raw.Get<bool>(1));
  // Comparing parsed values keeps the check independent of how a dialect lays out JSON text.
  EXPECT_EQ(nlohmann::json::parse(raw.Get<std::string>(2)), nlohmann::json::array());

  // A foreign row and a malformed id must both end in the same error as a missing row, so a caller
  // needs only one case for them.
  ExpectIs([&] { GetPack(ctx_, db(), b_, p.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { GetPack(ctx_, db(), a_, "not-an-id"); }, ErrNotFound, "malformed id");
  try {
    // The twin has its own id, so the code is the only thing that can collide.
    auto twin = NewPack(a_, "STD");
    InsertPack(ctx_, db(), a_, twin);
    ADD_FAILURE() << "a second pack of one code";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
  }
  InsertPack(ctx_, db(), b_, NewPack(b_, "STD"));  // codes are per establishment
}

TEST_P(CatalogTables, InsertOfAnotherEstablishmentsRecordWritesNothing) {
  auto e = NewExtra(b_, "TOWEL");
  try {
    // The record names b_ while the scope is a_, and it is this disagreement that must stop the
    // insert.
    InsertExtra(ctx_, db(), a_, e);
    ADD_FAILURE() << "inserted";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "store: insert extra: establishment mismatch");
  }
  // Both establishments are checked because a faulty insert could file the row under the scope's
  // id or under the record's own.
  EXPECT_TRUE(ListAllExtras(ctx_, db(), a_).empty());
  EXPECT_TRUE(ListAllExtras(ctx_, db(), b_).empty());
}

TEST_P(CatalogTables, VersionedUpdatesNeverMoveOrRedateARow) {
  auto p = NewPack(a_, "STD");
  InsertPack(ctx_, db(), a_, p);

  // The copy also changes CreatedAt and EstablishmentID, two fields an update must leave alone.
  // The checks after the successful update show that the stored values survived.
  auto changed = p;
  changed.Code = "VIP";
  changed.Version = 2;
  changed.UpdatedAt = kT1;
  changed.CreatedAt = kT1;
  changed.EstablishmentID = b_.ID();
  // The stored version is 1, so expecting 7 matches no row and the result is false rather than an
  // exception.
  EXPECT_FALSE(UpdatePack(ctx_, db(), a_, changed, 7)) << "stale version";
  // The expected version is right this time, which leaves the establishment as the only reason to
  // refuse.
  EXPECT_FALSE(UpdatePack(ctx_, db(), b_, changed, 1)) << "other establishment";
  EXPECT_EQ(GetPack(ctx_, db(), a_, p.ID).Code, "STD");

  EXPECT_TRUE(UpdatePack(ctx_, db(), a_, changed, 1));
  auto got = GetPack(ctx_, db(), a_, p.ID);
  EXPECT_EQ(got.Code, "VIP");
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, kT1);
  // The row now stands at version 2, so a second writer that still expects 1 changes nothing.
  EXPECT_FALSE(UpdatePack(ctx_, db(), a_, changed, 1)) << "the same version twice";

  Component c{NewID(), a_.ID(), "umbrella", {{"it", "Ombrellone"}}, false, std::nullopt, 1, kT0, kT0};
  InsertComponent(ctx_, db(), a_, c);
  auto other = c;
  other.ID = NewID();
  other.Code = "sunbed";
  InsertComponent(ctx_, db(), a_, other);
  // The row is stored at version 1 and the update expects 1, so the version check passes and the
  // taken code is what fails. That must surface as ErrConflict, not as a false result.
  other.Code = "umbrella";
  other.Version = 2;
  try {
    UpdateComponent(ctx_, db(), a_, other, 1);
    ADD_FAILURE() << "renamed onto a taken code";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
  }
}

TEST_P(CatalogTables, PagesFollowCreationOrderAndFilterOnActive) {
  // There are 51 packs, one more than the default page of 50. Codes rise from P100 to P150 while
  // the sort order falls from 51 to 1, so creation order and sort order are exact opposites and a
  // listing that used the wrong one would show it.
  for (int i = 0; i < 51; ++i) {
    auto p = NewPack(a_, "P" + std::to_string(100 + i), 51 - i);
    p.Active = i % 10 != 0;  // 6 archived
    InsertPack(ctx_, db(), a_, p);
  }
  InsertPack(ctx_, db(), b_, NewPack(b_, "OTHER"));

  // A limit of 0 falls back to 50, which leaves a single pack for the second page.
  auto first = ListPacks(ctx_, db(), a_, std::nullopt, "", 0);
  ASSERT_EQ(first.Items.size(), 50u);
  EXPECT_FALSE(first.NextCursor.empty());
  auto second = ListPacks(ctx_, db(), a_, std::nullopt, first.NextCursor, 0);
  ASSERT_EQ(second.Items.size(), 1u);
  // An empty cursor marks the last page.
  EXPECT_TRUE(second.NextCursor.empty());
  EXPECT_EQ(second.Items[0].Code, "P150");
  // Paging by id gives creation order only because ids from NewID sort in the order they were
  // made.
  EXPECT_LT(first.Items.back().ID, second.Items[0].ID);

  EXPECT_EQ(ListPacks(ctx_, db(), a_, false, "", 100).Items.size(), 6u);
  EXPECT_EQ(ListPacks(ctx_, db(), a_, true, "", 100).Items.size(), 45u);

  auto all = ListAllPacks(ctx_, db(), a_);
  ASSERT_EQ(all.size(), 51u);
  // The last pack created has i = 50 and so sort order 51 - 50 = 1, the lowest of all.
  EXPECT_EQ(all.front().Code, "P150");  // sort order first

  // The bad cursors are, in turn, a prefix with no id, an id of 70 characters, text that is not
  // base64, and an encoding with padding. The four bytes of "id:x" do not divide by three, so the
  // last one really does end in padding.
  for (std::string bad : {crypto::EncodeBase64("id:", crypto::Alphabet::URL, crypto::Padding::Without),
                          crypto::EncodeBase64("id:" + std::string(70, 'a'), crypto::Alphabet::URL,
                                               crypto::Padding::Without),
                          std::string("!!"), crypto::EncodeBase64("id:x", crypto::Alphabet::URL, crypto::Padding::With)}) {
    ExpectIs([&] { ListPacks(ctx_, db(), a_, std::nullopt, bad, 10); }, ErrInvalidCursor, bad);
  }
  EXPECT_TRUE(ListExtras(ctx_, db(), a_, std::nullopt, "", 10).Items.empty());
  EXPECT_TRUE(ListComponents(ctx_, db(), a_, 10, "").Items.empty());
}

TEST_P(CatalogTables, DeletesAndTheReferencesThatBlockThem) {
  auto p = NewPack(a_, "STD");
  InsertPack(ctx_, db(), a_, p);
  auto e = NewExtra(a_, "TOWEL");
  e.AllowedPackIDs = {p.ID};
  InsertExtra(ctx_, db(), a_, e);
  EXPECT_EQ(GetExtra(ctx_, db(), a_, e.ID).AllowedPackIDs, std::vector<std::string>{p.ID});

  ExpectIs([&] { DeleteExtra(ctx_, db(), b_, e.ID); }, ErrNotFound, "other establishment");

  // A booking line extra names the extra: the database refuses, and says so as its own error.
  auto customer = NewID(), booking = NewID(), line = NewID();
  // Parents go in first, since each later row names earlier ones: the booking its customer, the
  // line its booking, pack and zone, and the line extra its line and the extra.
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, first_name, last_name, created_at, updated_at) VALUES ($1, "
            "$2, 'Anna', 'Rossi', $3, $3)",
            {customer, a_.ID(), kT0});
  db().Exec(ctx_,
            "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
            "slots, formula, created_at, updated_at) VALUES ($1, $2, 'B-1', $3, 'desk', 'confirmed', '2026-07-01', "
            "'2026-07-02', 'FULL', 'day', $4, $4)",
            {booking, a_.ID(), customer, kT0});
  auto zone = NewID();
  db().Exec(ctx_,
            "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
            "'A', 'zone', $3, $3)",
            {zone, a_.ID(), kT0});
  db().Exec(ctx_,
            "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
            "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'pending', $6, $6)",
            {line, a_.ID(), booking, p.ID, zone, kT0});
  db().Exec(ctx_,
            "INSERT INTO booking_line_extras (id, establishment_id, booking_id, booking_line_id, extra_id, quantity, "
            "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 1, $6, $6)",
            {NewID(), a_.ID(), booking, line, e.ID, kT0});
  try {
    DeleteExtra(ctx_, db(), a_, e.ID);
    ADD_FAILURE() << "deleted a named extra";
  } catch (const std::exception& ex) {
    // The refusal must not pass for a missing row or a duplicate code, because callers treat those
    // two as separate outcomes.
    EXPECT_FALSE(errors::Is(ex, ErrNotFound)) << ex.what();
    EXPECT_FALSE(errors::Is(ex, ErrConflict)) << ex.what();
    // Calling rfind with position 0 matches only at the start, so this checks that the message
    // begins with the operation's name.
    EXPECT_EQ(std::string(ex.what()).rfind("store: delete extra: ", 0), 0u) << ex.what();
  }
  // The booking line inserted above still names this pack.
  try {
    DeletePack(ctx_, db(), a_, p.ID);
    ADD_FAILURE() << "deleted a booked pack";
  } catch (const std::exception& ex) {
    EXPECT_FALSE(errors::Is(ex, ErrNotFound)) << ex.what();
  }

  Component c{NewID(), a_.ID(), "umbrella", {}, false, std::nullopt, 1, kT0, kT0};
  InsertComponent(ctx_, db(), a_, c);
  DeleteComponent(ctx_, db(), a_, c.ID);
  ExpectIs([&] { DeleteComponent(ctx_, db(), a_, c.ID); }, ErrNotFound, "second delete");
}

TEST_P(CatalogTables, LookUpsBeforeADelete) {
  auto p = NewPack(a_, "STD");
  InsertPack(ctx_, db(), a_, p);
  auto zone = NewID();
  db().Exec(ctx_,
            "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
            "'A', 'seat', $3, $3)",
            {zone, a_.ID(), kT0});

  EXPECT_TRUE(CatalogExistingIDs(ctx_, db(), a_, "packs", {}, "existing pack ids").empty());
  // An unknown id and a malformed one are dropped without an error, and the id given twice comes
  // back once.
  auto found = CatalogExistingIDs(ctx_, db(), a_, "packs", {p.ID, NewID(), "junk", p.ID}, "existing pack ids");
  EXPECT_EQ(found, std::vector<std::string>{p.ID});
  EXPECT_TRUE(CatalogExistingIDs(ctx_, db(), b_, "packs", {p.ID}, "existing pack ids").empty());
  EXPECT_EQ(CatalogExistingIDs(ctx_, db(), a_, "zones", {zone}, "existing zone ids"), std::vector<std::string>{zone});
  // SQL cannot bind a table name as a parameter, so an unexpected name must be refused outright.
  // The id list is not empty here, so the call cannot end early for want of ids.
  EXPECT_THROW(CatalogExistingIDs(ctx_, db(), a_, "packs; DROP TABLE packs", {p.ID}, "x"), std::logic_error);

  // Pools refer to a component by its code, so the look-up works here although no component row
  // exists.
  EXPECT_EQ(CatalogPoolsUsingComponent(ctx_, db(), a_, "umbrella"), 0);
  db().Exec(ctx_,
            "INSERT INTO pools (id, establishment_id, component_code, created_at, updated_at) VALUES ($1, $2, "
            "'umbrella', $3, $3)",
            {NewID(), a_.ID(), kT0});
  EXPECT_EQ(CatalogPoolsUsingComponent(ctx_, db(), a_, "umbrella"), 1);
  EXPECT_EQ(CatalogPoolsUsingComponent(ctx_, db(), b_, "umbrella"), 0);

  auto season = NewID();
  db().Exec(ctx_,
            "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'draft', $3, $3)",
            {season, a_.ID(), kT0});
  // Targets arrive as a Value so that a rule can be stored with NULL as well as with JSON text.
  auto rule = [&](std::string_view target_type, Value targets) {
    db().Exec(ctx_,
              "INSERT INTO price_rules (id, establishment_id, season_id, name, stage, seq, target_type, target_ids, "
              "conditions, action, created_at, updated_at) VALUES ($1, $2, $3, 'r', 'base', 1, $4, $5, '{}', "
              "'{\"type\":\"set\",\"amount\":100}', $6, $6)",
              {NewID(), a_.ID(), season, target_type, std::move(targets), kT0});
  };
  // Of these four rules only the third counts: the first two name no pack, as NULL and as an empty
  // array, and the last has another target type. That leaves one list holding one id.
  rule("pack", Value());
  rule("pack", Value("[]"));
  rule("pack", Value(nlohmann::json::array({p.ID}).dump()));
  rule("extra", Value(nlohmann::json::array({NewID()}).dump()));
  auto targets = CatalogPriceRuleTargets(ctx_, db(), a_, "pack");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], std::vector<std::string>{p.ID});

  EXPECT_FALSE(CatalogPackHasFixedPrices(ctx_, db(), a_, p.ID));
  EXPECT_TRUE(CatalogPolicyScopes(ctx_, db(), a_).empty());
  db().Exec(ctx_,
            "INSERT INTO booking_policies (id, establishment_id, season_id, name, scope, rules, created_at, "
            "updated_at) VALUES ($1, $2, $3, 'p', '{\"packs\":[\"STD\"]}', '{}', $4, $4)",
            {NewID(), a_.ID(), season, kT0});
  auto scopes = CatalogPolicyScopes(ctx_, db(), a_);
  ASSERT_EQ(scopes.size(), 1u);
  // The scope comes back as raw text, so it is parsed before comparing and spacing or key order
  // cannot matter.
  EXPECT_EQ(nlohmann::json::parse(scopes[0]), nlohmann::json::parse(R"({"packs":["STD"]})"));
}

// Runs each test above once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
