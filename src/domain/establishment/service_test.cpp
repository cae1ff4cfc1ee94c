/*
 * Drives the establishment service against a real migrated database, once per SQL dialect. Tests
 * change data through the service and then read the audit_log and outbox_events tables directly,
 * because the audit entries and events are as much a part of the result as the returned row. A
 * fake clock fixes the timestamps, and principals are built by hand from grants. The fixture sets
 * up one organisation with an owner, whom most creations rely on.
 */
#include "domain/establishment/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/establishment/testing.h"
#include "migrations/runner.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::establishment {
namespace {

using nlohmann::json;
// Start of the fake clock, also used as the timestamps of rows inserted directly.
const Instant kT0 = *ParseRFC3339("2026-03-01T08:00:00Z");

// Builds a fresh database, clock, outbox and service for each test, so slugs and versions do not
// carry over from one test to another. The service and the outbox share one clock object, so
// advancing clock_ moves time for both.
class EstablishmentService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes first, so that a dialect not available here is skipped before a database is opened for
    // it.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    clock_ = std::make_shared<clock::FakeClock>(kT0);
    events_ = std::make_shared<event::Outbox>(clock_);
    // FiscalDriverRegistered is left out, so this service accepts no driver code but "none". The
    // fiscal driver test builds its own service for that reason.
    svc_ = std::make_unique<Service>(
        *t_->db, WriteDeps{clock_, std::make_shared<audit::Writer>(clock_), events_, nullptr});
    org_ = Org("Lidi Riuniti");
    // A grant reads organisation, establishment, role. The empty establishment makes it
    // organisation-wide, which Create demands.
    owner_ = User({{org_, "", "owner"}});
  }

  std::string Org(std::string name) {
    store::Organization o{store::NewID(), std::move(name), std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, *t_->db, o);
    return o.ID;
  }

  // Takes a new user id on each call, so two principals are never the same user even with equal
  // grants.
  static auth::Principal User(std::vector<auth::Grant> grants) {
    auth::Principal p;
    p.Kind = std::string(auth::KindUser);
    p.UserID = store::NewID();
    p.Grants = std::move(grants);
    return p;
  }

  // Names no organisation, so it works only while owner_ owns exactly one. The name follows the
  // slug, "Bagno sole" for "sole", and the update test expects that in its diff.
  store::Establishment Make(std::string slug) {
    CreateInput in;
    in.Slug = slug;
    in.Name = "Bagno " + slug;
    return svc_->Create(ctx_, &owner_, in);
  }

  // (action, diff) of the establishment's audit rows, oldest first.
  std::vector<std::pair<std::string, json>> Audit(const std::string& id) {
    std::vector<std::pair<std::string, json>> out;
    // The service stores the establishment id as the entity id, so this finds its entries.
    // Ordering by id puts the latest last, which is why tests read back().
    auto rs = t_->db->Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {id});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), json::parse(r->Get<std::string>(1)));
    return out;
  }
  std::vector<json> Events(const std::string& id) {
    std::vector<json> out;
    auto rs = t_->db->Query(
        ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {id});
    while (auto r = rs.Next()) {
      // Checks the type of each event while collecting, so tests need to compare payloads only.
      EXPECT_EQ(r->Get<std::string>(0), "config.pricing_changed");
      out.push_back(json::parse(r->Get<std::string>(1)));
    }
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<clock::FakeClock> clock_;
  std::shared_ptr<event::Outbox> events_;
  std::unique_ptr<Service> svc_;
  std::string org_;
  auth::Principal owner_;
};

// Covers the normalising of input, the defaults, the audit entry, the slug conflict and the
// collected field faults of Create.
TEST_P(EstablishmentService, CreateWithDefaultsAndAudit) {
  CreateInput in;
  in.Slug = "  Lido-Sole ";
  in.Name = " Lido Sole ";
  // With no enabled locales sent, the list must follow this default and become {"de"}, not {"it"}.
  in.DefaultLocale = "de";
  in.IP = "203.0.113.9";
  auto e = svc_->Create(ctx_, &owner_, in);
  EXPECT_EQ(e.Slug, "lido-sole");
  EXPECT_EQ(e.Name, "Lido Sole");
  EXPECT_EQ(e.OrganizationID, org_);
  EXPECT_EQ(e.Timezone, "Europe/Rome");
  EXPECT_EQ(e.Currency, "EUR");
  EXPECT_EQ(e.EnabledLocales, std::vector<std::string>{"de"});
  EXPECT_FALSE(e.BookingEnabled);
  EXPECT_EQ(e.Version, 1);
  // Create returns the row it built in memory, so the settings are read back to check what the
  // database really holds.
  auto stored = svc_->Get(ctx_, &owner_, e.ID);
  auto settings = json::parse(stored.Settings.Text());
  EXPECT_EQ(settings["pricing"]["half_day_factor"].dump(), "0.5");
  EXPECT_EQ(settings["pricing"]["rounding"], "none");
  EXPECT_EQ(settings["pricing"]["currency"], "");
  // The stored document must also survive ParseSettings, not just look right as JSON.
  EXPECT_EQ(ParseSettings(stored.Settings, stored.Currency).DefaultPolicy, policy::DefaultRules());
  auto audit = Audit(e.ID);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "establishment.created");
  EXPECT_EQ(audit[0].second, (json{{"organization_id", org_}, {"slug", "lido-sole"}, {"name", "Lido Sole"},
                                   {"timezone", "Europe/Rome"}, {"currency", "EUR"}}));
  // Creating an establishment writes an audit entry but no pricing event.
  EXPECT_TRUE(Events(e.ID).empty());

  // The message carries no "establishment: create" prefix because ErrSlugTaken is on the pass list
  // of RethrowAs. The error must match both its own sentinel and the general conflict one.
  try {
    Make("lido-sole");
    ADD_FAILURE();
  } catch (const std::exception& x) {
    EXPECT_TRUE(errors::Is(x, ErrSlugTaken));
    EXPECT_TRUE(errors::Is(x, configerr::ErrConfigConflict));
    EXPECT_EQ(std::string(x.what()), "config: conflict: lo slug è già usato da un altro stabilimento");
  }

  // Four faults from one request: a reserved slug, a name never set, an unknown time zone, and an
  // enabled list that is present but empty. Currency is left empty and takes its default without a
  // fault. The comparison depends on order, so it also fixes the order in which Create runs its
  // validators.
  CreateInput bad;
  bad.Slug = "api";
  bad.Timezone = "Local";
  bad.EnabledLocales = std::vector<std::string>{};
  try {
    svc_->Create(ctx_, &owner_, bad);
    ADD_FAILURE();
  } catch (const configerr::ValidationError& v) {
    std::vector<configerr::FieldError> want = {
        {"slug", "Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); alcune parole sono riservate."},
        {"name", "Obbligatorio."},
        {"timezone", "Fuso orario sconosciuto (es. Europe/Rome)."},
        {"enabled_locales", "Abilita almeno una lingua."}};
    EXPECT_EQ(v.Fields(), want);
  }
}

// Shows that Create needs an organisation-wide owner grant held by a user, and how the
// organisation is chosen.
TEST_P(EstablishmentService, WhoMayCreate) {
  auto second = Org("Altra");
  auto two = User({{org_, "", "owner"}, {second, "", "owner"}});
  CreateInput in;
  in.Slug = "uno";
  in.Name = "Uno";
  // Two owned organisations and none named: this is a field fault the caller can mend, not an
  // access error.
  try {
    svc_->Create(ctx_, &two, in);
    ADD_FAILURE();
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{
                              {"organization_id", "Indica l'organizzazione: sei proprietario di più organizzazioni."}}));
  }
  in.OrganizationID = second;
  EXPECT_EQ(svc_->Create(ctx_, &two, in).OrganizationID, second);

  auto e = Make("due");
  // Three principals that come close: an owner of one establishment, an organisation-wide manager,
  // and an API key whose scopes do not help because it is not a user.
  auto est_owner = User({{org_, e.ID, "owner"}});
  auto manager = User({{org_, "", "manager"}});
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyEstablishmentID = e.ID;
  key.Scopes = {"establishment.configure", "bookings.read"};
  // Cleared so that the refusals below come from the principal owning nothing, and not from naming
  // an organisation it lacks.
  in.OrganizationID.clear();
  in.Slug = "tre";
  for (auto* p : {&est_owner, &manager, &key}) ExpectIs([&] { svc_->Create(ctx_, p, in); }, auth::ErrForbidden, "not an org owner");
  ExpectIs([&] { svc_->Create(ctx_, nullptr, in); }, auth::ErrUnauthenticated, "anonymous");
  // Owning one organisation does not let the caller name another that exists.
  in.OrganizationID = Org("Estranea");
  ExpectIs([&] { svc_->Create(ctx_, &owner_, in); }, auth::ErrForbidden, "someone else's organisation");
}

// Follows one establishment through successive updates, so the expected versions and event counts
// depend on the order of the steps. A manager makes the changes, which shows that no owner is
// needed for them.
TEST_P(EstablishmentService, UpdateVersionsChangesAndEvents) {
  auto e = Make("sole");
  auto manager = User({{org_, "", "manager"}});

  // An update with no fields still raises the version from 1 to 2 and leaves an audit entry with
  // empty changes, but no event.
  UpdateInput empty;
  auto v2 = svc_->Update(ctx_, &manager, e.ID, empty);
  EXPECT_EQ(v2.Version, 2);
  EXPECT_EQ(Audit(e.ID).back().second, (json{{"version", 2}, {"changes", json::object()}}));
  EXPECT_TRUE(Events(e.ID).empty());

  UpdateInput stale;
  stale.Name = "";  // also invalid: the version is checked first
  stale.IfMatch = 1;
  try {
    svc_->Update(ctx_, &manager, e.ID, stale);
    ADD_FAILURE();
  } catch (const configerr::VersionConflictError& v) {
    EXPECT_EQ(v.Current(), 2);
  }

  UpdateInput in;
  in.IfMatch = 2;
  in.Name = "Sole Nuovo";
  in.Slug = " SOLE ";  // the stored slug: no change
  // The second "it" is dropped and the first position kept, giving {"it", "en"}.
  in.EnabledLocales = std::vector<std::string>{"it", "en", "it"};
  in.AllowedEmbedOrigins = std::vector<std::string>{"https://WWW.Lido.IT:443/", "https://www.lido.it"};
  in.Theme = store::Theme{};
  in.Theme->PrimaryColor = "#ABCDEF";
  auto s = DefaultSettings();
  // The only pricing change in this update, and so the reason for its single event.
  s.Pricing.DefaultVATRateBP = 2200;
  in.Settings = s;
  auto v3 = svc_->Update(ctx_, &manager, e.ID, in);
  EXPECT_EQ(v3.Version, 3);
  EXPECT_EQ(v3.EnabledLocales, (std::vector<std::string>{"it", "en"}));
  EXPECT_EQ(v3.AllowedEmbedOrigins, std::vector<std::string>{"https://www.lido.it"});
  EXPECT_EQ(v3.Theme.PrimaryColor, "#abcdef");
  auto changes = Audit(e.ID).back().second["changes"];
  // Compared as a whole, so an unwanted key fails too: slug must be missing because " SOLE "
  // normalises to the stored value.
  EXPECT_EQ(changes, (json{{"name", {{"from", "Bagno sole"}, {"to", "Sole Nuovo"}}},
                           {"enabled_locales", {{"from", {"it"}}, {"to", {"it", "en"}}}},
                           {"allowed_embed_origins", {{"from", json::array()}, {"to", {"https://www.lido.it"}}}},
                           {"theme", "changed"},
                           {"settings", "changed"}}));
  // One event for the whole update, carrying the version just written.
  auto events = Events(e.ID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"entity", "establishment_settings"}, {"entity_id", e.ID}, {"change", "updated"}, {"version", 3}}));

  // The same settings again: no change, no event. A different currency: an event.
  UpdateInput same;
  same.Settings = s;
  svc_->Update(ctx_, &manager, e.ID, same);
  // Would fail if stored settings were compared as text, because PostgreSQL may hand the same
  // document back in another form.
  EXPECT_FALSE(Audit(e.ID).back().second["changes"].contains("settings"));
  EXPECT_EQ(Events(e.ID).size(), 1u);
  UpdateInput cur;
  cur.Currency = "chf";
  EXPECT_EQ(svc_->Update(ctx_, &manager, e.ID, cur).Currency, "CHF");
  EXPECT_EQ(Events(e.ID).size(), 2u);

  // Field faults are collected together.
  UpdateInput bad;
  // Present but empty is a fault in an update, whereas Create takes an empty time zone as
  // "Europe/Rome". With the latitude of 91 and the unknown radius that makes three.
  bad.Timezone = "";
  bad.Geo = store::Geo{91, 0};
  bad.Theme = store::Theme{};
  bad.Theme->Radius = "xl";
  try {
    svc_->Update(ctx_, &manager, e.ID, bad);
    ADD_FAILURE();
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields().size(), 3u);
  }

  // Someone with a role in the organisation but too little permission is told it is forbidden. A
  // stranger gets not found, which does not reveal that the establishment exists.
  auto viewer = User({{org_, "", "viewer"}});
  ExpectIs([&] { svc_->Update(ctx_, &viewer, e.ID, empty); }, auth::ErrForbidden, "viewer");
  auto stranger = User({{Org("X"), "", "owner"}});
  ExpectIs([&] { svc_->Update(ctx_, &stranger, e.ID, empty); }, ErrNoEstablishment, "other organisation");
  ExpectIs([&] { svc_->Get(ctx_, &stranger, e.ID); }, ErrNoEstablishment, "other organisation reads");

  // A slug another establishment holds.
  Make("mare");
  // Checks against the general conflict sentinel, which ErrSlugTaken also matches.
  UpdateInput taken;
  taken.Slug = "mare";
  ExpectIs([&] { svc_->Update(ctx_, &manager, e.ID, taken); }, configerr::ErrConfigConflict, "slug taken");
}

// The fiscal driver is set through the settings, only to a registered code, audited without a
// pricing event, and kept by every later settings update that does not name one.
TEST_P(EstablishmentService, FiscalDriverIsSetAndKept) {
  // Replaces the fixture's service with one where "bridge" is the one registered code, keeping the
  // same database, clock and outbox.
  svc_ = std::make_unique<Service>(*t_->db, WriteDeps{clock_, std::make_shared<audit::Writer>(clock_), events_,
                                                      nullptr, [](std::string_view c) { return c == "bridge"; }});
  auto e = Make("sole");
  auto manager = User({{org_, "", "manager"}});
  auto driver_of = [&] { return ParseSettings(svc_->Get(ctx_, &manager, e.ID).Settings, "EUR").FiscalDriver; };
  // Starts from the default settings each time, so a call that gives no VAT rate sets it back to 0
  // instead of keeping the last one.
  auto update = [&](std::string driver, std::int64_t vat = 0) {
    UpdateInput in;
    auto s = DefaultSettings();
    s.FiscalDriver = std::move(driver);
    s.Pricing.DefaultVATRateBP = vat;
    in.Settings = s;
    return svc_->Update(ctx_, &manager, e.ID, in);
  };

  try {
    update("epson");
    ADD_FAILURE() << "an unregistered code was accepted";
  } catch (const configerr::ValidationError& v) {
    ASSERT_EQ(v.Fields().size(), 1u);
    EXPECT_EQ(v.Fields()[0].Field, "settings.fiscal.driver");
    EXPECT_EQ(v.Fields()[0].Message, "Driver fiscale non registrato.");
  }
  // The VAT rate stays at 0, so the driver is the sole difference. The exact comparison of changes
  // below shows that "settings" is not reported with it.
  update("bridge");
  EXPECT_EQ(driver_of(), "bridge");
  EXPECT_EQ(Audit(e.ID).back().second["changes"], (json{{"fiscal_driver", {{"from", "none"}, {"to", "bridge"}}}}));
  EXPECT_TRUE(Events(e.ID).empty()) << "no pricing changed";

  // A settings update that does not name the driver keeps it.
  update("", 2200);
  // The new VAT rate raises the first event, while the driver left empty in the request is filled
  // in from the stored settings.
  EXPECT_EQ(driver_of(), "bridge");
  EXPECT_FALSE(Audit(e.ID).back().second["changes"].contains("fiscal_driver"));
  EXPECT_EQ(Events(e.ID).size(), 1u);
  // Unlike an empty driver, "none" is a real choice: it removes the stored driver and needs no
  // registration.
  update("none");
  EXPECT_EQ(driver_of(), "none");

  // Uses a registered code, so the refusal can come only from the missing permission.
  auto cashier = User({{org_, "", "cashier"}});
  UpdateInput in;
  in.Settings = DefaultSettings();
  in.Settings->FiscalDriver = "bridge";
  ExpectIs([&] { svc_->Update(ctx_, &cashier, e.ID, in); }, auth::ErrForbidden, "cashier");
}

// Covers who may archive and restore, what archiving hides, and what repeating it does.
TEST_P(EstablishmentService, ArchiveRestoreOwnerOnly) {
  auto e = Make("sole");
  auto manager = User({{org_, "", "manager"}});
  UpdateInput keep;
  keep.Archived = false;  // even asking for the current state needs an owner
  ExpectIs([&] { svc_->Update(ctx_, &manager, e.ID, keep); }, auth::ErrForbidden, "manager archives");

  UpdateInput arch;
  arch.Archived = true;
  auto a = svc_->Update(ctx_, &owner_, e.ID, arch);
  ASSERT_TRUE(a.ArchivedAt);
  EXPECT_EQ(Audit(e.ID).back().first, "establishment.archived");
  EXPECT_EQ(Audit(e.ID).back().second["changes"]["archived"], (json{{"from", false}, {"to", true}}));
  // An archived establishment leaves the list and the public view, but Get still returns it, so
  // that an owner can find it to restore it.
  EXPECT_TRUE(svc_->List(ctx_, &owner_, "", 0).Items.empty());
  ExpectIs([&] { svc_->GetPublic(ctx_, "sole"); }, ErrNoEstablishment, "public view of archived");
  EXPECT_EQ(svc_->Get(ctx_, &owner_, e.ID).ID, e.ID);

  // Time has to move here: without the extra hour, a second archiving that overwrote ArchivedAt
  // would store the same instant and go unnoticed.
  clock_->Advance(std::chrono::hours(1));
  auto again = svc_->Update(ctx_, &owner_, e.ID, arch);
  EXPECT_EQ(again.ArchivedAt, a.ArchivedAt);
  EXPECT_EQ(Audit(e.ID).back().first, "establishment.updated");

  // An owner of this establishment alone may restore it, although such a grant is not enough for
  // Create.
  auto est_owner = User({{org_, e.ID, "owner"}});
  UpdateInput restore;
  restore.Archived = false;
  EXPECT_FALSE(svc_->Update(ctx_, &est_owner, e.ID, restore).ArchivedAt);
  EXPECT_EQ(Audit(e.ID).back().first, "establishment.restored");
  EXPECT_EQ(svc_->GetPublic(ctx_, "SOLE").Slug, "sole");
}

// Breaks the outbox, the last write of an update, so the row and the audit entry have already been
// written inside the transaction when it fails. That they are gone afterwards shows the rollback
// covers all three.
TEST_P(EstablishmentService, FailedChangeLeavesNeitherRowAuditNorEvent) {
  auto e = Make("sole");
  FailOutboxWrites(ctx_, *t_->db, true);
  UpdateInput in;
  // A currency change is used because it sets pricing; an update of the name alone would never
  // reach the outbox and would succeed.
  in.Currency = "USD";
  EXPECT_THROW(svc_->Update(ctx_, &owner_, e.ID, in), errors::Error);
  FailOutboxWrites(ctx_, *t_->db, false);
  // The row is back at its created state, version 1, and the one audit entry left is the one from
  // Make.
  auto now = svc_->Get(ctx_, &owner_, e.ID);
  EXPECT_EQ(now.Currency, "EUR");
  EXPECT_EQ(now.Version, 1);
  EXPECT_EQ(Audit(e.ID).size(), 1u);
  EXPECT_TRUE(Events(e.ID).empty());
}

// Covers paging, the public view with its season, the embed origins, and a service without write
// dependencies.
TEST_P(EstablishmentService, ListPublicAndEmbedOrigins) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Make("lido-" + std::to_string(i)).ID);
  // Three rows at two per page: the first page returns a cursor, and the second holds the last row
  // and no cursor.
  auto p1 = svc_->List(ctx_, &owner_, "", 2);
  ASSERT_EQ(p1.Items.size(), 2u);
  auto p2 = svc_->List(ctx_, &owner_, p1.NextCursor, 2);
  EXPECT_EQ(p2.Items.size(), 1u);
  EXPECT_TRUE(p2.NextCursor.empty());
  // A page filled exactly by the last rows must not promise another one.
  EXPECT_EQ(svc_->List(ctx_, &owner_, "", 3).NextCursor, "");
  ExpectIs([&] { svc_->List(ctx_, &owner_, "%%%", 2); }, ErrInvalidListCursor, "bad cursor");
  ExpectIs([&] { svc_->List(ctx_, nullptr, "", 2); }, auth::ErrUnauthenticated, "anonymous");
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyEstablishmentID = ids[0];
  key.Scopes = {"establishment.configure"};
  ExpectIs([&] { svc_->List(ctx_, &key, "", 2); }, auth::ErrForbidden, "key without bookings.read");

  // No seasons exist yet, so the public view has none and still succeeds.
  auto pub = svc_->GetPublic(ctx_, "lido-0");
  EXPECT_FALSE(pub.Season);
  // The active season of the latest year; a later draft does not count.
  auto scope = store::SystemEstablishmentScope(ctx_, *t_->db, ids[0]);
  for (auto [year, status] : {std::pair{2025, "active"}, std::pair{2026, "draft"}, std::pair{2024, "active"}}) {
    store::InsertSeason(ctx_, *t_->db, scope,
                        store::Season{store::NewID(), "", year, calendar::Date::FromYMD(year, 5, 1),
                                      calendar::Date::FromYMD(year, 9, 30), status, 1, kT0, kT0});
  }
  ASSERT_TRUE(svc_->GetPublic(ctx_, "LIDO-0").Season);
  EXPECT_EQ(svc_->GetPublic(ctx_, "LIDO-0").Season->Year, 2025);
  // The underscore fails the slug pattern, yet the visitor sees the same not found as for an
  // unknown slug.
  ExpectIs([&] { svc_->GetPublic(ctx_, "no_such"); }, ErrNoEstablishment, "bad pattern");

  UpdateInput in;
  in.AllowedEmbedOrigins = std::vector<std::string>{"https://partner.example.com"};
  svc_->Update(ctx_, &owner_, ids[1], in);
  EXPECT_EQ(svc_->EmbedOrigins(ctx_, "LIDO-1"), std::vector<std::string>{"https://partner.example.com"});
  // Two roads to an empty answer: "api" is reserved and stops at validation, while "nobody" is
  // well formed and finds no row.
  EXPECT_TRUE(svc_->EmbedOrigins(ctx_, "api").empty());
  EXPECT_TRUE(svc_->EmbedOrigins(ctx_, "nobody").empty());

  // Built without write dependencies. The update is otherwise valid, so the exact message shows
  // that the missing dependencies are what stops it, and that no prefix is added.
  Service reader(*t_->db);
  UpdateInput none;
  try {
    reader.Update(ctx_, &owner_, ids[0], none);
    ADD_FAILURE();
  } catch (const std::exception& x) {
    EXPECT_EQ(std::string(x.what()), "establishment: write dependencies not configured");
  }
}

// Runs the tests above once for each dialect the store offers; the dialect's name is what GetParam
// returns in SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, EstablishmentService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::establishment
