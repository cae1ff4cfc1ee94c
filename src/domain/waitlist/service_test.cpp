/*
 * Runs the desk side of the waitlist service against a test database: settings, then creating,
 * ordering, listing, changing and removing entries. Each test calls the service through the shared
 * fixture, then reads rows, holds or audit counts back to show what was stored and what a refusal
 * left untouched. Input errors are compared as exact ordered lists of field and message, while
 * conflicts are told apart by the identity of the error. Audit counts serve as the proof that a
 * refused call wrote nothing.
 */
#include <gtest/gtest.h>

#include "domain/waitlist/fixture_testing.h"
#include "errors/errors.h"
#include "errors/testing.h"

namespace velmora::waitlist {
namespace {

using testing::FieldsOf;
using testing::D;
using testing::WaitlistTest;
using Fields = std::vector<configerr::FieldError>;

// An empty subclass gives these tests a suite name of their own, so the instantiation at the end
// can run them once per database dialect.
class Entries : public WaitlistTest {};

TEST_P(Entries, SettingsStartAtTheDefaultsAndCountVersionsFromThem) {
  auto s = svc_->GetSettings(ctx_, &owner_, est());
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.PublicJoin);
  EXPECT_TRUE(s.AutoOffer);
  EXPECT_EQ(s.OfferHoldMinutes, 120);
  EXPECT_EQ(s.Version, 1);
  // Version 1 is in force before anything has been saved, so expecting 2 is already a conflict.
  // The first save must therefore name 1, and it returns 2.
  errors::ExpectIs([&] { svc_->UpdateSettings(ctx_, &owner_, est(), 2, "", s); }, configerr::ErrVersionConflict);
  s.PublicJoin = true;
  EXPECT_EQ(svc_->UpdateSettings(ctx_, &owner_, est(), 1, "", s).Version, 2);
  // Saving identical values still raises the version, here from 2 to 3.
  EXPECT_EQ(svc_->UpdateSettings(ctx_, &owner_, est(), 2, "", s).Version, 3);
  EXPECT_TRUE(svc_->GetSettings(ctx_, &owner_, est()).PublicJoin);
  // These are the nearest values outside the accepted range of 5 to 10080. Passing no expected
  // version leaves the range check as the only possible refusal.
  for (int minutes : {4, 10081}) {
    s.OfferHoldMinutes = minutes;
    EXPECT_EQ(FieldsOf([&] { svc_->UpdateSettings(ctx_, &owner_, est(), std::nullopt, "", s); }),
              (Fields{{"offer_hold_minutes", "Tra 5 e 10080 minuti."}}));
  }
  // Two saves went through; the version conflict and both range errors left no audit row.
  EXPECT_EQ(AuditCount("waitlist.settings_updated"), 2);
}

TEST_P(Entries, CreateRefusesEveryBadFieldAtOnce) {
  // A spot in a second zone lets a case pair a spot that exists with a request for a different
  // zone, which gives another message than an unknown spot.
  const auto other_zone = CategoryZone("back", "B");
  const auto spot_b = AddSpot("B1", other_zone.ID);
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    Fields want;
  };
  // The wanted lists are exact, so a case also proves that no further error appears: missing days
  // give a single error on ends_on. One field can carry two errors, as with the stay that is both
  // past and 515 days long. The length limit excludes 200 itself, so the longest accepted stay has
  // 199 days between first and last.
  const std::vector<Case> cases = {
      {"missing days", [](Input& in) { in.StartsOn = {}; }, {{"ends_on", "La data finale non può precedere quella iniziale."}}},
      {"past and too long",
       [](Input& in) {
         in.StartsOn = D("2025-01-01");
         in.EndsOn = D("2026-05-31");
       },
       {{"ends_on", "Il periodo richiesto è già passato."}, {"ends_on", "Al massimo 200 giorni."}}},
      {"200 days apart", [](Input& in) { in.EndsOn = in.StartsOn.AddDays(200); }, {{"ends_on", "Al massimo 200 giorni."}}},
      {"slots, quantity, channel, note",
       [](Input& in) {
         in.Slots = "EVENING";
         in.Quantity = 21;
         in.Channel = "phone";
         in.Note = std::string(1001, 'x');
       },
       {{"slots", "Fasce non valide."},
        {"quantity", "Quantità tra 1 e 20."},
        {"channel", "Canale non valido."},
        {"note", "Massimo 1000 caratteri."}}},
      {"no pack", [](Input& in) { in.PackID.clear(); }, {{"pack_id", "Campo obbligatorio."}}},
      {"unknown pack and zone",
       [](Input& in) {
         in.PackID = store::NewID();
         in.ZoneID = store::NewID();
       },
       {{"pack_id", "Pack inesistente o non attivo."}, {"zone_id", "Zona inesistente."}}},
      {"unknown spot", [](Input& in) { in.SpotID = store::NewID(); }, {{"spot_id", "Postazione inesistente."}}},
      {"spot of another zone", [&](Input& in) { in.SpotID = spot_b; },
       {{"spot_id", "La postazione non appartiene alla zona indicata."}}},
      {"spot with two places",
       [&](Input& in) {
         in.SpotID = spot_;
         in.Quantity = 2;
       },
       {{"quantity", "Con una postazione indicata la quantità è 1."}}},
      {"unknown customer", [](Input& in) { in.CustomerID = store::NewID(); }, {{"customer_id", "Cliente inesistente."}}},
  };
  // Each case changes a fresh request, so one case's bad values can't leak into the next.
  for (const auto& c : cases) {
    auto in = Request();
    in.Channel = "desk";
    c.change(in);
    EXPECT_EQ(FieldsOf([&] { Add(in); }), c.want) << c.name;
  }
  EXPECT_TRUE(store::WaitingQueue(ctx_, db(), a_, 10).empty());
}

TEST_P(Entries, IdsOfAnotherEstablishmentAreUnknownHere) {
  // The second establishment's customer, pack and zone never reach an entry of the first.
  const std::string customer_b = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, updated_at) "
            "VALUES ($1, $2, 'Bea', 'Verdi', 'bea verdi', $3, $3)",
            {customer_b, b_.ID(), created_});
  EXPECT_EQ(FieldsOf([&] { Add(Request("2026-07-10", "2026-07-12", customer_b)); }),
            (Fields{{"customer_id", "Cliente inesistente."}}));
  const auto entry = Add();
  // The entry exists, but looked up under the other establishment it gives the same error as an
  // unknown id.
  errors::ExpectIs([&] { svc_->Get(ctx_, &owner_, b_.ID(), entry.ID); }, ErrEntryNotFound);
}

TEST_P(Entries, ChannelQuantityAndPriorityRules) {
  auto in = Request();
  in.Channel = "desk";
  in.Note = "  vicino al bar  ";
  const auto first = Add(in);
  EXPECT_EQ(first.Channel, "desk");
  EXPECT_EQ(first.Quantity, 1);
  EXPECT_EQ(first.Slots, "FULL");
  EXPECT_EQ(first.Note, "vicino al bar");
  EXPECT_EQ(first.Priority, 10);
  EXPECT_EQ(first.Position, 1);
  EXPECT_EQ(first.CustomerDisplayName, "Rossi Anna");
  EXPECT_FALSE(first.AccessTokenHash);

  // The key's principal decides the channel: the request says desk, yet the entry is stored as
  // api.
  auto by_key = Request();
  by_key.Channel = "desk";
  const auto second = svc_->Create(ctx_, &api_key_, est(), by_key);
  EXPECT_EQ(second.Channel, "api");
  EXPECT_EQ(second.Priority, 20);
  auto online = Request();
  online.Channel = "online";
  EXPECT_EQ(Add(online).Channel, "online");

  // Reorder numbers the listed entries 10, 20 and so on in the given order. The online entry is
  // not listed and keeps 30, so the next one added gets 40.
  svc_->Reorder(ctx_, &owner_, est(), {second.ID, first.ID}, "");
  EXPECT_EQ(Row(second.ID).Priority, 10);
  EXPECT_EQ(Row(first.ID).Priority, 20);
  EXPECT_EQ(Add().Priority, 40) << "the highest open priority (30) plus 10";
  // A limit of 0 does not mean an empty page: all four entries come back, in queue order.
  auto page = svc_->List(ctx_, &owner_, est(), "", 0, {});
  ASSERT_EQ(page.Items.size(), 4u);
  EXPECT_EQ(page.Items[0].ID, second.ID);
  EXPECT_EQ(page.Items[1].ID, first.ID);
  EXPECT_EQ(page.Items[1].Position, 2);

  Settings(false, false, true);
  errors::ExpectIs([&] { Add(); }, ErrDisabled);
}

TEST_P(Entries, ReorderRefusesBadListsAndChangesNothingForAnUnknownId) {
  const auto a = Add();
  const auto b = Add();
  EXPECT_EQ(FieldsOf([&] { svc_->Reorder(ctx_, &owner_, est(), {}, ""); }),
            (Fields{{"entry_ids", "Da 1 a 1000 iscrizioni."}}));
  // The same id 1001 times breaks both rules, but only the size error is reported, so the size is
  // checked before repeats.
  EXPECT_EQ(FieldsOf([&] { svc_->Reorder(ctx_, &owner_, est(), std::vector<std::string>(1001, a.ID), ""); }),
            (Fields{{"entry_ids", "Da 1 a 1000 iscrizioni."}}));
  EXPECT_EQ(FieldsOf([&] { svc_->Reorder(ctx_, &owner_, est(), {a.ID, b.ID, a.ID}, ""); }),
            (Fields{{"entry_ids", "Iscrizione ripetuta."}}));
  // The known id comes first on purpose: it would get priority 10 before the unknown one fails.
  // Finding 20 afterwards shows that the call is all or nothing.
  EXPECT_THROW(svc_->Reorder(ctx_, &owner_, est(), {b.ID, store::NewID()}, ""), errors::Error);
  EXPECT_EQ(Row(b.ID).Priority, 20) << "the whole reorder rolled back";
  EXPECT_EQ(AuditCount("waitlist.reordered"), 0);
}

TEST_P(Entries, ListFiltersAndAQueryWithoutMatchesIsEmpty) {
  const auto july = Add();
  Add(Request("2026-08-01", "2026-08-03"));
  // The range matches by overlap, not containment: the July stay ends on the 12th, so it meets a
  // range starting on the 11th.
  Filter f;
  f.From = D("2026-07-11");
  f.To = D("2026-07-20");
  auto page = svc_->List(ctx_, &owner_, est(), "", 50, f);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, july.ID);
  EXPECT_EQ(svc_->List(ctx_, &owner_, est(), "", 50, {.Query = "rossi"}).Items.size(), 2u);
  // A search that finds nobody must give an empty page, not fall back to the unfiltered list.
  EXPECT_TRUE(svc_->List(ctx_, &owner_, est(), "", 50, {.Query = "nessuno"}).Items.empty());
  EXPECT_EQ(FieldsOf([&] { svc_->List(ctx_, &owner_, est(), "not-a-cursor", 50, {}); }),
            (Fields{{"cursor", "Cursore non valido."}}));
}

TEST_P(Entries, UpdateKeepsTheStayWhileAnOfferIsPending) {
  auto e = Add();
  // An empty string in a patch clears the field, while an unset member leaves it as it was.
  Patch p;
  p.ZoneID = "";
  p.Note = " chiamare ";
  auto changed = svc_->Update(ctx_, &owner_, est(), e.ID, e.Version, p);
  EXPECT_FALSE(changed.ZoneID);
  EXPECT_EQ(changed.Note, "chiamare");
  EXPECT_EQ(changed.Version, 2);
  // The first update moved the entry to version 2, so repeating it with 1 is stale and must throw.
  EXPECT_THROW(svc_->Update(ctx_, &owner_, est(), e.ID, 1, p), errors::Error);

  svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "");
  // Priority doesn't touch the stay the offer holds, so it may change while the offer is pending;
  // the dates may not.
  Patch prio;
  prio.Priority = 5;
  EXPECT_EQ(svc_->Update(ctx_, &owner_, est(), e.ID, std::nullopt, prio).Priority, 5);
  Patch days;
  days.EndsOn = D("2026-07-15");
  // The error is caught by hand because one exception has to match two identities, the specific
  // one and the general configuration conflict.
  try {
    svc_->Update(ctx_, &owner_, est(), e.ID, std::nullopt, days);
    ADD_FAILURE() << "a stay change while offered";
  } catch (const std::exception& err) {
    EXPECT_TRUE(errors::Is(err, ErrRevokeFirst));
    EXPECT_TRUE(errors::Is(err, configerr::ErrConfigConflict));
  }
  EXPECT_EQ(Row(e.ID).EndsOn, D("2026-07-12"));
  EXPECT_EQ(AuditCount("waitlist.updated"), 2);
}

TEST_P(Entries, RemovingAnOfferedEntryRevokesItsOfferAndFreesTheHold) {
  auto e = Add();
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "");
  ASSERT_TRUE(HoldOpen(o.HoldID));
  svc_->Remove(ctx_, &owner_, est(), e.ID, std::nullopt, "");
  // Removal keeps the row with a final status but drops its token hash, and the offer and its hold
  // are closed along with it.
  const auto row = Row(e.ID);
  EXPECT_EQ(row.Status, "removed");
  EXPECT_FALSE(row.AccessTokenHash);
  EXPECT_TRUE(row.RemovedAt);
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, o.ID).Status, "revoked");
  EXPECT_FALSE(HoldOpen(o.HoldID));
  // A final entry is left alone: no second audit row.
  svc_->Remove(ctx_, &owner_, est(), e.ID, std::nullopt, "");
  EXPECT_EQ(AuditCount("waitlist.removed"), 1);
  EXPECT_EQ(AuditCount("waitlist.offer_closed"), 1);
}

// Every test above runs once for each dialect the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, Entries, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::waitlist
