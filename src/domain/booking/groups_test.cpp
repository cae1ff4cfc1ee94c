/*
 * Runs the agreement, partner and group steps against a test database, once for each dialect. The
 * fixture stores two partners and two agreements in establishment a_, and the tests hand the steps
 * a booking and an input, then check the changed booking, the diff and the errors. The steps write
 * to the caller's copy, so outside the verification test the bookings exist only in memory. A diff
 * is reused only where nothing should be added to it, since an earlier entry would hide the result
 * of a later call.
 */
#include "domain/booking/groups.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "store/partners.h"
#include "store/bookings_fixture_testing.h"
#include "store/users.h"

namespace velmora::booking {
namespace {

using configerr::FieldError;
using configerr::ValidationError;

// The ids cover the cases the steps tell apart: an active and an inactive partner, an agreement
// tied to the active one and an agreement tied to none.
class Groups : public store::BookingFixture {
 protected:
  void SetUp() override {
    store::BookingFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the inserts
    // below would run in a test that is already skipped.
    if (IsSkipped()) return;
    hotel_ = AddPartner("Hotel Sole", true);
    closed_ = AddPartner("Hotel Chiuso", false);
    // The partner has to be stored first, because the agreement row carries its id.
    agreement_ = AddAgreement("partner", hotel_);
    open_agreement_ = AddAgreement("", std::nullopt);
  }

  // Writes the row straight through the store, so an inactive partner can be set up without
  // passing any rule of the booking steps.
  std::string AddPartner(std::string name, bool active) {
    store::Partner p;
    p.ID = store::NewID();
    p.Name = std::move(name);
    p.Kind = "struttura_ricettiva";
    p.Active = active;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = store::kT0;
    store::InsertPartner(ctx_, db(), a_, p);
    return p.ID;
  }

  // An empty target or an absent partner is bound as an empty Value instead of an empty string.
  // Both timestamps reuse parameter $5, which is why five arguments fill eight columns.
  std::string AddAgreement(std::string target, std::optional<std::string> partner) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO agreements (id, establishment_id, name, action, target, partner_id, created_at, updated_at) "
              "VALUES ($1, $2, 'Convenzione', '{}', $3, $4, $5, $5)",
              {id, a_.ID(), target.empty() ? store::Value() : store::Value(target),
               partner ? store::Value(*partner) : store::Value(), store::kT0});
    return id;
  }

  // The field errors of the step, none when it passed.
  std::vector<FieldError> Apply(store::Booking& b, const GroupInput& in, nlohmann::json* diff = nullptr) {
    // Only a ValidationError becomes a result. Any other exception leaves the helper and fails the
    // test, so a database error cannot pass for a field error.
    try {
      applyGroup(ctx_, db(), a_, b, in, diff);
    } catch (const ValidationError& e) {
      return e.Fields();
    }
    return {};
  }

  std::string hotel_, closed_, agreement_, open_agreement_;
};

TEST_P(Groups, NormalisesAndRecordsOnlyRealChanges) {
  store::Booking b;
  GroupInput in;
  in.GroupName = "  Gita   della\tscuola ";
  in.GroupOrigin = "Bergamo";
  in.PartyAdults = 2;
  // Blank entries are dropped and inner runs of spaces shrink to one, so these four entries leave
  // two names.
  in.GuestNames = std::vector<std::string>{"  Anna  Rossi", "", "   ", "Luca"};
  nlohmann::json diff = nlohmann::json::object();
  ASSERT_TRUE(Apply(b, in, &diff).empty());
  EXPECT_EQ(b.GroupName, "Gita della scuola");
  EXPECT_EQ(b.GuestNames, (std::vector<std::string>{"Anna Rossi", "Luca"}));
  // The array is compared in order, so the fields must be recorded in this sequence and not in the
  // order of assignment or of the alphabet.
  EXPECT_EQ(diff["group_fields"],
            nlohmann::json({"group_name", "group_origin", "party_adults", "guest_names"}));

  // The same values again, in either form: no change of name, origin or party.
  GroupInput again;
  again.GroupName = "Gita della scuola";
  again.GroupOrigin = " Bergamo ";
  again.PartyAdults = 2;
  // A fresh diff is needed, since the first one already holds group_fields. The guest names are
  // left out of this input, and a field that is not given counts as unchanged.
  nlohmann::json diff2 = nlohmann::json::object();
  ASSERT_TRUE(Apply(b, again, &diff2).empty());
  EXPECT_FALSE(diff2.contains("group_fields"));
}

// Each row changes an empty input and lists the exact errors it must give, path and message, in
// order. An empty list means the input is accepted, which pins the limit from its valid side.
TEST_P(Groups, FieldErrors) {
  std::vector<std::string> fifty_one(51, "Nome");
  std::vector<std::string> fifty_with_blanks(50, "Nome");
  // These are 60 entries but only 50 names: the limit of 50 is applied after the blanks are
  // dropped, so the list passes.
  fifty_with_blanks.insert(fifty_with_blanks.end(), 10, " ");
  struct Case {
    const char* name;
    std::function<void(GroupInput&)> set;
    std::vector<FieldError> want;
  } cases[] = {
      {"long name", [](GroupInput& in) { in.GroupName = std::string(101, 'x'); },
       {{"group_name", "Massimo 100 caratteri."}}},
      {"name of 100 accented characters",
       [](GroupInput& in) {
         std::string s;
         // The letter takes two bytes in UTF-8, so the name is 200 bytes long and still passes:
         // the limit of 100 counts characters, not bytes.
         for (int i = 0; i < 100; ++i) s += "è";
         in.GroupName = s;
       },
       {}},
      {"long origin", [](GroupInput& in) { in.GroupOrigin = std::string(201, 'x'); },
       {{"group_origin", "Massimo 200 caratteri."}}},
      {"adults", [](GroupInput& in) { in.PartyAdults = 1000; }, {{"party_adults", "Tra 0 e 999."}}},
      {"children", [](GroupInput& in) { in.PartyChildren = -1; }, {{"party_children", "Tra 0 e 999."}}},
      {"51 guests", [&](GroupInput& in) { in.GuestNames = fifty_one; }, {{"guest_names", "Al massimo 50 nomi."}}},
      {"50 guests among blanks", [&](GroupInput& in) { in.GuestNames = fifty_with_blanks; }, {}},
      {"long guest", [](GroupInput& in) { in.GuestNames = std::vector<std::string>{std::string(101, 'x')}; },
       {{"guest_names", "Ogni nome al massimo 100 caratteri."}}},
      {"percent 0",
       [&](GroupInput& in) {
         // The partner is set so that the missing-partner error cannot join the one under test.
         in.PartnerID = hotel_;
         in.PartnerShare = PartnerShareInput{"percent", 0};
       },
       {{"partner_share.percent", "Percentuale tra 0 e 100."}}},
      {"percent 10000",
       [&](GroupInput& in) {
         in.PartnerID = hotel_;
         // 10000 passes, so this field does not count whole percent points, whatever the 100 in
         // the message of the row above suggests. Code that fills it must not pass 100 for the
         // whole price without checking the unit.
         in.PartnerShare = PartnerShareInput{"percent", 10000};
       },
       {}},
      {"amount 0",
       [&](GroupInput& in) {
         in.PartnerID = hotel_;
         in.PartnerShare = PartnerShareInput{"amount", 0};
       },
       {{"partner_share.amount", "Importo maggiore di zero (in centesimi)."}}},
      {"share type", [](GroupInput& in) { in.PartnerShare = PartnerShareInput{"half", 1}; },
       {{"partner_share.type", "Usa none, full, percent o amount."}}},
      {"full share without partner", [](GroupInput& in) { in.PartnerShare = PartnerShareInput{"full", 0}; },
       {{"partner_share", "La quota a carico del partner richiede il partner."}}},
      {"full share with partner",
       [&](GroupInput& in) {
         // The same share as in the row above, now with a partner: only the partner's absence made
         // it fail.
         in.PartnerID = hotel_;
         in.PartnerShare = PartnerShareInput{"full", 0};
       },
       {}},
      {"stay with one day",
       [](GroupInput& in) { in.PartnerStay = DateRange{calendar::Date::Parse("2026-07-01"), {}}; },
       {{"partner_guest_stay", "Indica dal e al, con la fine non prima dell'inizio."}}},
      {"stay backwards",
       [](GroupInput& in) {
         // Both dates are present here but the end comes before the start, and the error is the
         // same as for a missing end.
         in.PartnerStay = DateRange{calendar::Date::Parse("2026-07-05"), calendar::Date::Parse("2026-07-01")};
       },
       {{"partner_guest_stay", "Indica dal e al, con la fine non prima dell'inizio."}}},
      {"partner not a uuid", [](GroupInput& in) { in.PartnerID = "hotel"; },
       {{"partner_id", "Partner inesistente."}}},
      {"unknown partner", [](GroupInput& in) { in.PartnerID = store::NewID(); },
       {{"partner_id", "Partner inesistente."}}},
      {"inactive partner", [&](GroupInput& in) { in.PartnerID = closed_; }, {{"partner_id", "Partner non attivo."}}},
      {"every error at once",
       [](GroupInput& in) {
         // Two unrelated fields fail in one call, which shows that the step goes on checking after
         // the first error.
         in.GroupName = std::string(101, 'x');
         in.PartyAdults = -5;
       },
       {{"group_name", "Massimo 100 caratteri."}, {"party_adults", "Tra 0 e 999."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new booking for each row keeps a partner accepted in one row from influencing the next.
    store::Booking b;
    GroupInput in;
    c.set(in);
    EXPECT_EQ(Apply(b, in), c.want);
  }
}

TEST_P(Groups, PartnerOfTheBooking) {
  // An inactive partner the booking already has is kept.
  store::Booking b;
  // Set directly, because the step itself refuses to assign an inactive partner to a booking that
  // does not have it.
  b.PartnerID = closed_;
  GroupInput keep;
  keep.PartnerID = closed_;
  EXPECT_TRUE(Apply(b, keep).empty());
  // A partner of another establishment does not exist here.
  GroupInput other;
  other.PartnerID = hotel_;
  // The booking serves both calls. After the first it already carries hotel_, yet the call in the
  // scope of b_ still fails: holding a partner does not spare it the lookup in the establishment.
  store::Booking elsewhere;
  EXPECT_NO_THROW(applyGroup(ctx_, db(), a_, elsewhere, other, nullptr));
  EXPECT_THROW(applyGroup(ctx_, db(), b_, elsewhere, other, nullptr), ValidationError);
  // An empty id clears the partner.
  GroupInput clear;
  // The single space is trimmed to an empty id. The booking still has closed_ from above, so this
  // is a real change and partner_id is recorded.
  clear.PartnerID = " ";
  nlohmann::json diff = nlohmann::json::object();
  ASSERT_TRUE(Apply(b, clear, &diff).empty());
  EXPECT_FALSE(b.PartnerID);
  EXPECT_EQ(diff["group_fields"], nlohmann::json({"partner_id"}));
}

TEST_P(Groups, AgreementChangesAndItsPartner) {
  store::Booking b;
  PatchInput patch;
  patch.AgreementID = " " + agreement_ + " ";
  nlohmann::json diff = nlohmann::json::object();
  // Uses the whole change step and not applyAgreementPatch alone, because the partner is filled in
  // by the step that follows the agreement.
  applyPatchAffiliation(ctx_, db(), a_, b, patch, diff);
  EXPECT_EQ(b.AgreementID, agreement_);
  EXPECT_EQ(b.PartnerID, hotel_);  // the agreement is made for the hotel
  // An absent agreement is written as an empty string on either side of the change. The braces
  // build an object, not an array, because each inner list is a pair that starts with a string.
  EXPECT_EQ(diff["agreement_changed"], nlohmann::json({{"from", ""}, {"to", agreement_}}));

  // Clearing it leaves the partner in place.
  PatchInput clear;
  clear.AgreementID = "";
  nlohmann::json diff2 = nlohmann::json::object();
  applyPatchAffiliation(ctx_, db(), a_, b, clear, diff2);
  EXPECT_FALSE(b.AgreementID);
  EXPECT_EQ(b.PartnerID, hotel_);
  EXPECT_EQ(diff2["agreement_changed"], nlohmann::json({{"from", agreement_}, {"to", ""}}));

  // The same agreement again records nothing; an unknown one is refused.
  b.AgreementID = open_agreement_;
  nlohmann::json same = nlohmann::json::object();
  applyAgreementPatch(ctx_, db(), a_, b, open_agreement_, same);
  EXPECT_FALSE(same.contains("agreement_changed"));
  // The first value is not an id at all and the second is a well-formed id that no row has. Both
  // must end in the same field error.
  for (std::string bad : {std::string("convenzione"), store::NewID()}) {
    try {
      applyAgreementPatch(ctx_, db(), a_, b, bad, same);
      ADD_FAILURE() << bad;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.Fields(), (std::vector<FieldError>{{"agreement_id", "Convenzione inesistente."}}));
    }
  }
  // The refused ids left the booking's agreement as it was.
  EXPECT_EQ(b.AgreementID, open_agreement_);
}

TEST_P(Groups, CreationTakesTheAgreementsPartnerUnlessOneIsNamed) {
  store::Booking b;
  b.AgreementID = agreement_;
  applyCreateAffiliation(ctx_, db(), a_, b, GroupInput{});
  EXPECT_EQ(b.PartnerID, hotel_);

  auto other = AddPartner("Campeggio", true);
  // The agreement is made for hotel_ but the input names another partner, and the named one wins.
  store::Booking named;
  named.AgreementID = agreement_;
  GroupInput in;
  in.PartnerID = other;
  applyCreateAffiliation(ctx_, db(), a_, named, in);
  EXPECT_EQ(named.PartnerID, other);

  // This agreement has no partner, so there is nothing to take and the booking stays without one.
  store::Booking plain;
  plain.AgreementID = open_agreement_;
  applyCreateAffiliation(ctx_, db(), a_, plain, GroupInput{});
  EXPECT_FALSE(plain.PartnerID);
}

TEST_P(Groups, VerificationAtCreationAndTheDetailBlock) {
  // The booking is stored because its verification is written and later read back by booking id.
  // The agreement, partner and group name are set on the copy only, and the step works from that
  // copy.
  auto b = AddBooking(Code(1), store::D("2026-07-01"), store::D("2026-07-02"));
  b.AgreementID = agreement_;
  b.PartnerID = hotel_;
  b.GroupName = "Gita";
  CreateInput in;
  in.RequirementVerified = true;
  nlohmann::json diff = nlohmann::json::object();
  afterCreateAffiliation(ctx_, db(), a_, b, in, store::NewID(), diff, store::kT1);  // an unknown user verifies as nobody
  ASSERT_TRUE(diff.contains("requirement_verified"));
  EXPECT_EQ(diff["partner_id"], hotel_);
  EXPECT_EQ(diff["group"], true);

  // Renamed after the verification, so the detail can only show the new name if it reads the
  // partner row at load time.
  db().Exec(ctx_, "UPDATE partners SET name = 'Hotel Sole Nuovo' WHERE id = $1", {hotel_});
  Detail d;
  d.Booking = b;
  loadAffiliationDetail(ctx_, db(), a_, d);
  ASSERT_TRUE(d.Affiliation.Agreement);
  EXPECT_EQ(d.Affiliation.Agreement->PartnerName, "Hotel Sole Nuovo");
  ASSERT_TRUE(d.Affiliation.Partner);
  EXPECT_EQ(d.Affiliation.Partner->Kind, "struttura_ricettiva");
  ASSERT_TRUE(d.Affiliation.Verification);
  EXPECT_EQ(d.Affiliation.Verification->ID, diff["requirement_verified"].get<std::string>());
  EXPECT_EQ(d.Affiliation.Verification->Subject, "booking");
  EXPECT_FALSE(d.Affiliation.Verification->VerifiedByUserID);
  EXPECT_TRUE(d.Affiliation.VerifiedByName.empty());

  // Rows that are gone leave their blocks empty.
  Detail gone;
  gone.Booking = b;
  // The verification is looked up by booking, so the id must change as well or the one written
  // above would still be found.
  gone.Booking.ID = store::NewID();
  gone.Booking.AgreementID = store::NewID();
  gone.Booking.PartnerID = store::NewID();
  loadAffiliationDetail(ctx_, db(), a_, gone);
  EXPECT_FALSE(gone.Affiliation.Agreement);
  EXPECT_FALSE(gone.Affiliation.Partner);
  EXPECT_FALSE(gone.Affiliation.Verification);

  CreateInput online;
  // The fixture's agreements are stored without a code, so this one matches none of them.
  online.AgreementCode = " NESSUNO ";
  EXPECT_THROW(
      try { applyOnlineAgreementCode(ctx_, db(), a_, online, store::kT1); } catch (const std::exception& e) {
        // The kind of error is checked here and the exception thrown again, since the surrounding
        // EXPECT_THROW would fail if it were swallowed.
        EXPECT_TRUE(errors::Is(e, ErrAgreementNotApplicable)) << e.what();
        throw;
      },
      std::exception);
  CreateInput none;
  EXPECT_NO_THROW(applyOnlineAgreementCode(ctx_, db(), a_, none, store::kT1));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Groups, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
