/*
 * Checks the validation rules on plain structs, then drives Service against a database, once for
 * each dialect from store::TestDialects(). The fixtures build on each other: CategoryService makes
 * the service and its principals, PartnerAccounts adds a stored user, an API key, a cashier and a
 * partner, and Verifications adds a customer, an agreement and a category, so each SetUp runs its
 * base first. Results are read back through the service and by direct SQL on the audit and outbox
 * tables. A fake clock that moves only when told makes times exact.
 */
#include "domain/partner/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "errors/testing.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/users.h"
#include "store/ids.h"
#include "store/tables_fixture_testing.h"

namespace velmora::partner {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using nlohmann::json;

// Takes the input by value, so the rewriting done by validateCategory stays out of the caller's
// table. An empty result means that nothing was thrown.
std::vector<FieldError> FieldsOf(CategoryInput in) {
  try {
    validateCategory(in);
  } catch (const configerr::ValidationError& v) {
    return v.Fields();
  }
  return {};
}

// Field errors are compared as a list, so their order counts too: the length errors of tax_code
// and notes come before the format errors of email and phone.
TEST(PartnerRules, Validation) {
  auto fields = [](Input in) {
    try {
      validatePartner(in);
    } catch (const configerr::ValidationError& v) {
      return v.Fields();
    }
    // The type is spelled out because a lambda with several returns must deduce the same type from
    // each.
    return std::vector<FieldError>{};
  };
  struct Case {
    Input in;
    std::vector<FieldError> want;
  };
  // In UTF-8 "è" takes two bytes, so this string has 200 characters in 400 bytes. It must pass,
  // which shows that the limit counts characters.
  std::string accented200;
  for (int i = 0; i < 200; ++i) accented200 += "è";
  // The rows pair a value at a limit with one just past it: 200 accented letters pass and one more
  // "x" fails. "ente " fails because the kind is not trimmed, while a blank accommodation type
  // passes for "azienda" because it counts as absent.
  for (const auto& c : std::vector<Case>{
           {{.Name = accented200, .Kind = "ente"}, {}},
           {{.Name = accented200 + "x", .Kind = "ente "},
            {{"name", "Massimo 200 caratteri."}, {"kind", "Tipo di partner sconosciuto."}}},
           {{.Name = "A", .Kind = "azienda", .AccommodationType = "  "}, {}},
           {{.Name = "A", .Kind = "azienda", .AccommodationType = "hotel"},
            {{"accommodation_type", "Solo per le strutture ricettive."}}},
           {{.Name = "A", .Kind = "struttura_ricettiva", .AccommodationType = "motel"},
            {{"accommodation_type", "Tipo di struttura sconosciuto."}}},
           {{.Name = "A", .Kind = "altro", .Email = "x@y", .Phone = "12", .TaxCode = std::string(201, 't'),
             .Notes = std::string(2001, 'n')},
            {{"tax_code", "Massimo 200 caratteri."},
             {"notes", "Massimo 2000 caratteri."},
             {"email", "Indirizzo email non valido."},
             {"phone", "Numero di telefono non valido."}}},
       }) {
    // Eight bytes are four whole "è", so the cut does not split a character in the failure
    // message.
    EXPECT_EQ(fields(c.in), c.want) << c.in.Name.substr(0, 8);
  }
  Input in{.Name = " Hotel ", .Kind = "struttura_ricettiva", .AccommodationType = " hotel ", .Email = " A@B.IT ",
           .Phone = " "};
  // Called directly, not through the lambda, because the rewritten input itself is checked here.
  validatePartner(in);
  EXPECT_EQ(in.Name, "Hotel");
  EXPECT_EQ(in.AccommodationType, "hotel");
  EXPECT_EQ(in.Email, "a@b.it");
  // A phone of spaces becomes empty and is not judged as a number, so it raises no error.
  EXPECT_EQ(in.Phone, "");
}

TEST(CategoryRules, Validation) {
  // One message covers length, first character and alphabet, so the bad codes below expect the
  // same text.
  const std::string code_msg = "Da 1 a 40 caratteri tra lettere minuscole, cifre, trattino e trattino basso.";
  struct Case {
    CategoryInput in;
    std::vector<FieldError> want;
  };
  // Codes of 40 and 41 letters sit on both sides of the limit. "-" and "_" are legal inside a code
  // but not in front, hence "-x" and "_x". The last row breaks three length limits at once and
  // expects three errors, not just the first.
  for (const auto& c : std::vector<Case>{
           {{.Code = "7", .Name = "N"}, {}},
           {{.Code = std::string(40, 'a'), .Name = "N"}, {}},
           {{.Code = std::string(41, 'a'), .Name = "N"}, {{"code", code_msg}}},
           {{.Code = "-x", .Name = "N"}, {{"code", code_msg}}},
           {{.Code = "_x", .Name = "N"}, {{"code", code_msg}}},
           {{.Code = "a b", .Name = "N"}, {{"code", code_msg}}},
           {{.Code = "a.b", .Name = "N"}, {{"code", code_msg}}},
           {{.Code = "x", .Name = " ", .RegisterCategory = "other "},
            {{"name", "Campo obbligatorio."}, {"register_category", "Categoria del registro sconosciuta."}}},
           {{.Code = "x", .Name = std::string(201, 'n'), .Description = std::string(2001, 'd'),
             .Requirement = std::string(201, 'r')},
            {{"name", "Massimo 200 caratteri."},
             {"description", "Massimo 2000 caratteri."},
             {"requirement", "Massimo 200 caratteri."}}},
       }) {
    EXPECT_EQ(FieldsOf(c.in), c.want) << c.in.Code;
  }
  // The capital R and the outer spaces would break the code rule, so trimming and lower-casing
  // have to come before the check.
  CategoryInput in{.Code = "  Residenti_2 ", .Name = " Residenti ", .Requirement = " Documento "};
  validateCategory(in);
  EXPECT_EQ(in.Code, "residenti_2");
  EXPECT_EQ(in.Name, "Residenti");
  EXPECT_EQ(in.Requirement, "Documento");
  // No register category was given; the default is filled in by validation.
  EXPECT_EQ(in.RegisterCategory, "other");
}

// Base fixture, run once per dialect. ctx_, db(), org_, created_ and the two establishments a_ and
// b_ come from TablesTest.
class CategoryService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the lines below
    // would go on with a fixture that is not ready.
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    // Audit, Outbox and Log are null, yet the tests below find audit rows and events, so leaving
    // them out does not switch the recording off.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, nullptr, nullptr, nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    // A copy of the owner with another role: both share one UserID, and only the grant differs.
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
  }

  // Goes through the service, so each successful call also leaves an audit row and an event, which
  // the counts below include.
  CategoryView Create(const store::EstablishmentScope& es, std::string code, std::string name, bool active = true) {
    return svc_->CreateCategory(ctx_, &owner_, "203.0.113.9", es.ID(),
                                CategoryInput{.Code = std::move(code), .Name = std::move(name), .Active = active});
  }

  // Writes straight to the store, past the service, so it adds no audit row or event. Each call
  // makes a new customer; two calls for one category give two members.
  void Member(const std::string& category) {
    store::Customer c{.ID = store::NewID(), .LastName = "Rossi", .Locale = "it", .Version = 1,
                      .CreatedAt = created_, .UpdatedAt = created_};
    store::InsertCustomer(ctx_, db(), a_, c);
    store::SetCustomerCategories(ctx_, db(), a_, c.ID, {category}, created_);
  }

  // For COUNT queries only: they return exactly one row, so the result of Next() is used without a
  // check.
  std::int64_t Count(const std::string& sql, const std::string& arg) {
    auto rs = db().Query(ctx_, sql, {arg});
    return rs.Next()->Get<std::int64_t>(0);
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_;
};

TEST_P(CategoryService, CodesListsVersionsAndDelete) {
  auto res = Create(a_, " RES ", "Residenti");
  EXPECT_EQ(res.Category.Code, "res");
  EXPECT_EQ(res.Category.RegisterCategory, "other");
  EXPECT_EQ(res.MemberCount, 0);
  Create(b_, "res", "Altrove");  // another establishment may use the code
  ExpectIs([&] { Create(a_, "res", "Doppione"); }, ErrCategoryCodeTaken);
  auto old = Create(a_, "anz", "Anziani", false);
  // A rename must meet the same uniqueness rule as a creation. The category is inactive, which
  // does not exempt it.
  ExpectIs([&] {
    svc_->UpdateCategory(ctx_, &owner_, "", a_.ID(), old.Category.ID, std::nullopt,
                         {.Code = "res", .Name = "Anziani"});
  }, ErrCategoryCodeTaken);
  // A known caller without the right gets ErrForbidden, a null principal ErrUnauthenticated.
  // Neither call may leave a trace, as the event count further down confirms.
  ExpectIs([&] { svc_->CreateCategory(ctx_, &viewer_, "", a_.ID(), {.Code = "x", .Name = "X"}); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->CreateCategory(ctx_, nullptr, "", a_.ID(), {.Code = "x", .Name = "X"}); },
           auth::ErrUnauthenticated);

  Member(res.Category.ID);
  Member(res.Category.ID);
  auto all = svc_->ListCategories(ctx_, &viewer_, a_.ID(), std::nullopt);
  // Two, not three: the category of b_ is left out. The order is by name, so "Anziani" comes
  // before "Residenti" although it was created later.
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].Category.Name, "Anziani");
  EXPECT_EQ(all[1].MemberCount, 2);
  auto inactive = svc_->ListCategories(ctx_, &viewer_, a_.ID(), false);
  ASSERT_EQ(inactive.size(), 1U);
  EXPECT_EQ(inactive[0].Category.ID, old.Category.ID);

  // Unchanged values still make a new version, an audit row and an event.
  auto again = svc_->UpdateCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, 1, {.Code = "res", .Name = "Residenti",
                                                                                     .Active = true});
  EXPECT_EQ(again.Category.Version, 2);
  EXPECT_EQ(again.MemberCount, 2);
  // One row for the creation and one for the update.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = $1", res.Category.ID), 2);
  // Two creations and one update in a_ make three. The refused calls add none, and the category of
  // b_ is filtered out by establishment.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE establishment_id = $1 AND type = 'config.pricing_changed'",
                  a_.ID()),
            3);
  // Written as try and catch because the test needs the exception itself, to read the current
  // version from it. The caller sends 1 while the row is at 2.
  try {
    svc_->UpdateCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, 1, {.Code = "res", .Name = "R"});
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  ExpectIs([&] { svc_->GetCategory(ctx_, &owner_, b_.ID(), res.Category.ID); }, ErrNotFound);

  // The agreement is inserted by SQL, because this service has no method that makes one. It names
  // the category and so blocks its deletion.
  db().Exec(ctx_,
            "INSERT INTO agreements (id, establishment_id, name, action, customer_category_id, created_at, updated_at) "
            "VALUES ($1, $2, 'Conv', '{}', $3, $4, $4)",
            {store::NewID(), a_.ID(), old.Category.ID, created_});
  ExpectIs([&] { svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), old.Category.ID, std::nullopt); }, ErrCategoryInUse);
  // This category still has two members, and the expected version 2 matches. Members do not stop
  // the delete.
  svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_category_members WHERE category_id = $1", res.Category.ID), 0);
  // With no expected version there is nothing to compare, so a second delete reports the missing
  // row.
  ExpectIs([&] { svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, std::nullopt); }, ErrNotFound);
}

TEST_P(CategoryService, PartnersSearchVersionsAndInUse) {
  // Accents, a double space and an untidy email are there on purpose: the stored forms are checked
  // next.
  auto in = Input{.Name = "Hôtel  Bellevue", .Kind = "struttura_ricettiva", .Municipality = "Rimini",
                  .Email = " Info@Bellevue.IT ", .Active = true};
  auto made = svc_->Create(ctx_, &owner_, "", a_.ID(), in);
  // Search text is the name and the municipality, lower-cased, without accents and with runs of
  // spaces reduced to one.
  EXPECT_EQ(made.Partner.SearchText, "hotel bellevue rimini");
  EXPECT_EQ(made.Partner.Email, "info@bellevue.it");
  // A blank phone is stored as no value at all, not as an empty string.
  EXPECT_FALSE(made.Partner.Phone);
  // Create leaves the balance unset even for the owner, while Update below fills it in.
  EXPECT_EQ(made.Balance, std::nullopt);
  svc_->Create(ctx_, &owner_, "", a_.ID(), {.Name = "Comune 100%", .Kind = "ente"});

  struct Case {
    std::string q;
    std::size_t want;
  };
  // "%" and "_" are plain characters here. As a LIKE wildcard "1_0" would match the "100" in
  // "Comune 100%", so its expected count of 0 proves the escaping. The first row gives the words
  // in reverse order, so they are matched one by one.
  for (const auto& c : std::vector<Case>{{"bellevue  HÔTEL", 1}, {"rimini", 1}, {"100%", 1}, {"1_0", 0}, {"", 2}})
    EXPECT_EQ(svc_->List(ctx_, &viewer_, a_.ID(), "", 0, {.Q = c.q}).Items.size(), c.want) << c.q;
  EXPECT_EQ(svc_->List(ctx_, &viewer_, a_.ID(), "", 0, {.Kind = "ente"}).Items.size(), 1U);

  // The input still holds the untidy email. The comparison is made after normalising, so nothing
  // counts as changed and the version stays at 1.
  auto same = svc_->Update(ctx_, &owner_, "", a_.ID(), made.Partner.ID, 1, in);
  EXPECT_EQ(same.Partner.Version, 1);
  EXPECT_EQ(same.Balance, 0) << "the owner may read reports";
  in.Active = false;
  // Version 1 is still current because the update above changed nothing.
  auto off = svc_->Update(ctx_, &owner_, "", a_.ID(), made.Partner.ID, 1, in);
  EXPECT_EQ(off.Partner.Version, 2);
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {made.Partner.ID});
  std::vector<json> diffs;
  while (auto r = rs.Next()) diffs.push_back(json::parse(r->Get<std::string>(0)));
  // Two rows for three calls: the unchanged update wrote none. The first lists the fields that
  // were filled in at creation, the second only the one that changed.
  EXPECT_EQ(diffs, (std::vector<json>{{{"fields", {"name", "kind", "municipality", "email", "active"}}},
                                      {{"fields", {"active"}}}}));

  db().Exec(ctx_,
            "INSERT INTO agreements (id, establishment_id, name, action, partner_id, created_at, updated_at) "
            "VALUES ($1, $2, 'Conv', '{}', $3, $4, $4)",
            {store::NewID(), a_.ID(), made.Partner.ID, created_});
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, a_.ID(), made.Partner.ID).AgreementCount, 1);
  // The agreement just inserted is what blocks the delete, since no payment has been recorded for
  // this partner.
  ExpectIs([&] { svc_->Delete(ctx_, &owner_, "", a_.ID(), made.Partner.ID, std::nullopt); }, ErrInUse);
  ExpectIs([&] { svc_->Get(ctx_, &owner_, b_.ID(), made.Partner.ID); }, ErrNotFound);
}

TEST(PaymentRules, Validation) {
  auto fields = [](PaymentInput in) {
    try {
      validatePayment(in);
    } catch (const configerr::ValidationError& v) {
      return v.Fields();
    }
    return std::vector<FieldError>{};
  };
  const auto day = calendar::Date::Parse("2026-06-10");
  // Zero, negative and too large amounts share this message, so it is built once for the rows
  // below.
  const FieldError amount{"amount", "Importo maggiore di zero (in centesimi)."};
  struct Case {
    PaymentInput in;
    std::vector<FieldError> want;
  };
  // The amount limits are tested on both sides: 1 and 100'000'000 cents pass, 0 and 100'000'001
  // fail. "CASH" fails because the method is compared with its case. The last row breaks every
  // field and fixes the order of the errors.
  for (const auto& c : std::vector<Case>{
           {{1, day, "cash"}, {}},
           {{100'000'000, day, "bank_transfer"}, {}},
           {{0, day, "card"}, {amount}},
           {{-5, day, "other"}, {amount}},
           {{100'000'001, day, "cash"}, {amount}},
           {{10, day, "CASH"}, {{"method", "Metodo sconosciuto."}}},
           {{0, {}, "assegno", std::string(201, 'r'), std::string(2001, 'n')},
            {amount,
             {"received_on", "Campo obbligatorio."},
             {"method", "Metodo sconosciuto."},
             {"reference", "Massimo 200 caratteri."},
             {"note", "Massimo 2000 caratteri."}}},
       }) {
    EXPECT_EQ(fields(c.in), c.want) << c.in.Amount << " " << c.in.Method;
  }
  PaymentInput in{10, day, "cash", "  CRO 123  ", " grazie "};
  validatePayment(in);
  // Only the outer spaces go; the one inside stays.
  EXPECT_EQ(in.Reference, "CRO 123");
  EXPECT_EQ(in.Note, "grazie");
}

// Adds what payments need: a user that can be named as recorder, two callers that cannot, and a
// partner to pay.
class PartnerAccounts : public CategoryService {
 protected:
  void SetUp() override {
    CategoryService::SetUp();
    if (IsSkipped()) return;
    // The owner needs a users row: recorder and verifier are stored only for users that have one,
    // and the name shown is read from it.
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "anna@example.com", .PasswordHash = "x",
                                              .Name = "Anna Bianchi", .Locale = "it", .CreatedAt = created_,
                                              .UpdatedAt = created_});
    // A key bound to a_ and limited by scopes instead of grants. It has no UserID, so what it
    // records carries no user.
    key_.Kind = std::string(auth::KindAPIKey);
    key_.APIKeyID = store::NewID();
    key_.APIKeyEstablishmentID = a_.ID();
    key_.Scopes = {"cash.operate", "bookings.write", "bookings.read", "reports.read"};
    cashier_ = owner_;
    cashier_.UserID = store::NewID();  // no users row: recorded as nobody
    cashier_.Grants = {{org_.ID, "", "cashier"}};
    // Inactive on purpose, to show that payments do not depend on the Active flag.
    hotel_ = svc_->Create(ctx_, &owner_, "", a_.ID(), {.Name = "Hotel Sole", .Kind = "azienda", .Active = false})
                 .Partner.ID;
  }

  // An empty partner stands for hotel_. The reference has outer spaces so that callers can check
  // that it is trimmed.
  store::PartnerPayment Pay(const auth::Principal& p, money::Cents amount, const std::string& partner = "") {
    return svc_->RecordPayment(ctx_, &p, "203.0.113.9", a_.ID(), partner.empty() ? hotel_ : partner,
                               {amount, calendar::Date::Parse("2026-06-10"), "bank_transfer", " CRO 1 ", ""});
  }

  // Selects by action across entities, in id order, so front() is the earliest matching row.
  std::vector<json> Diffs(const std::string& action) {
    auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = $1 ORDER BY id", {action});
    std::vector<json> out;
    while (auto r = rs.Next()) out.push_back(json::parse(r->Get<std::string>(0)));
    return out;
  }

  auth::Principal key_, cashier_;
  std::string hotel_;
};

TEST_P(PartnerAccounts, PaymentsLowerTheBalanceUntilVoidedOnce) {
  auto paid = Pay(owner_, 12'000);  // an inactive partner still pays
  EXPECT_EQ(paid.Reference, "CRO 1");
  EXPECT_EQ(paid.RecordedByUserID, owner_.UserID);
  EXPECT_FALSE(Pay(key_, 500).RecordedByUserID) << "an API key records nobody";
  EXPECT_FALSE(Pay(cashier_, 300).RecordedByUserID) << "a user without a row records nobody";
  // Nothing is owed, so the balance is minus the sum of the payments: 12'000 + 500 + 300 = 12'800.
  EXPECT_EQ(svc_->Get(ctx_, &owner_, a_.ID(), hotel_).Balance, -12'800);
  // front() is the owner's payment, the first one made. The diff leaves out the reference.
  EXPECT_EQ(Diffs("partner_payment.created").front(),
            (json{{"partner_id", hotel_}, {"amount", 12'000}, {"received_on", "2026-06-10"}, {"method", "bank_transfer"}}));

  ExpectIs([&] { Pay(owner_, 0, store::NewID()); }, ErrNotFound);  // a missing partner before the bad amount
  // The partner exists, but in a_. Asked for under b_, it is not found.
  ExpectIs([&] {
    svc_->RecordPayment(ctx_, &owner_, "", b_.ID(), hotel_, {1, calendar::Date::Parse("2026-06-10"), "cash"});
  }, ErrNotFound);
  ExpectIs([&] { Pay(viewer_, 100); }, auth::ErrForbidden);
  // One cent above the maximum.
  ExpectIs([&] { Pay(owner_, 100'000'001); }, configerr::ErrValidationFailed);

  // A second partner of the same establishment, to show that a payment can be voided only under
  // its own partner.
  auto other = svc_->Create(ctx_, &owner_, "", a_.ID(), {.Name = "Comune", .Kind = "ente"}).Partner.ID;
  auto void_it = [&](const std::string& partner, const std::string& reason) {
    return svc_->VoidPayment(ctx_, &owner_, "", a_.ID(), partner, paid.ID, reason);
  };
  try {
    void_it(hotel_, "   ");
    ADD_FAILURE() << "blank reason accepted";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<FieldError>{{"reason", "Motivo obbligatorio (massimo 200 caratteri)."}}));
  }
  ExpectIs([&] { void_it(hotel_, std::string(201, 'x')); }, configerr::ErrValidationFailed);
  ExpectIs([&] { void_it(other, "errore"); }, ErrNotFound);
  ExpectIs([&] { svc_->VoidPayment(ctx_, &viewer_, "", a_.ID(), hotel_, paid.ID, "errore"); }, auth::ErrForbidden);

  // Exactly at the limit. With the four spaces added below it is 204 characters long and must
  // still pass, so trimming comes before the length check.
  const std::string reason(200, 'r');
  // Moves the time of the void away from created_; otherwise a VoidedAt copied from the creation
  // time would go unnoticed.
  clock_->Advance(std::chrono::minutes(5));
  auto voided = void_it(hotel_, "  " + reason + "  ");
  EXPECT_EQ(voided.VoidReason, reason);
  EXPECT_EQ(voided.VoidedAt, created_ + std::chrono::minutes(5));
  EXPECT_EQ(voided.UpdatedAt, created_ + std::chrono::minutes(5));
  EXPECT_EQ(voided.VoidedByUserID, owner_.UserID);
  EXPECT_EQ(voided.Amount, 12'000) << "nothing but the void changes";
  // The same failure is tested twice, once as the specific error and once as the general conflict
  // it also counts as.
  ExpectIs([&] { void_it(hotel_, "ancora"); }, ErrPaymentAlreadyVoided);
  ExpectIs([&] { void_it(hotel_, "ancora"); }, configerr::ErrConfigConflict);
  // Read from the store, not from a return value, to show that the refused attempts did not
  // replace the reason.
  EXPECT_EQ(store::GetPartnerPayment(ctx_, db(), a_, hotel_, paid.ID).VoidReason, reason) << "the first void stays";
  // The voided 12'000 no longer counts: -12'800 + 12'000 = -800.
  EXPECT_EQ(svc_->Get(ctx_, &owner_, a_.ID(), hotel_).Balance, -800);
  // One row only: the attempts refused before and after the real void left none.
  EXPECT_EQ(Diffs("partner_payment.voided"),
            (std::vector<json>{{{"partner_id", hotel_}, {"amount", 12'000}, {"reason", reason}}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE type <> $1", "config.pricing_changed"), 0)
      << "payments raise no event";

  // There are three payments, so a page of two leaves one for the second call, and the cursor
  // after that is empty.
  auto first = svc_->ListPayments(ctx_, &viewer_, a_.ID(), hotel_, "", 2);
  ASSERT_EQ(first.Items.size(), 2U);
  EXPECT_EQ(first.Items[0].ID, paid.ID) << "recording order, voided ones included";
  EXPECT_TRUE(first.Items[0].VoidedAt);
  auto rest = svc_->ListPayments(ctx_, &viewer_, a_.ID(), hotel_, first.NextCursor, 2);
  EXPECT_EQ(rest.Items.size(), 1U);
  EXPECT_EQ(rest.NextCursor, "");
  ExpectIs([&] { svc_->ListPayments(ctx_, &viewer_, a_.ID(), hotel_, "%%", 2); }, store::ErrInvalidCursor);
  // A cashier may record a payment, as shown above, but not list them: the two need different
  // permissions.
  ExpectIs([&] { svc_->ListPayments(ctx_, &cashier_, a_.ID(), hotel_, "", 2); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->ListPayments(ctx_, &viewer_, a_.ID(), store::NewID(), "", 2); }, ErrNotFound);
  // This partner has no agreement, so its payments alone block the delete.
  ExpectIs([&] { svc_->Delete(ctx_, &owner_, "", a_.ID(), hotel_, std::nullopt); }, ErrInUse);

  // Recorded last but received first, so ordering by day and ordering by recording give different
  // results.
  svc_->RecordPayment(ctx_, &owner_, "", a_.ID(), hotel_, {7, calendar::Date::Parse("2026-05-31"), "cash"});
  struct Window {
    const char* first;
    const char* last;
    std::size_t want;
  };
  // Three payments fall on 2026-06-10, the voided one included, and one on 2026-05-31. A window of
  // a single day finds its payments because both ends are included.
  for (const auto& w : std::vector<Window>{{"", "", 4}, {"2026-06-01", "", 3}, {"", "2026-05-31", 1},
                                           {"2026-06-10", "2026-06-10", 3}, {"2026-06-11", "", 0}}) {
    // An empty string gives the zero Date, which leaves that end of the window open.
    auto day = [](const char* s) { return *s ? calendar::Date::Parse(s) : calendar::Date{}; };
    auto got = svc_->PaymentsBetween(ctx_, &viewer_, a_.ID(), hotel_, day(w.first), day(w.last));
    EXPECT_EQ(got.size(), w.want) << w.first << ".." << w.last;
    if (w.want == 4) {
      EXPECT_EQ(got.front().Amount, 7) << "by day received first";
    }
  }
}

// Four threads void the same payment at once. Exactly one may win; the others must get the
// conflict error, not a second void or some database error.
TEST_P(PartnerAccounts, ConcurrentVoidsLeaveOneVoid) {
  auto paid = Pay(owner_, 1000);
  // Atomic because the threads add to them without a lock.
  std::atomic<int> voided{0}, refused{0};
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while threads run; the rest is captured by
  // reference and outlives them thanks to the join below.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      try {
        svc_->VoidPayment(ctx_, &owner_, "", a_.ID(), hotel_, paid.ID, "motivo " + std::to_string(i));
        ++voided;
      } catch (...) {
        // Other exceptions are swallowed here but not counted, so they still show up as a total of
        // refusals below 3.
        if (errors::Is(std::current_exception(), ErrPaymentAlreadyVoided)) ++refused;
      }
    });
  // The counters are final only after the join, and a std::thread destroyed while joinable ends
  // the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(voided.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  // The losing calls must not leave an audit row behind.
  EXPECT_EQ(Diffs("partner_payment.voided").size(), 1U);
}

// Within this unnamed namespace the name hides the service's own Verifications struct, which is
// why the tests take the list result with auto.
class Verifications : public PartnerAccounts {
 protected:
  void SetUp() override {
    PartnerAccounts::SetUp();
    if (IsSkipped()) return;
    customer_ = NewCustomer(a_);
    agreement_ = Agreement(a_, "Residenza nel comune");
    category_ = Create(a_, "res", "Residenti").Category.ID;
  }

  // Inserted by SQL, as this service does not make bookings. The code uses the last 12 characters
  // of the 36-character id, so that two bookings get different codes.
  std::string Booking(const std::string& customer) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, created_at, updated_at) VALUES ($1, $2, $3, $4, 'desk', 'confirmed', '2026-07-01', "
              "'2026-07-01', 'FULL', 'day', $5, $5)",
              {id, a_.ID(), "B-" + id.substr(24), customer, created_});
    return id;
  }

  // Takes the scope as a parameter so that a test can also place a customer in b_.
  std::string NewCustomer(const store::EstablishmentScope& es) {
    store::Customer c{.ID = store::NewID(), .LastName = "Rossi", .Locale = "it", .Version = 1, .CreatedAt = created_,
                      .UpdatedAt = created_};
    store::InsertCustomer(ctx_, db(), es, c);
    return c.ID;
  }

  std::string Agreement(const store::EstablishmentScope& es, const std::string& requirement) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO agreements (id, establishment_id, name, action, requirement, created_at, updated_at) "
              "VALUES ($1, $2, 'Conv', '{}', $3, $4, $4)",
              {id, es.ID(), requirement, created_});
    return id;
  }

  // Runs the whole VerifyCustomer call, so an accepted input really stores a verification. Other
  // exceptions pass through and fail the test.
  std::vector<FieldError> Refused(VerifyInput in) {
    try {
      svc_->VerifyCustomer(ctx_, &owner_, "", a_.ID(), customer_, std::move(in));
    } catch (const configerr::ValidationError& v) {
      return v.Fields();
    }
    return {};
  }

  std::string customer_, agreement_, category_;
};

TEST_P(Verifications, ResolveLabelsAndRefusals) {
  // The category was created without a requirement; the text is set here. The doubled quote is the
  // SQL way to write one apostrophe.
  db().Exec(ctx_, "UPDATE customer_categories SET requirement = 'Carta d''identità' WHERE id = $1", {category_});
  auto upper = agreement_;
  // The cast matters: toupper is undefined for a negative char value.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id without its hyphens, another spelling that must be accepted.
  std::string hex;
  for (char ch : category_)
    if (ch != '-') hex += ch;
  struct Case {
    VerifyInput in;
    std::string label;
  };
  // With both ids the agreement's label comes first. The next rows spell an id with a URN prefix
  // in capitals, then in braces without hyphens, next to a blank agreement that is dropped. An
  // agreement with no requirement gives an empty label, not an error.
  for (const auto& c : std::vector<Case>{
           {{agreement_, category_, ""}, "Residenza nel comune \u00b7 Carta d'identità"},
           {{" urn:uuid:" + upper + " ", std::nullopt, ""}, "Residenza nel comune"},
           {{"  ", "{" + hex + "}", ""}, "Carta d'identità"},
           {{Agreement(a_, ""), std::nullopt, ""}, ""},
       }) {
    // A copy, because the call rewrites its input and the table row is const.
    auto in = c.in;
    EXPECT_EQ(ResolveRequirement(ctx_, db(), a_, in), c.label) << c.in.AgreementID.value_or("-");
    for (const auto& id : {in.AgreementID, in.CustomerCategoryID})
      if (id) {
        // Whatever spelling went in, the id must come out in its canonical form of 36 characters.
        EXPECT_TRUE(*id == agreement_ || *id == category_ || id->size() == 36) << *id;
      }
  }

  // As with names, 200 two-byte letters show that the note limit counts characters, not bytes.
  std::string note200;
  for (int i = 0; i < 200; ++i) note200 += "à";
  EXPECT_EQ(Refused({agreement_, std::nullopt, note200}), std::vector<FieldError>{});
  // The long note and the missing requirement are reported together. With both ids blank the error
  // goes to agreement_id.
  EXPECT_EQ(Refused({" ", "", note200 + "x"}),
            (std::vector<FieldError>{{"note", "Massimo 200 caratteri."},
                                     {"agreement_id", "Indica la convenzione o la categoria del requisito."}}));
  EXPECT_EQ(Refused({"abc", "42", ""}), (std::vector<FieldError>{{"agreement_id", "Identificativo non valido."},
                                                                  {"customer_category_id", "Identificativo non valido."}}));
  // The agreement exists in b_, but for a_ it counts as nonexistent. The valid category beside it
  // does not rescue the request.
  EXPECT_EQ(Refused({Agreement(b_, "Altrove"), category_, ""}),
            (std::vector<FieldError>{{"agreement_id", "Convenzione inesistente."}}));
  EXPECT_EQ(Refused({std::nullopt, store::NewID(), ""}),
            (std::vector<FieldError>{{"customer_category_id", "Categoria inesistente."}}));
  ExpectIs([&] { svc_->VerifyCustomer(ctx_, &owner_, "", a_.ID(), NewCustomer(b_), {agreement_}); }, ErrNotFound);
  ExpectIs([&] { svc_->VerifyCustomer(ctx_, &viewer_, "", a_.ID(), customer_, {agreement_}); }, auth::ErrForbidden);
  // Has to come last: from here on customer_ is refused, whatever the requirement.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, customer_});
  EXPECT_EQ(Refused({agreement_}), (std::vector<FieldError>{{"customer_id", "Cliente anonimizzato."}}));
}

TEST_P(Verifications, CustomerListShowsBookingChecksAndVerifiers) {
  auto mine = svc_->VerifyCustomer(ctx_, &owner_, "203.0.113.9", a_.ID(), customer_, {agreement_, category_, " ok "});
  EXPECT_EQ(mine.Verification.Subject, "customer");
  EXPECT_EQ(mine.Verification.Note, "ok");
  EXPECT_EQ(mine.Verification.VerifiedByUserID, owner_.UserID);
  EXPECT_EQ(mine.UserNames, (std::map<std::string, std::string>{{owner_.UserID, "Anna Bianchi"}}));
  // The diff names the subject and the ids but not the note.
  EXPECT_EQ(Diffs("requirement_verification.created"),
            (std::vector<json>{{{"subject", "customer"},
                                {"customer_id", customer_},
                                {"agreement_id", agreement_},
                                {"customer_category_id", category_}}}));
  // One minute between checks gives each its own time, so that "newest first" has a single right
  // answer.
  clock_->Advance(std::chrono::minutes(1));
  auto by_key = svc_->VerifyCustomer(ctx_, &key_, "", a_.ID(), customer_, {std::nullopt, category_});
  EXPECT_FALSE(by_key.Verification.VerifiedByUserID);
  EXPECT_TRUE(by_key.UserNames.empty());

  // What the booking service records on one of the customer's bookings shows here too.
  db().Exec(ctx_,
            "INSERT INTO requirement_verifications (id, establishment_id, subject, booking_id, customer_id, "
            "agreement_id, requirement, note, verified_at) VALUES ($1, $2, 'booking', $3, $4, $5, 'r', '', $6)",
            {store::NewID(), a_.ID(), Booking(customer_), customer_, agreement_, created_ + std::chrono::minutes(2)});
  // Verifications refer to this category but do not block its deletion, unlike an agreement would.
  // They lose the reference and stay.
  svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), category_, std::nullopt);

  auto list = svc_->ListCustomerVerifications(ctx_, &viewer_, a_.ID(), customer_);
  ASSERT_EQ(list.Items.size(), 3U);
  EXPECT_EQ(list.Items[0].Subject, "booking") << "newest first";
  EXPECT_EQ(list.Items[1].ID, by_key.Verification.ID);
  EXPECT_FALSE(list.Items[1].CustomerCategoryID) << "a deleted category leaves the verification";
  // Three checks but one name: the key has no user, and the booking row was inserted without a
  // verifier.
  EXPECT_EQ(list.UserNames, mine.UserNames);
  ExpectIs([&] { svc_->ListCustomerVerifications(ctx_, &viewer_, b_.ID(), customer_); }, ErrNotFound);
  ExpectIs([&] { svc_->ListCustomerVerifications(ctx_, nullptr, a_.ID(), customer_); }, auth::ErrUnauthenticated);
}

// Each fixture needs its own line, since parameters are not inherited: a TEST_P suite without one
// runs none of its tests.
INSTANTIATE_TEST_SUITE_P(Dialects, PartnerAccounts, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, Verifications, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, CategoryService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::partner
