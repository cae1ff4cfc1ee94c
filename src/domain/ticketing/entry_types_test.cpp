/*
 * Exercises the entry ticket types through the service on a real test database: creation, listing
 * and reading, validation findings, conflicts, versioned updates and deletion. Packs, zones and
 * sales are inserted with plain SQL, while the types themselves are created by the service calls
 * under test. Rejected calls are followed by checks that no row, version or audit record came of
 * them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "domain/configerr/testing.h"
#include "domain/ticketing/service.h"
#include "errors/testing.h"
#include "store/ids.h"

namespace velmora::ticketing {
namespace {

using configerr::FieldError;
using configerr::testing::FieldsOf;
using errors::ExpectIs;

class EntryTypesTest : public auth::testing::EstablishmentWorld {
 protected:
  void SetUp() override {
    EstablishmentWorld::SetUp();
    // A skip raised in the base SetUp just returns from that function, so this one has to stop by
    // itself before using a database that may not be there.
    if (IsSkipped()) return;
    other_ = Est(org_, "mare");
    // The service shares the world's clock and audit writer; the remaining dependencies stay null
    // because the entry type methods do not use them.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, audit_, nullptr, nullptr, nullptr});
    pack_ = Pack(est_, "ING");
    zone_ = Zone(est_, "ING", "quantity");
  }

  // Takes the scope as a parameter so that a test can also place a pack in the other
  // establishment.
  std::string Pack(const store::EstablishmentScope& s, const std::string& code) {
    auto id = store::NewID();
    db().Exec(ctx_, "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
              {id, s.ID(), code, auth::testing::kT0});
    return id;
  }
  // The mode is free to choose because validation accepts "quantity" and refuses the others tried
  // here.
  std::string Zone(const store::EstablishmentScope& s, const std::string& code, const std::string& mode) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $5)",
              {id, s.ID(), code, mode, auth::testing::kT0});
    return id;
  }
  // Gives the pack a booking line, with the customer and booking that the line refers to inserted
  // first. The booking is cancelled on purpose: even then the pack must count as sold and block
  // the deletion of its type.
  void Sell(const std::string& pack) {
    auto customer = store::NewID(), booking = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) "
              "VALUES ($1, $2, 'Rossi', $3, $3)",
              {customer, est_.ID(), auth::testing::kT0});
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, created_at, updated_at) VALUES ($1, $2, 'E1', $3, 'desk', 'cancelled', '2026-07-01', "
              "'2026-07-01', 'FULL', 'day', $4, $4)",
              {booking, est_.ID(), customer, auth::testing::kT0});
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
              "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', $6, $6)",
              {store::NewID(), est_.ID(), booking, pack, zone_, auth::testing::kT0});
  }

  // Builds an input that passes validation as it stands, so a test changes just the field it is
  // about. An empty pack means the default pack_, which can serve one type; a second type needs a
  // pack of its own.
  EntryTypeInput Input(std::string code, std::string pack = "") {
    EntryTypeInput in;
    in.Code = std::move(code);
    in.Name = {{"it", "Intero"}};
    in.PackID = pack.empty() ? pack_ : pack;
    in.ZoneID = zone_;
    return in;
  }
  store::EntryTicketType Create(EntryTypeInput in) {
    return svc_->CreateEntryType(ctx_, &owner_, "198.51.100.7", est_.ID(), std::move(in));
  }
  // Expects f to throw a configuration conflict whose message contains text. ADD_FAILURE does not
  // throw, so a missing conflict is reported once and not caught below.
  static void ExpectConflict(const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no conflict: " << text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(std::current_exception(), configerr::ErrConfigConflict)) << e.what();
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }

  // An empty scope until SetUp assigns the real one.
  store::EstablishmentScope other_{"", ""};
  std::unique_ptr<Service> svc_;
  std::string pack_, zone_;
};

TEST_P(EntryTypesTest, CreateListReadAndAudit) {
  EXPECT_TRUE(svc_->ListEntryTypes(ctx_, &viewer_, est_.ID()).empty());
  auto in = Input("adulto");
  // Moves this type behind the next one, which keeps the default sort order of 0. The list below
  // must therefore start with b although a was created first.
  in.SortOrder = 2;
  auto a = Create(in);
  EXPECT_EQ(a.Version, 1);
  EXPECT_TRUE(a.Active);
  EXPECT_TRUE(a.Description.empty());
  auto b = Create(Input("bimbo", Pack(est_, "B")));
  auto list = svc_->ListEntryTypes(ctx_, &viewer_, est_.ID());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.ID);
  EXPECT_EQ(list[1].ID, a.ID);
  auto got = svc_->GetEntryType(ctx_, &viewer_, est_.ID(), a.ID);
  EXPECT_EQ(got.Code, "adulto");
  EXPECT_EQ(got.Name, (store::I18nText{{"it", "Intero"}}));
  ExpectIs([&] { svc_->GetEntryType(ctx_, &viewer_, est_.ID(), store::NewID()); }, ErrEntryTypeNotFound, "unknown");
  // The id exists, but in another establishment: it must look the same as an unknown one. The
  // check uses the general not-found error, which the ticketing errors match as well.
  ExpectIs([&] { svc_->GetEntryType(ctx_, &viewer_, other_.ID(), a.ID); }, configerr::ErrConfigNotFound,
           "other establishment");
  // The input is valid, so the refusal below can come from the viewer's missing permission alone.
  auto x = Input("x", Pack(est_, "X"));
  ExpectIs([&] { svc_->CreateEntryType(ctx_, &viewer_, "", est_.ID(), x); }, auth::ErrForbidden, "viewer");
  ExpectIs([&] { svc_->ListEntryTypes(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated, "no principal");
}

TEST_P(EntryTypesTest, ValidationFindingsInOrder) {
  auto seat = Zone(est_, "A", "seat"), zone = Zone(est_, "Z", "zone");
  // One edit to a valid input and the exact findings it must produce, in order.
  struct Case {
    std::string name;
    std::function<void(EntryTypeInput&)> edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"upper case", [](auto& in) { in.Code = "Adulto"; }, {{"code", "Minuscole, cifre, - e _ (massimo 40 caratteri)."}}},
      {"blank", [](auto& in) { in.Code = "a b"; }, {{"code", "Minuscole, cifre, - e _ (massimo 40 caratteri)."}}},
      {"leading dash", [](auto& in) { in.Code = "-a"; }, {{"code", "Minuscole, cifre, - e _ (massimo 40 caratteri)."}}},
      {"leading underscore", [](auto& in) { in.Code = "_a"; }, {{"code", "Minuscole, cifre, - e _ (massimo 40 caratteri)."}}},
      {"41 characters", [](auto& in) { in.Code = std::string(41, 'a'); }, {{"code", "Minuscole, cifre, - e _ (massimo 40 caratteri)."}}},
      {"no name", [](auto& in) { in.Name = {}; }, {{"name", "Indica il nome (almeno in italiano)."}}},
      {"empty and long name entries", [](auto& in) { in.Name = {{"en", ""}, {"it", std::string(201, 'n')}}; },
       {{"name.en", "Nome vuoto o troppo lungo."}, {"name.it", "Nome vuoto o troppo lungo."}}},
      {"long description", [](auto& in) { in.Description = store::I18nText{{"it", std::string(201, 'd')}}; },
       {{"description.it", "Massimo 200 caratteri."}}},
      {"no pack, unknown zone", [](auto& in) { in.PackID = ""; in.ZoneID = store::NewID(); },
       {{"pack_id", "Campo obbligatorio."}, {"zone_id", "Zona inesistente."}}},
      {"unknown pack, no zone", [](auto& in) { in.PackID = store::NewID(); in.ZoneID = ""; },
       {{"pack_id", "Pack inesistente."}, {"zone_id", "Campo obbligatorio."}}},
      {"seat zone", [&](auto& in) { in.ZoneID = seat; },
       {{"zone_id", "Serve una zona a quantità (la sua capienza giornaliera è il pool della zona)."}}},
      {"zone zone", [&](auto& in) { in.ZoneID = zone; },
       {{"zone_id", "Serve una zona a quantità (la sua capienza giornaliera è il pool della zona)."}}},
      {"pack of another establishment", [&](auto& in) { in.PackID = Pack(other_, "O"); },
       {{"pack_id", "Pack inesistente."}}},
  };
  for (auto& c : cases) {
    auto in = Input("adulto");
    c.edit(in);
    // The whole list is compared, so an extra finding, a missing one or a changed order fails the
    // case, which is named in the message.
    EXPECT_EQ(FieldsOf([&] { Create(in); }), c.want) << c.name;
  }
  // None of the rejected inputs may have left a row behind.
  EXPECT_EQ(Count("entry_ticket_types"), 0);

  // The edges that pass: 40 characters of code, an English name only, 200 characters of text.
  auto in = Input(std::string(40, 'a'));
  // Despite the wording of the name message, Italian is not required: one non-empty language is
  // enough.
  in.Name = {{"en", std::string(200, 'n')}};
  in.Description = store::I18nText{{"it", std::string(200, 'd')}};
  EXPECT_NO_THROW(Create(in));
}

TEST_P(EntryTypesTest, ConflictsUpdatesAndDeletion) {
  auto a = Create(Input("adulto"));
  auto other_pack = Pack(est_, "R");
  // The first call repeats the code with a free pack, the second uses a new code with the taken
  // pack; either clash alone is enough for the same conflict.
  ExpectConflict([&] { Create(Input("adulto", other_pack)); }, "esiste già un tipo con questo codice o con questo pack");
  ExpectConflict([&] { Create(Input("ridotto")); }, "esiste già un tipo con questo codice o con questo pack");
  auto b = Create(Input("ridotto", other_pack));

  EntryTypePatch move;
  // pack_ already belongs to a, so moving b onto it must fail and leave b on other_pack.
  move.PackID = pack_;
  ExpectConflict([&] { svc_->UpdateEntryType(ctx_, &owner_, "", est_.ID(), b.ID, move); },
                 "esiste già un tipo con questo pack");

  EntryTypePatch patch;
  patch.Name = store::I18nText{{"en", "Full"}};
  patch.Active = false;
  patch.ExpectedVersion = 1;
  auto changed = svc_->UpdateEntryType(ctx_, &owner_, "", est_.ID(), a.ID, patch);
  EXPECT_EQ(changed.Version, 2);
  EXPECT_EQ(changed.Name, (store::I18nText{{"en", "Full"}}));  // the whole map replaced
  EXPECT_FALSE(changed.Active);
  EXPECT_EQ(changed.Code, "adulto");
  // The same patch again still expects version 1, but the first update made it 2; the error has to
  // carry that current version.
  try {
    svc_->UpdateEntryType(ctx_, &owner_, "", est_.ID(), a.ID, patch);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  EntryTypePatch loose;
  // Without an expected version the update is accepted on whatever version is stored, here raising
  // it from 2 to 3.
  loose.SortOrder = 5;
  EXPECT_EQ(svc_->UpdateEntryType(ctx_, &owner_, "", est_.ID(), a.ID, loose).Version, 3);
  EntryTypePatch bad;
  // A present but empty map is a change, unlike an absent one: it would clear the name and is
  // refused by validation.
  bad.Name = store::I18nText{};
  EXPECT_EQ(FieldsOf([&] { svc_->UpdateEntryType(ctx_, &owner_, "", est_.ID(), a.ID, bad); }),
            (std::vector<FieldError>{{"name", "Indica il nome (almeno in italiano)."}}));
  EXPECT_EQ(svc_->GetEntryType(ctx_, &viewer_, est_.ID(), a.ID).Version, 3);

  // From here on type a cannot be deleted, while b, whose pack was never sold, still can.
  Sell(pack_);
  ExpectConflict([&] { svc_->DeleteEntryType(ctx_, &owner_, "", est_.ID(), a.ID); },
                 "il tipo ha già biglietti venduti, disattivalo invece di eliminarlo");
  svc_->DeleteEntryType(ctx_, &owner_, "", est_.ID(), b.ID);
  ExpectIs([&] { svc_->DeleteEntryType(ctx_, &owner_, "", est_.ID(), b.ID); }, ErrEntryTypeNotFound, "gone");
  // The viewer gets the permission error and not the sales conflict, because authorization comes
  // before the type is read.
  ExpectIs([&] { svc_->DeleteEntryType(ctx_, &viewer_, "", est_.ID(), a.ID); }, auth::ErrForbidden, "viewer");

  // Ordered by id, and the test relies on that being the order in which the records were written.
  auto rows = db().Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_type = 'entry_ticket_type' ORDER BY id");
  std::vector<std::string> actions;
  nlohmann::json last;
  while (auto r = rows.Next()) {
    actions.push_back(r->Get<std::string>(0));
    last = nlohmann::json::parse(r->Get<std::string>(1));
  }
  // Two creations, two updates and one deletion: the conflicts, the stale and invalid patches and
  // the refused deletions must not appear.
  EXPECT_EQ(actions, (std::vector<std::string>{"entry_ticket_type.created", "entry_ticket_type.created",
                                               "entry_ticket_type.updated", "entry_ticket_type.updated",
                                               "entry_ticket_type.deleted"}));
  // The last record is the deletion of b and shows its stored values: still other_pack after the
  // failed move, active and with sort order 0.
  EXPECT_EQ(last, (nlohmann::json{{"code", "ridotto"}, {"pack_id", other_pack}, {"zone_id", zone_},
                                  {"active", true}, {"sort_order", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, EntryTypesTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
