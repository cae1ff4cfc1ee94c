/*
 * Runs the customer service against a database, once for each dialect the store offers for tests,
 * apart from one plain test of the placeholder ID. A test calls the service and then checks both
 * what it returns and what it left behind, reading the audit log and the outbox back with SQL.
 * Time comes from a fake clock shared with the service, so a test can move it and tell a kept
 * timestamp from a new one. States the service does not produce here, such as a customer marked
 * anonymised with its e-mail still in place, are written straight into the tables. The second
 * fixture builds on the first and puts bookings, payments and other rows around two customers.
 */
#include "domain/customer/service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tuple>

#include "clock/clock.h"
#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "store/credit.h"
#include "store/ids.h"
#include "store/partners.h"
#include "store/tables_fixture_testing.h"

namespace velmora::customer {
namespace {

using configerr::FieldError;
using configerr::testing::FieldsOf;
using errors::ExpectIs;
using nlohmann::json;

// Holds a service on establishment a_, with b_ as the neighbour whose data must stay out of reach.
// Both principals hold a grant on the whole organisation, so a refusal on b_ comes from the data
// and not from a missing grant.
class CustomerService : public store::TablesTest {
 protected:
  // A skip raised in the base SetUp only returns from that function, so the check is repeated here
  // before anything touches the database.
  void SetUp() override {
    TablesTest::SetUp();
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    // Just the database and the clock are supplied. A test that reaches code using one of the
    // three null dependencies must fill it in first.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, nullptr, nullptr, nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    // The viewer keeps the owner's UserID and differs in the role alone, so a refused viewer call
    // is down to the grant.
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
  }

  std::string est() const { return a_.ID(); }

  // Goes through the service as the owner, so the audit row and the outbox event are written as
  // well. Tests about other principals or establishments call svc_ directly.
  store::Customer Create(Input in, bool force = false) {
    return svc_->Create(ctx_, &owner_, "203.0.113.9", est(), in, force);
  }

  // Inserts the row through the store, not the service. The scope decides which establishment owns
  // it, so the same code can exist in both.
  std::string Category(const store::EstablishmentScope& scope, std::string code) {
    store::CustomerCategory c{.ID = store::NewID(), .Code = std::move(code), .Name = "Residenti",
                              .RegisterCategory = "residents", .Version = 1, .CreatedAt = created_,
                              .UpdatedAt = created_};
    store::InsertCustomerCategory(ctx_, db(), scope, c);
    return c.ID;
  }

  // Gives each row as a two-element array, the action and then the parsed diff. Tests take back()
  // as the newest entry, which relies on ids sorting in the order they were written. Key order in
  // a diff does not matter to the comparison, but the order inside a "fields" list does.
  std::vector<json> Audit(const std::string& id) {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {id});
    while (auto r = rs.Next()) out.push_back({r->Get<std::string>(0), json::parse(r->Get<std::string>(1))});
    return out;
  }

  // Covers the whole establishment and not one customer, so setup calls count too. Tests compare
  // back() or the size before and after.
  std::vector<json> Events() {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) out.push_back({r->Get<std::string>(0), json::parse(r->Get<std::string>(1))});
    return out;
  }

  // The same object the service holds: advancing it here moves the service's time.
  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_;
};

TEST_P(CustomerService, CreateNormalisesRecordsAndRefusesDuplicates) {
  // Each value needs cleaning: the names and e-mail are padded, the locale is blank, and "VIP" and
  // "vip " are the same tag once trimmed and lowercased.
  auto first = Create({.FirstName = " Anna ", .LastName = " Rossi ", .Email = " Anna@Example.IT ",
                       .Locale = "", .Tags = {"VIP", "vip "}});
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.Email, "anna@example.it");
  EXPECT_EQ(first.Locale, "it");
  EXPECT_EQ(first.Tags, std::vector<std::string>{"vip"});
  // Last name comes before first name, then the e-mail, then the tags between bars. The bars let a
  // tag be matched as a whole.
  EXPECT_EQ(first.SearchText, "rossi anna anna@example.it |vip|");
  // The audit names the fields without their values. The locale is listed although the input left
  // it blank, because the default was filled in.
  EXPECT_EQ(Audit(first.ID),
            (std::vector<json>{{"customer.created", {{"fields", {"first_name", "last_name", "email", "locale", "tags"}}}}}));
  ASSERT_EQ(Events().size(), 1U);
  EXPECT_EQ(Events()[0], (json{"customer.created", {{"customer_id", first.ID}, {"version", 1}}}));

  auto second = Create({.LastName = "Bianchi", .Phone = "333 123 4567"});
  // The e-mail is tried first, whoever the phone belongs to.
  try {
    // The e-mail belongs to the first customer and the phone to the second, so the ID in the error
    // shows which check answered.
    Create({.LastName = "Verdi", .Email = "ANNA@example.it", .Phone = "+39 333 1234567"});
    // Without this line a create that wrongly succeeds would skip the catch block and the test
    // would pass.
    ADD_FAILURE() << "no duplicate";
  } catch (const DuplicateError& e) {
    EXPECT_EQ(e.Field(), "email");
    EXPECT_EQ(e.ExistingID(), first.ID);
    EXPECT_EQ(e.Text(), "config: conflict: esiste già un cliente con la stessa email (existing_customer_id=" +
                            first.ID + ")");
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
  }
  try {
    // The number was stored from "333 123 4567" and is found from "0039 333 1234567", so spaces
    // and the Italian prefix make no difference to the comparison.
    Create({.LastName = "Verdi", .Phone = "0039 333 1234567"});
    ADD_FAILURE() << "no duplicate";
  } catch (const DuplicateError& e) {
    EXPECT_EQ(e.Field(), "phone");
    EXPECT_EQ(e.ExistingID(), second.ID);
  }
  // With force set, neither the taken e-mail nor the taken phone stops the creation, and two
  // customers now share the e-mail.
  auto forced = Create({.LastName = "Verdi", .Email = "anna@example.it", .Phone = "3331234567"}, true);
  EXPECT_EQ(forced.Version, 1);

  // Marks both holders of the address as anonymised but leaves the e-mail in their rows. The next
  // create can then pass only if the duplicate check skips anonymised customers.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE email = 'anna@example.it'", {created_});
  EXPECT_NO_THROW(Create({.LastName = "Neri", .Email = "anna@example.it"}));

  EXPECT_EQ(FieldsOf([&] { Create({.LastName = "X", .AgreementID = store::NewID()}); }),
            (std::vector<FieldError>{{"agreement_id", "Convenzione inesistente in questo stabilimento."}}));
  // A last name of spaces is trimmed first and so counts as missing.
  EXPECT_EQ(FieldsOf([&] { Create({.LastName = " "}); }),
            (std::vector<FieldError>{{"last_name", "Il cognome è obbligatorio."}}));
  ExpectIs([&] { svc_->Create(ctx_, &viewer_, "", est(), {.LastName = "X"}, false); }, auth::ErrForbidden);
  // An unknown establishment is reported as not found, even to a principal who may write.
  ExpectIs([&] { svc_->Create(ctx_, &owner_, "", store::NewID(), {.LastName = "X"}, false); },
           errEstablishmentNotFound);
}

TEST_P(CustomerService, CategoriesAreCheckedAndKeptOnce) {
  auto resid = Category(a_, "residenti");
  // Same code, other establishment: it exists, yet must be unknown to customers of a_.
  auto other_est = Category(b_, "residenti");
  // Three entries come down to one: the padded ID is trimmed, its repeat is dropped and the blank
  // is ignored.
  auto c = Create({.LastName = "Rossi", .CategoryIDs = std::vector<std::string>{" " + resid + " ", resid, ""}});
  EXPECT_EQ(c.CategoryIDs, std::vector<std::string>{resid});

  const std::vector<FieldError> unknown{{"category_ids", "Categoria inesistente."}};
  // A malformed ID and a real category of the other establishment get the same answer, so the
  // error does not reveal that the second one exists.
  for (const auto& bad : {std::string("nope"), other_est}) {
    EXPECT_EQ(FieldsOf([&] { Create({.LastName = "Bianchi", .CategoryIDs = std::vector<std::string>{bad}}); }),
              unknown)
        << bad;
  }
  // A refused category leaves no customer behind.
  auto page = svc_->List(ctx_, &viewer_, est(), {.Q = "bianchi"}, "", 0);
  EXPECT_TRUE(page.Items.empty());

  auto in = Input{.LastName = "Rossi"};  // no list: memberships stay
  // Nothing differs from the stored customer, so the version stays at 1 and can be passed again in
  // the next update.
  auto same = svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
  EXPECT_EQ(same.Version, 1);
  EXPECT_EQ(same.CategoryIDs, std::vector<std::string>{resid});

  // An empty list is a request to remove all memberships, unlike an absent one. The change in
  // memberships alone is enough to raise the version.
  in.CategoryIDs = std::vector<std::string>{};
  auto cleared = svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
  EXPECT_EQ(cleared.Version, 2);
  EXPECT_TRUE(cleared.CategoryIDs.empty());
  EXPECT_EQ(Audit(c.ID).back(), (json{"customer.updated", {{"fields", {"category_ids"}}}}));
}

TEST_P(CustomerService, UpdateVersionsConsentAndAnonymised) {
  auto c = Create({.LastName = "Rossi", .Email = "a@b.it",
                   .MarketingConsent = MarketingConsent{{}, "cassa", "v1"}});
  auto given = c.MarketingConsent->GivenAt;
  // Two hours pass so that a consent stamped again would show a different GivenAt.
  clock_->Advance(std::chrono::hours(2));

  // The e-mail differs in case and the consent source in padding. Once normalised both equal the
  // stored values, so nothing is written: version 1 stays and the creation remains the sole audit
  // row.
  Input in{.LastName = "Rossi", .Email = "A@B.IT", .MarketingConsent = MarketingConsent{{}, " cassa", "v1"}};
  // No expected version is given, which leaves out the stale check.
  auto same = svc_->Update(ctx_, &owner_, "", est(), c.ID, std::nullopt, in);
  EXPECT_EQ(same.Version, 1);
  EXPECT_EQ(same.MarketingConsent->GivenAt, given);
  EXPECT_EQ(Audit(c.ID).size(), 1U);

  in.FirstName = "Anna";
  in.MarketingConsent.reset();  // absent: the stored consent goes
  auto changed = svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
  EXPECT_EQ(changed.Version, 2);
  EXPECT_FALSE(changed.MarketingConsent);
  EXPECT_EQ(Audit(c.ID).back(), (json{"customer.updated", {{"fields", {"first_name", "marketing_consent"}}}}));
  EXPECT_EQ(Events().back(), (json{"customer.updated", {{"customer_id", c.ID}, {"version", 2}}}));

  try {
    // Version 1 was right for the previous update, which moved the customer to 2. The error
    // carries the current version so that a caller can reload.
    svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", est(), store::NewID(), std::nullopt, in); }, errCustomerNotFound);
  // The customer exists but belongs to a_, so from b_ it is answered like an unknown ID.
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", b_.ID(), c.ID, std::nullopt, in); }, errCustomerNotFound);
  // Only the timestamp is set, which shows that the refusal depends on anonymized_at and not on
  // the cleared fields.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, c.ID});
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", est(), c.ID, std::nullopt, in); }, errCustomerAnonymized);
}

TEST_P(CustomerService, ListSearchesAndGetShowsTheDetail) {
  // The accents, capitals and apostrophe are there for the searches below, which type the name and
  // the tag differently.
  auto a = Create({.FirstName = "Niccolò", .LastName = "D'Àlvarez", .Phone = "333 1234567", .Tags = {"Città"}});
  Create({.LastName = "Bianchi", .Tags = {"estate"}});
  struct Case {
    ListFilter f;
    std::size_t want;
  };
  // Text search ignores case, accents and extra spaces, and finds a phone typed with other
  // spacing. A tag must match in full: " CITTÀ " finds the customer after cleaning, while "citt"
  // finds nobody. An empty filter returns both customers.
  for (const auto& c : std::vector<Case>{{{.Q = "niccolo"}, 1},
                                         {{.Q = "ALVAREZ  niccolò"}, 1},
                                         {{.Q = "333 123"}, 1},
                                         {{.Tag = " CITTÀ "}, 1},
                                         {{.Tag = "citt"}, 0},
                                         {{}, 2}}) {
    EXPECT_EQ(svc_->List(ctx_, &viewer_, est(), c.f, "", 50).Items.size(), c.want) << c.f.Q << c.f.Tag;
  }
  // The owner may read b_, so the empty result shows that the list is bound to the establishment.
  EXPECT_TRUE(svc_->List(ctx_, &owner_, b_.ID(), {}, "", 50).Items.empty());

  // Read access is enough for the detail. With no bookings or credits the totals are zero and the
  // lists empty, not an error.
  auto d = svc_->Get(ctx_, &viewer_, est(), a.ID);
  EXPECT_EQ(d.Customer.ID, a.ID);
  EXPECT_EQ(d.CreditBalance, 0);
  EXPECT_TRUE(d.Credits.empty());
  EXPECT_EQ(d.Stats.BookingsCount, 0);
  ExpectIs([&] { svc_->Get(ctx_, &viewer_, est(), store::NewID()); }, errCustomerNotFound);
}

TEST_P(CustomerService, ResolveInsideTheCallersTransaction) {
  auto existing = Create({.LastName = "Rossi", .Email = "a@b.it"});
  // Resolve works on the querier it is handed, here an open transaction and further down the plain
  // connection.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    // Picking an existing customer takes no write permission, so the viewer succeeds.
    EXPECT_EQ(svc_->Resolve(ctx_, tx, &viewer_, a_, existing.ID, std::nullopt).ID, existing.ID);
    // No duplicate check here, but creating needs the write permission.
    auto made = svc_->Resolve(ctx_, tx, &owner_, a_, "", Input{.LastName = "Bianchi", .Email = "a@b.it"});
    EXPECT_EQ(made.Version, 1);
    // ExpectIs catches the exception inside the lambda, so it does not reach RunInTx and abort the
    // transaction.
    ExpectIs([&] { svc_->Resolve(ctx_, tx, &viewer_, a_, "", Input{.LastName = "X"}); }, auth::ErrForbidden);
  });
  // An ID and new data together are ambiguous and are refused on the field "customer". With
  // neither, the error falls on "customer_id" instead.
  EXPECT_EQ(FieldsOf([&] { svc_->Resolve(ctx_, db(), &owner_, a_, existing.ID, Input{.LastName = "X"}); }),
            (std::vector<FieldError>{
                {"customer", "Indica un cliente esistente oppure i dati di un nuovo cliente, non entrambi."}}));
  EXPECT_EQ(FieldsOf([&] { svc_->Resolve(ctx_, db(), &owner_, a_, "", std::nullopt); }),
            (std::vector<FieldError>{{"customer_id", "Il cliente è obbligatorio."}}));
  // Both the last name and the category are wrong, yet just the last name is reported: the plain
  // field checks end the call before categories are looked up. Field names carry the "customer."
  // prefix here.
  EXPECT_EQ(FieldsOf([&] {
              svc_->Resolve(ctx_, db(), &owner_, a_, "",
                            Input{.LastName = " ", .CategoryIDs = std::vector<std::string>{"x"}});
            }),
            (std::vector<FieldError>{{"customer.last_name", "Il cognome è obbligatorio."}}));
  // With a valid last name the call gets as far as the category check, and its error is prefixed
  // in the same way.
  EXPECT_EQ(FieldsOf([&] {
              svc_->Resolve(ctx_, db(), &owner_, a_, "", Input{.LastName = "Y", .CategoryIDs = std::vector<std::string>{"x"}});
            }),
            (std::vector<FieldError>{{"customer.category_ids", "Categoria inesistente."}}));
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, existing.ID});
  ExpectIs([&] { svc_->Resolve(ctx_, db(), &owner_, a_, existing.ID, std::nullopt); }, errCustomerAnonymized);
}

TEST(Placeholder, IsANameBasedIDOfTheEstablishment) {
  // The literal pins the derivation. A change to it would give the establishment a different
  // placeholder and leave the stored one unrecognised. The third group starts with 5, the version
  // digit of a name-based UUID built on SHA-1.
  EXPECT_EQ(PlaceholderID("01900000-0000-7000-8000-000000000001"), "2cfa311f-dfe2-5fba-97f3-514f89353e00");
  EXPECT_EQ(PlaceholderID("01900000-0000-7000-8000-000000000001"), PlaceholderID("01900000-0000-7000-8000-000000000001"));
  EXPECT_NE(PlaceholderID("01900000-0000-7000-8000-000000000001"), PlaceholderID("01900000-0000-7000-8000-000000000002"));
  store::Customer c{.ID = PlaceholderID("e1"), .EstablishmentID = "e1"};
  EXPECT_TRUE(IsPlaceholder(c));
  // The ID is unchanged but no longer fits the establishment, so both are compared and the ID
  // alone decides nothing.
  c.EstablishmentID = "e2";
  EXPECT_FALSE(IsPlaceholder(c));
}

// Rows around one customer: bookings, payments, credits, memberships and verifications, some of
// them another customer's, to show what the export gathers and the anonymisation clears.
class CustomerRecords : public CustomerService {
 protected:
  // The skip has to be checked at each level, since returning from the parent SetUp does not end
  // this one.
  void SetUp() override {
    CustomerService::SetUp();
    if (IsSkipped()) return;
    agreement_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO agreements (id, establishment_id, name, action, created_at, updated_at) VALUES ($1, $2, "
              "'Conv', '{}', $3, $3)",
              {agreement_, est(), created_});
    // Fills the fields that anonymisation must clear, and also the locale and agreement, which it
    // must keep.
    me_ = Create({.FirstName = "Anna", .LastName = "Rossi", .Email = "anna@example.it", .Phone = "+393331234567",
                  .Locale = "en", .Notes = "allergica", .Tags = {"vip"}, .AgreementID = agreement_,
                  .MarketingConsent = MarketingConsent{created_, "desk", "v1"},
                  .CategoryIDs = std::vector<std::string>{Category(a_, "res")}});
    // Owns the rows that have to come through the anonymisation of me_ unchanged.
    other_ = Create({.LastName = "Verdi"});
  }

  // Writes a confirmed one-day booking of 5000 by SQL. Passing guests also sets group_origin to
  // "Milano"; without them guest_names is NULL and the origin empty, leaving nothing to wipe. The
  // code takes the last 8 of the ID's 36 characters.
  std::string Booking(const std::string& customer, const std::string& starts_on, const std::string& notes,
                      const std::string& guests) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, total_amount, notes_customer, guest_names, group_origin, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, 'desk', 'confirmed', $5, $5, 'FULL', 'day', 5000, $6, $7, $8, $9, $9)",
              {id, est(), "B-" + id.substr(28), customer, starts_on, notes,
               guests.empty() ? store::Value() : store::Value(guests), guests.empty() ? "" : "Milano", created_});
    return id;
  }

  // Records 1000 in cash. Booking and customer are each optional, because a payment can lead to a
  // person through either one.
  std::string Payment(const std::optional<std::string>& booking, const std::optional<std::string>& customer,
                      const std::string& note) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO payments (id, establishment_id, booking_id, customer_id, provider, method, direction, "
              "amount, status, note, business_date, created_at, updated_at) VALUES ($1, $2, $3, $4, 'manual', "
              "'cash', 'in', 1000, 'succeeded', $5, '2026-06-01', $6, $6)",
              {id, est(), booking, customer, note, created_});
    clock_->Advance(std::chrono::seconds(1));
    return id;
  }

  // Expects a query with the ID as its one parameter and reads the first column of a single row.
  std::string Text(const std::string& sql, const std::string& id) {
    return db().QueryOne(ctx_, sql, {id}).Get<std::string>(0);
  }
  std::int64_t Number(const std::string& sql, const std::string& id) {
    return db().QueryOne(ctx_, sql, {id}).Get<std::int64_t>(0);
  }

  std::string agreement_;
  store::Customer me_, other_;
};

TEST_P(CustomerRecords, AnonymizeClearsWhatIdentifiesAndKeepsTheAccounts) {
  // The booking with notes and guests must be wiped, the plain one must not be written at all, and
  // the other customer's must keep everything.
  auto noted = Booking(me_.ID, "2026-07-10", "arriva tardi", R"(["Luca Rossi"])");
  auto plain = Booking(me_.ID, "2026-07-01", "", "");
  auto theirs = Booking(other_.ID, "2026-07-05", "nota altrui", R"(["Ugo Verdi"])");
  // Names no customer and is tied to me_ through the booking alone, so a wipe by customer_id would
  // miss it.
  auto no_ref = Payment(noted, std::nullopt, "pagato dal marito");
  // The reverse case: paid by me_ for someone else's booking. The note goes although the booking
  // itself is left alone.
  auto named = Payment(theirs, me_.ID, "per l'amica");
  auto untouched = Payment(theirs, other_.ID, "resta");
  store::CustomerCredit credit{.ID = store::NewID(), .CustomerID = me_.ID, .Amount = 700, .Source = "goodwill",
                               .Note = "scuse per il ritardo", .CreatedAt = created_};
  store::InsertCustomerCredit(ctx_, db(), a_, credit);
  auto mine = store::NewID(), on_booking = store::NewID();
  // One verification is about the customer and is deleted with the identity. The other is about a
  // booking, so the row stays and loses its note.
  for (auto [id, subject, booking] : {std::tuple{mine, "customer", store::Value()},
                                      std::tuple{on_booking, "booking", store::Value(noted)}})
    db().Exec(ctx_,
              "INSERT INTO requirement_verifications (id, establishment_id, subject, booking_id, customer_id, "
              "agreement_id, requirement, note, verified_at) VALUES ($1, $2, $3, $4, $5, $6, 'r', 'visto doc', $7)",
              {id, est(), subject, booking, me_.ID, agreement_, created_});

  try {
    svc_->Anonymize(ctx_, &owner_, "", est(), me_.ID, 7);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  // The refused call must not have wiped any note before it noticed the stale version.
  EXPECT_EQ(Text("SELECT note FROM payments WHERE id = $1", no_ref), "pagato dal marito") << "nothing changed";
  ExpectIs([&] { svc_->Anonymize(ctx_, &viewer_, "", est(), me_.ID, std::nullopt); }, auth::ErrForbidden);

  // Moves time on so that AnonymizedAt cannot be confused with the creation time.
  clock_->Advance(std::chrono::hours(1));
  const auto at = clock_->Now();
  auto anon = svc_->Anonymize(ctx_, &owner_, "203.0.113.9", est(), me_.ID, 1);
  EXPECT_EQ(anon.LastName, "Anonimizzato");
  EXPECT_EQ(anon.Version, 2);
  EXPECT_EQ(anon.AnonymizedAt, at);
  EXPECT_TRUE(anon.CategoryIDs.empty());
  auto stored = store::GetCustomer(ctx_, db(), a_, me_.ID);
  // The returned object and the stored row are checked alike, so that neither can keep something
  // the other has lost.
  for (const auto& c : {anon, stored}) {
    EXPECT_EQ(c.FirstName, "");
    EXPECT_FALSE(c.Email);
    EXPECT_FALSE(c.Phone);
    EXPECT_EQ(c.Notes, "");
    EXPECT_TRUE(c.Tags.empty());
    EXPECT_FALSE(c.MarketingConsent);
    EXPECT_EQ(c.SearchText, "");
    EXPECT_EQ(c.Locale, "en") << "locale stays";
    EXPECT_EQ(c.AgreementID, agreement_) << "agreement stays";
    EXPECT_EQ(c.CreatedAt, me_.CreatedAt);
  }
  EXPECT_EQ(Number("SELECT COUNT(*) FROM customer_category_members WHERE customer_id = $1", me_.ID), 0);

  EXPECT_EQ(Text("SELECT notes_customer FROM bookings WHERE id = $1", noted), "");
  EXPECT_EQ(Number("SELECT CASE WHEN guest_names IS NULL AND group_origin = '' THEN 1 ELSE 0 END FROM bookings "
                   "WHERE id = $1",
                   noted),
            1);
  // The version still at 1 shows that the booking was not updated merely for belonging to the
  // customer.
  EXPECT_EQ(Number("SELECT version FROM bookings WHERE id = $1", plain), 1) << "nothing to clear, untouched";
  EXPECT_EQ(Text("SELECT notes_customer FROM bookings WHERE id = $1", theirs), "nota altrui");
  EXPECT_EQ(Text("SELECT group_origin FROM bookings WHERE id = $1", theirs), "Milano");
  for (const auto& id : {no_ref, named}) EXPECT_EQ(Text("SELECT note FROM payments WHERE id = $1", id), "") << id;
  EXPECT_EQ(Text("SELECT note FROM payments WHERE id = $1", untouched), "resta");
  EXPECT_EQ(Text("SELECT note FROM customer_credits WHERE id = $1", credit.ID), "");
  EXPECT_EQ(Number("SELECT COUNT(*) FROM requirement_verifications WHERE id = $1", mine), 0);
  EXPECT_EQ(Text("SELECT note FROM requirement_verifications WHERE id = $1", on_booking), "");
  // The accounts still add up.
  EXPECT_EQ(Number("SELECT SUM(total_amount) FROM bookings WHERE customer_id = $1", me_.ID), 10000);
  // Three payments of 1000 make 3000, as two bookings of 5000 make the 10000 above. Wiping text
  // must not move any amount.
  EXPECT_EQ(Number("SELECT SUM(amount) FROM payments WHERE establishment_id = $1", est()), 3000);
  EXPECT_EQ(Number("SELECT amount FROM customer_credits WHERE id = $1", credit.ID), 700);

  auto audit = Audit(me_.ID).back();
  EXPECT_EQ(audit[0], "customer.anonymized");
  // The counts follow the rows set up above: two payment notes, the one reached through the
  // booking and the one naming the customer, and one booking out of two. Locale and agreement are
  // not among the fields because they stay.
  EXPECT_EQ(audit[1], (json{{"fields", {"first_name", "last_name", "email", "phone", "notes", "tags",
                                        "marketing_consent"}},
                            {"bookings_notes_wiped", 1},
                            {"payment_notes_wiped", 2},
                            {"credit_notes_wiped", 1},
                            {"renewal_reasons_wiped", 0},
                            {"categories_removed", 1},
                            {"verifications_removed", 1},
                            {"booking_guests_wiped", 1}}));
  EXPECT_EQ(Events().back(), (json{"customer.anonymized", {{"customer_id", me_.ID}, {"version", 2}}}));

  // No version, the stale 1 and the current 2 all give the same error, so the anonymised state is
  // checked before the version.
  for (std::optional<std::int64_t> v : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1),
                                        std::optional<std::int64_t>(2)})
    ExpectIs([&] { svc_->Anonymize(ctx_, &owner_, "", est(), me_.ID, v); }, errCustomerAnonymized);
  ExpectIs([&] { svc_->Anonymize(ctx_, &owner_, "", b_.ID(), me_.ID, std::nullopt); }, errCustomerNotFound);

  // An anonymised customer can still be exported, with the wiped values.
  auto e = svc_->Export(ctx_, &owner_, "", est(), me_.ID);
  EXPECT_EQ(e.Customer.LastName, "Anonimizzato");
  EXPECT_FALSE(e.Customer.Email);
  EXPECT_TRUE(e.Customer.CategoryIDs.empty());
  ASSERT_EQ(e.Bookings.size(), 2U);
  EXPECT_EQ(e.Bookings[0].ID, noted) << "latest start first";
  EXPECT_EQ(e.Bookings[0].NotesCustomer, "");
  ASSERT_EQ(e.Payments.size(), 2U);
  EXPECT_EQ(e.Payments[0].ID, no_ref) << "oldest first";
  EXPECT_EQ(e.Payments[0].Note, "");
  // Bookings holds just the customer's own two, but this map also covers the other customer's
  // booking, since a payment of me_ points to it.
  EXPECT_EQ(e.BookingCodes.size(), 2U) << "the codes of both paid bookings";
  EXPECT_EQ(e.BookingCodes.at(theirs), Text("SELECT code FROM bookings WHERE id = $1", theirs));
  ASSERT_EQ(e.RequirementVerifications.size(), 1U);
  EXPECT_EQ(e.RequirementVerifications[0].ID, on_booking);
  // The credit is still counted: its note was cleared and its row kept.
  EXPECT_EQ(Audit(me_.ID).back(),
            (json{"customer.exported", {{"bookings", 2}, {"payments", 2}, {"credits", 1}}}));
}

TEST_P(CustomerRecords, ExportOfACustomerWithNothingElse) {
  // Taken after setup, which has already raised events of its own.
  auto outbox = Events().size();
  auto e = svc_->Export(ctx_, &owner_, "", est(), other_.ID);
  EXPECT_EQ(e.Customer.ID, other_.ID);
  EXPECT_TRUE(e.Bookings.empty());
  EXPECT_TRUE(e.Payments.empty());
  EXPECT_TRUE(e.Credits.empty());
  EXPECT_TRUE(e.RequirementVerifications.empty());
  EXPECT_EQ(e.ExportedAt, clock_->Now());
  // The export is audited even when it finds nothing, with zero counts.
  EXPECT_EQ(Audit(other_.ID).back(), (json{"customer.exported", {{"bookings", 0}, {"payments", 0}, {"credits", 0}}}));
  EXPECT_EQ(Events().size(), outbox) << "an export raises no event";
  // Reading the detail is open to a viewer, an export is not.
  ExpectIs([&] { svc_->Export(ctx_, &viewer_, "", est(), other_.ID); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->Export(ctx_, &owner_, "", est(), store::NewID()); }, errCustomerNotFound);
}

TEST_P(CustomerRecords, DetailShowsTheTenLatestBookingsAndThePasses) {
  // Twelve bookings from 1 to 12 July. The ten latest run from the 12th down to the 3rd, while the
  // statistics count all twelve.
  for (int day = 1; day <= 12; ++day) Booking(me_.ID, fmt::format("2026-07-{:02}", day), "", "");
  // The pass is put on 1 July, outside the ten latest, so it can appear only if passes are looked
  // up separately.
  db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE starts_on = $2", {true, "2026-07-01"});
  auto d = svc_->Get(ctx_, &viewer_, est(), me_.ID);
  ASSERT_EQ(d.RecentBookings.size(), 10U);
  EXPECT_EQ(d.RecentBookings.front().StartsOn.String(), "2026-07-12");
  EXPECT_EQ(d.RecentBookings.back().StartsOn.String(), "2026-07-03");
  EXPECT_EQ(d.Stats.BookingsCount, 12);
  ASSERT_EQ(d.SeasonPasses.size(), 1U);
  EXPECT_EQ(d.SeasonPasses[0].Booking.StartsOn.String(), "2026-07-01");
  EXPECT_EQ(d.SeasonPasses[0].CustomerDisplayName, "Rossi Anna");
  EXPECT_TRUE(svc_->Get(ctx_, &viewer_, est(), other_.ID).RecentBookings.empty());
}

TEST_P(CustomerRecords, OnlineDetailsMakeOrUpdateTheBookingsOwnCustomer) {
  // An online visitor has no user ID, so the actor carries a kind and an address.
  const audit::Actor site{"customer", "", "198.51.100.7"};
  auto placeholder = svc_->OnlinePlaceholder(ctx_, db(), a_);
  EXPECT_EQ(placeholder.ID, PlaceholderID(est()));
  EXPECT_TRUE(IsPlaceholder(placeholder));
  EXPECT_EQ(placeholder.FirstName, "Prenotazione online");
  EXPECT_EQ(placeholder.SearchText, "|_online_placeholder|");
  EXPECT_TRUE(placeholder.AnonymizedAt);
  // A second placeholder would carry a CreatedAt one minute later.
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_EQ(svc_->OnlinePlaceholder(ctx_, db(), a_).CreatedAt, placeholder.CreatedAt) << "made once";
  EXPECT_EQ(svc_->OnlinePlaceholder(ctx_, db(), b_).ID, PlaceholderID(b_.ID()));
  // The placeholder is created with AnonymizedAt set, so the ordinary path refuses to use it as a
  // customer.
  ExpectIs([&] { svc_->Resolve(ctx_, db(), &owner_, a_, placeholder.ID, std::nullopt); }, errCustomerAnonymized);

  auto booking = Booking(placeholder.ID, "2026-07-01", "", "");
  // The e-mail is that of me_, and the notes, tags and agreement are staff fields. Online details
  // must neither find the first nor set the others.
  Input details{.FirstName = "Mario", .LastName = "Bianchi", .Email = "anna@example.it", .Notes = "da staff",
                .Tags = {"vip"}, .AgreementID = agreement_,
                .MarketingConsent = MarketingConsent{created_, "online", "v2"}};
  auto made = svc_->ResolveOnline(ctx_, db(), site, a_, booking, placeholder.ID, details);
  EXPECT_NE(made.ID, me_.ID) << "no search by e-mail";
  EXPECT_EQ(made.Notes, "");
  EXPECT_TRUE(made.Tags.empty());
  EXPECT_FALSE(made.AgreementID);
  EXPECT_EQ(made.Locale, "it") << "the establishment's default";
  EXPECT_EQ(Audit(made.ID).back()[1]["source"], "online");
  // The following calls need the booking to belong to the new customer, so the link is written
  // here.
  db().Exec(ctx_, "UPDATE bookings SET customer_id = $1 WHERE id = $2", {made.ID, booking});

  auto audits = Audit(made.ID).size();
  EXPECT_EQ(svc_->ResolveOnline(ctx_, db(), site, a_, booking, made.ID, details).Version, 1);
  EXPECT_EQ(Audit(made.ID).size(), audits) << "the same details write nothing";

  details.FirstName = "Marco";
  // Here an absent consent keeps the stored one, while in a desk update it removes it.
  details.MarketingConsent.reset();
  auto fixed = svc_->ResolveOnline(ctx_, db(), site, a_, booking, made.ID, details);
  EXPECT_EQ(fixed.ID, made.ID);
  EXPECT_EQ(fixed.Version, 2);
  EXPECT_EQ(fixed.MarketingConsent, made.MarketingConsent) << "details without consent keep the earlier one";
  EXPECT_EQ(Audit(made.ID).back(), (json{"customer.updated", {{"fields", {"first_name"}}, {"source", "online"}}}));

  Booking(made.ID, "2026-08-01", "", "");  // a second booking: no longer this booking's alone
  EXPECT_NE(svc_->ResolveOnline(ctx_, db(), site, a_, booking, made.ID, details).ID, made.ID);
  // No booking and no current customer, so there is nobody to update.
  auto joined = svc_->ResolveOnline(ctx_, db(), site, a_, "", "", details);
  EXPECT_NE(joined.ID, made.ID) << "a waitlist join always makes a customer";
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, other_.ID});
  // This is the customer's single booking, which would allow an update, but an anonymised customer
  // is not filled in again.
  auto lone = Booking(other_.ID, "2026-07-02", "", "");
  EXPECT_NE(svc_->ResolveOnline(ctx_, db(), site, a_, lone, other_.ID, details).ID, other_.ID);
  // Resolve reports the same error as "customer.last_name".
  EXPECT_EQ(FieldsOf([&] { svc_->ResolveOnline(ctx_, db(), site, a_, booking, made.ID, Input{}); }).front().Field,
            "last_name") << "field names unprefixed";
}

// Each fixture needs its own instantiation: the derived one does not take over the tests of its
// parent.
INSTANTIATE_TEST_SUITE_P(Dialects, CustomerRecords, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, CustomerService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::customer
