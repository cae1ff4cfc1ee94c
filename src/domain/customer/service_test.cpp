#include "domain/customer/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "domain/establishment/testing.h"
#include "store/ids.h"
#include "store/partners.h"
#include "store/tables_fixture.h"

namespace velmora::customer {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using nlohmann::json;

template <class F>
std::vector<FieldError> FieldsOf(F&& f) {
  try {
    f();
  } catch (const configerr::ValidationError& v) {
    return v.Fields();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a validation error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

class CustomerService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, nullptr, nullptr, nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
  }

  std::string est() const { return a_.ID(); }

  store::Customer Create(Input in, bool force = false) {
    return svc_->Create(ctx_, &owner_, "203.0.113.9", est(), in, force);
  }

  std::string Category(const store::EstablishmentScope& scope, std::string code) {
    store::CustomerCategory c{.ID = store::NewID(), .Code = std::move(code), .Name = "Residenti",
                              .RegisterCategory = "residents", .Version = 1, .CreatedAt = created_,
                              .UpdatedAt = created_};
    store::InsertCustomerCategory(ctx_, db(), scope, c);
    return c.ID;
  }

  std::vector<json> Audit(const std::string& id) {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {id});
    while (auto r = rs.Next()) out.push_back({r->Get<std::string>(0), json::parse(r->Get<std::string>(1))});
    return out;
  }

  std::vector<json> Events() {
    std::vector<json> out;
    auto rs = db().Query(ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) out.push_back({r->Get<std::string>(0), json::parse(r->Get<std::string>(1))});
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, viewer_;
};

TEST_P(CustomerService, CreateNormalisesRecordsAndRefusesDuplicates) {
  auto first = Create({.FirstName = " Anna ", .LastName = " Rossi ", .Email = " Anna@Example.IT ",
                       .Locale = "", .Tags = {"VIP", "vip "}});
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.Email, "anna@example.it");
  EXPECT_EQ(first.Locale, "it");
  EXPECT_EQ(first.Tags, std::vector<std::string>{"vip"});
  EXPECT_EQ(first.SearchText, "rossi anna anna@example.it |vip|");
  EXPECT_EQ(Audit(first.ID),
            (std::vector<json>{{"customer.created", {{"fields", {"first_name", "last_name", "email", "locale", "tags"}}}}}));
  ASSERT_EQ(Events().size(), 1U);
  EXPECT_EQ(Events()[0], (json{"customer.created", {{"customer_id", first.ID}, {"version", 1}}}));

  auto second = Create({.LastName = "Bianchi", .Phone = "333 123 4567"});
  // The e-mail is tried first, whoever the phone belongs to.
  try {
    Create({.LastName = "Verdi", .Email = "ANNA@example.it", .Phone = "+39 333 1234567"});
    ADD_FAILURE() << "no duplicate";
  } catch (const DuplicateError& e) {
    EXPECT_EQ(e.Field(), "email");
    EXPECT_EQ(e.ExistingID(), first.ID);
    EXPECT_EQ(e.Text(), "config: conflict: esiste già un cliente con la stessa email (existing_customer_id=" +
                            first.ID + ")");
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
  }
  try {
    Create({.LastName = "Verdi", .Phone = "0039 333 1234567"});
    ADD_FAILURE() << "no duplicate";
  } catch (const DuplicateError& e) {
    EXPECT_EQ(e.Field(), "phone");
    EXPECT_EQ(e.ExistingID(), second.ID);
  }
  auto forced = Create({.LastName = "Verdi", .Email = "anna@example.it", .Phone = "3331234567"}, true);
  EXPECT_EQ(forced.Version, 1);

  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE email = 'anna@example.it'", {created_});
  EXPECT_NO_THROW(Create({.LastName = "Neri", .Email = "anna@example.it"}));

  EXPECT_EQ(FieldsOf([&] { Create({.LastName = "X", .AgreementID = store::NewID()}); }),
            (std::vector<FieldError>{{"agreement_id", "Convenzione inesistente in questo stabilimento."}}));
  EXPECT_EQ(FieldsOf([&] { Create({.LastName = " "}); }),
            (std::vector<FieldError>{{"last_name", "Il cognome è obbligatorio."}}));
  ExpectIs([&] { svc_->Create(ctx_, &viewer_, "", est(), {.LastName = "X"}, false); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->Create(ctx_, &owner_, "", store::NewID(), {.LastName = "X"}, false); },
           errEstablishmentNotFound);
}

TEST_P(CustomerService, CategoriesAreCheckedAndKeptOnce) {
  auto resid = Category(a_, "residenti");
  auto other_est = Category(b_, "residenti");
  auto c = Create({.LastName = "Rossi", .CategoryIDs = std::vector<std::string>{" " + resid + " ", resid, ""}});
  EXPECT_EQ(c.CategoryIDs, std::vector<std::string>{resid});

  const std::vector<FieldError> unknown{{"category_ids", "Categoria inesistente."}};
  for (const auto& bad : {std::string("nope"), other_est}) {
    EXPECT_EQ(FieldsOf([&] { Create({.LastName = "Bianchi", .CategoryIDs = std::vector<std::string>{bad}}); }),
              unknown)
        << bad;
  }
  // A refused category leaves no customer behind.
  auto page = svc_->List(ctx_, &viewer_, est(), {.Q = "bianchi"}, "", 0);
  EXPECT_TRUE(page.Items.empty());

  auto in = Input{.LastName = "Rossi"};  // no list: memberships stay
  auto same = svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
  EXPECT_EQ(same.Version, 1);
  EXPECT_EQ(same.CategoryIDs, std::vector<std::string>{resid});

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
  clock_->Advance(std::chrono::hours(2));

  Input in{.LastName = "Rossi", .Email = "A@B.IT", .MarketingConsent = MarketingConsent{{}, " cassa", "v1"}};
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
    svc_->Update(ctx_, &owner_, "", est(), c.ID, 1, in);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", est(), store::NewID(), std::nullopt, in); }, errCustomerNotFound);
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", b_.ID(), c.ID, std::nullopt, in); }, errCustomerNotFound);
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, c.ID});
  ExpectIs([&] { svc_->Update(ctx_, &owner_, "", est(), c.ID, std::nullopt, in); }, errCustomerAnonymized);
}

TEST_P(CustomerService, ListSearchesAndGetShowsTheDetail) {
  auto a = Create({.FirstName = "Niccolò", .LastName = "D'Àlvarez", .Phone = "333 1234567", .Tags = {"Città"}});
  Create({.LastName = "Bianchi", .Tags = {"estate"}});
  struct Case {
    ListFilter f;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{{{.Q = "niccolo"}, 1},
                                         {{.Q = "ALVAREZ  niccolò"}, 1},
                                         {{.Q = "333 123"}, 1},
                                         {{.Tag = " CITTÀ "}, 1},
                                         {{.Tag = "citt"}, 0},
                                         {{}, 2}}) {
    EXPECT_EQ(svc_->List(ctx_, &viewer_, est(), c.f, "", 50).Items.size(), c.want) << c.f.Q << c.f.Tag;
  }
  EXPECT_TRUE(svc_->List(ctx_, &owner_, b_.ID(), {}, "", 50).Items.empty());

  auto d = svc_->Get(ctx_, &viewer_, est(), a.ID);
  EXPECT_EQ(d.Customer.ID, a.ID);
  EXPECT_EQ(d.CreditBalance, 0);
  EXPECT_TRUE(d.Credits.empty());
  EXPECT_EQ(d.Stats.BookingsCount, 0);
  ExpectIs([&] { svc_->Get(ctx_, &viewer_, est(), store::NewID()); }, errCustomerNotFound);
}

TEST_P(CustomerService, ResolveInsideTheCallersTransaction) {
  auto existing = Create({.LastName = "Rossi", .Email = "a@b.it"});
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    EXPECT_EQ(svc_->Resolve(ctx_, tx, &viewer_, a_, existing.ID, std::nullopt).ID, existing.ID);
    // No duplicate check here, but creating needs the write permission.
    auto made = svc_->Resolve(ctx_, tx, &owner_, a_, "", Input{.LastName = "Bianchi", .Email = "a@b.it"});
    EXPECT_EQ(made.Version, 1);
    ExpectIs([&] { svc_->Resolve(ctx_, tx, &viewer_, a_, "", Input{.LastName = "X"}); }, auth::ErrForbidden);
  });
  EXPECT_EQ(FieldsOf([&] { svc_->Resolve(ctx_, db(), &owner_, a_, existing.ID, Input{.LastName = "X"}); }),
            (std::vector<FieldError>{
                {"customer", "Indica un cliente esistente oppure i dati di un nuovo cliente, non entrambi."}}));
  EXPECT_EQ(FieldsOf([&] { svc_->Resolve(ctx_, db(), &owner_, a_, "", std::nullopt); }),
            (std::vector<FieldError>{{"customer_id", "Il cliente è obbligatorio."}}));
  EXPECT_EQ(FieldsOf([&] {
              svc_->Resolve(ctx_, db(), &owner_, a_, "",
                            Input{.LastName = " ", .CategoryIDs = std::vector<std::string>{"x"}});
            }),
            (std::vector<FieldError>{{"customer.last_name", "Il cognome è obbligatorio."}}));
  EXPECT_EQ(FieldsOf([&] {
              svc_->Resolve(ctx_, db(), &owner_, a_, "", Input{.LastName = "Y", .CategoryIDs = std::vector<std::string>{"x"}});
            }),
            (std::vector<FieldError>{{"customer.category_ids", "Categoria inesistente."}}));
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, existing.ID});
  ExpectIs([&] { svc_->Resolve(ctx_, db(), &owner_, a_, existing.ID, std::nullopt); }, errCustomerAnonymized);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CustomerService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::customer
