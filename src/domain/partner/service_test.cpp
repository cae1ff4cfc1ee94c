#include "domain/partner/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "errors/testing.h"
#include "store/customers.h"
#include "store/ids.h"
#include "store/tables_fixture.h"

namespace velmora::partner {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using nlohmann::json;

std::vector<FieldError> FieldsOf(CategoryInput in) {
  try {
    validateCategory(in);
  } catch (const configerr::ValidationError& v) {
    return v.Fields();
  }
  return {};
}

TEST(PartnerRules, Validation) {
  auto fields = [](Input in) {
    try {
      validatePartner(in);
    } catch (const configerr::ValidationError& v) {
      return v.Fields();
    }
    return std::vector<FieldError>{};
  };
  struct Case {
    Input in;
    std::vector<FieldError> want;
  };
  std::string accented200;
  for (int i = 0; i < 200; ++i) accented200 += "è";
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
    EXPECT_EQ(fields(c.in), c.want) << c.in.Name.substr(0, 8);
  }
  Input in{.Name = " Hotel ", .Kind = "struttura_ricettiva", .AccommodationType = " hotel ", .Email = " A@B.IT ",
           .Phone = " "};
  validatePartner(in);
  EXPECT_EQ(in.Name, "Hotel");
  EXPECT_EQ(in.AccommodationType, "hotel");
  EXPECT_EQ(in.Email, "a@b.it");
  EXPECT_EQ(in.Phone, "");
}

TEST(CategoryRules, Validation) {
  const std::string code_msg = "Da 1 a 40 caratteri tra lettere minuscole, cifre, trattino e trattino basso.";
  struct Case {
    CategoryInput in;
    std::vector<FieldError> want;
  };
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
  CategoryInput in{.Code = "  Residenti_2 ", .Name = " Residenti ", .Requirement = " Documento "};
  validateCategory(in);
  EXPECT_EQ(in.Code, "residenti_2");
  EXPECT_EQ(in.Name, "Residenti");
  EXPECT_EQ(in.Requirement, "Documento");
  EXPECT_EQ(in.RegisterCategory, "other");
}

class CategoryService : public store::TablesTest {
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

  CategoryView Create(const store::EstablishmentScope& es, std::string code, std::string name, bool active = true) {
    return svc_->CreateCategory(ctx_, &owner_, "203.0.113.9", es.ID(),
                                CategoryInput{.Code = std::move(code), .Name = std::move(name), .Active = active});
  }

  void Member(const std::string& category) {
    store::Customer c{.ID = store::NewID(), .LastName = "Rossi", .Locale = "it", .Version = 1,
                      .CreatedAt = created_, .UpdatedAt = created_};
    store::InsertCustomer(ctx_, db(), a_, c);
    store::SetCustomerCategories(ctx_, db(), a_, c.ID, {category}, created_);
  }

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
  ExpectIs([&] {
    svc_->UpdateCategory(ctx_, &owner_, "", a_.ID(), old.Category.ID, std::nullopt,
                         {.Code = "res", .Name = "Anziani"});
  }, ErrCategoryCodeTaken);
  ExpectIs([&] { svc_->CreateCategory(ctx_, &viewer_, "", a_.ID(), {.Code = "x", .Name = "X"}); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->CreateCategory(ctx_, nullptr, "", a_.ID(), {.Code = "x", .Name = "X"}); },
           auth::ErrUnauthenticated);

  Member(res.Category.ID);
  Member(res.Category.ID);
  auto all = svc_->ListCategories(ctx_, &viewer_, a_.ID(), std::nullopt);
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
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = $1", res.Category.ID), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE establishment_id = $1 AND type = 'config.pricing_changed'",
                  a_.ID()),
            3);
  try {
    svc_->UpdateCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, 1, {.Code = "res", .Name = "R"});
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  ExpectIs([&] { svc_->GetCategory(ctx_, &owner_, b_.ID(), res.Category.ID); }, ErrNotFound);

  db().Exec(ctx_,
            "INSERT INTO agreements (id, establishment_id, name, action, customer_category_id, created_at, updated_at) "
            "VALUES ($1, $2, 'Conv', '{}', $3, $4, $4)",
            {store::NewID(), a_.ID(), old.Category.ID, created_});
  ExpectIs([&] { svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), old.Category.ID, std::nullopt); }, ErrCategoryInUse);
  svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_category_members WHERE category_id = $1", res.Category.ID), 0);
  ExpectIs([&] { svc_->DeleteCategory(ctx_, &owner_, "", a_.ID(), res.Category.ID, std::nullopt); }, ErrNotFound);
}

TEST_P(CategoryService, PartnersSearchVersionsAndInUse) {
  auto in = Input{.Name = "Hôtel  Bellevue", .Kind = "struttura_ricettiva", .Municipality = "Rimini",
                  .Email = " Info@Bellevue.IT ", .Active = true};
  auto made = svc_->Create(ctx_, &owner_, "", a_.ID(), in);
  EXPECT_EQ(made.Partner.SearchText, "hotel bellevue rimini");
  EXPECT_EQ(made.Partner.Email, "info@bellevue.it");
  EXPECT_FALSE(made.Partner.Phone);
  EXPECT_EQ(made.Balance, std::nullopt);
  svc_->Create(ctx_, &owner_, "", a_.ID(), {.Name = "Comune 100%", .Kind = "ente"});

  struct Case {
    std::string q;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{{"bellevue  HÔTEL", 1}, {"rimini", 1}, {"100%", 1}, {"1_0", 0}, {"", 2}})
    EXPECT_EQ(svc_->List(ctx_, &viewer_, a_.ID(), "", 0, {.Q = c.q}).Items.size(), c.want) << c.q;
  EXPECT_EQ(svc_->List(ctx_, &viewer_, a_.ID(), "", 0, {.Kind = "ente"}).Items.size(), 1U);

  auto same = svc_->Update(ctx_, &owner_, "", a_.ID(), made.Partner.ID, 1, in);
  EXPECT_EQ(same.Partner.Version, 1);
  EXPECT_EQ(same.Balance, 0) << "the owner may read reports";
  in.Active = false;
  auto off = svc_->Update(ctx_, &owner_, "", a_.ID(), made.Partner.ID, 1, in);
  EXPECT_EQ(off.Partner.Version, 2);
  auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {made.Partner.ID});
  std::vector<json> diffs;
  while (auto r = rs.Next()) diffs.push_back(json::parse(r->Get<std::string>(0)));
  EXPECT_EQ(diffs, (std::vector<json>{{{"fields", {"name", "kind", "municipality", "email", "active"}}},
                                      {{"fields", {"active"}}}}));

  db().Exec(ctx_,
            "INSERT INTO agreements (id, establishment_id, name, action, partner_id, created_at, updated_at) "
            "VALUES ($1, $2, 'Conv', '{}', $3, $4, $4)",
            {store::NewID(), a_.ID(), made.Partner.ID, created_});
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, a_.ID(), made.Partner.ID).AgreementCount, 1);
  ExpectIs([&] { svc_->Delete(ctx_, &owner_, "", a_.ID(), made.Partner.ID, std::nullopt); }, ErrInUse);
  ExpectIs([&] { svc_->Get(ctx_, &owner_, b_.ID(), made.Partner.ID); }, ErrNotFound);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CategoryService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::partner
