/*
 * Checks the beach map service and its field rules. Two plain tests hand inputs straight to the
 * validators, while the fixture tests run the service against a database, once for each dialect in
 * the suite list at the end. Small helpers turn a thrown error into a value, so a test can compare
 * field lists, current versions or whole messages. A typical fixture test creates a map and a
 * zone, saves spots with the version it just read, and then follows that version through refused
 * and accepted changes. State is checked through the service, through the store and through the
 * audit and outbox rows, which show whether a refused call wrote something.
 */
#include "domain/beachmap/service.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "domain/establishment/testing.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/map_reorient.h"
#include "store/seed_testing.h"
#include "store/tables_fixture_testing.h"

namespace velmora::beachmap {
namespace {

using configerr::FieldError;
using configerr::ValidationError;
using nlohmann::json;

// The error of type E that f throws, however wrapped.
template <class E, class F>
std::optional<E> Thrown(F f) {
  // The found error is returned as a copy because the caught exception ends with its handler.
  // Another std::exception, or no throw at all, records a test failure and gives an empty
  // optional, so a caller that needs the value must check it before dereferencing.
  try {
    f();
  } catch (const std::exception& e) {
    if (const auto* found = errors::As<E>(e)) return *found;
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// Falls back to an empty list when the validation error is missing. That cannot hide a problem,
// because Thrown has already recorded the failure by then.
std::vector<FieldError> FieldsOf(auto f) {
  auto v = Thrown<ValidationError>(f);
  return v ? v->Fields() : std::vector<FieldError>{};
}

// Gives the stored version that the conflict error carries, which is the one a client would have
// to retry with. -1 stands for "no such error" and equals none of the versions the tests expect.
template <class F>
std::int64_t ConflictVersion(F f) {
  auto v = Thrown<configerr::VersionConflictError>(f);
  return v ? v->Current() : -1;
}

// The sentinel check does not stop the function, so the text comes back even on a mismatch.
// Callers may pass a broad sentinel such as ErrConfigConflict and then search the text for the
// precise reason, which covers errors that wrap one conflict inside another.
template <class F>
std::string ErrorText(F f, const errors::Sentinel& want) {
  try {
    f();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, want)) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// One message serves the zone code, the price category and the pool's component code. A spot's
// price_category_override has its own wording without the length, so it is spelled out in its test
// case.
const std::string kFormat = "Formato non valido (minuscole, cifre, - e _; massimo 32).";

// A zone that passes validation in "seat" mode as it stands, so a test changes one thing and sees
// just that thing's errors. The name is fixed: an update built from this helper also sets the
// zone's name back to "Prima fila".
ZoneInput Zone(std::string code, std::string mode, std::optional<std::string> map) {
  ZoneInput in;
  in.MapID = std::move(map);
  in.Code = std::move(code);
  in.Name = {{"it", "Prima fila"}};
  in.AssignmentMode = std::move(mode);
  in.PriceCategory = "front";
  return in;
}

calendar::Date D(std::string_view s) { return calendar::Date::Parse(s); }

// The validators run here without a database, so a map id needs to be present but not real. The
// field lists are compared as vectors, which fixes the order of the entries as well as their
// content.
TEST(BeachmapRules, ZoneAndPoolInputs) {
  struct ZoneCase {
    std::string name;
    std::function<void(ZoneInput&)> edit;
    std::vector<FieldError> want;
  };
  // An empty map id counts as no map: fine for "quantity", refused for "seat". The 0 to 100 limit
  // binds "percent" quotas, so a "count" of 500 passes. In the last case " " is no text and "IT"
  // is no language code, so the text under "IT" does not satisfy the rule that one language must
  // be filled.
  const ZoneCase zones[] = {
      {"quantity without map", [](ZoneInput& z) { z.AssignmentMode = "quantity"; z.MapID = ""; }, {}},
      {"seat without map", [](ZoneInput& z) { z.MapID = ""; },
       {{"map_id", "Obbligatoria per le zone con postazioni (seat, zone)."}}},
      {"empty category", [](ZoneInput& z) { z.PriceCategory = " "; }, {{"price_category", kFormat}}},
      {"auto assign on seat", [](ZoneInput& z) { z.AutoAssign = true; },
       {{"auto_assign", "Disponibile solo per le zone in modalità zone."}}},
      {"percent 101", [](ZoneInput& z) { z.OnlineQuota = store::OnlineQuota{"percent", 101}; },
       {{"online_quota.value", "Percentuale tra 0 e 100."}}},
      {"percent -1", [](ZoneInput& z) { z.OnlineQuota = store::OnlineQuota{"percent", -1}; },
       {{"online_quota.value", "Percentuale tra 0 e 100."}}},
      {"count 500", [](ZoneInput& z) { z.OnlineQuota = store::OnlineQuota{"count", 500}; }, {}},
      {"bad quota type", [](ZoneInput& z) { z.OnlineQuota = store::OnlineQuota{"share", 1}; },
       {{"online_quota.type", "Valore non valido (percent, count)."}}},
      {"bad mode and code", [](ZoneInput& z) { z.AssignmentMode = "row"; z.Code = "A1"; },
       {{"code", kFormat}, {"assignment_mode", "Valore non valido (seat, zone, quantity)."}}},
      {"name blank, bad language", [](ZoneInput& z) { z.Name = {{"it", " "}, {"IT", "x"}}; },
       {{"name.IT", "Codice lingua non valido."}, {"name", "Obbligatorio in almeno una lingua."}}},
  };
  // Each case starts from a fresh valid zone because the validator normalises its argument in
  // place; a shared input would carry one case's edits into the next.
  for (const auto& c : zones) {
    auto in = Zone("front", "seat", "m1");
    c.edit(in);
    EXPECT_EQ(ValidateZoneInput(in).Fields(), c.want) << c.name;
  }

  struct PoolCase {
    std::string name;
    std::vector<store::CapacityOverride> overrides;
    std::vector<FieldError> want;
  };
  // The message names the earlier interval first although the case lists it second, so the
  // overrides are put in order of their start before neighbours are compared.
  const std::string overlap = "Gli intervalli 2026-06-01\u20132026-06-30 e 2026-06-30\u20132026-07-15 si sovrappongono.";
  // Both ends of an override count. 1 to 29 June and 30 June to 15 July merely touch and pass,
  // while two ranges that both hold 30 June overlap. A range of a single day is valid by itself.
  // The 101 identical ranges would all overlap, yet the count limit is the one entry reported.
  const PoolCase pools[] = {
      {"touching", {{D("2026-06-30"), D("2026-07-15"), 3}, {D("2026-06-01"), D("2026-06-29"), 2}}, {}},
      {"shared day", {{D("2026-06-30"), D("2026-07-15"), 3}, {D("2026-06-01"), D("2026-06-30"), 2}},
       {{"capacity_overrides", overlap}}},
      {"same start", {{D("2026-06-01"), D("2026-06-01"), 1}, {D("2026-06-01"), D("2026-06-03"), 1}},
       {{"capacity_overrides",
         "Gli intervalli 2026-06-01\u20132026-06-01 e 2026-06-01\u20132026-06-03 si sovrappongono."}}},
      {"reversed and negative", {{D("2026-06-10"), D("2026-06-01"), -1}},
       {{"capacity_overrides[0].to", "Deve essere uguale o successiva a from."},
        {"capacity_overrides[0].capacity", "Deve essere un intero non negativo."}}},
      {"missing day", {{calendar::Date(), D("2026-06-01"), 1}}, {{"capacity_overrides[0]", "Date obbligatorie."}}},
      {"101 overrides", std::vector<store::CapacityOverride>(101, {D("2026-06-01"), D("2026-06-01"), 1}),
       {{"capacity_overrides", "Massimo 100 variazioni."}}},
  };
  for (const auto& c : pools) {
    // The padded component code and the empty zone id are there for the normalisation: it must
    // trim the first and clear the second even when the overrides are refused, which the checks
    // below the comparison expect in every case.
    PoolInput in{std::string(""), " lettino ", {{"it", "Lettini"}}, 5, c.overrides};
    EXPECT_EQ(ValidatePoolInput(in).Fields(), c.want) << c.name;
    EXPECT_EQ(in.ComponentCode, "lettino");
    EXPECT_FALSE(in.ZoneID.has_value());
    // Order is promised for accepted input. The "touching" case gives the later range first, so
    // the sort has something to do there.
    if (c.want.empty()) {
      EXPECT_TRUE(std::ranges::is_sorted(in.CapacityOverrides, {}, &store::CapacityOverride::From));
    }
  }
  // Everything is wrong at once here: one refused field must not hide the next, and the entries
  // follow the order code, name, capacity, overrides.
  PoolInput bad{std::nullopt, "Lettino", {}, -1,
                std::vector<store::CapacityOverride>(101, {D("2026-06-01"), D("2026-06-01"), 1})};
  EXPECT_EQ(ValidatePoolInput(bad).Fields(),
            (std::vector<FieldError>{{"component_code", kFormat},
                                     {"name", "Obbligatorio in almeno una lingua."},
                                     {"capacity", "Deve essere un intero non negativo."},
                                     {"capacity_overrides", "Massimo 100 variazioni."}}));
}

// Builds a service over the database of the base fixture. The tests work in establishment a_ and
// use b_ to show that nothing leaks across establishments. The clock stands still at created_, and
// the tests rely on the establishment's calendar day at that moment being 2026-06-01.
class BeachmapService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // code below would go on to insert a map during a skipped test.
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    // The allocation check is the store's own, so no inventory service is needed, and the logger
    // is left null. Audit, outbox and allocation check share the one fake clock, which keeps their
    // idea of "now" equal to the service's.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_), nullptr,
                                          std::make_shared<StoreAllocations>(clock_)});
    // The viewer is a copy of the owner with the same user id and organisation, and just the role
    // differs. When a call is refused for the viewer and passes for the owner, the role must be
    // the reason.
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
    map_ = AddMap();
  }

  std::string est() const { return a_.ID(); }

  // Goes through the store and not the service, so it leaves no audit row and no event. The action
  // lists expected by the tests therefore start with the test's own first call.
  std::string AddMap() {
    store::Map m;
    m.ID = store::NewID();
    m.Name = {{"it", "Spiaggia"}};
    m.Width = 1000;
    m.Height = 500;
    m.SeaSide = "bottom";
    m.CreatedAt = m.UpdatedAt = created_;
    store::InsertMap(ctx_, db(), a_, m);
    return m.ID;
  }

  // Writes the rows directly, so no pool is synchronised and no map version rises; a test that
  // wants the system pool to notice these spots must call the service afterwards. The spots lie on
  // map_, so the zone must belong to that map too. The label is the tail of the new id, which
  // gives every spot its own without a counter.
  void AddSpots(const std::string& zone, int n, bool active = true) {
    std::vector<store::Spot> rows;
    for (int i = 0; i < n; ++i) {
      store::Spot s;
      s.ID = store::NewID();
      s.MapID = map_;
      s.ZoneID = zone;
      s.Label = s.ID.substr(s.ID.size() - 8);
      s.Kind = "umbrella";
      s.Shape = {"circle", 10, 10};
      s.Active = active;
      s.CreatedAt = s.UpdatedAt = created_;
      rows.push_back(std::move(s));
    }
    store::InsertSpots(ctx_, db(), a_, std::move(rows));
  }

  // The price rules and booking policies inserted by the tests need a season to point to. The
  // service has no call for seasons, hence the plain SQL.
  std::string Season() {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
              "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'closed', $3, $3)",
              {id, est(), created_});
    return id;
  }

  // The audit actions of establishment a_ in id order. Since a refused change must leave no row,
  // comparing the whole list also proves that the failed calls in between wrote nothing.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT action FROM audit_log WHERE establishment_id = $1 ORDER BY id", {est()});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }
  // Checks the event type of each row while reading, so a test that looks at payloads also learns
  // when another kind of event slipped in.
  std::vector<json> Events() {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) {
      EXPECT_EQ(r->Get<std::string>(0), "config.map_changed");
      out.push_back(json::parse(r->Get<std::string>(1)));
    }
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_;
  std::string map_;
};

// Takes one zone from "seat" to "zone", renames it, and takes it back to "seat". The accepted
// changes move its version 1, 2, 3, 4; the refused ones in between leave it alone.
TEST_P(BeachmapService, ZoneModesKeepTheSystemPoolInStep) {
  auto z = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", map_));
  EXPECT_EQ(z.Zone.Version, 1);
  EXPECT_FALSE(z.PoolID.has_value());
  // The spots arrive while the zone is still "seat" and has no pool. The later switch to "zone"
  // must therefore count them itself: of 3 active and 2 inactive spots, 3 make up the capacity.
  AddSpots(z.Zone.ID, 3);
  AddSpots(z.Zone.ID, 2, false);

  auto in = Zone("front", "zone", map_);
  in.AutoAssign = true;
  auto v = svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, 1, in);
  EXPECT_EQ(v.SpotCount, 3) << "active spots only";
  ASSERT_TRUE(v.PoolID.has_value());
  auto pool = store::GetPool(ctx_, db(), a_, *v.PoolID);
  EXPECT_TRUE(pool.SystemManaged);
  EXPECT_EQ(pool.Capacity, 3);
  EXPECT_EQ(pool.ComponentCode, "spot");
  EXPECT_EQ(pool.Name, in.Name);

  in.Name = {{"it", "Fronte mare"}};
  // Without an expected version the update goes through whatever the stored one is. It still
  // raises the zone to version 3, and the system pool follows the new name with one step of its
  // own version.
  svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, std::nullopt, in);
  auto renamed = store::GetPool(ctx_, db(), a_, pool.ID);
  EXPECT_EQ(renamed.Name, in.Name);
  EXPECT_EQ(renamed.Version, pool.Version + 1);

  // A system pool is read-only whatever version is given.
  PoolInput pin{std::nullopt, "spot", {{"it", "x"}}, 1, {}};
  // 99 is not the pool's version, yet the read-only refusal is what comes back, so the kind of
  // pool is judged before the version.
  ErrorText([&] { svc_->UpdatePool(ctx_, &owner_, est(), pool.ID, 99, pin); }, ErrPoolSystemManaged);
  ErrorText([&] { svc_->DeletePool(ctx_, &owner_, est(), pool.ID, 99); }, configerr::ErrConfigConflict);

  // Stale version first, then the spot rules.
  EXPECT_EQ(ConflictVersion([&] { svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, 1, Zone("front", "quantity", map_)); }), 3);
  // With the right version the same change now fails on the spots. The text is compared whole: the
  // operation's prefix, the conflict class, the sentinel's text and then the detail for this case.
  EXPECT_EQ(ErrorText([&] { svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, 3, Zone("front", "quantity", map_)); },
                      ErrZoneHasSpots),
            "mapping: update zone: config: conflict: the zone still has spots: a quantity zone cannot have spots");
  // The mode stays "seat" but the map changes. The zone's spots lie on the old map, so moving the
  // zone would part it from them.
  ErrorText([&] { svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, 3, Zone("front", "seat", AddMap())); },
            ErrZoneHasSpots);

  svc_->UpdateZone(ctx_, &owner_, est(), z.Zone.ID, 3, Zone("front", "seat", map_));
  // The lambda hands the caught exception on as a pointer, and a null pointer means nothing was
  // thrown. What is looked for is the store's own not-found error, since the pool is read past the
  // service.
  EXPECT_TRUE(errors::Is([&] {
    try {
      store::GetPool(ctx_, db(), a_, pool.ID);
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }(), store::ErrNotFound));
  // The 5 counts inactive spots too, unlike SpotCount, which was 3. An inactive spot still belongs
  // to the zone and blocks its deletion.
  EXPECT_EQ(ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), z.Zone.ID, std::nullopt); }, ErrZoneHasSpots),
            "mapping: delete zone: config: conflict: the zone still has spots: zone front: move or delete its 5 "
            "spots first");

  EXPECT_EQ(Actions(), (std::vector<std::string>{"zone.created", "zone.updated", "zone.updated", "zone.updated"}));
  // Four accepted changes give four events, in step with the audit rows. The size is asserted
  // first because the entries below are read by index. The event carries the version after the
  // change, 2 for the first update.
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["entity"], "zone");
  EXPECT_EQ(events[1]["change"], "updated");
  EXPECT_EQ(events[1]["map_id"], map_);
  EXPECT_EQ(events[1]["version"], 2);

  // Reading needs less than writing: the same viewer who may not create a zone can list the one
  // that exists.
  ErrorText([&] { svc_->CreateZone(ctx_, &viewer_, est(), Zone("back", "seat", map_)); }, auth::ErrForbidden);
  EXPECT_EQ(svc_->ListZones(ctx_, &viewer_, est(), std::nullopt, "", 0).Items.size(), 1u);
}

TEST_P(BeachmapService, ZoneCodesMapsAndDeletion) {
  // An unknown map is reported on the field map_id, not as a missing map, because the map is part
  // of the input and not the thing addressed.
  EXPECT_EQ(FieldsOf([&] { svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", store::NewID())); }),
            (std::vector<FieldError>{{"map_id", "Mappa inesistente."}}));
  auto front = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", map_));
  ErrorText([&] { svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", map_)); }, ErrZoneCodeTaken);
  auto back = svc_->CreateZone(ctx_, &owner_, est(), Zone("back", "quantity", std::nullopt));
  // The code is unique in the whole establishment, not per map or mode: a "quantity" zone without
  // a map cannot take the code of a "seat" zone on map_.
  ErrorText([&] { svc_->UpdateZone(ctx_, &owner_, est(), back.Zone.ID, std::nullopt, Zone("front", "quantity", {})); },
            ErrZoneCodeTaken);

  // A quantity zone with a pool of its own cannot leave "quantity" nor be deleted.
  auto pool = svc_->CreatePool(ctx_, &owner_, est(), PoolInput{back.Zone.ID, "lettino", {{"it", "Lettini"}}, 20, {}});
  EXPECT_EQ(FieldsOf([&] {
              svc_->CreatePool(ctx_, &owner_, est(), PoolInput{front.Zone.ID, "lettino", {{"it", "L"}}, 2, {}});
            }),
            (std::vector<FieldError>{{"zone_id", "Un pool si può legare solo a una zona a quantità."}}));
  EXPECT_EQ(FieldsOf([&] {
              svc_->CreatePool(ctx_, &owner_, est(), PoolInput{store::NewID(), "lettino", {{"it", "L"}}, 2, {}});
            }),
            (std::vector<FieldError>{{"zone_id", "Zona inesistente."}}));
  ErrorText([&] { svc_->UpdateZone(ctx_, &owner_, est(), back.Zone.ID, std::nullopt, Zone("back", "zone", map_)); },
            ErrZoneHasPools);
  // For a "quantity" zone PoolID shows the pool bound to it; for a "zone" zone it shows the system
  // pool.
  EXPECT_EQ(svc_->GetZone(ctx_, &viewer_, est(), back.Zone.ID).PoolID, pool.ID);
  EXPECT_EQ(ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), back.Zone.ID, std::nullopt); }, ErrZoneHasPools),
            "mapping: delete zone: config: conflict: the zone has bound pools: zone back: delete or unbind its 1 "
            "pools first");
  EXPECT_EQ(ConflictVersion([&] { svc_->UpdatePool(ctx_, &owner_, est(), pool.ID, 7, PoolInput{back.Zone.ID, "lettino", {{"it", "L"}}, 2, {}}); }), 1);
  // An empty zone id unbinds the pool. The overrides are given July first and must be stored June
  // first, which the read below confirms from the database and not from the returned value.
  auto upd = svc_->UpdatePool(ctx_, &owner_, est(), pool.ID, 1, PoolInput{"", "lettino", {{"it", "L"}}, 2,
                                                                         {{D("2026-07-01"), D("2026-07-31"), 5},
                                                                          {D("2026-06-01"), D("2026-06-30"), 4}}});
  EXPECT_EQ(upd.Version, 2);
  EXPECT_FALSE(upd.ZoneID.has_value());
  auto stored = svc_->GetPool(ctx_, &viewer_, est(), pool.ID);
  ASSERT_EQ(stored.CapacityOverrides.size(), 2u);
  EXPECT_EQ(stored.CapacityOverrides[0].From, D("2026-06-01"));

  // With the pool gone the zone may turn "zone" and get the system pool.
  svc_->DeletePool(ctx_, &owner_, est(), pool.ID, 2);
  // The map is now required, since "zone" mode needs one and the "quantity" zone had none. The
  // zone has no spots, yet the system pool appears at once, so a pool for zero spots is a normal
  // state.
  auto z = svc_->UpdateZone(ctx_, &owner_, est(), back.Zone.ID, std::nullopt, Zone("back", "zone", map_));
  ASSERT_TRUE(z.PoolID.has_value());
  EXPECT_EQ(svc_->ListPools(ctx_, &viewer_, est(), back.Zone.ID, "", 0).Items.size(), 1u);

  // References: a price rule by id, a policy by code, a pack by id; the zone without them goes.
  auto season = Season();
  // The fixed id lets the expected message below be written out in full, and the quotes in the
  // name show that names are escaped inside it. The rule refers to the zone by its id.
  db().Exec(ctx_,
            "INSERT INTO price_rules (id, establishment_id, season_id, name, stage, seq, target_type, target_ids, "
            "conditions, action, created_at, updated_at) VALUES ($1, $2, $3, 'Fronte \"vip\"', 'base', 1, 'pack', "
            "'[]', $4, '{\"type\":\"set\",\"amount\":100}', $5, $5)",
            {std::string("00000000-0000-7000-8000-000000000001"), est(), season,
             json{{"zone_ids", {back.Zone.ID}}}.dump(), created_});
  auto refd = svc_->CreateZone(ctx_, &owner_, est(), Zone("side", "seat", map_));
  // This policy refers to its zone by the code "side" and not by id, so the reference search has
  // to try both.
  db().Exec(ctx_,
            "INSERT INTO booking_policies (id, establishment_id, season_id, name, priority, scope, rules, active, "
            "created_at, updated_at) VALUES ($1, $2, $3, 'Lato', 1, $4, '{}', $5, $6, $6)",
            {std::string("00000000-0000-7000-8000-000000000002"), est(), season, json{{"zones", {"side"}}}.dump(),
             true, created_});
  EXPECT_EQ(ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), back.Zone.ID, std::nullopt); },
                      ErrZoneReferenced),
            "mapping: delete zone: config: conflict: the zone is referenced by price rules, promo codes, agreements, "
            "packs or booking policies: price_rule \"Fronte \\\"vip\\\"\" (00000000-0000-7000-8000-000000000001)");
  ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), refd.Zone.ID, std::nullopt); }, ErrZoneReferenced);

  // Nothing keeps this zone any more, so the wrong version 9 is the one possible reason for the
  // refusal. The same call with version 1 then deletes it.
  ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), front.Zone.ID, 9); }, configerr::ErrVersionConflict);
  svc_->DeleteZone(ctx_, &owner_, est(), front.Zone.ID, 1);
  ErrorText([&] { svc_->GetZone(ctx_, &owner_, est(), front.Zone.ID); }, ErrZoneNotFound);
  // The zone still exists in a_. Asked for through b_ it must answer not found, so ids of one
  // establishment cannot be read through another.
  ErrorText([&] { svc_->GetZone(ctx_, &owner_, b_.ID(), back.Zone.ID); }, configerr::ErrConfigNotFound);
}

// What bookings and holds name stays: deleting it is a conflict, not a failure of the store, and
// changes nothing.
TEST_P(BeachmapService, ZonesAndPoolsInUseStay) {
  // The booking lies in 2025, well before the clock's day. What protects the zone is that a
  // booking line names it, not that the dates are still to come.
  store::seed::World w{ctx_, &db()};
  const auto past = w.AddBooking(a_, {.customer = w.Customer(a_, "Rossi"), .starts = D("2025-07-01"),
                                      .ends = D("2025-07-01")});
  const auto pack = w.Pack(a_, "std");
  const auto hold = w.Hold(a_, D("2026-07-01"));
  // A hold row, or a booking row on a new line of the past booking.
  auto use_pool = [&](const std::string& pool, bool by_hold) {
    // One side is filled and the other stays at its default value: a hold with its expiry, or a
    // booking with a fresh line. The kind written to the row must agree with the side that was
    // filled.
    store::Value booking, line, by, expires;
    if (by_hold) {
      by = hold;
      expires = created_;
    } else {
      booking = past;
      // The line must name a zone, and it takes the pool's. The dereference is fine for a pool
      // bound to a zone, and the test uses the booking path on such a pool.
      line = w.Line(a_, past, pack, *store::GetPool(ctx_, db(), a_, pool).ZoneID);
    }
    db().Exec(ctx_,
              "INSERT INTO pool_allocations (id, establishment_id, pool_id, date, slot, kind, quantity, booking_id, "
              "booking_line_id, hold_id, expires_at, created_at) VALUES ($1, $2, $3, '2026-07-01', 'AM', $4, 1, $5, "
              "$6, $7, $8, $9)",
              {store::NewID(), est(), pool, by_hold ? "hold" : "booking", booking, line, by, expires, created_});
  };

  // A zone that only a past booking's line names: no spots, pools or references, on its own map.
  const auto other_map = AddMap();
  // The zone gets a map of its own, so that deleting that map meets this zone and no other
  // obstacle.
  const auto sand = svc_->CreateZone(ctx_, &owner_, est(), Zone("sand", "seat", other_map)).Zone.ID;
  w.Line(a_, past, pack, sand);
  ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), sand, std::nullopt); }, ErrZoneInUse);
  // A conflict for the problem writer, whatever the path that meets it.
  EXPECT_NE(ErrorText([&] { svc_->DeleteMap(ctx_, &owner_, est(), other_map, std::nullopt); },
                      configerr::ErrConfigConflict)
                .find(ErrZoneInUse.Text()),
            std::string::npos);
  // Two refused deletions later the zone is still at version 1 and its map can still be read. The
  // GetMap call has no expectation because a throw would already fail the test.
  EXPECT_EQ(svc_->GetZone(ctx_, &viewer_, est(), sand).Zone.Version, 1);
  svc_->GetMap(ctx_, &viewer_, est(), other_map);

  // A pool of its own, used by a hold or by a booking.
  const auto dunes = svc_->CreateZone(ctx_, &owner_, est(), Zone("dunes", "quantity", std::nullopt)).Zone.ID;
  // Each round makes its own pool, since the one from the round before cannot be deleted. The
  // deletion passes the correct version 1, so use is the only ground for refusal.
  for (bool by_hold : {true, false}) {
    SCOPED_TRACE(by_hold ? "hold" : "booking");
    const auto pool = svc_->CreatePool(ctx_, &owner_, est(), PoolInput{dunes, "lettino", {{"it", "L"}}, 5, {}}).ID;
    use_pool(pool, by_hold);
    EXPECT_EQ(ErrorText([&] { svc_->DeletePool(ctx_, &owner_, est(), pool, 1); }, ErrPoolInUse),
              "mapping: delete pool: config: conflict: the pool is still used by bookings or holds");
    EXPECT_EQ(svc_->GetPool(ctx_, &viewer_, est(), pool).Version, 1);
  }

  // The system pool of a "zone" zone: it goes with the zone, or when the zone leaves that mode.
  auto front = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", map_));
  ASSERT_TRUE(front.PoolID.has_value());
  use_pool(*front.PoolID, true);
  // The hold sits on the system pool, but the caller asked to delete the zone and is told that the
  // zone is in use. The change of mode below fails over the same hold and names the pool instead.
  ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), front.Zone.ID, 1); }, ErrZoneInUse);
  EXPECT_NE(ErrorText([&] { svc_->UpdateZone(ctx_, &owner_, est(), front.Zone.ID, 1, Zone("front", "seat", map_)); },
                      configerr::ErrConfigConflict)
                .find(ErrPoolInUse.Text()),
            std::string::npos);
  // The failed change of mode rolls back as a whole: the zone keeps the very pool it had.
  EXPECT_EQ(svc_->GetZone(ctx_, &viewer_, est(), front.Zone.ID).PoolID, front.PoolID);

  db().Exec(ctx_, "DELETE FROM pool_allocations WHERE pool_id = $1", {*front.PoolID});
  // Version 1 is still right, so neither refused call raised it. With the allocation row gone the
  // zone and its pool can be deleted.
  svc_->DeleteZone(ctx_, &owner_, est(), front.Zone.ID, 1);
}

// The rule holds the number 5 where a list of zone ids belongs. It cannot be told which zones it
// means, so it counts as naming this one, and the deletion is refused rather than risked.
TEST_P(BeachmapService, UnreadableReferenceBlocksEveryZone) {
  auto z = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "quantity", std::nullopt));
  db().Exec(ctx_,
            "INSERT INTO price_rules (id, establishment_id, season_id, name, stage, seq, target_type, target_ids, "
            "conditions, action, created_at, updated_at) VALUES ($1, $2, $3, 'r', 'base', 1, 'pack', '[]', "
            "'{\"zone_ids\": 5}', '{\"type\":\"set\",\"amount\":100}', $4, $4)",
            {store::NewID(), est(), Season(), created_});
  ErrorText([&] { svc_->DeleteZone(ctx_, &owner_, est(), z.Zone.ID, std::nullopt); }, ErrZoneReferenced);
}

// A valid spot with no id, which a save treats as new. The shape is 20 by 20 and the default
// position lies well inside the 1000 by 500 map.
SpotInput Spot(std::string zone, std::string label, double x = 10) {
  SpotInput s;
  s.ZoneID = std::move(zone);
  s.Label = std::move(label);
  s.Kind = "umbrella";
  s.X = x;
  s.Y = 10;
  s.Shape = {"circle", 20, 20};
  return s;
}

// The name is padded so that creating the map shows the trimming. Its sea side is "bottom", on
// which the row generator's direction depends in later tests.
MapInput Beach() { return MapInput{{{"it", " Spiaggia "}}, 1000, 500, 10, std::nullopt, "bottom", 0}; }

// Turns a loaded document back into a save. The ids are kept, so the rows are matched and updated
// instead of inserted again. The map fields come from Beach() and not from the document, and a
// spot's remaining fields take the defaults of Spot(), so it fits documents that were built from
// those two helpers.
SaveInput AsInput(const Document& d) {
  SaveInput in{Beach(), {}, {}};
  for (const auto& s : d.Spots) {
    auto x = Spot(s.ZoneID, s.Label, s.X);
    x.ID = s.ID;
    x.Active = s.Active;
    x.Shape = s.Shape;
    in.Spots.push_back(x);
  }
  for (const auto& dec : d.Decorations) {
    DecorationInput x{dec.ID, dec.Kind, dec.Asset.value_or(""), dec.Variant.value_or(""), dec.X, dec.Y,
                      dec.Rotation, dec.Shape, dec.Label.value_or(store::I18nText{})};
    in.Decorations.push_back(x);
  }
  return in;
}

TEST(BeachmapRules, DocumentFields) {
  struct Case {
    std::string name;
    std::function<void(SaveInput&)> edit;
    std::vector<FieldError> want;
  };
  auto bg = [](std::string url) { return Background{.Type = "image", .URL = std::move(url)}; };
  const std::string url_msg = "Usa un URL http(s) o un percorso che inizia con /.";
  // Positions on the border belong to the map: x = 1000 passes and 1000.001 does not. A grid of
  // 501 is refused because the height is 500. Labels are compared after trimming but with case, so
  // " A1 " clashes with "A1" while "a1" does not. Quantities are reported in key order, with
  // "Lettino" before "ombrellone" because capitals sort first.
  const Case cases[] = {
      {"spot on the edge", [](SaveInput& in) { in.Spots[0].X = 1000; }, {}},
      {"spot past the edge", [](SaveInput& in) { in.Spots[0].X = 1000.001; },
       {{"spots[0].x", "Fuori dai limiti della mappa."}}},
      {"duplicate label after trim", [](SaveInput& in) { in.Spots.push_back(Spot("z", " A1 ")); },
       {{"spots[1].label", "Etichetta già usata da spots[0]."}}},
      {"case matters", [](SaveInput& in) { in.Spots.push_back(Spot("z", "a1")); }, {}},
      {"control characters in spot and decoration texts",
       [](SaveInput& in) {
         // Four texts, four kinds of control character. The one in the attribute, U+009B, takes
         // two bytes in UTF-8, so a check for bytes below 0x20 would miss it. The newline in the
         // decoration's label counts as a control character as well.
         in.Spots[0].Label = "A\x1B[2J";
         in.Spots[0].RowLabel = "A\x07";
         in.Spots[0].Attributes = {"ombra\xC2\x9B"};
         in.Decorations[0].Label = {{"it", "Bar\nSole"}};
       },
       {{"spots[0].label", "Il testo contiene caratteri non ammessi."},
        {"spots[0].row_label", "Il testo contiene caratteri non ammessi."},
        {"spots[0].attributes[0]", "Il testo contiene caratteri non ammessi."},
        {"decorations[0].label.it", "Il testo contiene caratteri non ammessi."}}},
      {"quantities in code order",
       [](SaveInput& in) { in.Spots[0].Capacity = {{"ombrellone", -1}, {"Lettino", 2}}; },
       {{"spots[0].capacity.Lettino", "Codice componente non valido."},
        {"spots[0].capacity.ombrellone", "Deve essere un intero non negativo."}}},
      {"spot asset of a decoration", [](SaveInput& in) { in.Spots[0].Asset = "albero"; },
       {{"spots[0].asset", "Illustrazione non valida per una postazione prenotabile."}}},
      {"blank override dropped, untrimmed kept",
       [](SaveInput& in) { in.Spots[0].PriceCategoryOverride = " vip"; },
       {{"spots[0].price_category_override", "Formato non valido (minuscole, cifre, - e _)."}}},
      {"grid larger than the map", [](SaveInput& in) { in.Map.GridSize = 501; },
       {{"map.grid_size", "Deve essere almeno 1 e non superare le dimensioni della mappa."}}},
      {"absolute path", [&](SaveInput& in) { in.Map.Background = bg("/media/beach.png"); }, {}},
      {"https in capitals", [&](SaveInput& in) { in.Map.Background = bg("HTTPS://cdn.example.com/b.png"); }, {}},
      {"protocol-relative", [&](SaveInput& in) { in.Map.Background = bg("//evil.example/b.png"); },
       {{"map.background.url", url_msg}}},
      {"backslash host", [&](SaveInput& in) { in.Map.Background = bg("/\\evil.example/b.png"); },
       {{"map.background.url", url_msg}}},
      {"ftp and bare name", [&](SaveInput& in) { in.Map.Background = bg("ftp://x/b.png"); },
       {{"map.background.url", url_msg}}},
      {"long url", [&](SaveInput& in) { in.Map.Background = bg("/" + std::string(2048, 'a')); },
       {{"map.background.url", "URL troppo lungo."}}},
      {"text with asset", [](SaveInput& in) { in.Decorations[0].Kind = "text"; in.Decorations[0].Asset = "palma"; },
       {{"decorations[0].asset", "Un testo non ha un'illustrazione."}}},
      {"flag variants", [](SaveInput& in) { in.Decorations[0].Asset = "bandiera_mare"; in.Decorations[0].Variant = "Red"; },
       {{"decorations[0].variant", "Variante non disponibile per questa illustrazione."}}},
      {"spot art decorates", [](SaveInput& in) { in.Decorations[0].Asset = "lettino"; }, {}},
      {"too many spots",
       [](SaveInput& in) {
         // One spot plus 5000 copies with the same label makes 5001. The copies would also clash
         // with each other, but the limit is the one entry reported, so a huge document does not
         // produce thousands of errors.
         in.Spots.resize(5001, Spot("z", "x"));
         in.Decorations.resize(3000, in.Decorations[0]);
       },
       {{"spots", "Massimo 5000 postazioni per mappa."}}},
  };
  for (const auto& c : cases) {
    // The zone id "z" names no real zone. The validator does not look it up; whether the zone
    // belongs to the map is checked later, inside the save's transaction.
    SaveInput in{Beach(), {Spot("z", "A1")}, {DecorationInput{"", "custom", "", "", 5, 5, 0, {"rect", 4, 4}, {}}}};
    c.edit(in);
    EXPECT_EQ(ValidateDocument(in).Fields(), c.want) << c.name;
  }
  // Results lie from 0 up to but not including 360: -90 becomes 270, and 725.5 loses two turns and
  // becomes 5.5. Negative zero compares equal to zero, so its sign needs the separate signbit
  // check.
  EXPECT_EQ(NormalizeRotation(-90), 270);
  EXPECT_EQ(NormalizeRotation(720), 0);
  EXPECT_EQ(NormalizeRotation(725.5), 5.5);
  EXPECT_FALSE(std::signbit(NormalizeRotation(-0.0)));
}

// Follows one map through versions 1 to 4: a first save, a save that moves labels around, and a
// save that changes nothing. After each step the pool, the counts or the audit diff must agree
// with the document.
TEST_P(BeachmapService, SaveDiffsSwapsLabelsAndKeepsPoolsInStep) {
  auto created = svc_->CreateMap(ctx_, &owner_, est(), Beach());
  EXPECT_EQ(created.View.Map.Version, 1);
  EXPECT_EQ(created.View.Map.Name, (store::I18nText{{"it", "Spiaggia"}}));
  const auto id = created.View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", id)).Zone.ID;
  auto seat = svc_->CreateZone(ctx_, &owner_, est(), Zone("back", "seat", id)).Zone.ID;
  auto other = svc_->CreateZone(ctx_, &owner_, est(), Zone("far", "seat", map_)).Zone.ID;

  // None of the spots has an id, so all three are inserted. The two in "front" raise its system
  // pool to 2 within the same save; B1 belongs to a "seat" zone, which has no system pool.
  SaveInput in{Beach(), {Spot(zone, "A1"), Spot(zone, "A2", 50), Spot(seat, "B1", 90)}, {}};
  in.Decorations.push_back(DecorationInput{"", "bar", "bar", "", 5, 5, 0, {"rect", 4, 4}, {{"it", "Bar"}}});
  auto doc = svc_->SaveMap(ctx_, &owner_, est(), id, 1, in);
  EXPECT_EQ(doc.View.Map.Version, 2);
  ASSERT_EQ(doc.Spots.size(), 3u);
  EXPECT_EQ(svc_->GetZone(ctx_, &owner_, est(), zone).SpotCount, 2);
  auto pool_id = *svc_->GetZone(ctx_, &owner_, est(), zone).PoolID;
  EXPECT_EQ(store::GetPool(ctx_, db(), a_, pool_id).Capacity, 2);

  // Swap A1 and A2, deactivate B1, and add a spot that takes a label freed by the swap's neighbour.
  auto next = AsInput(doc);
  // Labels are unique on a map, and a swap updated row by row would for a moment give two spots
  // the same one. The save has to get past that state.
  for (auto& s : next.Spots) {
    if (s.Label == "A1") {
      s.Label = "A2";
    } else if (s.Label == "A2") {
      s.Label = "A1";
    }
  }
  // The old B1 becomes B9 and a new spot takes the label B1 in the same save, so a label given up
  // by one row is free for another at once.
  auto b1 = std::ranges::find(next.Spots, std::string("B1"), &SpotInput::Label);
  b1->Label = "B9";
  next.Spots.push_back(Spot(seat, "B1", 120));
  next.Spots[0].ZoneID = zone;
  // Looked up only after the push_back, which may move the vector and leave earlier iterators
  // dangling. The spot found is the former A1, and it is the one that gets deactivated.
  auto a = std::ranges::find(next.Spots, std::string("A2"), &SpotInput::Label);
  a->Active = false;
  auto saved = svc_->SaveMap(ctx_, &owner_, est(), id, 2, next);
  EXPECT_EQ(saved.View.Map.Version, 3);
  // The map's count includes inactive spots, so it is 4, while the capacity of the system pool
  // counts just the active spot left in "front" and drops from 2 to 1.
  EXPECT_EQ(saved.View.SpotCount, 4);
  EXPECT_EQ(store::GetPool(ctx_, db(), a_, pool_id).Capacity, 1) << "the deactivated spot no longer counts";

  // Saving the same document again only raises the version.
  auto same = svc_->SaveMap(ctx_, &owner_, est(), id, 3, AsInput(saved));
  EXPECT_EQ(same.View.Map.Version, 4);
  // The diff is what tells the saves apart. In the second, three rows changed label, and the
  // former A1 is also listed as deactivated. In the third the spot lists are absent, not empty,
  // and only the version step and a zero for decorations remain.
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = 'map.saved' ORDER BY id", {});
  std::vector<json> diffs;
  while (auto r = rs.Next()) diffs.push_back(json::parse(r->Get<std::string>(0)));
  ASSERT_EQ(diffs.size(), 3u);
  EXPECT_EQ(diffs[0]["spots_inserted"].size(), 3u);
  EXPECT_EQ(diffs[0]["decorations_changed"], 1);
  EXPECT_EQ(diffs[1]["spots_updated"].size(), 3u);
  EXPECT_EQ(diffs[1]["spots_deactivated"].size(), 1u);
  EXPECT_EQ(diffs[2], (json{{"from_version", 3}, {"to_version", 4}, {"decorations_changed", 0}}));

  // References are checked inside the transaction, all together.
  auto bad = AsInput(same);
  // The document is well formed, but three of its references do not fit this map: a zone of
  // another map, an unknown spot and an unknown decoration. They come back in one answer, so a
  // client can correct them together.
  bad.Spots[0].ZoneID = other;
  bad.Spots[1].ID = store::NewID();
  bad.Decorations[0].ID = store::NewID();
  EXPECT_EQ(FieldsOf([&] { svc_->SaveMap(ctx_, &owner_, est(), id, 4, bad); }),
            (std::vector<FieldError>{{"spots[0].zone_id", "La zona non appartiene a questa mappa."},
                                     {"spots[1].id", "Postazione inesistente su questa mappa."},
                                     {"decorations[0].id", "Elemento inesistente su questa mappa."}}));
  EXPECT_EQ(ConflictVersion([&] { svc_->SaveMap(ctx_, &owner_, est(), id, 3, AsInput(same)); }), 4);
  // The spot lacks both zone and label, which gives two entries, even though the map id does not
  // exist. With a valid document the same unknown map gives ErrMapNotFound.
  EXPECT_EQ(FieldsOf([&] { svc_->SaveMap(ctx_, &owner_, est(), store::NewID(), 1, SaveInput{Beach(), {Spot("", "")}, {}}); }).size(), 2u)
      << "the document is checked before the map is read";
  ErrorText([&] { svc_->SaveMap(ctx_, &owner_, est(), store::NewID(), 1, AsInput(same)); }, ErrMapNotFound);
}

TEST_P(BeachmapService, AllocatedSpotsStayAndMapsDeleteWhole) {
  auto id = svc_->CreateMap(ctx_, &owner_, est(), Beach()).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", id)).Zone.ID;
  auto doc = svc_->SaveMap(ctx_, &owner_, est(), id, 1, SaveInput{Beach(), {Spot(zone, "A1"), Spot(zone, "A2", 50)}, {}});
  const auto booked = doc.Spots[0].ID;
  // A block on the establishment's today (Europe/Rome) for A1.
  auto block = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, '2026-06-01', '2026-06-01', 'FULL', $4, $4)",
            {block, est(), booked, created_});
  db().Exec(ctx_,
            "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, block_id, created_at) "
            "VALUES ($1, $2, $3, '2026-06-01', 'AM', 'block', $4, $5)",
            {store::NewID(), est(), booked, block, created_});

  auto without = AsInput(doc);
  // The first spot is the booked A1. Leaving a spot out of the document means deleting it, which
  // its allocation on the current day forbids; the error names just that spot.
  without.Spots.erase(without.Spots.begin());
  auto allocated = Thrown<configerr::SpotsAllocatedError>([&] { svc_->SaveMap(ctx_, &owner_, est(), id, 2, without); });
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(allocated->SpotIDs(), std::vector<std::string>{booked});
  ErrorText([&] { svc_->DeleteMap(ctx_, &owner_, est(), id, std::nullopt); }, configerr::ErrSpotsHaveAllocations);
  EXPECT_EQ(svc_->GetMap(ctx_, &viewer_, est(), id).View.Map.Version, 2) << "nothing written";

  // Deactivating is allowed. An expired hold of an earlier day does not count as future, yet the
  // database keeps the spot it names: a conflict, not a store error.
  auto inactive = AsInput(doc);
  // Deactivating keeps the row, so the allocation still has its spot and the save is accepted,
  // raising the map to version 3.
  inactive.Spots[0].Active = false;
  svc_->SaveMap(ctx_, &owner_, est(), id, 2, inactive);
  db().Exec(ctx_, "DELETE FROM spot_allocations WHERE spot_id = $1", {booked});
  auto hold = store::NewID();
  // The hold's day, 30 May, is before the clock's day and it ran out 60 hours earlier. The check
  // for allocations from today on therefore lets the deletion pass, and the refusal has to come
  // from the row that still names the spot.
  db().Exec(ctx_,
            "INSERT INTO holds (id, establishment_id, starts_on, ends_on, slots, expires_at, created_at, updated_at) "
            "VALUES ($1, $2, '2026-05-30', '2026-05-30', 'AM', $3, $3, $3)",
            {hold, est(), created_ - std::chrono::hours(60)});
  db().Exec(ctx_,
            "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, expires_at, "
            "created_at) VALUES ($1, $2, $3, '2026-05-30', 'AM', 'hold', $4, $5, $5)",
            {store::NewID(), est(), booked, hold, created_ - std::chrono::hours(60)});
  auto kept = ErrorText([&] { svc_->DeleteMap(ctx_, &owner_, est(), id, 3); }, ErrSpotsKept);
  EXPECT_NE(kept.find("deactivate"), std::string::npos) << kept;

  db().Exec(ctx_, "DELETE FROM spot_allocations WHERE spot_id = $1", {booked});
  // With the hold's row gone, the stale version 1 is what stops the deletion. Version 3 then
  // removes the map together with its spots, its zone and the zone's system pool.
  ErrorText([&] { svc_->DeleteMap(ctx_, &owner_, est(), id, 1); }, configerr::ErrVersionConflict);
  svc_->DeleteMap(ctx_, &owner_, est(), id, 3);
  ErrorText([&] { svc_->GetMap(ctx_, &owner_, est(), id); }, ErrMapNotFound);
  ErrorText([&] { svc_->GetZone(ctx_, &owner_, est(), zone); }, ErrZoneNotFound);
  auto pools = svc_->ListPools(ctx_, &owner_, est(), std::nullopt, "", 0);
  EXPECT_TRUE(pools.Items.empty()) << "the system pool went with its zone";
}

// Two threads save different documents over the same version 1. Whichever commits first makes it
// 2, and the other must see that and fail rather than overwrite the first.
TEST_P(BeachmapService, ConcurrentSavesOneWins) {
  auto id = svc_->CreateMap(ctx_, &owner_, est(), Beach()).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", id)).Zone.ID;
  std::atomic<int> won = 0, conflicted = 0;
  auto save = [&](std::string label) {
    // An exception that leaves a thread's function ends the whole program, so it is caught here.
    // Another kind of error raises neither counter, and the totals checked below then give it
    // away.
    try {
      svc_->SaveMap(ctx_, &owner_, est(), id, 1, SaveInput{Beach(), {Spot(zone, label)}, {}});
      ++won;
    } catch (const std::exception& e) {
      if (errors::As<configerr::VersionConflictError>(e)) ++conflicted;
    }
  };
  std::thread t1(save, "A1"), t2(save, "B1");
  t1.join();
  t2.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicted.load(), 1);
  auto doc = svc_->GetMap(ctx_, &owner_, est(), id);
  EXPECT_EQ(doc.View.Map.Version, 2);
  // One spot, not two: the loser's document left nothing behind.
  EXPECT_EQ(doc.Spots.size(), 1u);
}

// Rows start at (10, 10) with 20 between spots and 30 between rows. Shape, first label and
// direction stay at the generator's defaults unless a test sets them.
GenerateParams Rows(std::string zone, int rows, int per_row) {
  GenerateParams p;
  p.ZoneID = std::move(zone);
  p.Rows = rows;
  p.SpotsPerRow = per_row;
  p.OriginX = 10;
  p.OriginY = 10;
  p.SpacingX = 20;
  p.SpacingY = 30;
  return p;
}

std::vector<std::string> Labels(const std::vector<SpotInput>& spots) {
  std::vector<std::string> out;
  for (const auto& s : spots) out.push_back(s.Label);
  return out;
}

// Covers what a preview reports and what it refuses. The map already has a spot A2, so a generated
// grid of rows A and B clashes on one label.
TEST_P(BeachmapService, RowPreviewListsClashesAndWritesNothing) {
  auto id = svc_->CreateMap(ctx_, &owner_, est(), Beach()).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", id)).Zone.ID;
  svc_->SaveMap(ctx_, &owner_, est(), id, 1, SaveInput{Beach(), {Spot(zone, "A2", 300)}, {}});

  // The map's own sea side (bottom) decides: row B lies above row A.
  auto p = Rows(zone, 2, 3);
  // The sea is at the bottom, so each further row lies 30 higher up. Starting at y = 40, row B
  // lands at 10 and stays on the map.
  p.OriginY = 40;
  auto preview = svc_->GenerateRows(ctx_, &owner_, est(), id, false, p, std::nullopt);
  EXPECT_FALSE(preview.Applied);
  EXPECT_FALSE(preview.Document.has_value());
  EXPECT_EQ(Labels(preview.Spots), (std::vector<std::string>{"A1", "A2", "A3", "B1", "B2", "B3"}));
  // A clash does not fail the preview: the label is listed and the caller can pick another first
  // row. Applying the same rows is refused instead.
  EXPECT_EQ(preview.ConflictingLabels, std::vector<std::string>{"A2"});
  // The sixth spot ends the second row: x = 10 + 2 * 20 = 50 and y = 40 - 30 = 10. Its id is
  // empty, so a later save would insert it.
  const auto& b3 = preview.Spots[5];
  EXPECT_EQ(std::tuple(b3.X, b3.Y, b3.Rotation, b3.RowLabel, b3.Number), std::tuple(50.0, 10.0, 0.0, "B", 3));
  EXPECT_TRUE(b3.ID.empty());
  EXPECT_TRUE(b3.Active);
  EXPECT_EQ(b3.Shape, (store::Shape{"circle", 16, 16}));

  // From y = 10 row B falls at y = -20, off the map: the preview names the first such spot.
  EXPECT_EQ(FieldsOf([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, false, Rows(zone, 2, 3), std::nullopt); }),
            (std::vector<FieldError>{{"spots", "La postazione B1 (n. 4) non è valida: Fuori dai limiti della mappa.. "
                                               "Controlla origine, distanze e forma."}}));
  // The map stays at version 2 and the action list ends with the save, so neither the accepted nor
  // the refused preview wrote anything.
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.Version, 2);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"map.created", "zone.created", "map.saved"}));

  // Zone rules, at most one entry, after the generator's own checks.
  auto quantity = svc_->CreateZone(ctx_, &owner_, est(), Zone("qty", "quantity", std::nullopt)).Zone.ID;
  auto elsewhere = svc_->CreateZone(ctx_, &owner_, est(), Zone("far", "seat", map_)).Zone.ID;
  // A malformed id answers like an unknown one instead of failing in the store. A "quantity" zone
  // without a map gets the same message as a zone on another map.
  const std::pair<std::string, std::string> zones[] = {
      {store::NewID(), "Zona inesistente."},
      {"not-an-id", "Zona inesistente."},
      {quantity, "La zona non appartiene a questa mappa."},
      {elsewhere, "La zona non appartiene a questa mappa."},
  };
  for (const auto& [z, msg] : zones) {
    p.ZoneID = z;
    EXPECT_EQ(FieldsOf([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, false, p, std::nullopt); }),
              (std::vector<FieldError>{{"zone_id", msg}}))
        << z;
  }
  p.ZoneID = zone;
  p.Rows = 0;
  EXPECT_EQ(FieldsOf([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, false, p, std::nullopt); }),
            (std::vector<FieldError>{{"rows", "Deve essere tra 1 e 52."}}));

  // The viewer can read maps but may not even preview generated rows.
  ErrorText([&] { svc_->GenerateRows(ctx_, &viewer_, est(), id, false, Rows(zone, 1, 1), std::nullopt); },
            auth::ErrForbidden);
  ErrorText([&] { svc_->GenerateRows(ctx_, &owner_, est(), store::NewID(), false, Rows(zone, 1, 1), std::nullopt); },
            ErrMapNotFound);
}

TEST_P(BeachmapService, RowsApplyThroughTheWholeMapSave) {
  auto id = svc_->CreateMap(ctx_, &owner_, est(), Beach()).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", id)).Zone.ID;
  auto qty = svc_->CreateZone(ctx_, &owner_, est(), Zone("qty", "quantity", std::nullopt)).Zone.ID;
  svc_->SaveMap(ctx_, &owner_, est(), id, 1, SaveInput{Beach(), {Spot(zone, "A2", 300)}, {}});
  auto p = Rows(zone, 2, 3);
  p.OriginY = 40;

  // A preview works without a version, but applying replaces the map's whole document, so the
  // expected version must be given.
  ErrorText([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, true, p, std::nullopt); },
            configerr::ErrIfMatchRequired);
  EXPECT_EQ(ErrorText([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, true, p, 2); }, ErrLabelsExist),
            "mapping: generate rows: config: conflict: generated labels already exist on the map: [A2]");
  // Starting at row c yields rows C and D, in capitals, which no longer clash with A2. From here
  // on a refusal must have another cause.
  p.FirstRowLabel = "c";
  EXPECT_EQ(ConflictVersion([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, true, p, 1); }), 2);
  auto bad_zone = p;
  bad_zone.ZoneID = qty;
  EXPECT_EQ(FieldsOf([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, true, bad_zone, 1); }),
            (std::vector<FieldError>{{"zone_id", "La zona non appartiene a questa mappa."}}))
      << "the preview's refusals come before the version check";
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.Version, 2);

  // The map ends up with the old A2 plus 2 * 3 new spots, seven in all. They are all active and in
  // "front", so its system pool follows to 7.
  auto res = svc_->GenerateRows(ctx_, &owner_, est(), id, true, p, 2);
  EXPECT_TRUE(res.Applied);
  EXPECT_TRUE(res.ConflictingLabels.empty());
  ASSERT_TRUE(res.Document.has_value());
  EXPECT_EQ(res.Document->View.Map.Version, 3);
  EXPECT_EQ(res.Document->View.SpotCount, 7);
  std::vector<std::string> stored;
  for (const auto& s : res.Document->Spots) stored.push_back(s.Label);
  EXPECT_EQ(stored, (std::vector<std::string>{"A2", "C1", "C2", "C3", "D1", "D2", "D3"}));
  auto pool = *svc_->GetZone(ctx_, &owner_, est(), zone).PoolID;
  EXPECT_EQ(store::GetPool(ctx_, db(), a_, pool).Capacity, 7);

  // The rows pass through the same save as an edited document but are recorded under their own
  // action and change name, so the history tells the two apart.
  EXPECT_EQ(Actions().back(), "map.rows_generated");
  auto events = Events();
  EXPECT_EQ(events.back()["change"], "rows_generated");
  EXPECT_EQ(events.back()["version"], 3);
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = 'map.rows_generated'", {});
  auto diff = json::parse(rs.Next()->Get<std::string>(0));
  EXPECT_EQ(diff["spots_inserted"].size(), 6u);
  EXPECT_FALSE(diff.contains("spots_updated")) << "the spots already there are not rewritten";

  // 30 rows of 200 pass the preview but not the document limit.
  auto big = Rows(zone, 30, 200);
  // At a spacing of 2 the rows reach x = 10 + 199 * 2 = 408 and climb from y = 200 to 142, so they
  // stay on the map. Starting at AA keeps their labels clear of rows A, C and D. The 6000 spots
  // then fail on the document limit of 5000 alone.
  big.SpacingX = big.SpacingY = 2;
  big.FirstRowLabel = "AA";
  big.OriginY = 200;
  EXPECT_EQ(svc_->GenerateRows(ctx_, &owner_, est(), id, false, big, std::nullopt).Spots.size(), 6000u);
  EXPECT_EQ(FieldsOf([&] { svc_->GenerateRows(ctx_, &owner_, est(), id, true, big, 3); }),
            (std::vector<FieldError>{{"spots", "Massimo 5000 postazioni per mappa."}}));
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.Version, 3);
}

// Gives five spots one situation each: A1 and A2 share a booking line, A3 has a block today, A4 a
// hold on a later day, and A5 a block that ended yesterday.
TEST_P(BeachmapService, FutureAllocationsCountOwnersNotHolds) {
  store::seed::World w;
  w.q = &db();
  auto id = svc_->CreateMap(ctx_, &owner_, est(), Beach()).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "seat", id)).Zone.ID;
  auto doc = svc_->SaveMap(ctx_, &owner_, est(), id, 1,
                           SaveInput{Beach(), {Spot(zone, "A1"), Spot(zone, "A2", 40), Spot(zone, "A3", 70),
                                               Spot(zone, "A4", 100), Spot(zone, "A5", 130)}, {}});
  std::map<std::string, std::string> spot;
  for (const auto& s : doc.Spots) spot[s.Label] = s.ID;

  auto booking = w.AddBooking(a_, {.customer = w.Customer(a_, "Rossi"), .starts = D("2026-06-01"),
                                   .ends = D("2026-06-10")});
  auto line = w.Line(a_, booking, w.Pack(a_, "std"), zone);
  // Twenty allocation rows, ten days on two spots, all owned by one booking line. They must count
  // as one owner, not twenty.
  for (int d = 1; d <= 10; ++d) {
    auto day = D(fmt::format("2026-06-{:02d}", d));
    w.Allocation(a_, spot["A1"], day, "AM", "booking", booking, line);
    w.Allocation(a_, spot["A2"], day, "PM", "booking", booking, line);
  }
  w.Allocation(a_, spot["A3"], D("2026-06-01"), "PM", "block", std::nullopt, std::nullopt, std::nullopt,
               w.Block(a_, spot["A3"], D("2026-06-01")));
  w.Allocation(a_, spot["A4"], D("2026-06-05"), "AM", "hold", std::nullopt, std::nullopt, w.Hold(a_, D("2026-06-05")));
  w.Allocation(a_, spot["A5"], D("2026-05-31"), "AM", "block", std::nullopt, std::nullopt, std::nullopt,
               w.Block(a_, spot["A5"], D("2026-05-31")));

  std::vector<std::string> all;
  for (const auto& [label, sid] : spot) all.push_back(sid);
  auto got = store::FutureAllocationsOf(ctx_, db(), a_, all, D("2026-06-01"));
  EXPECT_EQ(got.Owners, 2) << "one line over two spots and ten days, one block";
  EXPECT_EQ(got.SpotIDs, UniqueSorted({spot["A1"], spot["A2"], spot["A3"]}));
  // A hold is no owner even though its day is still ahead, so a map with nothing but holds needs
  // no acknowledgement.
  EXPECT_EQ(store::FutureAllocationsOf(ctx_, db(), a_, {spot["A4"]}, D("2026-06-01")).Owners, 0);
  EXPECT_EQ(store::FutureAllocationsOf(ctx_, db(), b_, all, D("2026-06-01")).Owners, 0);
  // One day later the block of 1 June has dropped out, while the booking line still has nine days
  // to run and stays counted.
  EXPECT_EQ(store::FutureAllocationsOf(ctx_, db(), a_, all, D("2026-06-02")).Owners, 1);
  EXPECT_TRUE(store::FutureAllocationsOf(ctx_, db(), a_, {}, D("2026-06-01")).SpotIDs.empty());

  // Reorienting reports them in every outcome and wants them acknowledged.
  ReorientInput in{"top", true, false, ""};
  // A dry run answers in spite of the wrong version 99 and unacknowledged allocations, and it
  // reports the numbers a user needs before deciding: 2 owners on 3 spots.
  auto dry = svc_->ReorientMap(ctx_, &owner_, est(), id, 99, in);
  EXPECT_EQ(std::tuple(dry.FutureAllocations, dry.SpotsWithFutureAllocations, dry.Applied), std::tuple(2, 3, false));
  in.DryRun = false;
  // Without the acknowledgement the real run is refused, and the error names the same spots the
  // store's query found.
  auto refused = Thrown<configerr::SpotsAllocatedError>([&] { svc_->ReorientMap(ctx_, &owner_, est(), id, 2, in); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->SpotIDs(), got.SpotIDs);
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.Version, 2);
  in.AcknowledgeFutureAllocations = true;
  auto done = svc_->ReorientMap(ctx_, &owner_, est(), id, 2, in);
  EXPECT_TRUE(done.Applied);
  EXPECT_EQ(done.FutureAllocations, 2);
  // The audit row keeps both the count and the acknowledgement, so it shows later that the layout
  // was turned knowingly while bookings stood.
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = 'map.reoriented'", {});
  auto diff = json::parse(rs.Next()->Get<std::string>(0));
  EXPECT_EQ(diff["future_allocations"], 2);
  EXPECT_EQ(diff["acknowledge_future_allocations"], true);
}

// Uses a small 100 by 50 map facing "top", so the moved coordinates can be checked by hand: a spot
// at (10, 5) turned by 30 degrees and a 20 by 10 walkway at (30, 30).
TEST_P(BeachmapService, ReorientTurnsMirrorsAndPreviews) {
  MapInput small{{{"it", "Lido"}}, 100, 50, 10, std::nullopt, "top", 0};
  auto id = svc_->CreateMap(ctx_, &owner_, est(), small).View.Map.ID;
  auto zone = svc_->CreateZone(ctx_, &owner_, est(), Zone("front", "zone", id)).Zone.ID;
  auto spot = Spot(zone, "A1", 10);
  spot.Y = 5;
  spot.Rotation = 30;
  spot.Shape = {"rect", 4, 2};
  DecorationInput walk{"", "walkway", "passerella_orizzontale", "", 30, 30, 0, {"rect", 20, 10}, {}};
  auto saved = svc_->SaveMap(ctx_, &owner_, est(), id, 1, SaveInput{small, {spot}, {walk}});
  const auto spot_id = saved.Spots[0].ID;

  // A dry run compares no version, writes nothing and answers the preview.
  auto dry = svc_->ReorientMap(ctx_, &owner_, est(), id, 99, ReorientInput{"bottom", true, false, ""});
  EXPECT_EQ(std::tuple(dry.From, dry.To, dry.Transform, dry.Applied),
            std::tuple("top", "bottom", "mirror_y", false));
  EXPECT_EQ(dry.Document.View.Map.Version, 2);
  EXPECT_EQ(dry.Document.View.Map.SeaSide, "bottom");
  EXPECT_EQ(dry.Document.View.SpotCount, 1);
  const auto& ds = dry.Document.Spots[0];
  EXPECT_EQ(std::tuple(ds.ID, ds.X, ds.Y, ds.Rotation, ds.Label), std::tuple(spot_id, 10.0, 45.0, 330.0, "A1"));
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.SeaSide, "top");

  // The side it already faces: nothing happens, but a stale version still fails first.
  EXPECT_EQ(ConflictVersion([&] { svc_->ReorientMap(ctx_, &owner_, est(), id, 1, ReorientInput{"top"}); }), 2);
  auto same = svc_->ReorientMap(ctx_, &owner_, est(), id, 2, ReorientInput{"top"});
  EXPECT_EQ(std::tuple(same.Transform, same.Applied, same.Document.View.Map.Version), std::tuple("none", false, 2));

  // A clockwise quarter turn swaps width and height and sends (x, y) to (50 - y, x). The spot goes
  // from (10, 5) to (45, 10) and from 30 to 120 degrees, and keeps its shape because the rotation
  // carries the turn.
  auto turned = svc_->ReorientMap(ctx_, &owner_, est(), id, 2, ReorientInput{"right"});
  EXPECT_TRUE(turned.Applied);
  EXPECT_EQ(turned.Transform, "rotate_cw");
  const auto& m = turned.Document.View.Map;
  EXPECT_EQ(std::tuple(m.Width, m.Height, m.SeaSide, m.Version, m.GridSize), std::tuple(50, 100, "right", 3, 10));
  const auto& ts = turned.Document.Spots[0];
  EXPECT_EQ(std::tuple(ts.ID, ts.X, ts.Y, ts.Rotation, ts.Shape), std::tuple(spot_id, 45.0, 10.0, 120.0, spot.Shape));
  // The walkway has a drawing for either direction, so it is turned by switching to the vertical
  // asset and swapping its sides to 10 by 20. Its rotation must then stay 0, or it would be turned
  // twice.
  const auto& td = turned.Document.Decorations[0];
  EXPECT_EQ(std::tuple(td.X, td.Y, td.Rotation, td.Asset, td.Shape),
            std::tuple(20.0, 30.0, 0.0, std::optional<std::string>("passerella_verticale"), store::Shape{"rect", 10, 20}));

  EXPECT_EQ(Actions().back(), "map.reoriented");
  EXPECT_EQ(Events().back()["change"], "reoriented");
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = 'map.reoriented'", {});
  auto diff = json::parse(rs.Next()->Get<std::string>(0));
  // The diff of the underlying save is nested under "save", next to the facts of the turn itself.
  // The zero count and the false acknowledgement are written out and not left away.
  EXPECT_EQ(diff, (json{{"from_sea_side", "top"},
                               {"to_sea_side", "right"},
                               {"transform", "rotate_cw"},
                               {"future_allocations", 0},
                               {"acknowledge_future_allocations", false},
                               {"save", {{"from_version", 2},
                                         {"to_version", 3},
                                         {"spots_updated", {spot_id}},
                                         {"decorations_changed", 1}}}}));

  // The requested side is checked before the map is read; a map already invalid cannot turn.
  EXPECT_EQ(FieldsOf([&] { svc_->ReorientMap(ctx_, &owner_, est(), store::NewID(), 1, ReorientInput{"north"}); }),
            (std::vector<FieldError>{{"sea_side", "Valore non valido."}}));
  // After the turn the map is 50 wide, so x = 80 lies outside. The row is changed past the
  // service, which keeps the version at 3 and leaves the stored layout as the sole reason for
  // refusal.
  db().Exec(ctx_, "UPDATE spots SET x = 80 WHERE id = $1", {spot_id});
  EXPECT_EQ(FieldsOf([&] { svc_->ReorientMap(ctx_, &owner_, est(), id, 3, ReorientInput{"left"}); }),
            (std::vector<FieldError>{{"spots[0].x", "Fuori dai limiti della mappa."}}));
  // A dry run writes nothing but still needs the right to change the map.
  ErrorText([&] { svc_->ReorientMap(ctx_, &viewer_, est(), id, 3, ReorientInput{"left", true}); }, auth::ErrForbidden);
  ErrorText([&] { svc_->ReorientMap(ctx_, &owner_, est(), store::NewID(), 3, ReorientInput{"left", true}); },
            ErrMapNotFound);
  EXPECT_EQ(svc_->GetMap(ctx_, &owner_, est(), id).View.Map.Version, 3);
}

// Runs each fixture test once per dialect from the store's list, so the SQL written in the tests
// has to be valid in all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, BeachmapService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::beachmap
