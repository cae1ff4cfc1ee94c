/*
 * Exercises agreement rules at two levels. The first two tests call validation, applicability and
 * formatting functions directly, with no database. The rest run against a real store through a
 * fixture that wires the service, the audit writer and the outbox to one fake clock, so times are
 * exact and rows written by one call can be read back with SQL. The database tests are
 * parameterised and run once for each dialect the store offers.
 */
#include "domain/agreements/agreements.h"

#include <functional>

#include <gtest/gtest.h>

#include "domain/establishment/testing.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/partners.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::agreements {
namespace {

using calendar::Date;
using configerr::FieldError;
using configerr::ValidationError;
using establishment::ExpectIs;
using nlohmann::json;
using Fields = std::vector<FieldError>;

// Turns a validation failure into its field list so that cases can compare by value. No exception
// gives an empty list, which is how a case says its input is valid. An exception of another type
// also returns an empty list, but it records a test failure first, so it can't pass for valid
// input.
Fields FieldsOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& v) {
    return v.Fields();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a validation error: " << e.what();
    return {};
  }
  return {};
}

// Smallest input that passes validation: a name and a 10 percent discount. Target, channels, code
// and quota keep their defaults, so an error in a case comes from that case's own edit.
AgreementInput Valid() {
  AgreementInput in;
  in.Name = "Hotel Sole";
  in.Action = json{{"type", "percent_off"}, {"percent", 10}}.get<pricing::Action>();
  return in;
}

pricing::Action Act(json j) { return j.get<pricing::Action>(); }

// Each case edits a fresh valid input and compares the whole error list, so an extra error, a
// missing one or a different order fails. After the table, the same function is checked for the
// values it rewrites in the input.
TEST(AgreementRules, FieldsTargetsChannelsAndQuota) {
  const std::string online_code = "Il codice è obbligatorio per la vendita online della convenzione.";
  const std::string range = "Tra 0 e 10000.";
  struct Case {
    std::string name;
    std::function<void(AgreementInput&)> edit;
    Fields want;
  };
  // Order within an expected list matters: a missing category is reported before a superfluous
  // partner. The channels case expects one error for three entries, because " desk" and "desk" are
  // accepted and "web" alone is refused.
  const Case cases[] = {
      {"valid", [](AgreementInput&) {}, {}},
      {"blank name and long partner name",
       [](AgreementInput& in) {
         // Two spaces count as an empty name, and 201 characters is one past the partner name
         // limit. Both errors must come back from a single call.
         in.Name = "  ";
         in.PartnerName = std::string(201, 'x');
       },
       {{"name", "Campo obbligatorio."}, {"partner_name", "Massimo 200 caratteri."}}},
      {"notes and code",
       [](AgreementInput& in) {
         // Both values miss their limit by one: 2001 characters against 2000, and a one-character
         // code against a minimum of two.
         in.Notes = std::string(2001, 'n');
         in.Code = "A";
       },
       {{"notes", "Massimo 2000 caratteri."},
        {"code", "Da 2 a 40 caratteri tra lettere, cifre, trattino e trattino basso."}}},
      {"dates",
       [](AgreementInput& in) {
         // The end falls one day before the start. The error is attached to valid_to, and its
         // message allows equal dates.
         in.ValidFrom = Date::Parse("2026-07-02");
         in.ValidTo = Date::Parse("2026-07-01");
       },
       {{"valid_to", "Deve essere successiva o uguale a valid_from."}}},
      {"partner without id (blank)",
       [](AgreementInput& in) {
         // A partner ID made of spaces is treated as missing, so it can't satisfy the partner
         // target.
         in.Terms.Target = "partner";
         in.Terms.PartnerID = "  ";
       },
       {{"partner_id", "Indica il partner della convenzione."}}},
      {"category with partner",
       [](AgreementInput& in) {
         in.Terms.Target = "customer_category";
         in.Terms.CustomerCategoryID = "c";
         in.Terms.PartnerID = "p";
       },
       {{"partner_id", "Solo per le convenzioni con un partner."}}},
      {"category missing, partner given: category first",
       [](AgreementInput& in) {
         // Two independent errors from one target: the ID it needs is absent and the ID it forbids
         // is present.
         in.Terms.Target = "customer_category";
         in.Terms.PartnerID = "p";
       },
       {{"customer_category_id", "Indica la categoria di clienti."},
        {"partner_id", "Solo per le convenzioni con un partner."}}},
      {"no target with partner", [](AgreementInput& in) { in.Terms.PartnerID = "p"; }, {}},
      {"no target with category",
       [](AgreementInput& in) { in.Terms.CustomerCategoryID = "c"; },
       {{"customer_category_id", "Solo per le convenzioni di una categoria di clienti."}}},
      {"unknown target",
       [](AgreementInput& in) {
         // With an unknown target, the partner and category IDs can't be judged, so the target
         // error stands alone although both IDs are set.
         in.Terms.Target = "hotel";
         in.Terms.PartnerID = "p";
         in.Terms.CustomerCategoryID = "c";
       },
       {{"target", "Usa partner, customer_category o individual_customers."}}},
      {"channels cleaned",
       [](AgreementInput& in) { in.Terms.Channels = {" desk", "desk", "web"}; },
       {{"channels", "Usa desk, online_code o online_link."}}},
      {"online without code",
       [](AgreementInput& in) {
         // A code of spaces counts as no code, and an online channel can't do without one.
         in.Terms.Channels = {"online_link"};
         in.Code = "   ";
       },
       {{"code", online_code}}},
      {"register category case",
       [](AgreementInput& in) { in.Terms.RegisterCategory = "Residents"; },
       {{"register_category", "Categoria del registro sconosciuta."}}},
      {"101 pack prices",
       [](AgreementInput& in) {
         // The IDs run from p0 to p100 and are all different, so the duplicate-pack check can't
         // add a second error to the one about the count.
         for (int i = 0; i < 101; ++i) in.Terms.PackPrices.push_back({"p" + std::to_string(i), 100, ""});
       },
       {{"pack_prices", "Al massimo 100 prezzi."}}},
      {"quota ranges",
       [](AgreementInput& in) { in.Terms.Quota = AgreementQuota{10001, -1, 121, {}}; },
       {{"quota.max_per_day", range},
        {"quota.reserved_per_day", range},
        {"quota.release_days_before", "Tra 0 e 120."}}},
      {"reserved over max",
       [](AgreementInput& in) { in.Terms.Quota = AgreementQuota{5, 6, std::nullopt, {}}; },
       {{"quota.reserved_per_day", "Non può superare max_per_day."}}},
      {"long requirement",
       [](AgreementInput& in) { in.Terms.Requirement = std::string(201, 'r'); },
       {{"requirement", "Massimo 200 caratteri."}}},
      {"engine: repeated pack",
       [](AgreementInput& in) { in.Terms.PackPrices = {{"a", 100, ""}, {"a", 200, ""}}; },
       {{"pack_prices[1].pack_id", "Valore non valido: duplicate pack."}}},
  };
  for (const auto& c : cases) {
    // A new copy for each case is needed because validation also rewrites its input; a shared one
    // would carry edits over to the next case.
    auto in = Valid();
    c.edit(in);
    EXPECT_EQ(FieldsOf([&] { ValidateAgreement("id-1", in); }), c.want) << c.name;
  }

  // Validation normalises in place. Surrounding spaces go, but letter case stays: " residents "
  // becomes "residents", whereas the table above refuses "Residents", and " Summer24 " keeps its
  // capital.
  auto in = Valid();
  in.Terms.RegisterCategory = " residents ";
  // No daily maximum and a reservation of 0 limit nothing, so the quota is removed even though
  // release days and a list entry are set.
  in.Terms.Quota = AgreementQuota{std::nullopt, 0, 10, {"z"}};
  in.Terms.Channels = {"online_code"};
  in.Code = " Summer24 ";
  ValidateAgreement("id-1", in);
  EXPECT_EQ(in.Terms.RegisterCategory, "residents");
  EXPECT_FALSE(in.Terms.Quota.has_value()) << "a quota that caps and holds nothing is dropped";
  EXPECT_EQ(in.Code, "Summer24");

  // Zero percent is well-formed but has no effect. The number of errors is checked, not the field
  // or the wording.
  auto nothing = Valid();
  nothing.Action = Act({{"type", "percent_off"}, {"percent", 0}});
  EXPECT_EQ(FieldsOf([&] { ValidateAgreement("id-1", nothing); }).size(), 1u) << "an action that does nothing";
}

// Covers the parts that read an agreement without a database: date validity, season and channel
// matching, the quota release day and the short text for a discount.
TEST(AgreementRules, ApplicabilityReleaseAndSummary) {
  Agreement a;
  // ValidTo is inclusive: 10 August is still valid and 11 August isn't.
  a.ValidTo = Date::Parse("2026-08-10");
  EXPECT_TRUE(a.ValidOn(Date::Parse("2026-08-10")));
  EXPECT_FALSE(a.ValidOn(Date::Parse("2026-08-11")));
  // An inactive agreement is invalid even on 1 August, a date within its range.
  a.Active = false;
  EXPECT_FALSE(a.ValidOn(Date::Parse("2026-08-01")));

  const auto day = Date::Parse("2026-07-01");
  struct Case {
    std::vector<std::string> channels, seasons;
    std::string season, channel;
    bool ok;
  };
  // A season outside the list is refused, but an empty season passes, even when the agreement
  // names seasons. The sales channel "online" is matched by the online_link channel, while "desk"
  // is refused if online_code is the sole entry. With no channels listed, "api" is accepted.
  const Case cases[] = {
      {{}, {"A"}, "B", "desk", false},         {{}, {"A"}, "", "desk", true},
      {{"desk"}, {}, "", "online", false},     {{"online_link"}, {}, "", "online", true},
      {{"online_code"}, {}, "", "desk", false}, {{}, {}, "", "api", true},
  };
  for (const auto& c : cases) {
    Agreement x;
    x.Terms.Channels = c.channels;
    x.Terms.SeasonIDs = c.seasons;
    bool ok = true;
    try {
      x.ApplicableTo(day, c.season, c.channel);
    } catch (const std::exception& e) {
      // One exception has to match both sentinels, so callers can handle it as this specific
      // refusal or as a general validation failure.
      EXPECT_TRUE(errors::Is(e, ErrAgreementNotApplicable));
      EXPECT_TRUE(errors::Is(e, configerr::ErrValidationFailed));
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.channel << " " << c.season;
  }
  // An empty channel list stands for the desk. Online use has to be listed explicitly.
  AgreementTerms none;
  EXPECT_TRUE(none.HasChannel("desk"));
  EXPECT_FALSE(none.HasChannel("online_code"));

  // Without a release setting the quota is released three days before the stay: 10 August gives 7
  // August. An explicit 0 isn't the same as unset and gives the day itself, and five days before 2
  // January 2026 crosses into the previous year.
  EXPECT_EQ(AgreementQuota{}.ReleaseOn(Date::Parse("2026-08-10")), Date::Parse("2026-08-07"));
  EXPECT_EQ((AgreementQuota{std::nullopt, std::nullopt, 0, {}}.ReleaseOn(Date::Parse("2026-08-10"))),
            Date::Parse("2026-08-10"));
  EXPECT_EQ((AgreementQuota{std::nullopt, std::nullopt, 5, {}}.ReleaseOn(Date::Parse("2026-01-02"))),
            Date::Parse("2025-12-28"));

  // Amounts are in cents and printed with a decimal comma, so 1250 becomes "-12,50 €". Percentages
  // lose trailing zeros, so "12.50" becomes "-12,5%". An empty result means there is no short
  // form: a zero amount, a percentage with three decimals, or an action that sets a price.
  for (auto [action, want] : std::vector<std::pair<json, std::string>>{
           {{{"type", "amount_off"}, {"amount", 500}}, "-5,00 €"},
           {{{"type", "amount_off"}, {"amount", 1250}}, "-12,50 €"},
           {{{"type", "amount_off"}, {"amount", 0}}, ""},
           {{{"type", "percent_off"}, {"percent", 10}}, "-10%"},
           {{{"type", "percent_off"}, {"percent", "12.50"}}, "-12,5%"},
           {{{"type", "percent_off"}, {"percent", "12.345"}}, ""},
           {{{"type", "set"}, {"amount", 100}}, ""}}) {
    Agreement x;
    x.Action = Act(action);
    EXPECT_EQ(ShortCondition(x), want) << action.dump();
  }
  // A missing code reaches the engine as an empty string.
  Agreement nocode;
  EXPECT_EQ(nocode.Engine().Code, "");
}

// Fixture for the database tests. It supplies a service, three principals with different rights
// and helpers that insert the rows an agreement can refer to. The helpers take a scope, so a test
// can place a row in establishment a_ or b_ and check that references don't cross between them.
class AgreementService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // here before the database is touched.
    if (IsSkipped()) return;
    // The service, the audit writer and the outbox share this clock, so one Advance moves the time
    // for all three.
    clock_ = std::make_shared<clock::FakeClock>(created_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_)});
    store::User u{store::NewID(), "anna@example.com", "x", "Anna Rossi", "it"};
    u.CreatedAt = u.UpdatedAt = created_;
    // The user must exist as a row, because the version list is expected to show the name behind
    // the user ID.
    store::InsertUser(ctx_, db(), u);
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = u.ID;
    owner_.Grants = {{org_.ID, "", "owner"}};
    // The viewer has the same user ID as the owner and differs in its grants alone, so a refusal
    // can be traced to the role.
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
    // No user ID is set on this principal. That is why a version written through it has no author.
    key_.Kind = std::string(auth::KindAPIKey);
    key_.APIKeyID = store::NewID();
    key_.APIKeyEstablishmentID = a_.ID();
    key_.APIKeyOrganizationID = org_.ID;
    key_.Scopes = {"establishment.configure", "bookings.read"};
  }

  std::string est() const { return a_.ID(); }

  // Takes the input by value, so a test can go on editing its own copy and submit it again. A null
  // principal means the owner.
  Agreement Create(AgreementInput in, const auth::Principal* p = nullptr) {
    return svc_->CreateAgreement(ctx_, p ? p : &owner_, "203.0.113.9", est(), std::move(in));
  }

  // Writes straight to the store instead of going through a service. The first database test
  // counts outbox events and relies on this insert adding none.
  std::string Partner(const store::EstablishmentScope& s, std::string name) {
    store::Partner p;
    p.ID = store::NewID();
    p.Name = std::move(name);
    p.Kind = "struttura_ricettiva";
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPartner(ctx_, db(), s, p);
    return p.ID;
  }

  // Inserts a minimal pack in the given scope, so that its ID passes the existence check on pack
  // prices.
  std::string Pack(const store::EstablishmentScope& s, std::string code) {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = s.ID();
    p.Code = std::move(code);
    p.Name = {{"it", "Ombrellone"}};
    p.Composition = {{"umbrella", 1}};
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPack(ctx_, db(), s, p);
    return p.ID;
  }

  // Inserts a 2026 season with plain SQL; $3 fills both timestamps. Its status is closed, and
  // creating an agreement that refers to it still succeeds.
  std::string Season(const store::EstablishmentScope& s) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
              "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'closed', $3, $3)",
              {id, s.ID(), created_});
    return id;
  }

  // Runs a query with a single parameter and parses the first column of each row as JSON, so the
  // query must select JSON text first. Callers add ORDER BY when they index into the result.
  std::vector<json> Rows(const std::string& sql, const std::string& id) {
    std::vector<json> out;
    auto rs = db().Query(ctx_, sql, {id});
    while (auto r = rs.Next()) out.push_back(json::parse(r->Get<std::string>(0)));
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_, key_;
};

// Follows one agreement through a create, two updates and a delete, checking after the updates
// that versions, audit entries and events each number three.
TEST_P(AgreementService, WritesAuditEventsVersionsAndOutput) {
  auto partner = Partner(a_, "Hotel Mare");
  auto in = Valid();
  in.Code = "SUMMER24";
  in.Notes = "solo per i clienti della reception";
  in.Terms.Target = "partner";
  in.Terms.PartnerID = partner;
  in.Terms.Channels = {"online_link"};
  auto a = Create(in);
  EXPECT_EQ(a.Version, 1);
  ASSERT_TRUE(a.Terms.Partner.has_value());
  EXPECT_EQ(*a.Terms.Partner, (PartnerRef{partner, "Hotel Mare", "struttura_ricettiva"}));
  // The link is built from the code and appears here because online_link is among the channels.
  EXPECT_EQ(a.Terms.PublicLink, "/b/sole?c=SUMMER24");

  // Moving the clock before each update gives the three versions distinct times, which the
  // ChangedAt checks below depend on.
  clock_->Advance(std::chrono::hours(1));
  in.Name = "Hotel Mare";
  // Passing no expected version updates unconditionally. The next update expects 2, the version
  // this call produces.
  svc_->UpdateAgreement(ctx_, &key_, "", est(), a.ID, std::nullopt, in);
  clock_->Advance(std::chrono::hours(1));
  in.Terms.Channels = {"online_code"};
  auto b = svc_->UpdateAgreement(ctx_, &owner_, "", est(), a.ID, 2, in);
  EXPECT_EQ(b.Version, 3);
  EXPECT_EQ(b.Terms.PublicLink, "") << "a code alone makes no link";

  // Versions come newest first, so index 0 is version 3 and index 2 is the original. Each holds
  // the input as it was then: the oldest still has the first name and the online_link channel.
  auto versions = svc_->ListAgreementVersions(ctx_, &viewer_, est(), a.ID);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].Version, 3);
  EXPECT_EQ(versions[0].ChangedAt, created_ + std::chrono::hours(2));
  EXPECT_EQ(versions[0].ChangedByName, "Anna Rossi");
  EXPECT_FALSE(versions[1].ChangedByUserID.has_value()) << "made through an API key";
  EXPECT_EQ(versions[1].ChangedByName, "");
  EXPECT_EQ(versions[2].ChangedAt, created_);
  EXPECT_EQ(versions[2].Input.Name, "Hotel Sole");
  EXPECT_EQ(versions[2].Input.Terms.Channels, std::vector<std::string>{"online_link"});
  EXPECT_EQ(versions[0].Input.Notes, in.Notes);

  // A create stores the agreement itself as the diff, while an update wraps the two states in
  // before and after. The after state includes resolved values such as the partner and the link.
  auto audits = Rows("SELECT diff FROM audit_log WHERE entity_id = $1 ORDER BY id", a.ID);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0]["M8"]["Partner"]["Name"], "Hotel Mare");
  EXPECT_TRUE(audits[1]["before"]["M8"]["Partner"].is_null()) << "before is unfilled";
  EXPECT_EQ(audits[1]["after"]["M8"]["PublicLink"], "/b/sole?c=SUMMER24");
  auto events = Rows("SELECT payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", est());
  ASSERT_EQ(events.size(), 3u);
  // The event names the entity and the kind of change but carries none of the agreement's
  // contents.
  EXPECT_EQ(events[1], (json{{"entity", "agreement"}, {"entity_id", a.ID}, {"change", "updated"}}));

  // Stale version: nothing deleted; then delete takes the snapshots with it.
  ExpectIs([&] { svc_->DeleteAgreement(ctx_, &owner_, "", est(), a.ID, 2); }, configerr::ErrVersionConflict);
  svc_->DeleteAgreement(ctx_, &owner_, "", est(), a.ID, std::nullopt);
  ExpectIs([&] { svc_->GetAgreement(ctx_, &owner_, est(), a.ID); }, ErrPricingNotFound);
  EXPECT_TRUE(Rows("SELECT snapshot FROM agreement_versions WHERE agreement_id = $1", a.ID).empty());
  // One create, two updates and one delete make four events. The delete refused for its stale
  // version added none.
  EXPECT_EQ(Rows("SELECT payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", est()).size(), 4u);
}

// Covers code uniqueness, write permission, list filters and paging, and the two stages in which
// references are checked.
TEST_P(AgreementService, CodesPermissionsListsAndRefs) {
  auto in = Valid();
  in.Code = "Summer";
  auto first = Create(in);
  in.Code = "SUMMER";
  // "SUMMER" collides with the stored "Summer". The same failure must also match the general
  // conflict sentinel, which the next line checks.
  ExpectIs([&] { Create(in); }, ErrDuplicateAgreementCode, "code in other case");
  ExpectIs([&] { Create(in); }, configerr::ErrConfigConflict, "a configuration conflict");
  // Agreements without a code don't collide with each other, so both of the following creates
  // succeed.
  in.Code.reset();
  Create(in);
  in.Active = false;
  auto inactive = Create(in);
  ExpectIs([&] { Create(in, &viewer_); }, auth::ErrForbidden, "viewer writes");
  auto rows = db().Query(ctx_, "SELECT count(*) FROM agreements WHERE establishment_id = $1", {est()});
  // The first agreement and the two without a code make three. The duplicates and the viewer's
  // attempt left no row.
  EXPECT_EQ(rows.Next()->Get<std::int64_t>(0), 3);

  // The filter has three states: false lists inactive agreements, and no value lists both kinds.
  auto only_inactive = svc_->ListAgreements(ctx_, &viewer_, est(), false, "", 50);
  ASSERT_EQ(only_inactive.Items.size(), 1u);
  EXPECT_EQ(only_inactive.Items[0].ID, inactive.ID);
  EXPECT_EQ(svc_->ListAgreements(ctx_, &viewer_, est(), std::nullopt, "", 50).Items.size(), 3u);
  auto page = svc_->ListAgreements(ctx_, &viewer_, est(), std::nullopt, "", 2);
  EXPECT_EQ(page.Items.size(), 2u);
  // Three agreements at two per page leave one for the page after the cursor.
  EXPECT_EQ(svc_->ListAgreements(ctx_, &viewer_, est(), std::nullopt, page.NextCursor, 2).Items.size(), 1u);
  ExpectIs([&] { svc_->GetAgreement(ctx_, &viewer_, b_.ID(), first.ID); }, ErrPricingNotFound, "other establishment");

  auto known = Pack(a_, "STD");
  auto refs = Valid();
  // One real pack and two random IDs, so the errors must name indexes 1 and 2 and skip 0.
  refs.Terms.PackPrices = {{known, 100, ""}, {store::NewID(), 100, ""}, {store::NewID(), 100, "line"}};
  // The season exists, but in the other establishment, so it is reported as missing.
  refs.Terms.SeasonIDs = {Season(b_)};
  EXPECT_EQ(FieldsOf([&] { Create(refs); }),
            (Fields{{"pack_prices[1].pack_id", "Pack inesistente."},
                    {"pack_prices[2].pack_id", "Pack inesistente."},
                    {"season_ids", "Stagione inesistente."}}));
  refs.Terms.SeasonIDs = {"not-a-uuid"};
  // This partner belongs to the other establishment and would fail its lookup. The error doesn't
  // appear yet because the malformed season ID stops the check earlier.
  refs.Terms.PartnerID = Partner(b_, "Altrove");
  EXPECT_EQ(FieldsOf([&] { Create(refs); }), (Fields{{"season_ids", "Identificativo non valido."}}))
      << "stage one stops before any lookup";
  refs.Terms.SeasonIDs = {Season(a_)};
  // Keeps the known pack alone, so the foreign partner is the one bad reference left.
  refs.Terms.PackPrices.resize(1);
  EXPECT_EQ(FieldsOf([&] { Create(refs); }), (Fields{{"partner_id", "Partner inesistente."}}));
  refs.Terms.PartnerID.reset();
  EXPECT_EQ(Create(refs).Terms.PackPrices.size(), 1u);
}

// Compares an agreement that has a quota with one that has just a counter row, and checks the
// edges of the date range and of the release day.
TEST_P(AgreementService, QuotaUsage) {
  auto in = Valid();
  in.Terms.Quota = AgreementQuota{4, 2, std::nullopt, {}};
  auto quota = Create(in);
  in.Terms.Quota.reset();
  auto plain = Create(in);
  // A counter left from an earlier quota, and one on the quota agreement.
  store::EnsureAgreementQuotaRows(
      ctx_, db(), a_,
      {{"", plain.ID, Date::Parse("2026-08-01"), "AM", 1, 1, 9, Date::Parse("2026-07-20"), created_},
       {"", quota.ID, Date::Parse("2026-08-02"), "PM", 2, 3, 4, Date::Parse("2026-07-30"), created_}});

  auto u = svc_->AgreementQuotaUsage(ctx_, &viewer_, est(), quota.ID, Date::Parse("2026-08-01"),
                                     Date::Parse("2026-08-03"));
  // Three days with an AM and a PM slot give six entries, in order of day and then slot. Index 3
  // is therefore 2 August PM, the slot with the stored counter of 2 reserved, 3 used and a maximum
  // of 4.
  ASSERT_EQ(u.Days.size(), 6u);
  EXPECT_EQ(u.Days[0].Slot, "AM");
  EXPECT_EQ(u.Days[1].Slot, "PM");
  EXPECT_EQ(u.Days[3].Used, 3);
  EXPECT_EQ(u.Days[3].Reserved, 2);
  EXPECT_EQ(u.Days[3].Max, 4);
  EXPECT_EQ(u.Days[3].ReleaseOn, Date::Parse("2026-07-30"));
  EXPECT_FALSE(u.Days[0].Released);

  auto left = svc_->AgreementQuotaUsage(ctx_, &viewer_, est(), plain.ID, Date::Parse("2026-08-01"),
                                        Date::Parse("2026-08-03"));
  // Without a quota, slots aren't generated for the range; the stored counter is the one entry,
  // and its maximum of 9 comes from the row.
  EXPECT_FALSE(left.Quota.has_value());
  ASSERT_EQ(left.Days.size(), 1u);
  EXPECT_EQ(left.Days[0].Max, 9);
  EXPECT_FALSE(left.Days[0].Released) << "the row releases on 20 July";
  // A range whose end precedes its start gives no days and no error.
  EXPECT_TRUE(svc_->AgreementQuotaUsage(ctx_, &viewer_, est(), quota.ID, Date::Parse("2026-08-03"),
                                        Date::Parse("2026-08-01"))
                  .Days.empty());
  // Released on the release day itself.
  auto today = svc_->AgreementQuotaUsage(ctx_, &viewer_, est(), quota.ID, Date::Parse("2026-06-04"),
                                         Date::Parse("2026-06-04"));
  // The quota sets no release days, so the default of three applies and 4 June is released on 1
  // June.
  EXPECT_TRUE(today.Days.at(0).Released);
}

// Looks agreements up by code as an online customer would, and checks exactly which members reach
// the public view.
TEST_P(AgreementService, OnlineLookupShowsOnlyPublicMembers) {
  auto partner = Partner(a_, "Hotel Mare");
  auto in = Valid();
  in.Code = "Summer24";
  in.Notes = "interno";
  // The linked partner's name is expected to win over this handwritten one.
  in.PartnerName = "scritto a mano";
  in.Terms.PartnerID = partner;
  in.Terms.Channels = {"online_code"};
  in.Terms.Requirement = "Tessera dell'hotel";
  in.ValidTo = Date::Parse("2026-08-31");
  Create(in);
  // A second agreement that exists and is active but can be used at the desk only.
  in.Code = "DESKONLY";
  in.Terms.Channels = {"desk"};
  Create(in);

  const auto day = Date::Parse("2026-07-01");
  // A code that is too short, one with a space, one for the desk and one that doesn't exist all
  // give the same error, so the answer doesn't reveal that a desk code exists.
  for (std::string code : {"S", "SUM MER", "DESKONLY", "NOPE"})
    ExpectIs([&] { OnlineAgreement(ctx_, db(), a_, code, day); }, ErrAgreementCodeUnknown, code);
  // Spaces around the code and letter case don't matter when searching, but the view shows the
  // code as stored.
  auto got = OnlineAgreement(ctx_, db(), a_, " summer24 ", day);
  EXPECT_EQ(got.PartnerName, "Hotel Mare");
  EXPECT_EQ(got.Summary, "-10%");
  auto view = PublicJSON(PublicOf(got));
  // Compares the complete object, so an added member such as the internal notes would fail. An
  // ordered JSON object also makes the order of the keys part of the comparison.
  EXPECT_EQ(view, (nlohmann::ordered_json{{"code", "Summer24"},
                                          {"name", "Hotel Sole"},
                                          {"partner_name", "Hotel Mare"},
                                          {"requirement", "Tessera dell'hotel"},
                                          {"summary", "-10%"},
                                          {"valid_to", "2026-08-31"}}));

  // The last argument is filled in even though the call throws, so a caller can still tell which
  // agreement has expired.
  PublicAgreement expired;
  ExpectIs([&] { OnlineAgreement(ctx_, db(), a_, "SUMMER24", Date::Parse("2026-09-01"), &expired); },
           ErrAgreementNotApplicable);
  EXPECT_EQ(expired.Agreement.Code, "Summer24") << "found but not applicable";
  ExpectIs([&] { OnlineAgreement(ctx_, db(), b_, "SUMMER24", day); }, ErrAgreementCodeUnknown, "other est");
}

// Alters stored rows directly to check how unusual column values are read.
TEST_P(AgreementService, StoredRowsReadBack) {
  auto a = Create(Valid());
  // An SQL NULL target and a JSON null quota both read as unset rather than as errors.
  db().Exec(ctx_, "UPDATE agreements SET target = NULL, quota = 'null' WHERE id = $1", {a.ID});
  auto got = svc_->GetAgreement(ctx_, &owner_, est(), a.ID);
  EXPECT_EQ(got.Terms.Target, "");
  EXPECT_FALSE(got.Terms.Quota.has_value());
  // An object where a list of channels belongs is valid JSON of the wrong shape. Reading it must
  // fail with a message that names the agreement.
  db().Exec(ctx_, "UPDATE agreements SET channels = '{\"x\":1}' WHERE id = $1", {a.ID});
  try {
    svc_->GetAgreement(ctx_, &owner_, est(), a.ID);
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("pricingconfig: agreement " + a.ID + ": ")) << e.what();
  }
}

// Without this instantiation the TEST_P bodies above would have no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Dialects, AgreementService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::agreements
