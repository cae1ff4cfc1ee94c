// Partners, customer categories, verifications, partner payments and accounts on every test dialect.
#include "store/partners.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/booking_status.h"
#include "store/customers_fixture_testing.h"
#include "store/date.h"
#include "store/errors.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using namespace testing_rows;

// Fixture for the tests below. Rows this header can write go through its insert functions, while
// agreements and users are written as plain rows with Insert. a_ is the establishment under test
// and b_ a second one, used to show that a call under the wrong scope finds nothing.
class Partners : public RowsTest {
 protected:
  // Builds the row without storing it. EstablishmentID stays empty because InsertPartner files the
  // row under the scope it is given, so a test that compares a whole read row has to fill that
  // field first. Version 1 is what the first versioned update must name as expected.
  Partner NewPartner(std::string name, std::string search, std::string kind = "struttura_ricettiva") {
    Partner p;
    p.ID = NewID();
    p.Name = std::move(name);
    p.Kind = std::move(kind);
    p.SearchText = std::move(search);
    p.Version = 1;
    p.CreatedAt = kT0;
    p.UpdatedAt = kT0;
    return p;
  }
  // Stores a partner and returns its id. InsertPartner takes its row by value, so p is still
  // intact when its id is returned.
  std::string AddPartner(const EstablishmentScope& s, std::string name, std::string search = "",
                         std::string kind = "struttura_ricettiva", bool active = true) {
    auto p = NewPartner(std::move(name), std::move(search), std::move(kind));
    p.Active = active;
    InsertPartner(ctx_, db(), s, p);
    return p.ID;
  }
  // The braces fill CustomerCategory by position, so the values must follow the order of the
  // struct's fields. The two empty strings after the name are Description and Requirement, and
  // "residents" is RegisterCategory. A field added in the middle of the struct shifts everything
  // after it.
  std::string AddCategory(const EstablishmentScope& s, std::string code, std::string name, bool active = true) {
    CustomerCategory c{NewID(), "", std::move(code), std::move(name), "", "", "residents", active, 1, kT0, kT0};
    InsertCustomerCategory(ctx_, db(), s, c);
    return c.ID;
  }
  // Files a payment under a_ and returns it as it should read back. The values are positional:
  // after the method come an empty reference and note, then four absent optionals for the
  // recording user and the three void fields.
  PartnerPayment Pay(const std::string& partner, money::Cents amount, const char* day) {
    PartnerPayment p{NewID(),         "",           partner, amount,       Date::Parse(day),
                     "bank_transfer", "",           "",      std::nullopt, std::nullopt,
                     std::nullopt,    std::nullopt, kT0,     kT0};
    InsertPartnerPayment(ctx_, db(), a_, p);
    // The insert worked on its own copy, so the scope's id is set here by hand. Without it the
    // comparison of a whole payment in the balance test would fail on this field alone.
    p.EstablishmentID = a_.ID();
    return p;
  }
  // Writes an agreement with the shared columns plus those the test adds, usually the partner or
  // category it refers to. The extra columns are appended, not merged, so a caller must not repeat
  // a name from the list below.
  std::string AddAgreement(const EstablishmentScope& s, Cols more) {
    Cols cols{{"establishment_id", s.ID()},
              {"name", "Convenzione"},
              {"action", "{}"},
              {"created_at", kT0},
              {"updated_at", kT0}};
    cols.insert(cols.end(), more.begin(), more.end());
    return Insert("agreements", cols);
  }
  // The address is built from a fresh id, so several users made in one test do not share one.
  std::string AddUser() {
    return Insert("users", {{"email", NewID() + "@example.it"},
                            {"password_hash", "x"},
                            {"name", "Op"},
                            {"locale", "it"},
                            {"created_at", kT0},
                            {"updated_at", kT0}});
  }
};

// Follows one partner through insert, versioned update and lists, then checks in-use detection and
// deletion. The renamed Hotel Sole is reused by the filter cases, so the order of the blocks
// matters.
TEST_P(Partners, RowsListsAndUse) {
  auto p = NewPartner("Hotel Sole", "hotel sole rimini");
  p.Email = "info@sole.it";
  p.AccommodationType = "hotel";
  InsertPartner(ctx_, db(), a_, p);
  p.EstablishmentID = a_.ID();
  EXPECT_EQ(GetPartner(ctx_, db(), a_, p.ID), p);
  ExpectIs([&] { GetPartner(ctx_, db(), b_, p.ID); }, ErrNotFound, "other establishment");
  auto upd = p;
  upd.Name = "Hotel Sole e Mare";
  // The caller raises the version itself: the row carries 2 while the call names 1 as the expected
  // stored value. Repeating the same call then finds 2 stored where 1 is expected, returns false
  // and leaves the row as the first update wrote it.
  upd.Version = 2;
  upd.UpdatedAt = kT1;
  EXPECT_TRUE(UpdatePartnerIfVersion(ctx_, db(), a_, upd, 1));
  EXPECT_FALSE(UpdatePartnerIfVersion(ctx_, db(), a_, upd, 1)) << "stale";
  EXPECT_EQ(GetPartner(ctx_, db(), a_, p.ID), upd);

  // The search texts are picked to expose LIKE wildcards. Taken as patterns, "10%" would also
  // match "abxcd 10x" and "b_c" would also match the "bxc" in "abxcd", so Plain turning up in
  // either case means the term was not escaped.
  AddPartner(a_, "Percento", "sconto 10% subito", "azienda");
  AddPartner(a_, "Under", "ab_cd", "ente", false);
  AddPartner(a_, "Plain", "abxcd 10x", "azienda");
  AddPartner(b_, "Elsewhere", "hotel");
  // A limit of 0 means a page of 50, so the few partners here fit on one page. Lists come in id
  // order, which says nothing about names, so the result is sorted before it is compared.
  auto names = [&](PartnerFilter f) {
    std::vector<std::string> out;
    for (const auto& x : ListPartners(ctx_, db(), a_, 0, f, "").Items) out.push_back(x.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* what;
    PartnerFilter filter;
    std::vector<std::string> want;
  };
  // The filters are positional: terms, kind, active flag. The two terms are given in the reverse
  // order of the text "hotel sole rimini", since each must appear but their order is free. The b_
  // partner also has "hotel" in its text and must stay out.
  const Case cases[] = {
      {"all", {}, {"Hotel Sole e Mare", "Percento", "Plain", "Under"}},
      {"terms", {{"rimini", "hotel"}}, {"Hotel Sole e Mare"}},
      {"percent literal", {{"10%"}}, {"Percento"}},
      {"underscore literal", {{"b_c"}}, {"Under"}},
      {"kind", {{}, "azienda"}, {"Percento", "Plain"}},
      {"inactive", {{}, "", false}, {"Under"}},
      {"active azienda", {{}, "azienda", true}, {"Percento", "Plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.filter), c.want) << c.what;
  // Four partners with a limit of three give a full page and a cursor, then one last row and an
  // empty cursor. The next id must be greater than the last one shown, so no row is repeated.
  auto page = ListPartners(ctx_, db(), a_, 3, {}, "");
  ASSERT_EQ(page.Items.size(), 3u);
  auto next = ListPartners(ctx_, db(), a_, 3, {}, page.NextCursor);
  ASSERT_EQ(next.Items.size(), 1u);
  EXPECT_GT(next.Items[0].ID, page.Items[2].ID);
  EXPECT_TRUE(next.NextCursor.empty());
  // Four rows and a limit of four: the page is full but nothing follows, so there must be no
  // cursor. Judging by a full page alone would offer an empty next page.
  EXPECT_TRUE(ListPartners(ctx_, db(), a_, 4, {}, "").NextCursor.empty());
  ExpectIs([&] { ListPartners(ctx_, db(), a_, 3, {}, "zzz"); }, ErrInvalidCursor, "bad cursor");

  // The repeated id yields one entry, and the empty and unknown ids yield none, so four inputs
  // give a map of one.
  auto by_ids = PartnersByIDs(ctx_, db(), a_, {p.ID, p.ID, "", NewID()});
  ASSERT_EQ(by_ids.size(), 1u);
  EXPECT_EQ(by_ids.at(p.ID).Name, "Hotel Sole e Mare");
  EXPECT_TRUE(PartnersByIDs(ctx_, db(), a_, {}).empty());

  // In use through each referring table in turn; a voided payment still refers.
  auto by_agreement = AddPartner(a_, "A");
  AddAgreement(a_, {{"partner_id", by_agreement}});
  auto by_booking = AddPartner(a_, "B");
  AddBooking(a_, AddCustomer(a_, "Rossi"), "confirmed", "2026-07-01", {{"partner_id", by_booking}});
  auto by_payment = AddPartner(a_, "C");
  auto pay = Pay(by_payment, 100, "2026-07-01");
  // Voiding keeps the payment row, which still names the partner, so the partner must go on
  // counting as in use below.
  ASSERT_TRUE(VoidPartnerPayment(ctx_, db(), a_, pay.ID, "errore", std::nullopt, kT1));
  auto unused = AddPartner(a_, "D");
  for (const auto& id : {by_agreement, by_booking, by_payment}) {
    EXPECT_TRUE(PartnerInUse(ctx_, db(), a_, id));
    EXPECT_FALSE(PartnerInUse(ctx_, db(), b_, id));
    // The refusal comes from the database, so only the prefix added by the store is compared and
    // not the text behind it. ADD_FAILURE records a failure without throwing, so the catch below
    // cannot hide a delete that went through.
    try {
      DeletePartner(ctx_, db(), a_, id);
      ADD_FAILURE() << "deleted a partner in use";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("store: delete partner: ")) << e.what();
    }
  }
  EXPECT_FALSE(PartnerInUse(ctx_, db(), a_, unused));
  // Deleting under the other establishment must report ErrNotFound and leave the row alone; the
  // delete under a_ that follows would itself throw if the row were already gone.
  ExpectIs([&] { DeletePartner(ctx_, db(), b_, unused); }, ErrNotFound, "delete elsewhere");
  DeletePartner(ctx_, db(), a_, unused);
  ExpectIs([&] { GetPartner(ctx_, db(), a_, unused); }, ErrNotFound, "deleted");

  // The repeated key must not double the count: one agreement stays 1. The partner named only by a
  // booking is left out of the map and does not appear with 0, so callers must treat a missing key
  // as zero.
  EXPECT_EQ(CountBy(ctx_, db(), a_, CountKey::AgreementsByPartner, {by_agreement, by_booking, by_agreement, ""}),
            (std::map<std::string, std::int64_t>{{by_agreement, 1}}));
  EXPECT_TRUE(CountBy(ctx_, db(), a_, CountKey::AgreementsByPartner, {}).empty());
}

// Covers the code rule, then membership changes for one customer, then deletion of a category that
// still has a member and a verification.
TEST_P(Partners, CategoriesAndMemberships) {
  auto res = AddCategory(a_, "res", "Residenti");
  auto sen = AddCategory(a_, "sen", "Anziani", false);
  auto far = AddCategory(b_, "res", "Residenti");  // the same code elsewhere is fine
  // The whole text is compared, which pins two things at once: the prefix naming the operation and
  // the translation of the database's duplicate error into the store's conflict.
  try {
    AddCategory(a_, "res", "Ancora");
    ADD_FAILURE() << "code taken";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert customer category: store: conflict");
  }
  auto got = GetCustomerCategory(ctx_, db(), a_, res);
  EXPECT_EQ(got.Code, "res");
  // Starts from the stored row and names its current version, 1, as expected. The version check
  // therefore passes and the failure can only come from the code already held by res.
  auto clash = GetCustomerCategory(ctx_, db(), a_, sen);
  clash.Code = "res";
  clash.Version = 2;
  try {
    UpdateCustomerCategoryIfVersion(ctx_, db(), a_, clash, 1);
    ADD_FAILURE() << "update to a taken code";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: update customer category: store: conflict");
  }
  // Not sorted here on purpose: the list itself promises name order, and Anziani must come first
  // although Residenti was inserted before it.
  auto names = [&](std::optional<bool> active) {
    std::vector<std::string> out;
    for (const auto& c : ListCustomerCategories(ctx_, db(), a_, active)) out.push_back(c.Name);
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Anziani", "Residenti"}));
  EXPECT_EQ(names(true), std::vector<std::string>{"Residenti"});
  EXPECT_TRUE(ListCustomerCategories(ctx_, db(), Est("vuoto"), std::nullopt).empty());
  // Five ids count as 2: far belongs to b_, res is repeated and the empty id names no category.
  // The inactive sen still counts.
  EXPECT_EQ(CountCustomerCategories(ctx_, db(), a_, {res, sen, far, res, ""}), 2);
  EXPECT_EQ(CountCustomerCategories(ctx_, db(), a_, {}), 0);

  auto cu = AddCustomer(a_, "Rossi");
  auto none = AddCustomer(a_, "Bianchi");
  // Steps share one customer and each starts from the set the previous one left, so they cannot be
  // reordered. The flag tells whether a write was needed, and after is what must be stored then.
  struct Step {
    const char* what;
    std::vector<std::string> given;
    bool changed;
    std::vector<std::string> after;
  };
  // Category ids are read back in ascending order, and nothing here says which of res and sen has
  // the smaller id, so the expected pair is sorted too.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const Step steps[] = {
      {"empty stays empty", {}, false, {}},
      {"first set", {res, sen}, true, sorted({res, sen})},
      {"same set, other order and duplicates", {sen, res, sen, ""}, false, sorted({res, sen})},
      {"one less", {sen}, true, {sen}},
      {"all removed", {}, true, {}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(SetCustomerCategories(ctx_, db(), a_, cu, s.given, kT1), s.changed) << s.what;
    auto ids = CustomerCategoryIDs(ctx_, db(), a_, {cu, none});
    // A customer without categories is missing from the map instead of having an empty list, so
    // the empty case needs its own check. The second customer, who never gets a category, must be
    // absent after every step.
    if (s.after.empty()) {
      EXPECT_TRUE(ids.empty()) << s.what;
    } else {
      EXPECT_EQ(ids, (std::map<std::string, std::vector<std::string>>{{cu, s.after}})) << s.what;
    }
  }
  EXPECT_TRUE(CustomerCategoryIDs(ctx_, db(), a_, {}).empty());

  // Members and verifications do not hold a category; deleting it drops the members and leaves
  // the verifications without a category.
  SetCustomerCategories(ctx_, db(), a_, cu, {sen}, kT1);
  EXPECT_EQ(CountBy(ctx_, db(), a_, CountKey::MembersByCategory, {sen, res}),
            (std::map<std::string, std::int64_t>{{sen, 1}}));
  // A customer verification that names category sen and has no booking and no agreement. It gives
  // the deletion below a second kind of row that refers to the category.
  RequirementVerification rv{NewID(), "",          "customer", std::nullopt, cu, std::nullopt,
                             sen,     "residenza", "",         std::nullopt, kT0};
  InsertRequirementVerification(ctx_, db(), a_, rv);
  // Only agreements hold a category. One member and one verification name sen at this point and it
  // still counts as free, while a single agreement is enough to hold res.
  EXPECT_FALSE(CustomerCategoryInUse(ctx_, db(), a_, sen));
  AddAgreement(a_, {{"customer_category_id", res}});
  EXPECT_TRUE(CustomerCategoryInUse(ctx_, db(), a_, res));
  DeleteCustomerCategory(ctx_, db(), a_, sen);
  EXPECT_TRUE(CustomerCategoryIDs(ctx_, db(), a_, {cu}).empty());
  auto kept = CustomerRequirementVerifications(ctx_, db(), a_, cu);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].CustomerCategoryID);
  ExpectIs([&] { DeleteCustomerCategory(ctx_, db(), a_, sen); }, ErrNotFound, "already deleted");

  auto user = AddUser();
  EXPECT_EQ(ExistingUser(ctx_, db(), user), user);
  EXPECT_FALSE(ExistingUser(ctx_, db(), std::string()));
  EXPECT_FALSE(ExistingUser(ctx_, db(), std::nullopt));
  // Removing the user turns a known id into an unknown one. The lookup must then give nothing
  // instead of throwing, so a caller can store the result as an optional reference.
  db().Exec(ctx_, "DELETE FROM users WHERE id = $1", {user});
  EXPECT_FALSE(ExistingUser(ctx_, db(), user));
}

// The four partners cover the cases of the balance map: hotel has charges and payments, club has
// payments only, only_test has just a test booking and quiet has nothing.
TEST_P(Partners, PaymentsVoidsAndBalances) {
  auto hotel = AddPartner(a_, "Hotel");
  auto club = AddPartner(a_, "Club");
  auto only_test = AddPartner(a_, "Prova");
  auto quiet = AddPartner(a_, "Muto");
  auto first = Pay(hotel, 1000, "2026-07-01");
  auto last = Pay(hotel, 300, "2026-07-31");
  auto club_pay = Pay(club, 700, "2026-07-15");
  EXPECT_EQ(GetPartnerPayment(ctx_, db(), a_, hotel, first.ID), first);
  ExpectIs([&] { GetPartnerPayment(ctx_, db(), a_, club, first.ID); }, ErrNotFound, "payment of another partner");

  auto op = AddUser();
  // The second void gives another reason, no user and another time, so if it were applied the
  // checks below would show it. The attempt under b_ aims at a payment not yet voided, so its
  // false can only come from the scope.
  EXPECT_TRUE(VoidPartnerPayment(ctx_, db(), a_, last.ID, "doppio", op, kT1));
  EXPECT_FALSE(VoidPartnerPayment(ctx_, db(), a_, last.ID, "ancora", std::nullopt, kT0));
  EXPECT_FALSE(VoidPartnerPayment(ctx_, db(), b_, first.ID, "altrove", std::nullopt, kT0));
  auto voided = GetPartnerPayment(ctx_, db(), a_, hotel, last.ID);
  EXPECT_EQ(voided.VoidReason, "doppio");
  EXPECT_EQ(voided.VoidedByUserID, op);
  EXPECT_EQ(voided.VoidedAt, kT1);
  EXPECT_EQ(voided.UpdatedAt, kT1);

  auto ids = [](const std::vector<PartnerPayment>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.ID);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> partners;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  };
  // Payments were made in the order 1, 31 and 15 July but are expected by received day. An empty
  // partner list means every partner, whereas an unknown id must match nothing. Both ends are
  // inclusive: 31 July and 15 July are found when they are the last day.
  const Case cases[] = {
      {"everything, voided included", {}, "", "", {first.ID, club_pay.ID, last.ID}},
      {"last day included", {hotel}, "2026-07-02", "2026-07-31", {last.ID}},
      {"open start", {hotel, club}, "", "2026-07-15", {first.ID, club_pay.ID}},
      {"unknown partner", {NewID()}, "", "", {}},
  };
  for (const auto& c : cases) {
    // An empty text becomes the zero date, which leaves that end of the range open; Date::Parse is
    // never given an empty string.
    auto day = [](const char* d) { return *d ? Date::Parse(d) : Date(); };
    EXPECT_EQ(ids(PartnerPaymentsBetween(ctx_, db(), a_, c.partners, day(c.from), day(c.to))), c.want) << c.what;
  }
  // Hotel has two payments, one of them voided. A page of one and then the rest must give one row
  // each, so voided payments take part in paging.
  auto page = ListPartnerPayments(ctx_, db(), a_, 1, hotel, "");
  ASSERT_EQ(page.Items.size(), 1u);
  auto rest = ListPartnerPayments(ctx_, db(), a_, 0, hotel, page.NextCursor);
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_NE(rest.Items[0].ID, page.Items[0].ID);
  EXPECT_TRUE(rest.NextCursor.empty());

  // Charged sums the stored partner amounts of the sold bookings only, as the statements do (a
  // hold or a request carries an amount it does not owe yet), never of test bookings; paid never
  // counts voided payments.
  auto cu = AddCustomer(a_, "Rossi");
  auto charge = [&](const std::string& partner, const char* status, int amount, bool test = false) {
    AddBooking(a_, cu, status, "2026-07-01", {{"partner_id", partner}, {"partner_amount", amount}, {"test", test}});
  };
  // The expected charge of 400 is 100 for each sold status, so it depends on kSold holding four.
  // Any of the 5000 bookings slipping in would be plain to see.
  for (auto s : BookingStatus::kSold) charge(hotel, std::string(s).c_str(), 100);
  for (const char* s : {"held", "pending_payment", "awaiting_approval"}) charge(hotel, s, 5000);
  for (const char* s : {"cancelled", "draft"}) charge(hotel, s, 0);
  charge(only_test, "confirmed", 900, true);
  // Hotel is asked for twice and still owes 400. Its paid amount is 1000 because the 300 was
  // voided. Club appears with a charge of 0, while the partners with neither side are absent.
  EXPECT_EQ(PartnerBalances(ctx_, db(), a_, {hotel, club, only_test, quiet, hotel, ""}),
            (std::map<std::string, PartnerBalance>{{hotel, {400, 1000}}, {club, {0, 700}}}));
  EXPECT_TRUE(PartnerBalances(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(PartnerBalances(ctx_, db(), b_, {hotel}).empty());
}

// Both customers share one category, so an erasure that went by category instead of by customer
// would take the other one's membership too.
TEST_P(Partners, AgreementDataOfACustomerAndItsErasure) {
  auto cu = AddCustomer(a_, "Rossi");
  auto other = AddCustomer(a_, "Verdi");
  auto cat = AddCategory(a_, "res", "Residenti");
  SetCustomerCategories(ctx_, db(), a_, cu, {cat}, kT0);
  SetCustomerCategories(ctx_, db(), a_, other, {cat}, kT0);
  // Each booking tests one side of the wipe: one has only guest names, one only group fields, one
  // has nothing to clear, and the last belongs to the other customer.
  auto guests = AddBooking(a_, cu, "confirmed", "2026-07-01", {{"guest_names", R"(["Anna"])"}});
  auto group = AddBooking(a_, cu, "confirmed", "2026-07-02", {{"group_name", "Scout"}, {"group_origin", "Forli"}});
  auto bare = AddBooking(a_, cu, "confirmed", "2026-07-03");
  auto theirs = AddBooking(a_, other, "confirmed", "2026-07-04", {{"group_name", "Altri"}});
  // A null Value stands for no booking. The customer is set for both subjects, so reading by
  // customer also finds the verifications made on that customer's bookings.
  auto verify = [&](const char* subject, Value booking, const std::string& customer, Instant at, const char* note) {
    RequirementVerification rv{NewID(),
                               "",
                               subject,
                               booking.IsNull() ? std::nullopt : std::optional(booking.Text()),
                               customer,
                               std::nullopt,
                               std::nullopt,
                               "residenza",
                               note,
                               std::nullopt,
                               at};
    InsertRequirementVerification(ctx_, db(), a_, rv);
    return rv.ID;
  };
  auto own = verify("customer", Value(), cu, kT0, "carta d'identita");
  auto early = verify("booking", Value(guests), cu, kT0, "visto");
  auto late = verify("booking", Value(guests), cu, kT1, "rivisto");
  auto theirs_v = verify("booking", Value(theirs), other, kT0, "altro");

  auto data = CustomerAffiliationData(ctx_, db(), a_, cu);
  EXPECT_EQ(data.CategoryIDs, std::vector<std::string>{cat});
  // The expected order is by time and then by id: own and early share a time and are sorted by id,
  // and late follows because its time is greater.
  std::vector<std::string> got;
  for (const auto& v : data.Verifications) got.push_back(v.ID);
  std::vector<std::string> want{own, early};
  std::sort(want.begin(), want.end());  // equal times: by id
  want.push_back(late);
  EXPECT_EQ(got, want);
  // Guests is asked for twice and has two verifications, of which the later one wins. The booking
  // without any is left out, so four ids give two entries.
  auto latest = LatestBookingVerifications(ctx_, db(), a_, {guests, theirs, bare, guests});
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at(guests).ID, late);
  EXPECT_EQ(latest.at(theirs).ID, theirs_v);

  auto counts = WipeCustomerAffiliationData(ctx_, db(), a_, cu, kT1);
  // One membership, one verification made on the customer itself, and two bookings. The bare
  // booking had nothing to clear, so it is not counted and its version stays 1. Emptied notes of
  // booking verifications do not appear in these counts.
  EXPECT_EQ(counts, (CustomerAffiliationWipeCounts{1, 1, 2}));
  EXPECT_EQ(BookingVersion(guests), 2);  // an editor holding the old booking meets a conflict
  EXPECT_EQ(BookingVersion(group), 2);
  EXPECT_EQ(BookingVersion(bare), 1);
  EXPECT_EQ(BookingVersion(theirs), 1);
  auto row = db().QueryOne(ctx_, "SELECT guest_names, group_name, group_origin, updated_at FROM bookings WHERE id = $1",
                           {group});
  // The two kinds of field are cleared differently: guest names become NULL, while the group
  // fields become empty strings.
  EXPECT_TRUE(row.At(0).IsNull());
  EXPECT_EQ(row.Get<std::string>(1), "");
  EXPECT_EQ(row.Get<std::string>(2), "");
  EXPECT_EQ(row.Get<Instant>(3), kT1);
  auto left = CustomerAffiliationData(ctx_, db(), a_, cu);
  EXPECT_TRUE(left.CategoryIDs.empty());
  ASSERT_EQ(left.Verifications.size(), 2u);  // the bookings' verifications stay, notes emptied
  for (const auto& v : left.Verifications) EXPECT_EQ(v.Note, "");
  EXPECT_EQ(CustomerAffiliationData(ctx_, db(), a_, other).Verifications.at(0).Note, "altro");
  EXPECT_EQ(CustomerCategoryIDs(ctx_, db(), a_, {other}).size(), 1u);

  // A second run finds nothing left and reports zeros. It must not raise booking versions again,
  // or each repeat would cause needless conflicts for open editors.
  EXPECT_EQ(WipeCustomerAffiliationData(ctx_, db(), a_, cu, kT1), CustomerAffiliationWipeCounts{});
  EXPECT_EQ(BookingVersion(guests), 2);
}

// Runs the whole suite once for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Partners, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
