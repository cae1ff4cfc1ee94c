/*
 * Exercises the catalog's input validators and its service against a database. The first test
 * calls the validators directly and touches no tables. The others run once per dialect on a shared
 * fixture, which builds a Service over a fake clock, an audit writer and an event outbox. They go
 * through the service's own calls, then read audit_log and outbox_events by SQL to see what a call
 * left behind. Seasons, zones, maps, spots, policies and price rules are inserted by raw SQL. A
 * component has to exist before a pack that names it, so the order of setup calls matters.
 */
#include "domain/catalog/service.h"

#include <gtest/gtest.h>

#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/tables_fixture_testing.h"

namespace velmora::catalog {
namespace {

using configerr::FieldError;
using configerr::ValidationError;
using configerr::testing::FieldsOf;
using establishment::ExpectIs;
using nlohmann::json;

// The validators add to a ValidationError instead of throwing. One instance can therefore gather
// the results of several calls, and the expected lists depend on the order of those calls.
TEST(CatalogRules, CodesTextsSetsIDsImagesAndCounts) {
  struct CodeCase {
    std::string code;
    std::string want;  // empty: accepted
  };
  const std::string pattern = "Usa solo lettere minuscole, cifre, \"_\" e \"-\" (es. sunbed, pack-front).";
  // The limit is inclusive: 64 characters pass and 65 get the length message. A hyphen or
  // underscore may stand inside a code but not start it, upper case is refused rather than folded,
  // and an empty code gets its own message instead of the pattern one.
  const CodeCase codes[] = {{std::string(64, 'a'), ""},
                            {std::string(65, 'a'), "Il codice può avere al massimo 64 caratteri."},
                            {"sunbed", ""},
                            {"pack-front_2", ""},
                            {"Sunbed", pattern},
                            {"-x", pattern},
                            {"_x", pattern},
                            {"", "Il codice è obbligatorio."}};
  for (const auto& c : codes) {
    ValidationError errs;
    ValidateCode(errs, "code", c.code);
    if (c.want.empty()) {
      EXPECT_TRUE(errs.Empty()) << c.code;
    } else {
      EXPECT_EQ(errs.Fields(), (std::vector<FieldError>{{"code", c.want}})) << c.code;
    }
  }

  const std::string required = "Il testo nella lingua predefinita dello stabilimento è obbligatorio.";
  struct TextCase {
    store::I18nText in;
    std::vector<FieldError> want;
    store::I18nText out;
  };
  // A rejected text is dropped from the result, so a bad entry can also leave the default language
  // missing. "IT" yields two errors, one for the tag under name.IT and one for the absent name.it,
  // and 201 characters yield two on the same field. A bad tag next to a good "it" costs just its
  // own entry. Accepted texts come back trimmed.
  const TextCase texts[] = {
      {{{"it", "  "}}, {{"name.it", required}}, {}},
      {{{"IT", "Ombrellone"}}, {{"name.IT", "Codice lingua non valido."}, {"name.it", required}}, {}},
      {{{"it", std::string(201, 'x')}}, {{"name.it", "Al massimo 200 caratteri."}, {"name.it", required}}, {}},
      {{{"en-GB", "Umbrella"}, {"it", " Ombrellone "}}, {}, {{"en-GB", "Umbrella"}, {"it", "Ombrellone"}}},
      {{{"en_GB", "x"}, {"it", "y"}}, {{"name.en_GB", "Codice lingua non valido."}}, {{"it", "y"}}},
  };
  for (const auto& c : texts) {
    ValidationError errs;
    auto out = NormalizeText(errs, "name", c.in, "it", true, 200);
    EXPECT_EQ(errs.Fields(), c.want);
    EXPECT_EQ(out, c.out);
  }

  // The order of this list decides the order of the result: {"online", "desk", "online"} comes
  // back as {"desk", "online"}, with the repeat dropped silently.
  const std::vector<std::string_view> channels{"desk", "online", "api"};
  ValidationError errs;
  EXPECT_EQ(NormalizeSet(errs, "channels", {"online", "desk", "online"}, channels, true),
            (std::vector<std::string>{"desk", "online"}));
  EXPECT_TRUE(errs.Empty());
  // The next two calls share errs, which must hold two errors afterwards. The unknown "web" is
  // reported at its index, and the empty input is reported on the field as a whole.
  EXPECT_TRUE(NormalizeSet(errs, "channels", {"web"}, channels, true).empty());
  EXPECT_TRUE(NormalizeSet(errs, "channels", {}, channels, true).empty());
  EXPECT_EQ(errs.Fields(), (std::vector<FieldError>{{"channels[0]", "Valore non ammesso: usa uno tra desk, online, api."},
                                                    {"channels", "Seleziona almeno un valore."}}));

  ValidationError ids;
  // Values are trimmed before they are compared, so " a " and "a" are one ID and the repeat is no
  // error. A blank is an error, and its index counts positions in the raw input, hence 2 and not
  // 1.
  EXPECT_EQ(DedupeIDs(ids, "allowed_pack_ids", {" a ", "a", ""}), std::vector<std::string>{"a"});
  EXPECT_EQ(ids.Fields(), (std::vector<FieldError>{{"allowed_pack_ids[2]", "ID mancante."}}));

  const std::string bad_image = "Indica un URL http(s) o un percorso che inizia con \"/\".";
  for (auto [image, ok] : std::vector<std::pair<std::string, bool>>{
           {"http://x/a.png", true}, {"https://x/a.png", true}, {"/a.png", true}, {"ftp://x", false},
           {"HTTPS://x", false}, {"/" + std::string(2048, 'a'), false}}) {
    ValidationError e;
    auto got = ValidateImage(e, image);
    EXPECT_EQ(e.Empty(), ok) << image;
    EXPECT_EQ(got.has_value(), ok) << image;
  }
  // A blank image means no image: there is no value and no error, unlike a malformed one, which
  // gives no value and an error.
  ValidationError blank;
  EXPECT_FALSE(ValidateImage(blank, std::string("  ")).has_value());
  EXPECT_TRUE(blank.Empty());

  // An absent count takes the default of 1 without an error. An out-of-range 0 also returns 1 but
  // records an error, so a caller has to look at the errors and not at the returned number. The
  // upper bound 1000 is itself accepted.
  ValidationError counts;
  EXPECT_EQ(BoundedInt(counts, "max_quantity", std::nullopt, 1), 1);
  EXPECT_EQ(BoundedInt(counts, "max_quantity", 1000, 1), 1000);
  EXPECT_EQ(BoundedInt(counts, "max_quantity", 0, 1), 1);
  EXPECT_EQ(counts.Fields(), (std::vector<FieldError>{{"max_quantity", "Deve essere tra 1 e 1000."}}));
}

// Gives each test a Service and two principals. The names org_, a_, b_, ctx_ and created_ come
// from the base fixture; helpers act on establishment a_, and b_ serves to prove that rows do not
// cross establishments.
class CatalogService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip raised in the base SetUp returns from that function but not from this one. Without
    // the check the code below would go on to use db() for a test that is already skipped.
    if (IsSkipped()) return;
    // The service, the audit writer and the outbox share this one clock, built from created_,
    // which is also the timestamp the raw inserts use.
    clock_ = std::make_shared<clock::FakeClock>(created_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_), nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    // Copied after the user ID is set, so both principals are the same user and differ in their
    // role alone. A refusal for viewer_ therefore comes from the role.
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
  }

  std::string est() const { return a_.ID(); }

  // Lets exceptions through, so callers can wrap it in FieldsOf or ExpectIs as well as use the
  // stored row it returns.
  store::Component Component(std::string code, bool tracked = false, std::optional<std::string> pool = {}) {
    return svc_->CreateComponent(ctx_, &owner_, "203.0.113.9", est(),
                                 ComponentInput{std::move(code), {{"it", "Componente"}}, tracked, std::move(pool)});
  }

  // Builds an input that passes validation, so that a test can spoil one field at a time. The
  // composition maps component codes to quantities, and those components must already be in the
  // catalog when the pack is created.
  PackInput Pack(std::string code, std::map<std::string, std::int64_t> composition) {
    PackInput in;
    in.Code = std::move(code);
    in.Name = {{"it", "Pack"}};
    in.Composition = std::move(composition);
    in.AllowedFormulas = {"day"};
    in.Channels = {"desk"};
    return in;
  }

  // Leaves AttachTo, ShowOnMap and the optional fields unset, which the extras test uses to check
  // defaults on create and what an update does with absent values.
  ExtraInput Extra(std::string code) {
    ExtraInput in;
    in.Code = std::move(code);
    in.Name = {{"it", "Extra"}};
    in.PricingUnit = "per_day";
    in.Channels = {"desk", "online"};
    return in;
  }

  // Inserts a season for the rows that need a season_id and returns its ID.
  std::string Season() {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
              "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'closed', $3, $3)",
              {id, est(), created_});
    return id;
  }

  // Makes a catalog item referenced by a base price rule, with a JSON array of one ID as its
  // targets. That reference is what turns a later delete into an archive. Each call also inserts a
  // season of its own.
  void PriceRuleTargeting(std::string_view target_type, const std::string& id) {
    db().Exec(ctx_,
              "INSERT INTO price_rules (id, establishment_id, season_id, name, stage, seq, target_type, target_ids, "
              "conditions, action, created_at, updated_at) VALUES ($1, $2, $3, 'r', 'base', 1, $4, $5, '{}', "
              "'{\"type\":\"set\",\"amount\":100}', $6, $6)",
              {store::NewID(), est(), Season(), target_type, json::array({id}).dump(), created_});
  }

  // Callers compare the result with the order in which the calls were made, so this relies on
  // audit IDs that sort in the order they are written.
  std::vector<std::string> Actions(const std::string& entity) {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT action FROM audit_log WHERE entity_id = $1 ORDER BY id", {entity});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }
  // Returns the payloads for the whole establishment, whichever entity they concern, so callers
  // filter or look at the last one.
  std::vector<json> Events() {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {est()});
    while (auto r = rs.Next()) out.push_back(json::parse(r->Get<std::string>(0)));
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_;
};

TEST_P(CatalogService, ComponentsPoolsAndInUse) {
  EXPECT_EQ(FieldsOf([&] { Component("ombrellone", true); }),
            (std::vector<FieldError>{{"pool_id", "Un componente tracciato richiede il pool da cui consumare."}}));
  EXPECT_EQ(FieldsOf([&] { Component("ombrellone", false, "x"); }),
            (std::vector<FieldError>{{"pool_id", "Il pool si indica solo per i componenti tracciati."}}));
  // A blank pool ID counts as none, so it does not break the rule that an untracked component has
  // no pool.
  EXPECT_FALSE(Component("ombrellone", false, " ").PoolID.has_value());

  store::Pool pool{store::NewID(), "", std::nullopt, "lettino", {}, 10, {}, false, 0, created_, created_};
  store::InsertPool(ctx_, db(), a_, pool);
  // The pool exists but holds "lettino", so it cannot feed a component coded "sdraio": the pool's
  // component code and the new code must match.
  EXPECT_EQ(FieldsOf([&] { Component("sdraio", true, pool.ID); }),
            (std::vector<FieldError>{{"pool_id", "Il pool contiene il componente \"lettino\", non \"sdraio\"."}}));
  EXPECT_EQ(FieldsOf([&] { Component("lettino", true, store::NewID()); }),
            (std::vector<FieldError>{{"pool_id", "Pool inesistente in questo stabilimento."}}));
  // Both the code and the pool are wrong, yet one error comes back: the pool is not looked up once
  // a field rule has failed.
  EXPECT_EQ(FieldsOf([&] { Component("BAD", true, store::NewID()); }).size(), 1u) << "the code only";
  auto lettino = Component("lettino", true, pool.ID);
  // The second "lettino" is untracked while the first is tracked; codes must be unique whatever
  // the other fields say.
  ExpectIs([&] { Component("lettino"); }, ErrCodeTaken, "second code");

  // In use: by the first pack by sort order and code, then extras, then pools.
  auto a = Pack("b-pack", {{"ombrellone", 1}});
  // With sort order 2 here and 1 for z-pack, z-pack is the one named in the error below, although
  // b-pack comes first by code and was created first.
  a.SortOrder = 2;
  svc_->CreatePack(ctx_, &owner_, "", est(), a);
  auto b = Pack("z-pack", {{"ombrellone", 1}});
  b.SortOrder = 1;
  svc_->CreatePack(ctx_, &owner_, "", est(), b);
  // Position 0 holds "ombrellone", the component created first, although "lettino" precedes it by
  // code. The assertions below depend on that order.
  auto umbrella = svc_->ListComponents(ctx_, &owner_, est(), "", 0).Items.at(0);
  try {
    svc_->DeleteComponent(ctx_, &owner_, "", est(), std::nullopt, umbrella.ID);
    ADD_FAILURE() << "deleted";
  } catch (const std::exception& e) {
    // The error matches both the specific sentinel and the general configuration conflict, so a
    // caller can test for either one.
    EXPECT_TRUE(errors::Is(e, ErrComponentInUse));
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    EXPECT_STREQ(e.what(), "config: conflict: componente usato da pack, extra o pool (pack z-pack)");
  }
  ComponentInput rename{"parasole", {{"it", "Nuovo"}}, false, std::nullopt};
  ExpectIs([&] { svc_->UpdateComponent(ctx_, &owner_, "", est(), std::nullopt, umbrella.ID, rename); },
           ErrComponentInUse, "rename in use");
  // Packs refer to a component by its code, so a change of code is refused while a change of name
  // under the same code is allowed.
  rename.Code = "ombrellone";
  // The 1 is the version the caller expects. It still matches because the refused delete and
  // rename did not raise it; the update then makes it 2.
  EXPECT_EQ(svc_->UpdateComponent(ctx_, &owner_, "", est(), 1, umbrella.ID, rename).Version, 2);
  try {
    // No pack or extra uses "lettino", so the message falls through to the pools, which it counts
    // rather than names.
    svc_->DeleteComponent(ctx_, &owner_, "", est(), std::nullopt, lettino.ID);
    ADD_FAILURE() << "deleted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "config: conflict: componente usato da pack, extra o pool (1 pool)");
  }
  try {
    // Version 1 was current before the last update. The error carries the stored version, 2, from
    // which the caller can tell how far behind it was.
    svc_->UpdateComponent(ctx_, &owner_, "", est(), 1, umbrella.ID, rename);
    ADD_FAILURE() << "stale";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  // Refused deletes, the refused rename and the stale update leave no audit rows; two successful
  // writes give two rows.
  EXPECT_EQ(Actions(umbrella.ID), (std::vector<std::string>{"component.created", "component.updated"}));
  // Component changes are audited but publish no event. The two packs created above did publish,
  // so the list being checked is not empty.
  EXPECT_TRUE(std::ranges::none_of(Events(), [](const json& e) { return e.value("entity", "") == "component"; }));
  // The establishment resolves, but the component belongs to a different one, which reads as not
  // found.
  ExpectIs([&] { svc_->GetComponent(ctx_, &owner_, b_.ID(), umbrella.ID); }, ErrComponentNotFound, "other est");
  // The code in rename is already taken, so this also shows that permission is checked before the
  // duplicate code.
  ExpectIs([&] { svc_->CreateComponent(ctx_, &viewer_, "", est(), rename); }, auth::ErrForbidden, "viewer");
  ExpectIs([&] { svc_->GetComponent(ctx_, &owner_, store::NewID(), umbrella.ID); }, ErrEstablishmentNotFound,
           "no establishment");
}

TEST_P(CatalogService, ExtrasValidateReferenceAndArchive) {
  auto in = Extra("towel");
  // The leading space is not trimmed, so " line" is refused, unlike the IDs and codes, where outer
  // spaces are tolerated.
  in.AttachTo = " line";
  in.PricingUnit = "";
  in.MapLabel = "ABCD";
  EXPECT_EQ(FieldsOf([&] { svc_->CreateExtra(ctx_, &owner_, "", est(), in); }),
            (std::vector<FieldError>{{"pricing_unit", "Usa per_booking, per_day o per_slot."},
                                     {"attach_to", "Usa line o booking."},
                                     {"map_label", "Al massimo 3 caratteri."}}));
  in = Extra("towel");
  in.AttachTo = "booking";
  // The ID matches no pack, yet the expected list has no error for that: references are looked up
  // once the field rules have passed.
  in.AllowedPackIDs = {store::NewID()};
  in.ShowOnMap = true;
  in.MapLabel = " ";
  EXPECT_EQ(FieldsOf([&] { svc_->CreateExtra(ctx_, &owner_, "", est(), in); }),
            (std::vector<FieldError>{
                {"allowed_pack_ids", "Un extra legato alla prenotazione non può essere riservato a specifici pack."},
                {"map_label", "Indica la sigla da mostrare sulla mappa."}}));

  Component("ombrellone");
  auto pack = svc_->CreatePack(ctx_, &owner_, "", est(), Pack("std", {{"ombrellone", 1}}));
  auto unknown = store::NewID();
  in = Extra("towel");
  in.ComponentCode = "lettino";
  // The list is deduplicated to {pack.ID, unknown} before the lookup, so the missing pack is
  // reported at index 1 although it stood at index 2 in the input. Blank IDs, by contrast, are
  // reported at their raw position.
  in.AllowedPackIDs = {pack.ID, pack.ID, unknown};
  EXPECT_EQ(FieldsOf([&] { svc_->CreateExtra(ctx_, &owner_, "", est(), in); }),
            (std::vector<FieldError>{{"component_code", "Componente inesistente: crealo prima nel catalogo."},
                                     {"allowed_pack_ids[1]", "Pack inesistente in questo stabilimento."}}));

  in = Extra("towel");
  in.ShowOnMap = true;
  // Three letters but five bytes in UTF-8, so it passes because the limit of 3 counts characters
  // and not bytes.
  in.MapLabel = "TÉÀ";
  in.VATRateBP = 1000;
  in.ComponentCode = "ombrellone";
  auto extra = svc_->CreateExtra(ctx_, &owner_, "", est(), in);
  EXPECT_EQ(extra.AttachTo, "line");
  EXPECT_EQ(extra.Channels, (std::vector<std::string>{"desk", "online"}));

  // Absent flags keep their values; absent optional values clear them.
  auto edit = Extra("towel");
  // An empty label is accepted here, with the flag absent from the input and kept as true in the
  // row. A create that sets the flag itself needs a label.
  edit.MapLabel = "";
  auto updated = svc_->UpdateExtra(ctx_, &owner_, "", est(), extra.Version, extra.ID, edit);
  EXPECT_TRUE(updated.ShowOnMap);
  EXPECT_EQ(updated.MapLabel, "");
  EXPECT_FALSE(updated.VATRateBP.has_value());
  EXPECT_FALSE(updated.ComponentCode.has_value());

  PriceRuleTargeting("extra", extra.ID);
  // The result is true when the row was archived because something still refers to it, and false
  // when it was removed.
  EXPECT_TRUE(svc_->DeleteExtra(ctx_, &owner_, "", est(), std::nullopt, extra.ID));
  auto archived = svc_->GetExtra(ctx_, &owner_, est(), extra.ID);
  EXPECT_FALSE(archived.Active);
  EXPECT_EQ(archived.Version, updated.Version + 1);
  // Deleting an archived extra again still returns true but changes nothing: the version stays put
  // and the audit list below has a single "extra.archived".
  EXPECT_TRUE(svc_->DeleteExtra(ctx_, &owner_, "", est(), std::nullopt, extra.ID));
  EXPECT_EQ(svc_->GetExtra(ctx_, &owner_, est(), extra.ID).Version, archived.Version) << "second delete wrote";
  EXPECT_EQ(Actions(extra.ID), (std::vector<std::string>{"extra.created", "extra.updated", "extra.archived"}));
  auto events = Events();
  // Stops the test here on an empty list, since back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("change", ""), "archived");
  EXPECT_EQ(events.back().value("code", ""), "towel");
  // With false the archived extra is listed; with true, on the next line, it is filtered out.
  EXPECT_EQ(svc_->ListExtras(ctx_, &owner_, est(), false, "", 0).Items.size(), 1u);
  EXPECT_TRUE(svc_->ListExtras(ctx_, &owner_, est(), true, "", 0).Items.empty());

  auto loose = svc_->CreateExtra(ctx_, &owner_, "", est(), Extra("parking"));
  EXPECT_FALSE(svc_->DeleteExtra(ctx_, &owner_, "", est(), std::nullopt, loose.ID));
  ExpectIs([&] { svc_->GetExtra(ctx_, &owner_, est(), loose.ID); }, ErrExtraNotFound, "deleted");
}

TEST_P(CatalogService, PacksReferencesArchiveAndPolicyCodes) {
  // Components "ombrellone" and "lettino" do not exist yet, but the errors speak of quantities
  // alone, as reference checks wait for valid fields. The map is sorted by key, which puts lettino
  // first in the errors. The spaces around "std" bring no error.
  auto in = Pack(" std ", {{"ombrellone", 0}, {"lettino", 1001}});
  in.AllowedZoneIDs = {" z1 ", "z1", ""};
  in.Channels = {"online", "desk", "desk"};
  in.MaxPerBooking = 0;
  in.SortOrder = 1000001;
  in.VATRateBP = 10001;
  EXPECT_EQ(FieldsOf([&] { svc_->CreatePack(ctx_, &owner_, "", est(), in); }),
            (std::vector<FieldError>{{"composition.lettino", "La quantità deve essere tra 1 e 1000."},
                                     {"composition.ombrellone", "La quantità deve essere tra 1 e 1000."},
                                     {"allowed_zone_ids[2]", "ID mancante."},
                                     {"max_per_booking", "Deve essere tra 1 e 1000."},
                                     {"sort_order", "Valore fuori intervallo."},
                                     {"vat_rate_bp", "L'aliquota deve essere tra 0 e 10000 punti base (100%)."}}));

  auto zone = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
            "'A', 'seat', $3, $3)",
            {zone, est(), created_});
  in = Pack("std", {{"ombrellone", 1}});
  // As with pack IDs on extras, the repeat is removed first, so "zb" is reported at index 1 and
  // not 2.
  in.AllowedZoneIDs = {zone, zone, "zb"};
  EXPECT_EQ(FieldsOf([&] { svc_->CreatePack(ctx_, &owner_, "", est(), in); }),
            (std::vector<FieldError>{{"composition.ombrellone", "Componente inesistente: crealo prima nel catalogo."},
                                     {"allowed_zone_ids[1]", "Zona inesistente in questo stabilimento."}}));

  Component("ombrellone");
  in.AllowedZoneIDs = {zone};
  in.Channels = {"online", "desk", "desk"};
  auto pack = svc_->CreatePack(ctx_, &owner_, "", est(), in);
  EXPECT_TRUE(pack.Active);
  EXPECT_EQ(pack.Channels, (std::vector<std::string>{"desk", "online"}));

  // A policy naming the pack by code blocks a rename; by id it does not.
  db().Exec(ctx_,
            "INSERT INTO booking_policies (id, establishment_id, season_id, name, scope, rules, created_at, "
            "updated_at) VALUES ($1, $2, $3, 'p', $4, '{}', $5, $5)",
            {store::NewID(), est(), Season(), json{{"packs", {"std"}}}.dump(), created_});
  auto rename = in;
  rename.Code = "vip";
  ExpectIs([&] { svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID, rename); }, ErrPackCodeInPolicy,
           "rename");
  // A scope that does not decode counts as naming the pack; an empty or null one names nothing.
  struct ScopeCase {
    std::string scope;
    bool blocks;
  };
  // The scope has to decode as a whole: {"channels":5} blocks the rename although it says nothing
  // of packs, because one badly typed member spoils it. A missing or null "packs" decodes to an
  // empty list and blocks nothing.
  std::vector<ScopeCase> scopes{{"null", false},
                                {"{}", false},
                                {R"({"packs":null})", false},
                                {R"({"packs":["other"],"zones":["A"]})", false},
                                {R"({"packs":"std"})", true},
                                {R"({"packs":[7]})", true},
                                {R"({"channels":5})", true},
                                {"[]", true}};
  // A database that checks JSON on write would refuse this text in the UPDATE itself, before the
  // service ran, so the case is kept to sqlite.
  if (GetParam() == "sqlite") scopes.push_back({"not json", true});
  // Grows along with the loop so that the full audit trail can be compared at the end. Blocked
  // renames add nothing to it.
  std::vector<std::string> actions{"pack.created"};
  for (const auto& c : scopes) {
    // The test has inserted one policy, so the statement needs no WHERE clause.
    db().Exec(ctx_, "UPDATE booking_policies SET scope = $1", {c.scope});
    auto probe = in;
    probe.Code = "probe";
    if (c.blocks) {
      ExpectIs([&] { svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID, probe); }, ErrPackCodeInPolicy,
               c.scope);
    } else {
      pack = svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID, probe);
      // Restores the code "std" so that the next case again attempts a real rename. Otherwise the
      // pack would already be called "probe" and a blocking scope would have no change of code to
      // refuse.
      pack = svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID, in);
      actions.insert(actions.end(), 2, "pack.updated");
    }
  }
  // The policy now holds the pack's ID, which a new code leaves valid, so the rename goes through.
  db().Exec(ctx_, "UPDATE booking_policies SET scope = $1", {json{{"packs", {pack.ID}}}.dump()});
  pack = svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID, rename);
  EXPECT_EQ(pack.Code, "vip");

  // Still named by a policy: archived, and a second delete writes nothing.
  EXPECT_TRUE(svc_->DeletePack(ctx_, &owner_, "", est(), pack.Version, pack.ID));
  auto archived = svc_->GetPack(ctx_, &owner_, est(), pack.ID);
  EXPECT_FALSE(archived.Active);
  EXPECT_TRUE(svc_->DeletePack(ctx_, &owner_, "", est(), std::nullopt, pack.ID));
  EXPECT_EQ(svc_->GetPack(ctx_, &owner_, est(), pack.ID).Version, archived.Version);
  // The trail is one creation, eight updates from the four scopes that do not block, the rename to
  // "vip" and one archive: eleven rows. The second delete adds none.
  actions.insert(actions.end(), {"pack.updated", "pack.archived"});
  EXPECT_EQ(Actions(pack.ID), actions);

  // No policy or price rule refers to this pack, so its delete removes the row and returns false.
  auto plain = svc_->CreatePack(ctx_, &owner_, "", est(), Pack("plain", {{"ombrellone", 1}}));
  EXPECT_FALSE(svc_->DeletePack(ctx_, &owner_, "", est(), std::nullopt, plain.ID));
  ExpectIs([&] { svc_->GetPack(ctx_, &owner_, est(), plain.ID); }, ErrPackNotFound, "deleted");

  // Audit rows carry the row before and after; every pack change is a pricing change.
  auto diff = [&](const std::string& id, const std::string& action) {
    // Meant for actions that occur once per ID, such as a creation or an archive; "pack.updated"
    // would match nine rows for the first pack.
    return json::parse(db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 AND action = $2",
                                     {id, action})
                           .Get<std::string>(0));
  };
  auto d = diff(pack.ID, "pack.archived");
  EXPECT_EQ(d["before"]["Active"], true);
  EXPECT_EQ(d["after"]["Active"], false);
  // The "after" side is the row with its version already raised, equal to what GetPack returned.
  EXPECT_EQ(d["after"]["Version"], archived.Version);
  d = diff(plain.ID, "pack.created");
  // A creation has no "before" key at all, and a delete below has no "after"; readers of the diff
  // must test for the key.
  EXPECT_FALSE(d.contains("before"));
  EXPECT_EQ(d["after"]["Code"], "plain");
  d = diff(plain.ID, "pack.deleted");
  EXPECT_EQ(d["before"]["ID"], plain.ID);
  EXPECT_FALSE(d.contains("after"));
  auto types = db().Query(ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {est()});
  std::vector<std::string> plain_changes;
  while (auto r = types.Next()) {
    // Holds for each row because components publish nothing, which leaves pack changes as the
    // events in this test.
    EXPECT_EQ(r->Get<std::string>(0), "config.pricing_changed");
    auto payload = json::parse(r->Get<std::string>(1));
    if (payload.value("entity_id", "") == plain.ID) plain_changes.push_back(payload.value("change", ""));
  }
  EXPECT_EQ(plain_changes, (std::vector<std::string>{"created", "deleted"}));
}

TEST_P(CatalogService, AFailedEventLeavesNothingAndAPIKeysAreAudited) {
  // Needed for the check below to mean anything: without the component CreatePack would throw for
  // the missing reference, and EXPECT_ANY_THROW would pass without the outbox being reached.
  Component("ombrellone");
  establishment::FailOutboxWrites(ctx_, db(), true);
  EXPECT_ANY_THROW(svc_->CreatePack(ctx_, &owner_, "", est(), Pack("std", {{"ombrellone", 1}})));
  // Writes must work again before the second create. That one reuses the code "std", which
  // succeeds because the failed attempt did not keep it.
  establishment::FailOutboxWrites(ctx_, db(), false);
  EXPECT_TRUE(svc_->ListPacks(ctx_, &owner_, est(), std::nullopt, "", 0).Items.empty());

  // An API key carries no user ID and no grants; it is bound to one establishment and gets its
  // rights from scopes. The audit row must then name the key as the actor.
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = store::NewID();
  key.APIKeyEstablishmentID = est();
  key.APIKeyOrganizationID = org_.ID;
  key.Scopes = {"establishment.configure", "bookings.read"};
  auto pack = svc_->CreatePack(ctx_, &key, "198.51.100.7", est(), Pack("std", {{"ombrellone", 1}}));
  auto row = db().QueryOne(ctx_, "SELECT actor_type, actor_id FROM audit_log WHERE entity_id = $1", {pack.ID});
  EXPECT_EQ(row.Get<std::string>(0), "api_key");
  EXPECT_EQ(row.Get<std::string>(1), key.APIKeyID);
}

TEST_P(CatalogService, PricingCatalogCopiesEveryRowWithTheSettings) {
  // A viewer may read the pricing catalog, and an establishment with no catalog rows gives empty
  // lists and default settings, not an error.
  auto empty = svc_->PricingCatalog(ctx_, &viewer_, est());
  EXPECT_TRUE(empty.Packs.empty() && empty.Extras.empty() && empty.Zones.empty() && empty.Spots.empty());
  EXPECT_EQ(empty.Settings.Currency, "EUR");
  EXPECT_EQ(empty.Settings.HalfDayFactor, (pricing::Decimal{5, 1}));
  EXPECT_EQ(empty.Settings.Rounding, "none");

  // The stored currency member never wins over the establishment's own; the default policy is dropped.
  db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
            {json{{"pricing", {{"currency", "USD"}, {"rounding", "euro"}, {"default_vat_rate_bp", 2200}}},
                  {"default_policy", {{"min_days", 2}}}}
                 .dump(),
             est()});
  Component("ombrellone");
  auto vip = Pack("vip", {{"ombrellone", 1}});
  vip.SortOrder = 1;
  vip.VATRateBP = 1000;
  // Inactive packs and extras stay in the pricing catalog with their flag; vip is expected at
  // index 1 and not filtered out.
  vip.Active = false;
  auto std_pack = svc_->CreatePack(ctx_, &owner_, "", est(), Pack("std", {{"ombrellone", 1}}));
  auto vip_pack = svc_->CreatePack(ctx_, &owner_, "", est(), vip);
  vip_pack = svc_->UpdatePack(ctx_, &owner_, "", est(), std::nullopt, vip_pack.ID, vip);
  auto towel_in = Extra("towel");
  towel_in.PricingUnit = "per_booking";
  towel_in.VATRateBP = 2200;
  towel_in.Active = false;
  auto towel = svc_->CreateExtra(ctx_, &owner_, "", est(), towel_in);
  towel = svc_->UpdateExtra(ctx_, &owner_, "", est(), std::nullopt, towel.ID, towel_in);

  auto map = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES ($1, $2, 10, 10, $3, "
            "$3)",
            {map, est(), created_});
  // Takes the scope as a parameter so that one zone can be put in the other establishment.
  auto zone = [&](const store::EstablishmentScope& es, std::string code, int sort, std::string category) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, price_category, sort_order, created_at, "
              "updated_at) VALUES ($1, $2, $3, 'seat', $4, $5, $6, $6)",
              {id, es.ID(), code, category, sort, created_});
    return id;
  };
  auto front = zone(a_, "front", 2, "prima");
  auto back = zone(a_, "back", 1, "seconda");
  // With sort order 0 this zone would come first if rows of b_ leaked into the catalog of a_, and
  // the size check would fail too.
  zone(b_, "elsewhere", 0, "x");
  struct SpotRow {
    std::string label;
    std::optional<std::string> override_;
    std::string attributes;
    bool active;
  };
  // A1 has an override and attributes. A2 has neither and is inactive, yet it is expected in the
  // catalog, with its NULL override read as an empty string.
  const SpotRow spot_rows[] = {{"A1", "vip", R"(["shade","sea"])", true}, {"A2", std::nullopt, "[]", false}};
  std::vector<pricing::Spot> want_spots;
  for (const auto& r : spot_rows) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, price_category_override, attributes, "
              "active, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9)",
              {id, est(), map, front, r.label, r.override_, r.attributes, r.active, created_});
    want_spots.push_back({id, r.label, front, r.override_.value_or(""),
                         json::parse(r.attributes).get<std::vector<std::string>>()});
  }
  // The catalog returns spots in ID order, so the expected rows are sorted the same way before
  // they are compared by index.
  std::ranges::sort(want_spots, {}, &pricing::Spot::ID);

  auto c = svc_->PricingCatalog(ctx_, &viewer_, est());
  EXPECT_EQ(c.Settings.Currency, "EUR");
  EXPECT_EQ(c.Settings.Rounding, "euro");
  EXPECT_EQ(c.Settings.DefaultVATRateBP, 2200);
  // Sizes are asserted before elements are read, so a short list ends the test instead of indexing
  // past its end.
  ASSERT_EQ(c.Packs.size(), 2u);
  EXPECT_EQ(std::tie(c.Packs[0].ID, c.Packs[0].Code, c.Packs[0].VATRateBP, c.Packs[0].Active),
            std::tie(std_pack.ID, std_pack.Code, std_pack.VATRateBP, std_pack.Active));
  EXPECT_EQ(c.Packs[1].ID, vip_pack.ID);
  EXPECT_EQ(c.Packs[1].VATRateBP, std::optional<std::int64_t>(1000));
  EXPECT_FALSE(c.Packs[1].Active);
  ASSERT_EQ(c.Extras.size(), 1u);
  EXPECT_EQ(c.Extras[0].ID, towel.ID);
  EXPECT_EQ(c.Extras[0].PricingUnit, "per_booking");
  EXPECT_EQ(c.Extras[0].VATRateBP, std::optional<std::int64_t>(2200));
  EXPECT_FALSE(c.Extras[0].Active);
  ASSERT_EQ(c.Zones.size(), 2u);
  // Zones follow their sort order: back has 1 and front has 2, although front was inserted first.
  EXPECT_EQ(c.Zones[0].ID, back);
  EXPECT_EQ(c.Zones[0].Code, "back");
  EXPECT_EQ(c.Zones[0].PriceCategory, "seconda");
  EXPECT_EQ(c.Zones[1].ID, front);
  ASSERT_EQ(c.Spots.size(), want_spots.size());
  for (std::size_t i = 0; i < want_spots.size(); ++i) {
    EXPECT_EQ(std::tie(c.Spots[i].ID, c.Spots[i].Label, c.Spots[i].ZoneID, c.Spots[i].PriceCategoryOverride,
                       c.Spots[i].Attributes),
              std::tie(want_spots[i].ID, want_spots[i].Label, want_spots[i].ZoneID,
                       want_spots[i].PriceCategoryOverride, want_spots[i].Attributes));
  }

  auth::Principal stranger = owner_;
  // A principal from another organisation gets "not found" and not "forbidden", the same error as
  // for an establishment that does not exist.
  stranger.Grants = {{store::NewID(), "", "owner"}};
  ExpectIs([&] { svc_->PricingCatalog(ctx_, &stranger, est()); }, ErrEstablishmentNotFound, "other organisation");
  ExpectIs([&] { LoadPricingCatalog(ctx_, db(), store::EstablishmentScope(store::NewID(), org_.ID)); },
           ErrEstablishmentNotFound, "missing");

  // Settings that do not read fail the load rather than price on the defaults.
  db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2", {"[1]", est()});
  try {
    svc_->PricingCatalog(ctx_, &owner_, est());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("catalog: pricing catalog: ")) << e.what();
    // The failure must not look like a missing establishment, as callers tell the two apart by
    // this sentinel.
    EXPECT_FALSE(errors::Is(std::current_exception(), ErrEstablishmentNotFound));
  }
}

// Runs each TEST_P above once per entry of TestDialects(); the entry is what GetParam() returns,
// as used for the sqlite case.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::catalog
