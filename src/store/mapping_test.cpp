// Maps, spots, decorations, zones and pools on the fully migrated schema, on every test dialect.
#include "store/mapping.h"

#include <gtest/gtest.h>

#include "errors/testing.h"

#include "store/errors.h"
#include "store/ids.h"
#include "store/tables_fixture_testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

// The fraction of a second in this creation time matters: comparing a re-read CreatedAt with it
// shows that microseconds survive storage.
const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00.654321Z");
// Used as the time of changes, a day later than kT0, so a write that wrongly touched the creation
// time would show up in the comparisons with kT0.
const Instant kT1 = *ParseRFC3339("2026-06-02T08:00:00Z");

// True only when f throws something that matches ErrConflict. Another std::exception and a normal
// return both give false, so a failed EXPECT_TRUE around it does not tell which of the two
// happened; anything not derived from std::exception passes through.
bool IsConflict(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return errors::Is(e, ErrConflict);
  }
  return false;
}

// Shared set-up for the tests below, which work in two establishments, a_ and b_, to show that
// rows of one are out of reach from the other. The Add helpers insert through the store and return
// the row as read back, so a test sees stored values such as the version; NewSpot only builds a
// row in memory.
class MappingTables : public TablesTest {
 protected:

  // The version goes to InsertMap as given: 0 comes back as 1, while 3 comes back as 3.
  Map AddMap(const EstablishmentScope& s, std::int64_t version = 0) {
    // Values follow the declaration order of Map's fields, so a field added or moved there must be
    // matched here. The establishment is left empty because InsertMap takes it from the scope.
    Map m{NewID(), "", {{"it", "Spiaggia"}}, 40, 20, 1, JSON(), "bottom", 0, version, kT0, kT0};
    InsertMap(ctx_, db(), s, m);
    return GetMap(ctx_, db(), s, m.ID);
  }

  // A duplicate code throws out of InsertZone before the read, which lets a test wrap this helper
  // in IsConflict. Without a map id the zone belongs to no map.
  Zone AddZone(const EstablishmentScope& s, std::string code, std::optional<std::string> map_id,
               std::string mode = "seat") {
    Zone z;
    z.ID = NewID();
    z.MapID = std::move(map_id);
    z.Code = std::move(code);
    z.AssignmentMode = std::move(mode);
    z.CreatedAt = z.UpdatedAt = kT0;
    InsertZone(ctx_, db(), s, z);
    return GetZone(ctx_, db(), s, z.ID);
  }

  // Nothing is stored until the caller passes the result to InsertSpots. Each spot gets row label
  // "A", so in ListMapSpots the number decides the order first. Capacity, extras and attributes
  // stay empty, and the asset and price category stay absent.
  Spot NewSpot(const Map& m, const Zone& z, std::string label, int number = 0) {
    Spot s;
    s.ID = NewID();
    s.MapID = m.ID;
    s.ZoneID = z.ID;
    s.Label = std::move(label);
    s.RowLabel = "A";
    s.Number = number;
    s.Kind = "umbrella";
    s.Shape = {"circle", 1, 1};
    s.CreatedAt = s.UpdatedAt = kT0;
    return s;
  }

  // A confirmed booking holding spot on one half-day.
  void Allocate(const Spot& spot) {
    // The ids are made up front because later rows name earlier ones: the booking needs the
    // customer, the line needs the booking and the pack, and the allocation needs the booking and
    // its line. Keep the inserts in that order. All rows go into a_, so the spot must be one of
    // a_'s.
    auto customer = NewID(), booking = NewID(), line = NewID(), pack = NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) VALUES ($1, $2, "
              "'Rossi', $3, $3)",
              {customer, a_.ID(), kT0});
    db().Exec(ctx_,
              "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
              {pack, a_.ID(), "P" + pack.substr(0, 8), kT0});
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, created_at, updated_at) VALUES ($1, $2, $3, $4, 'desk', 'confirmed', '2026-07-01', "
              "'2026-07-01', 'AM', 'half_day', $5, $5)",
              {booking, a_.ID(), "B-" + booking.substr(0, 8), customer, kT0});
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, spot_id, "
              "assignment_status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, 'assigned', $7, $7)",
              {line, a_.ID(), booking, pack, spot.ZoneID, spot.ID, kT0});
    // This row names the spot and is what makes deleting it fail. Its date and slot repeat those
    // of the booking, 2026-07-01 and AM.
    db().Exec(ctx_,
              "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
              "booking_line_id, created_at) VALUES ($1, $2, $3, '2026-07-01', 'AM', 'booking', $4, $5, $6)",
              {NewID(), a_.ID(), spot.ID, booking, line, kT0});
  }

};

TEST_P(MappingTables, MapVersionsAndPages) {
  EXPECT_EQ(AddMap(a_).Version, 1);
  auto m = AddMap(a_, 3);
  EXPECT_EQ(m.Version, 3);
  EXPECT_EQ(m.CreatedAt, kT0);
  EXPECT_TRUE(m.Background.Empty());

  auto changed = m;
  changed.SeaSide = "left";
  changed.Background = JSON(R"({"type":"image","url":"/b.png"})");
  changed.UpdatedAt = kT1;
  // The stored version is 3, so expecting 2 is stale; the next call expects 3 but looks in the
  // wrong establishment. Both return false instead of throwing, and the map keeps its old sea
  // side. The expected version is a separate argument, so what a failed call leaves in
  // changed.Version does not affect the next one.
  EXPECT_FALSE(UpdateMapVersioned(ctx_, db(), a_, changed, 2));
  EXPECT_FALSE(UpdateMapVersioned(ctx_, db(), b_, changed, 3));
  EXPECT_EQ(GetMap(ctx_, db(), a_, m.ID).SeaSide, "bottom");
  EXPECT_TRUE(UpdateMapVersioned(ctx_, db(), a_, changed, 3));
  auto got = GetMap(ctx_, db(), a_, m.ID);
  EXPECT_EQ(got.Version, 4);
  EXPECT_EQ(got.SeaSide, "left");
  EXPECT_EQ(got.CreatedAt, kT0);
  // Parsed values are compared, not text, because a database may store JSON with other spacing or
  // key order.
  EXPECT_EQ(nlohmann::json::parse(got.Background.Text()), nlohmann::json::parse(changed.Background.Text()));
  ExpectIs([&] { GetMap(ctx_, db(), b_, m.ID); }, ErrNotFound, "other establishment");

  // With the two maps added above this makes 52. A limit of -5 or 0 is no error but gives pages of
  // 50, so the second page holds the last 2 and its empty cursor marks the end. A limit of 1000
  // returns all 52 at once.
  for (int i = 0; i < 50; ++i) AddMap(a_);
  auto first = ListMaps(ctx_, db(), a_, -5, "");
  EXPECT_EQ(first.Items.size(), 50u);
  auto second = ListMaps(ctx_, db(), a_, 0, first.NextCursor);
  EXPECT_EQ(second.Items.size(), 2u);
  EXPECT_TRUE(second.NextCursor.empty());
  EXPECT_EQ(ListMaps(ctx_, db(), a_, 1000, "").Items.size(), 52u);
  ExpectIs([&] { ListMaps(ctx_, db(), a_, 10, "not a cursor"); }, ErrInvalidCursor, "bad cursor");
}

TEST_P(MappingTables, SpotsInBatchesCountsAndLabelSwaps) {
  auto m = AddMap(a_);
  auto z1 = AddZone(a_, "A", m.ID);
  auto z2 = AddZone(a_, "B", m.ID);
  std::vector<Spot> spots;
  // At no more than 200 spots a statement, 450 rows take three inserts of 200, 200 and 50, so the
  // checks on the first and last stored row span several statements.
  for (int i = 0; i < 450; ++i) {
    auto s = NewSpot(m, i < 300 ? z1 : z2, "S" + std::to_string(i), i);
    // The inactive ones are the multiples of 3 from 0 to 297, which leaves z1 with 200 active
    // spots out of 300; all 150 of z2 stay active.
    s.Active = i % 3 != 0 || i >= 300;  // z1: 100 inactive
    spots.push_back(s);
  }
  InsertSpots(ctx_, db(), a_, spots);
  auto stored = ListMapSpots(ctx_, db(), a_, m.ID);
  ASSERT_EQ(stored.size(), 450u);
  // Numeric order is what counts here: sorted by label text, S10 would come before S2.
  EXPECT_EQ(stored[0].Number, 0);
  EXPECT_EQ(stored[449].Number, 449);
  EXPECT_TRUE(stored[0].Capacity.empty());
  EXPECT_TRUE(stored[0].Attributes.empty());
  EXPECT_EQ(stored[0].Shape, (Shape{"circle", 1, 1}));
  // Reads the columns directly to show that empty maps are stored as {} and an empty list as [],
  // not as NULL.
  auto raw = db().QueryOne(ctx_, "SELECT capacity, max_extra, attributes FROM spots WHERE id = $1", {spots[0].ID});
  EXPECT_EQ(nlohmann::json::parse(raw.Get<std::string>(0)), nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(raw.Get<std::string>(1)), nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(raw.Get<std::string>(2)), nlohmann::json::array());

  // The third id has no spots. The exact comparison shows that it gets no entry at all, not one
  // with a zero.
  auto all = MappingSpotCountsByZone(ctx_, db(), a_, {z1.ID, z2.ID, NewID()});
  EXPECT_EQ(all, (std::map<std::string, std::int64_t>{{z1.ID, 300}, {z2.ID, 150}}));
  auto active = MappingActiveSpotCountsByZone(ctx_, db(), a_, {z1.ID, z2.ID});
  EXPECT_EQ(active[z1.ID], 200);
  EXPECT_EQ(MappingSpotCountsByMap(ctx_, db(), a_, {m.ID})[m.ID], 450);
  EXPECT_TRUE(MappingSpotCountsByMap(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(MappingSpotCountsByMap(ctx_, db(), b_, {m.ID}).empty());

  // Two spots exchange labels: parked first, then written.
  auto x = stored[0], y = stored[1];
  auto x_label = x.Label, y_label = y.Label;
  x.Label = y_label;
  // x asks for S1 while y still holds it, so the update is refused and both rows keep their
  // labels.
  EXPECT_TRUE(IsConflict([&] { UpdateSpot(ctx_, db(), a_, x); }));
  // The parking label is built from the spot's own id, so two parked spots cannot clash. Once both
  // are parked, S0 and S1 are free and the two updates below can run in either order.
  SetSpotLabel(ctx_, db(), a_, m.ID, x.ID, "~" + x.ID, kT1);
  SetSpotLabel(ctx_, db(), a_, m.ID, y.ID, "~" + y.ID, kT1);
  y.Label = x_label;
  UpdateSpot(ctx_, db(), a_, x);
  UpdateSpot(ctx_, db(), a_, y);
  auto after = ListMapSpots(ctx_, db(), a_, m.ID);  // by number: x first
  EXPECT_EQ(after[0].Label, y_label);
  EXPECT_EQ(after[1].Label, x_label);

  // A spot never moves map; a wrong map id matches nothing.
  auto other_map = AddMap(a_);
  auto moved = x;
  moved.MapID = other_map.ID;
  ExpectIs([&] { UpdateSpot(ctx_, db(), a_, moved); }, ErrNotFound, "other map");
  // Label S0 now belongs to y, so a new spot asking for it on the same map is refused too.
  EXPECT_TRUE(IsConflict([&] { InsertSpots(ctx_, db(), a_, {NewSpot(m, z1, x_label)}); }));

  // A wrong map id or an empty list removes nothing and raises no error, hence still 450. The
  // later call skips its unknown id and removes the other two, leaving 448.
  DeleteSpots(ctx_, db(), a_, other_map.ID, {x.ID});
  DeleteSpots(ctx_, db(), a_, m.ID, {});
  EXPECT_EQ(ListMapSpots(ctx_, db(), a_, m.ID).size(), 450u);
  DeleteSpots(ctx_, db(), a_, m.ID, {x.ID, y.ID, NewID()});
  EXPECT_EQ(ListMapSpots(ctx_, db(), a_, m.ID).size(), 448u);
}

TEST_P(MappingTables, AllocatedSpotsBlockDeletionOfSpotsAndMaps) {
  auto m = AddMap(a_);
  auto z = AddZone(a_, "A", m.ID);
  auto s = NewSpot(m, z, "A1");
  InsertSpots(ctx_, db(), a_, {s});
  Allocate(s);
  // Passes only if f throws an error that is neither ErrNotFound nor ErrConflict and whose text
  // starts with prefix. A refusal by the database thus reaches the caller as a plain error naming
  // the operation that failed.
  auto refused = [&](const std::function<void()>& f, std::string_view prefix) {
    try {
      f();
      ADD_FAILURE() << prefix << " went through";
    } catch (const std::exception& e) {
      EXPECT_FALSE(errors::Is(e, ErrNotFound)) << e.what();
      EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
      // Searching backwards from position 0 can match only at the very start, so a prefix found
      // later in the message does not count.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  };
  // Both deletes run inside a transaction and their errors must come out of RunInTx with the
  // prefix intact. The count afterwards shows that the spot outlived both attempts.
  refused([&] { RunInTx(ctx_, db(), [&](Tx& tx) { DeleteSpots(ctx_, tx, a_, m.ID, {s.ID}); }); }, "store: delete spots: ");
  refused([&] { RunInTx(ctx_, db(), [&](Tx& tx) { DeleteMap(ctx_, tx, a_, m.ID); }); }, "store: delete map: ");
  EXPECT_EQ(ListMapSpots(ctx_, db(), a_, m.ID).size(), 1u);
  // The zone still has the spot, and the booking line names the zone as well.
  refused([&] { DeleteZone(ctx_, db(), a_, z.ID); }, "store: delete zone: ");

  // Without spots a map goes, and its zones stay without a map.
  auto empty = AddMap(a_);
  auto kept = AddZone(a_, "K", empty.ID);
  DeleteMap(ctx_, db(), a_, empty.ID);
  EXPECT_FALSE(GetZone(ctx_, db(), a_, kept.ID).MapID.has_value());
  // Deleting a missing map is an error, unlike DeleteSpots, which ignores ids it cannot find.
  ExpectIs([&] { DeleteMap(ctx_, db(), a_, empty.ID); }, ErrNotFound, "second delete");
}

TEST_P(MappingTables, Decorations) {
  auto m = AddMap(a_);
  std::vector<MapDecoration> decorations;
  // One more than the 300 rows a statement may hold, so the last decoration goes into a second
  // insert.
  for (int i = 0; i < 301; ++i) {
    MapDecoration d;
    d.ID = NewID();
    d.MapID = m.ID;
    d.Kind = i == 0 ? "text" : "shower";
    d.Shape = {"rect", 2, 1};
    d.CreatedAt = d.UpdatedAt = kT0;
    if (i == 0) d.Label = I18nText{{"it", "Bar"}};
    decorations.push_back(d);
  }
  InsertDecorations(ctx_, db(), a_, decorations);
  // The list is ordered by id, so expecting the "Bar" text at index 0 relies on NewID giving ids
  // that sort in order of creation.
  auto stored = ListMapDecorations(ctx_, db(), a_, m.ID);
  ASSERT_EQ(stored.size(), 301u);
  EXPECT_EQ(stored[0].Label, (I18nText{{"it", "Bar"}}));
  EXPECT_FALSE(stored[1].Label.has_value());
  EXPECT_FALSE(stored[1].Asset.has_value());
  // An absent label has to be a real SQL NULL, not the JSON text null, which would also read back
  // as something without content.
  EXPECT_TRUE(db().QueryOne(ctx_, "SELECT label IS NULL FROM map_decorations WHERE id = $1", {stored[1].ID}).Get<bool>(0));

  auto d = stored[1];
  d.Asset = "flag";
  d.Variant = "red";
  UpdateDecoration(ctx_, db(), a_, d);
  EXPECT_EQ(ListMapDecorations(ctx_, db(), a_, m.ID)[1].Variant, "red");
  // The id exists but not on this map, and the update matches on both.
  d.MapID = AddMap(a_).ID;
  ExpectIs([&] { UpdateDecoration(ctx_, db(), a_, d); }, ErrNotFound, "other map");
  DeleteDecorations(ctx_, db(), a_, m.ID, {stored[0].ID, stored[1].ID});
  EXPECT_EQ(ListMapDecorations(ctx_, db(), a_, m.ID).size(), 299u);
}

TEST_P(MappingTables, ZonesCodesVersionsLocksAndPages) {
  auto m = AddMap(a_);
  auto z = AddZone(a_, "A", m.ID);
  EXPECT_EQ(z.Version, 1);
  // The second "A" has no map and still conflicts: a code is unique across the whole
  // establishment, not within one map.
  EXPECT_TRUE(IsConflict([&] { AddZone(a_, "A", std::nullopt); }));
  AddZone(b_, "A", std::nullopt);  // codes are per establishment
  auto loose = AddZone(a_, "L", std::nullopt, "quantity");

  auto changed = z;
  changed.OnlineQuota = OnlineQuota{"percent", 40};
  changed.PriceCategory = "front";
  changed.UpdatedAt = kT1;
  EXPECT_FALSE(UpdateZoneVersioned(ctx_, db(), a_, changed, 5));
  EXPECT_TRUE(UpdateZoneVersioned(ctx_, db(), a_, changed, 1));
  auto got = GetZone(ctx_, db(), a_, z.ID);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.OnlineQuota, (OnlineQuota{"percent", 40}));
  EXPECT_EQ(got.CreatedAt, kT0);
  // Version 2 is current, so the version check would pass and the refusal comes from code "L",
  // which the other zone holds. A taken code throws, whereas a stale version only returns false.
  changed.Code = "L";
  EXPECT_TRUE(IsConflict([&] { UpdateZoneVersioned(ctx_, db(), a_, changed, 2); }));

  LockZones(ctx_, db(), a_, {});
  // Row locks last until the transaction ends, so the call is made inside one. An unknown id among
  // them is ignored, and the version read afterwards is still 2 because locking changes nothing.
  RunInTx(ctx_, db(), [&](Tx& tx) { LockZones(ctx_, tx, a_, {loose.ID, z.ID, NewID()}); });
  EXPECT_EQ(GetZone(ctx_, db(), a_, z.ID).Version, 2);

  EXPECT_EQ(ListZones(ctx_, db(), a_, m.ID, "", 0).Items.size(), 1u);
  // Both zones of a_ are listed, including the one without a map; b_'s zone with the same code is
  // not.
  EXPECT_EQ(ListZones(ctx_, db(), a_, std::nullopt, "", 0).Items.size(), 2u);
  EXPECT_TRUE(ListZonesByIDs(ctx_, db(), a_, {}).empty());
  // Three ids but two rows: a repeated id does not repeat its zone.
  EXPECT_EQ(ListZonesByIDs(ctx_, db(), a_, {z.ID, z.ID, loose.ID}).size(), 2u);
  EXPECT_TRUE(ListZonesByIDs(ctx_, db(), b_, {z.ID}).empty());
  EXPECT_EQ(ListMapZones(ctx_, db(), a_, m.ID).size(), 1u);
  ExpectIs([&] { ListZones(ctx_, db(), a_, std::nullopt, "%%", 0); }, ErrInvalidCursor, "bad cursor");

  DeleteZone(ctx_, db(), a_, loose.ID);
  ExpectIs([&] { DeleteZone(ctx_, db(), a_, loose.ID); }, ErrNotFound, "second delete");
}

TEST_P(MappingTables, ZoneReferenceDocuments) {
  auto empty = ListZoneReferenceDocs(ctx_, db(), a_);
  EXPECT_TRUE(empty.PriceRules.empty() && empty.PromoCodes.empty() && empty.Agreements.empty() &&
              empty.Packs.empty() && empty.Policies.empty());

  // The season comes first because the price rule and the policy both name it. Promo codes and
  // agreements get no rows in this test.
  auto season = NewID(), pack = NewID();
  db().Exec(ctx_,
            "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'draft', $3, $3)",
            {season, a_.ID(), kT0});
  db().Exec(ctx_,
            "INSERT INTO price_rules (id, establishment_id, season_id, name, stage, seq, target_type, conditions, "
            "action, created_at, updated_at) VALUES ($1, $2, $3, 'Fronte', 'base', 1, 'pack', '{\"zone_ids\":[\"z\"]}', "
            "'{}', $4, $4)",
            {NewID(), a_.ID(), season, kT0});
  db().Exec(ctx_,
            "INSERT INTO packs (id, establishment_id, code, allowed_zone_ids, created_at, updated_at) VALUES ($1, $2, "
            "'STD', '[\"z\"]', $3, $3)",
            {pack, a_.ID(), kT0});
  db().Exec(ctx_,
            "INSERT INTO booking_policies (id, establishment_id, season_id, name, scope, rules, created_at, "
            "updated_at) VALUES ($1, $2, $3, 'Estate', '{\"zones\":[\"A\"]}', '{}', $4, $4)",
            {NewID(), a_.ID(), season, kT0});
  auto docs = ListZoneReferenceDocs(ctx_, db(), a_);
  ASSERT_EQ(docs.PriceRules.size(), 1u);
  // The label is the name for rules and policies but the code for packs.
  EXPECT_EQ(docs.PriceRules[0].Label, "Fronte");
  EXPECT_EQ(nlohmann::json::parse(docs.PriceRules[0].Document)["zone_ids"][0], "z");
  ASSERT_EQ(docs.Packs.size(), 1u);
  EXPECT_EQ(docs.Packs[0].Label, "STD");
  ASSERT_EQ(docs.Policies.size(), 1u);
  EXPECT_EQ(docs.Policies[0].Label, "Estate");
  EXPECT_TRUE(ListZoneReferenceDocs(ctx_, db(), b_).Packs.empty());
}

TEST_P(MappingTables, PoolsAndSystemPools) {
  auto z = AddZone(a_, "Z", std::nullopt, "zone");
  // Values follow Pool's declaration order: capacity 10, no overrides, system-managed, version 0,
  // which is stored as 1.
  Pool sys{NewID(), "", z.ID, "spot", {{"it", "Z"}}, 10, {}, true, 0, kT0, kT0};
  InsertPool(ctx_, db(), a_, sys);
  auto got = GetPool(ctx_, db(), a_, sys.ID);
  EXPECT_EQ(got.Version, 1);
  EXPECT_TRUE(got.CapacityOverrides.empty());
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT capacity_overrides FROM pools WHERE id = $1", {sys.ID}).Get<std::string>(0),
            "[]");

  // Only the id differs, so the conflict comes from the limit of one system-managed pool per zone.
  auto twin = sys;
  twin.ID = NewID();
  EXPECT_TRUE(IsConflict([&] { InsertPool(ctx_, db(), a_, twin); }));
  std::vector<std::string> plain;
  for (int i = 0; i < 2; ++i) {
    // Two ordinary pools with the same component in the same zone are allowed. The override gives
    // 8 instead of 5 from 10 to 20 August, both days included.
    Pool p{NewID(), "", z.ID, "sunbed", {}, 5, {{calendar::Date::Parse("2026-08-10"), calendar::Date::Parse("2026-08-20"), 8}},
           false, 0, kT0, kT0};
    InsertPool(ctx_, db(), a_, p);
    plain.push_back(p.ID);
  }
  auto zone_pools = ListZonePools(ctx_, db(), a_, {z.ID});
  ASSERT_EQ(zone_pools.size(), 3u);
  EXPECT_EQ(zone_pools[0].ID, sys.ID);
  EXPECT_LT(zone_pools[1].ID, zone_pools[2].ID);
  EXPECT_EQ(zone_pools[1].CapacityOverrides.at(0).Capacity, 8);
  EXPECT_TRUE(ListZonePools(ctx_, db(), a_, {}).empty());
  EXPECT_EQ(ListPools(ctx_, db(), a_, z.ID, "", 0).Items.size(), 3u);
  EXPECT_TRUE(ListPools(ctx_, db(), a_, NewID(), "", 0).Items.empty());
  // Three pools at two a page: the second page holds the last one and has an empty cursor.
  auto page = ListPools(ctx_, db(), a_, std::nullopt, "", 2);
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_TRUE(ListPools(ctx_, db(), a_, std::nullopt, page.NextCursor, 2).NextCursor.empty());

  auto p = GetPool(ctx_, db(), a_, plain[0]);
  p.Capacity = 7;
  p.SystemManaged = true;  // never written by an update
  p.UpdatedAt = kT1;
  EXPECT_FALSE(UpdatePoolVersioned(ctx_, db(), a_, p, 4));
  EXPECT_TRUE(UpdatePoolVersioned(ctx_, db(), a_, p, 1));
  auto updated = GetPool(ctx_, db(), a_, plain[0]);
  EXPECT_EQ(updated.Capacity, 7);
  EXPECT_EQ(updated.Version, 2);
  EXPECT_FALSE(updated.SystemManaged);

  // An ordinary pool is reported as not found, although its id exists, and so stays unchanged.
  ExpectIs([&] { MappingSyncSystemPool(ctx_, db(), a_, plain[0], 3, {}, kT1); }, ErrNotFound, "not system-managed");
  // The sync takes no expected version; it raises whatever is stored, here from 1 to 2.
  MappingSyncSystemPool(ctx_, db(), a_, sys.ID, 12, {{"it", "Zona"}}, kT1);
  auto synced = GetPool(ctx_, db(), a_, sys.ID);
  EXPECT_EQ(synced.Capacity, 12);
  EXPECT_EQ(synced.Version, 2);
  EXPECT_EQ(synced.Name.at("it"), "Zona");

  ExpectIs([&] { DeletePool(ctx_, db(), b_, plain[1]); }, ErrNotFound, "other establishment");
  DeletePool(ctx_, db(), a_, plain[1]);
  // The zone has no spots, so it can be deleted, and it takes the system pool and the remaining
  // ordinary pool with it.
  DeleteZone(ctx_, db(), a_, z.ID);  // its pools go with it
  ExpectIs([&] { GetPool(ctx_, db(), a_, sys.ID); }, ErrNotFound, "cascaded");
}

TEST_P(MappingTables, SpotUpdatesInBatchesRotateLabels) {
  auto m = AddMap(a_);
  auto z1 = AddZone(a_, "A", m.ID);
  auto z2 = AddZone(a_, "B", m.ID);
  std::vector<Spot> spots;
  for (int i = 0; i < 450; ++i) spots.push_back(NewSpot(m, z1, "S" + std::to_string(i), i));
  InsertSpots(ctx_, db(), a_, spots);

  // Every spot takes its neighbour's label across three statements; labels stay unique throughout.
  std::vector<std::string> ids;
  auto moved = spots;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    ids.push_back(moved[i].ID);
    // Spot 0 takes S1, spot 1 takes S2, and the last one, 449, wraps round to S0. The set of
    // labels stays the same; only the owners change.
    moved[i].Label = spots[(i + 1) % spots.size()].Label;
    moved[i].UpdatedAt = kT1;
  }
  // A reference into moved, so the edits below change the row that UpdateSpots receives; moved
  // must not grow while it is in use. This row gets new values in many other columns, which shows
  // that each reaches its own column.
  auto& last = moved.back();
  last.ZoneID = z2.ID;
  last.RowLabel = "Z";
  last.Kind = "cabana";
  last.Asset = "cabana";
  last.X = 12.5;
  last.Y = 7.25;
  last.Rotation = 90;
  last.Shape = {"rect", 3, 2};
  last.Capacity = {{"lettino", 2}};
  last.MaxExtra = {{"sdraio", 1}};
  last.PriceCategoryOverride = "vip";
  last.Attributes = {"ombra", "fronte"};
  last.Active = false;
  last.OnlineExcluded = true;
  // Unparked, the first statement of 200 rows already fails: spot 199 wants S200, which spot 200
  // keeps until the second statement. Checking uniqueness only at the end of each statement would
  // not help.
  EXPECT_TRUE(IsConflict([&] { UpdateSpots(ctx_, db(), a_, m.ID, moved); })) << "not parked";
  ParkSpotLabels(ctx_, db(), a_, m.ID, ids, kT1);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT label FROM spots WHERE id = $1", {spots[7].ID}).Get<std::string>(0),
            "~" + spots[7].ID);
  UpdateSpots(ctx_, db(), a_, m.ID, moved);

  auto stored = ListMapSpots(ctx_, db(), a_, m.ID);
  ASSERT_EQ(stored.size(), 450u);
  std::map<std::string, Spot> by_id;
  // Keyed by id so each stored spot is compared with the row sent for it, whatever order the list
  // has.
  for (const auto& s : stored) by_id[s.ID] = s;
  for (const auto& want : moved) {
    auto got = by_id.at(want.ID);
    EXPECT_EQ(got.Label, want.Label);
    EXPECT_EQ(got.UpdatedAt, kT1);
    EXPECT_EQ(got.CreatedAt, kT0) << "created time is kept";
  }
  auto got = by_id.at(last.ID);
  EXPECT_EQ(std::tie(got.ZoneID, got.RowLabel, got.Kind, got.Asset, got.X, got.Y, got.Rotation, got.Shape),
            std::tie(last.ZoneID, last.RowLabel, last.Kind, last.Asset, last.X, last.Y, last.Rotation, last.Shape));
  EXPECT_EQ(std::tie(got.Capacity, got.MaxExtra, got.PriceCategoryOverride, got.Attributes, got.Active,
                     got.OnlineExcluded),
            std::tie(last.Capacity, last.MaxExtra, last.PriceCategoryOverride, last.Attributes, last.Active,
                     last.OnlineExcluded));
  // Spot 0 was sent without an asset, and a batch update has to keep it absent instead of writing
  // an empty string.
  EXPECT_FALSE(by_id.at(spots[0].ID).Asset.has_value());

  // A row that matches no spot of the map fails its statement.
  auto stray = stored[0];
  stray.ID = NewID();
  // One good row does not save the call: the other matches nothing, so the whole call throws.
  // Empty lists, as in the last two calls, are accepted and do nothing.
  ExpectIs([&] { UpdateSpots(ctx_, db(), a_, m.ID, {stored[1], stray}); }, ErrNotFound, "missing spot");
  ExpectIs([&] { UpdateSpots(ctx_, db(), b_, m.ID, {stored[1]}); }, ErrNotFound, "other establishment");
  UpdateSpots(ctx_, db(), a_, m.ID, {});
  ParkSpotLabels(ctx_, db(), a_, m.ID, {}, kT1);
}

// Parameterised tests run only once instantiated; this runs each of them once for every dialect
// that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, MappingTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
