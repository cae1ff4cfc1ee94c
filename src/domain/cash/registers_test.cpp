/*
 * Checks how register codes are derived and how the service lists, creates, updates and deletes
 * registers. The derivation is tested as a plain function; the other tests go through the service
 * against a database, once per dialect, and look at stored rows and audit entries as well as
 * returned values. Several depend on the order of their calls: suffixes, versions and session
 * history build up from one step to the next. Refusals are checked together with what they leave
 * behind, such as an unchanged version or an empty table.
 */
#include <future>
#include <thread>

#include "domain/cash/fixture_testing.h"

namespace velmora::cash {
namespace {

// ß gives a single "s", so "STRAßE" becomes "strase". An underscore is a separator in a name,
// although a typed code may contain one.
TEST(RegisterCode, DerivesCodesFromNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cassa Bar", "cassa-bar"},
      {"  Caffè & Gelati  ", "caffe-gelati"},
      {"Ñandú 2", "nandu-2"},
      {"STRAßE Ÿ", "strase-y"},
      {"!!! ---", "cassa"},
      {"ãb-õc", "b-c"},  // not folded: separators
      {"Cassa_1", "cassa-1"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // the dash at 40 is trimmed
      {std::string(45, 'x'), std::string(40, 'x')},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(RegisterCode(name), code) << name;
}

class Registers : public CashTest {
 protected:
  // Creates as the owner; without a code the service derives one from the name.
  RegisterView Create(std::string name, std::optional<std::string> code = std::nullopt) {
    return svc_->CreateRegister(ctx_, &owner_, "10.0.0.1", est_,
                                RegisterInput{.Code = std::move(code), .Name = std::move(name)});
  }
};

TEST_P(Registers, ListingMakesTheDefaultRegisterOnce) {
  // A viewer's listing is enough to create the row.
  const auto first = svc_->ListRegisters(ctx_, &viewer_, est_, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Code, "main");
  EXPECT_EQ(first[0].Name, "Cassa principale");
  EXPECT_TRUE(first[0].IsDefault && first[0].Active);
  EXPECT_EQ(first[0].Version, 1);
  EXPECT_FALSE(first[0].OpenSessionID);

  // Racing first calls in another establishment: one row, and nobody fails.
  auto e = store::NewEstablishmentDefaults(org_.ID, "mare", "Bagno Mare", kT0);
  store::InsertEstablishment(ctx_, *t_->db, e);
  const store::EstablishmentScope other(e.ID, org_.ID);
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each call its own thread; a deferred one would run only at get(), one
    // after the other, and nothing would race.
    runs.push_back(std::async(std::launch::async, [&] { return svc_->EnsureDefaultRegister(ctx_, *t_->db, other).ID; }));
  }
  std::set<std::string> ids;
  for (auto& r : runs) ids.insert(r.get());
  // The calls that lost the race must return the winner's ID, not the one they generated.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM cash_registers WHERE establishment_id = $1", {e.ID}), 1);

  const auto open = OpenMain();
  EXPECT_EQ(svc_->ListRegisters(ctx_, &cashier_, est_, false)[0].OpenSessionID, open.ID);
}

TEST_P(Registers, DerivedCodesTakeSuffixesGivenCodesDoNot) {
  EXPECT_EQ(Create("Cassa Bar").Code, "cassa-bar");
  EXPECT_EQ(Create("Cassa Bar").Code, "cassa-bar-2");
  // The "!" becomes a trailing dash and is trimmed, so this name has the same base as the two
  // before.
  EXPECT_EQ(Create("cassa bar!").Code, "cassa-bar-3");
  // Nothing has listed the registers here; "main" is taken because the first creation made the
  // default.
  ExpectIs([&] { Create("Altro", "main"); }, ErrRegisterCodeTaken);
  // The code is trimmed before it is stored, so the blanks don't make it a different one.
  ExpectIs([&] { Create("Altro", " cassa-bar "); }, ErrRegisterCodeTaken);
  EXPECT_EQ(Create("Spiaggia", "   ").Code, "spiaggia");  // blanks only: derived

  // A 40-character base cut to 38, its trailing dash dropped, before "-2".
  const std::string long_name = std::string(37, 'a') + " bcd";
  // Derivation stops at 40 characters: 37 letters, the dash and "bc"; the "d" is dropped.
  EXPECT_EQ(Create(long_name).Code, std::string(37, 'a') + "-bc");
  EXPECT_EQ(Create(long_name).Code, std::string(37, 'a') + "-2");

  auto created = Create("Chiosco");
  EXPECT_EQ(Audit(created.ID).at(0).first, "cash_register.created");
  // Active and order were left out of the input, so the entry shows their defaults, true and 0.
  EXPECT_EQ(Audit(created.ID).at(0).second,
            (json{{"code", "chiosco"}, {"name", "Chiosco"}, {"active", true}, {"sort_order", 0}}));
}

TEST_P(Registers, FiftyTakenSuffixesRefuseTheName) {
  // Takes "bar" and then "bar-2" to "bar-50", which uses up the 50 attempts.
  for (int k = 1; k <= 50; ++k) Create("Bar");
  // Shows that the last suffix was really reached, so the refusal below is due to the limit.
  EXPECT_EQ(Count("SELECT count(*) FROM cash_registers WHERE code = 'bar-50'"), 1);
  ExpectIs([&] { Create("Bar"); }, ErrRegisterCodeTaken);
}

TEST_P(Registers, InputIsCheckedFieldByField) {
  struct Case {
    RegisterInput in;
    std::vector<FieldError> want;
  };
  // 60 characters but 120 bytes: the limit counts code points, and this name must pass.
  const std::string accented60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "à";
    return s;
  }();
  // An input with two faults expects both messages, in the order the fields are checked. " Bar "
  // fails for its capital, not for its blanks, which are trimmed first.
  const Case cases[] = {
      {{.Name = "  "}, {{"name", "Indica il nome della cassa."}}},
      {{.Name = std::string(61, 'a'), .SortOrder = -1},
       {{"name", "Massimo 60 caratteri."}, {"sort_order", "L'ordine deve essere tra 0 e 10000."}}},
      {{.Name = "Bar", .SortOrder = 10001}, {{"sort_order", "L'ordine deve essere tra 0 e 10000."}}},
      {{.Code = " Bar ", .Name = "Bar"}, {{"code", "Codice cassa: lettere minuscole, cifre, - e _ (massimo 40)."}}},
      {{.Code = "-bar", .Name = "Bar"}, {{"code", "Codice cassa: lettere minuscole, cifre, - e _ (massimo 40)."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { svc_->CreateRegister(ctx_, &owner_, "", est_, c.in); }), c.want) << c.in.Name;
  }
  // Not even the default register exists, since validation comes before its creation.
  EXPECT_EQ(Count("SELECT count(*) FROM cash_registers"), 0);
  // The upper limits themselves are accepted, 60 characters and order 10000; the next creation
  // does the same for the lower limit 0.
  const auto ok = svc_->CreateRegister(ctx_, &owner_, "", est_,
                                       RegisterInput{.Name = accented60, .Active = false, .SortOrder = 10000});
  EXPECT_FALSE(ok.Active);
  EXPECT_EQ(ok.SortOrder, 10000);
  EXPECT_EQ(svc_->CreateRegister(ctx_, &owner_, "", est_, RegisterInput{.Name = "Zero", .SortOrder = 0}).SortOrder, 0);
}

TEST_P(Registers, UpdatesKeepTheCodeAndTheRules) {
  const auto bar = Create("Bar");
  // Passes a code that must be ignored and a name with blanks that must be trimmed; the omitted
  // active flag has to stay true.
  auto upd = svc_->UpdateRegister(ctx_, &owner_, "", est_, bar.ID, 1,
                                  RegisterInput{.Code = "other", .Name = " Bar grande ", .SortOrder = 3});
  EXPECT_EQ(upd.Code, "bar");
  EXPECT_EQ(upd.Name, "Bar grande");
  EXPECT_EQ(upd.SortOrder, 3);
  EXPECT_TRUE(upd.Active);
  EXPECT_EQ(upd.Version, 2);
  EXPECT_EQ(Audit(bar.ID).back().second["before"], (json{{"name", "Bar"}, {"active", true}, {"sort_order", 0}}));
  EXPECT_EQ(Audit(bar.ID).back().second["after"], (json{{"name", "Bar grande"}, {"active", true}, {"sort_order", 3}}));

  // The register is at version 2 by now, so expecting 1 is stale; the error carries the version a
  // caller needs to try again.
  try {
    svc_->UpdateRegister(ctx_, &owner_, "", est_, bar.ID, 1, RegisterInput{.Name = "Bar"});
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }

  const auto main = svc_->ListRegisters(ctx_, &owner_, est_, false)[0];
  // Without an expected version the check is skipped. The default can't be deactivated, but the
  // next call shows that it can be renamed.
  ExpectIs([&] { svc_->UpdateRegister(ctx_, &owner_, "", est_, main.ID, {}, RegisterInput{.Name = "X", .Active = false}); },
           ErrDefaultRegisterProtected);
  EXPECT_EQ(svc_->UpdateRegister(ctx_, &owner_, "", est_, main.ID, {}, RegisterInput{.Name = "Cassa 1"}).Name, "Cassa 1");

  // A register with an open session stays active and keeps its version.
  OpenOn("bar");
  ExpectIs([&] { svc_->UpdateRegister(ctx_, &owner_, "", est_, bar.ID, {}, RegisterInput{.Name = "Bar", .Active = false}); },
           ErrSessionAlreadyOpen);
  // The refusal comes after the row was updated inside the transaction, so version 2 proves that
  // the update was rolled back.
  const auto kept = svc_->GetRegister(ctx_, &owner_, est_, bar.ID);
  EXPECT_TRUE(kept.Active);
  EXPECT_EQ(kept.Version, 2);
  EXPECT_TRUE(kept.OpenSessionID);

  ExpectIs([&] { svc_->UpdateRegister(ctx_, &owner_, "", est_, store::NewID(), {}, RegisterInput{.Name = "X"}); },
           ErrRegisterNotFound);
}

TEST_P(Registers, OnlyARegisterWithoutHistoryIsDeleted) {
  const auto bar = Create("Bar");
  const auto kiosk = Create("Chiosco");
  const auto main = svc_->ListRegisters(ctx_, &owner_, est_, false)[0];
  ExpectIs([&] { svc_->DeleteRegister(ctx_, &owner_, "", est_, main.ID, {}); }, ErrDefaultRegisterProtected);

  const auto s = OpenOn("bar");
  // Closing doesn't free the register for deletion: the closed session is its history.
  svc_->Close(ctx_, &cashier_, "", est_, s.ID, {}, CloseInput{});
  ExpectIs([&] { svc_->DeleteRegister(ctx_, &owner_, "", est_, bar.ID, {}); }, ErrRegisterHasHistory);

  try {
    // Version 7 was never reached; the register must survive this for the deletion below to
    // succeed.
    svc_->DeleteRegister(ctx_, &owner_, "", est_, kiosk.ID, 7);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  svc_->DeleteRegister(ctx_, &owner_, "", est_, kiosk.ID, 1);
  // The audit trail can still be read after its register is gone.
  EXPECT_EQ(Audit(kiosk.ID).back(), (std::pair<std::string, json>{"cash_register.deleted",
                                                                   json{{"code", "chiosco"}, {"name", "Chiosco"}}}));
  ExpectIs([&] { svc_->DeleteRegister(ctx_, &owner_, "", est_, kiosk.ID, {}); }, ErrRegisterNotFound);
  // Still the shared not-found kind, which the problem writer answers.
  ExpectIs([&] { svc_->DeleteRegister(ctx_, &owner_, "", est_, kiosk.ID, {}); }, configerr::ErrConfigNotFound);
  ExpectIs([&] { svc_->GetRegister(ctx_, &owner_, est_, kiosk.ID); }, configerr::ErrConfigNotFound);
}

TEST_P(Registers, PermissionsDecide) {
  // A cashier may see the establishment but not configure it, hence forbidden; a stranger is told
  // that it was not found.
  ExpectIs([&] { svc_->CreateRegister(ctx_, &cashier_, "", est_, RegisterInput{.Name = "Bar"}); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->ListRegisters(ctx_, &stranger_, est_, false); }, ErrEstablishmentNotFound);
  EXPECT_EQ(svc_->ListRegisters(ctx_, &cashier_, est_, true).size(), 1u);
  const auto inactive = svc_->CreateRegister(ctx_, &owner_, "", est_, RegisterInput{.Name = "Vecchia", .Active = false});
  // Only "main" is left, because the inactive register is hidden unless asked for.
  EXPECT_EQ(svc_->ListRegisters(ctx_, &viewer_, est_, false).size(), 1u);
  EXPECT_EQ(svc_->ListRegisters(ctx_, &viewer_, est_, true).back().ID, inactive.ID);
}

// Runs the TEST_P cases once per store dialect; the derivation test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, Registers, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::cash
