// Customer rows, the customer list, duplicates, erasure and the per-customer lookups, on every
// test dialect.
#include "store/customers.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "errors/testing.h"
#include "store/customers_fixture_testing.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/partners.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;
using namespace testing_rows;

// Fixture for the customer store tests, run against a_ as the home establishment and b_ as the one
// that must never see its rows. The helpers reduce results to last names, so one vector comparison
// checks both which rows came back and in what order.
class Customers : public RowsTest {
 protected:
  std::vector<std::string> Names(const std::vector<Customer>& rows) {
    std::vector<std::string> out;
    for (const auto& c : rows) out.push_back(c.LastName);
    return out;
  }
  // Reads only the first page, with an empty cursor, and drops NextCursor. The default limit of 50
  // is well above the handful of rows the search test adds, so there a missing name means the
  // filter left it out, not that it fell on a later page.
  std::vector<std::string> List(CustomerFilter f, int limit = 50) {
    return Names(ListCustomers(ctx_, db(), a_, limit, f, "").Items);
  }
};

// Follows one customer through insert, read, lock and versioned update, with wrong-scope and
// wrong-version attempts between the steps. The order matters: the row is at version 1 until the
// first successful update, and the later expectations count up from there.
TEST_P(Customers, RowsRoundTripVersionsAndScope) {
  auto c = NewCustomer("Rossi", "Mario", "rossi mario");
  c.EstablishmentID = b_.ID();  // the scope wins
  c.Email = "mario@example.it";
  c.MarketingConsent = MarketingConsent{kT1, "desk", "v2"};
  InsertCustomer(ctx_, db(), a_, c);
  auto got = GetCustomer(ctx_, db(), a_, c.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.Email, c.Email);
  EXPECT_FALSE(got.Phone);
  EXPECT_TRUE(got.Tags.empty());
  ASSERT_TRUE(got.MarketingConsent);
  EXPECT_EQ(*got.MarketingConsent, *c.MarketingConsent);
  EXPECT_EQ(got.CreatedAt, kT0);  // microseconds kept
  // Reads the raw column, since a decoded empty vector would not show how it was stored. No tags
  // must be written as the JSON text "[]"; the same query after the tags are cleared checks that
  // the update path writes it too.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT tags FROM customers WHERE id = $1", {c.ID}).Get<std::string>(0), "[]");

  // A row of another establishment is reported exactly like a missing one, for the read and for
  // the lock, so callers need only one branch. An id that is not well formed ends the same way
  // rather than as a database error.
  ExpectIs([&] { GetCustomer(ctx_, db(), b_, c.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { LockCustomer(ctx_, db(), b_, c.ID); }, ErrNotFound, "lock elsewhere");
  ExpectIs([&] { GetCustomer(ctx_, db(), a_, "not-an-id"); }, ErrNotFound, "malformed id");
  // With the right scope the lock must simply return; a throw here would fail the test.
  LockCustomer(ctx_, db(), a_, c.ID);
  // Inserting the same id again must be a conflict. The whole message is compared, which fixes
  // both the operation prefix and the text of the underlying error.
  try {
    InsertCustomer(ctx_, db(), a_, c);
    ADD_FAILURE() << "taken id";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert customer: store: conflict");
  }
  // A default-constructed scope names no establishment and must be refused. The expected text has
  // no operation prefix, unlike the conflict above.
  try {
    GetCustomer(ctx_, db(), EstablishmentScope(), c.ID);
    ADD_FAILURE() << "empty scope";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope");
  }

  // Starts from the stored row, so the untouched fields go back as they were read. The caller sets
  // the new version itself here: the record says 2 while the last argument, 1, is the version the
  // row must still have.
  auto upd = got;
  upd.Tags = {"vip"};
  upd.MarketingConsent.reset();
  upd.Version = 2;
  upd.UpdatedAt = kT1;
  EXPECT_TRUE(UpdateCustomer(ctx_, db(), a_, upd, 1));
  // Two updates that must change nothing. The first expects version 1 although the row is now at
  // 2; the second expects the right version but comes from the other establishment. The read that
  // follows proves that "Verdi" was never written.
  auto stale = upd;
  stale.LastName = "Verdi";
  stale.Version = 2;
  EXPECT_FALSE(UpdateCustomer(ctx_, db(), a_, stale, 1));
  EXPECT_FALSE(UpdateCustomer(ctx_, db(), b_, stale, 2));
  auto now = GetCustomer(ctx_, db(), a_, c.ID);
  EXPECT_EQ(now.LastName, "Rossi");
  EXPECT_EQ(now.Version, 2);
  EXPECT_EQ(now.Tags, std::vector<std::string>{"vip"});
  EXPECT_FALSE(now.MarketingConsent);
  EXPECT_EQ(now.UpdatedAt, kT1);
  EXPECT_EQ(now.CreatedAt, kT0);
  // Clears the one tag again, moving the row from version 2 to 3, so that an emptied list can be
  // compared with one that was empty from the start.
  upd.Tags.clear();
  upd.Version = 3;
  EXPECT_TRUE(UpdateCustomer(ctx_, db(), a_, upd, 2));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT tags FROM customers WHERE id = $1", {c.ID}).Get<std::string>(0), "[]");

  // The agreement belongs to b_, so the lookup must answer true there and false under a_ for the
  // very same id.
  auto ag = Insert(
      "agreements",
      {{"establishment_id", b_.ID()}, {"name", "Hotel"}, {"action", "{}"}, {"created_at", kT0}, {"updated_at", kT0}});
  EXPECT_TRUE(CustomerAgreementExists(ctx_, db(), b_, ag));
  EXPECT_FALSE(CustomerAgreementExists(ctx_, db(), a_, ag));
}

// Runs a table of filters over a small set of rows picked as near misses, so that a filter that is
// too loose returns a second name and fails.
TEST_P(Customers, SearchWordsTagsAnonymisedAndCategory) {
  // Search texts as the customer service folds them: lower case, no accents, tags between bars.
  AddCustomer(a_, "Nicolo", "nicolo lucia lucia.nicolo@example.it +393331234567 3331234567 |vip|");
  AddCustomer(a_, "Perc", "perc 50%off");
  AddCustomer(a_, "Under", "under a_b");
  AddCustomer(a_, "Slash", "slash a\\b");
  // The decoy for the wildcard cases. If "_" matched any character, "a_b" would find "axb" here;
  // if "%" did, "0%o" would run from the 0 in "500ff" to the o in "vipgold". Its tag also begins
  // with "vip", which catches tag matching by prefix.
  AddCustomer(a_, "Plain", "plain axb 500ff |vipgold|");
  // Holds the word "nicolo" in the other establishment, so the name cases check the scope as well.
  AddCustomer(b_, "Elsewhere", "nicolo elsewhere");
  // Its search text is empty, and the list is ordered by search text. That is why "Anonimizzato"
  // comes first when anonymised rows are included, ahead of "nicolo", although the names alone
  // would also sort that way.
  auto gone = NewCustomer("Anonimizzato", "", "");
  gone.AnonymizedAt = kT1;
  InsertCustomer(ctx_, db(), a_, gone);

  // The filter is filled by position: search words, tag, whether anonymised rows are included,
  // category id. Trailing parts left out keep their defaults.
  struct Case {
    const char* what;
    CustomerFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no filter, anonymised left out", {}, {"Nicolo", "Perc", "Plain", "Slash", "Under"}},
      {"anonymised included", {{}, "", true, ""}, {"Anonimizzato", "Nicolo", "Perc", "Plain", "Slash", "Under"}},
      {"folded name word", {{"nicolo"}}, {"Nicolo"}},
      {"every word, any order", {{"lucia", "nicolo"}}, {"Nicolo"}},
      {"words that are not all there", {{"nicolo", "perc"}}, {}},
      {"e-mail part", {{"lucia.nicolo@"}}, {"Nicolo"}},
      {"phone digits", {{"3331234"}}, {"Nicolo"}},
      {"empty words add nothing", {{"", "plain"}}, {"Plain"}},
      {"percent is literal", {{"0%o"}}, {"Perc"}},
      {"underscore is literal", {{"a_b"}}, {"Under"}},
      {"backslash is literal", {{"a\\b"}}, {"Slash"}},
      {"whole tag only", {{}, "vip"}, {"Nicolo"}},
      {"longer tag", {{}, "vipgold"}, {"Plain"}},
      {"tag prefix matches nothing", {{}, "vipg"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.filter), c.want) << c.what;

  auto cat = Insert("customer_categories", {{"establishment_id", a_.ID()},
                                            {"code", "res"},
                                            {"name", "Residenti"},
                                            {"created_at", kT0},
                                            {"updated_at", kT0}});
  // The row's id was not kept when it was added, so it is looked up by its search word. Were
  // nothing found, at(0) would throw and end the test there.
  auto plain = ListCustomers(ctx_, db(), a_, 50, {{"plain"}}, "").Items.at(0);
  EXPECT_TRUE(SetCustomerCategories(ctx_, db(), a_, plain.ID, {cat}, kT0));
  EXPECT_EQ(List({{}, "", false, cat}), std::vector<std::string>{"Plain"});
  // A category id that no customer has must give an empty list; dropping the unknown filter would
  // return all five visible rows.
  EXPECT_EQ(List({{}, "", false, NewID()}), std::vector<std::string>{});
}

// Walks the list in pages, checks how ties and limits are handled, then feeds it cursors it must
// refuse. The row counts build on each other: five rows for the paging part, 52 for the default
// limit.
TEST_P(Customers, PagesBySearchTextThenIDWithTheListCursor) {
  // Three customers with the same search text, so only the id can order them. Sorting the ids here
  // gives the order the list must follow. With pages of two the tie is split across a page border,
  // which a cursor holding only the search text could not resume correctly.
  std::vector<std::string> same;
  for (int i = 0; i < 3; ++i) same.push_back(AddCustomer(a_, "Same", "same"));
  std::sort(same.begin(), same.end());
  AddCustomer(a_, "Alpha", "alpha");
  AddCustomer(a_, "Zeta", "zeta");

  std::vector<std::string> seen;
  std::string cursor;
  // Counted to check the number of pages and to stop the loop: a cursor that failed to advance
  // would otherwise repeat forever, and the limit of 10 turns that into a failed expectation.
  int pages = 0;
  do {
    auto p = ListCustomers(ctx_, db(), a_, 2, {}, cursor);
    // The three equal rows are recorded by id, since their shared name would hide a wrong order or
    // a repeated row.
    for (const auto& c : p.Items) seen.push_back(c.LastName == "Same" ? c.ID : c.LastName);
    cursor = p.NextCursor;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", same[0], same[1], same[2], "Zeta"}));
  // Five rows in pages of two: Alpha and the first Same, the other two Same, then Zeta, which
  // makes three pages.
  EXPECT_EQ(pages, 3);
  // The limit equals the number of rows. A full page alone must not produce a cursor, or a caller
  // would fetch an empty page after it.
  auto exact = ListCustomers(ctx_, db(), a_, 5, {}, "");
  EXPECT_EQ(exact.Items.size(), 5u);
  EXPECT_TRUE(exact.NextCursor.empty());

  // Brings the total to 5 + 47 = 52, just over the default page size. Limits of 0 and -3 must both
  // fall back to 50 rows and still leave a cursor for the remaining two.
  for (int i = 0; i < 47; ++i) AddCustomer(a_, "More", "more");
  for (int limit : {0, -3}) {
    auto p = ListCustomers(ctx_, db(), a_, limit, {}, "");
    EXPECT_EQ(p.Items.size(), 50u) << limit;
    EXPECT_FALSE(p.NextCursor.empty()) << limit;
  }

  // Builds cursors by hand in the form the list reads: a JSON object with the search text under
  // "s" and the id under "i", encoded as URL base64 without padding.
  auto b64 = [](std::string s) { return crypto::EncodeBase64(s, crypto::Alphabet::URL, crypto::Padding::Without); };
  // Exactly at the size limit. The fixed parts take 6 + 7 + 2 = 15 bytes and the id 36, together
  // 51, so 2048 - 51 = 1997 letters fill the rest. The assertion guards this sum should the id
  // format change.
  std::string big = R"({"s":")" + std::string(2048 - 51, 'x') + R"(","i":")" + NewID() + R"("})";
  ASSERT_EQ(big.size(), 2048u);
  EXPECT_NO_THROW(ListCustomers(ctx_, db(), a_, 5, {}, b64(big))) << "2048 bytes are accepted";
  // Each entry breaks one rule. The long one is still well-formed JSON, because spaces between
  // members are allowed; its 8 + 2041 + 6 + 36 + 2 = 2093 bytes are what rule it out. The last is
  // a cursor made by EncodeCursor from an id alone, a form this list does not take.
  const std::string bad[] = {
      "!!!",
      b64(R"({"s":"x")" + std::string(2041, ' ') + R"(,"i":")" + NewID() + R"("})"),  // 2049+ bytes
      b64("[1,2]"),
      b64(R"({"s":"same"})"),
      b64(R"({"s":"same","i":""})"),
      b64(R"({"s":"same","i":"not-an-id"})"),
      EncodeCursor(NewID()),
  };
  for (const auto& c : bad) ExpectIs([&] { ListCustomers(ctx_, db(), a_, 5, {}, c); }, ErrInvalidCursor, c);
}

// Checks the duplicate search by e-mail, by phone and by both, along with its limit of ten, its
// order by id and the id it can leave out.
TEST_P(Customers, DuplicatesByEmailOrPhone) {
  std::vector<std::string> ids;
  // Eleven matches, one more than the search returns, so the cut at ten can be seen. The ids are
  // sorted because the result is expected in id order.
  for (int i = 0; i < 11; ++i) ids.push_back(AddCustomer(a_, "Dup", "", "d@example.it"));
  std::sort(ids.begin(), ids.end());
  auto by_phone = AddCustomer(a_, "Phone", "", std::nullopt, "+39333");
  AddCustomer(b_, "Elsewhere", "", "d@example.it", "+39333");
  // Keeps a phone number on an anonymised row on purpose: only the anonymisation mark can then
  // keep it out of the phone search.
  auto gone = NewCustomer("Anonimizzato", "", "");
  gone.Phone = "+39333";
  gone.AnonymizedAt = kT1;
  InsertCustomer(ctx_, db(), a_, gone);

  // Empty criteria must match nothing. Compared literally, an empty e-mail or phone could pair up
  // customers who merely have none.
  EXPECT_TRUE(FindCustomerDuplicates(ctx_, db(), a_, "", "", "").empty());
  auto ten = FindCustomerDuplicates(ctx_, db(), a_, "d@example.it", "", "");
  ASSERT_EQ(ten.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ten[i].ID, ids[i]);
  // The excluded id must be dropped before the limit is applied. Ten rows still come back, ids[1]
  // to ids[10]; dropping it afterwards would leave nine.
  auto without = FindCustomerDuplicates(ctx_, db(), a_, "d@example.it", "", ids[0]);
  ASSERT_EQ(without.size(), 10u);
  EXPECT_EQ(without.back().ID, ids[10]);
  auto phone = FindCustomerDuplicates(ctx_, db(), a_, "", "+39333", "");
  ASSERT_EQ(phone.size(), 1u);  // never the anonymised one
  EXPECT_EQ(phone[0].ID, by_phone);
  // Either criterion is enough: the e-mail matches nobody, yet the phone still finds its one
  // customer.
  EXPECT_EQ(FindCustomerDuplicates(ctx_, db(), a_, "nobody@example.it", "+39333", "").size(), 1u);
}

// Sets up bookings, payments and a credit with and without text, wipes one customer, and checks
// that only rows that had something to clear were counted and had their version raised.
TEST_P(Customers, WipeFreeTextClearsOnlyWhatIsLeftAndRaisesVersions) {
  auto cu = AddCustomer(a_, "Rossi");
  auto other = AddCustomer(a_, "Verdi");
  // Has neither notes nor a token hash, so the wipe must pass it by and leave it at version 1. The
  // next booking has only a token hash, which is enough on its own to make it count.
  auto clean = AddBooking(a_, cu, "confirmed");
  auto token = AddBooking(a_, cu, "confirmed", "2026-07-02", {{"manage_token_hash", "h1"}});
  auto notes = AddBooking(
      a_, cu, "cancelled", "2026-07-03",
      {{"notes_customer", "ombrellone vicino"}, {"notes_internal", "cliente"}, {"cancel_reason", "pioggia"}});
  auto theirs = AddBooking(a_, other, "confirmed", "2026-07-04", {{"notes_internal", "altro"}});
  // Inserts a payment directly, with booking and customer as values that may be null, so that each
  // link to the customer can be tested by itself.
  auto pay = [&](const EstablishmentScope& s, Value booking, Value customer, std::string note) {
    return Insert("payments", {{"establishment_id", s.ID()},
                               {"booking_id", booking},
                               {"customer_id", customer},
                               {"provider", "manual"},
                               {"method", "cash"},
                               {"direction", "in"},
                               {"amount", 100},
                               {"status", "succeeded"},
                               {"note", note},
                               {"business_date", "2026-07-01"},
                               {"created_at", kT0},
                               {"updated_at", kT0}});
  };
  // Reaches the customer only through the booking. A wipe that looked at customer_id alone would
  // leave this note behind.
  auto for_booking = pay(a_, Value(token), Value(), "nota");  // names no customer
  auto for_customer = pay(a_, Value(), Value(cu), "nota");
  auto for_other = pay(a_, Value(theirs), Value(other), "nota");
  Insert("customer_credits", {{"establishment_id", a_.ID()},
                              {"customer_id", cu},
                              {"amount", 500},
                              {"source", "manual"},
                              {"note", "regalo"},
                              {"created_at", kT0}});

  auto counts = CustomerWipeFreeText(ctx_, db(), a_, cu, kT1);
  // Two bookings (the one with the token and the one with notes), two payments and one credit; the
  // last count stays at zero.
  EXPECT_EQ(counts, (CustomerWipeCounts{2, 2, 1, 0}));
  EXPECT_EQ(BookingVersion(clean), 1);
  EXPECT_EQ(BookingVersion(token), 2);
  EXPECT_EQ(BookingVersion(notes), 2);
  EXPECT_EQ(BookingVersion(theirs), 1);
  auto row = db().QueryOne(ctx_,
                           "SELECT notes_customer, notes_internal, cancel_reason, manage_token_hash, updated_at FROM "
                           "bookings WHERE id = $1",
                           {notes});
  EXPECT_EQ(row.Get<std::string>(0), "");
  EXPECT_EQ(row.Get<std::string>(1), "");
  // The cancel reason becomes null, whereas the two notes above become empty strings.
  EXPECT_TRUE(row.At(2).IsNull());
  EXPECT_EQ(row.Get<Instant>(4), kT1);
  auto note_of = [&](const std::string& id) {
    return db().QueryOne(ctx_, "SELECT note FROM payments WHERE id = $1", {id}).Get<std::string>(0);
  };
  EXPECT_EQ(note_of(for_booking), "");
  EXPECT_EQ(note_of(for_customer), "");
  EXPECT_EQ(note_of(for_other), "nota");

  // A second run finds nothing to clear, so it reports zeros and raises no version. This makes the
  // wipe repeatable without turning other readers' copies stale.
  EXPECT_EQ(CustomerWipeFreeText(ctx_, db(), a_, cu, kT1), CustomerWipeCounts{});  // nothing left
  EXPECT_EQ(BookingVersion(token), 2);
  // The customer exists and still has notes, but not in b_, so the scope alone must prevent the
  // change.
  EXPECT_EQ(CustomerWipeFreeText(ctx_, db(), b_, other, kT1), CustomerWipeCounts{});  // other establishment
  EXPECT_EQ(BookingVersion(theirs), 1);
}

// Each case lists bookings and the figures expected from them, in this order: bookings counted,
// amount paid, amount still owed, last day.
TEST_P(Customers, BookingStatistics) {
  struct B {
    const char* status;
    const char* starts;
    std::int64_t total, paid;
    bool test = false;
  };
  struct Case {
    const char* what;
    std::vector<B> bookings;
    CustomerBookingStats want;
  };
  auto day = [](const char* d) { return std::optional<calendar::Date>(calendar::Date::Parse(d)); };
  // Cancelled bookings and drafts stay out of the count and the last day, yet money paid on a
  // cancelled one is still summed. The amount owed never goes below zero: 5000 against 6000 paid
  // gives 0. In the mixed case the hold and the checked-in booking count, only the latter owes,
  // 300 - 100 = 200, and the hold sets the last day.
  const Case cases[] = {
      {"none", {}, {0, 0, 0, std::nullopt}},
      {"cancelled with payments", {{"cancelled", "2026-07-01", 1000, 1000}}, {0, 1000, 0, std::nullopt}},
      {"confirmed part paid", {{"confirmed", "2026-07-01", 5000, 2000}}, {1, 2000, 3000, day("2026-07-01")}},
      {"completed still owing", {{"completed", "2026-07-01", 5000, 2000}}, {1, 2000, 3000, day("2026-07-01")}},
      {"no show still owing", {{"no_show", "2026-07-01", 5000, 2000}}, {1, 2000, 3000, day("2026-07-01")}},
      {"overpaid", {{"confirmed", "2026-07-01", 5000, 6000}}, {1, 6000, 0, day("2026-07-01")}},
      {"later draft out of the count and the last day; a hold counts but owes nothing yet",
       {{"held", "2026-07-05", 100, 0}, {"draft", "2026-08-01", 100, 0}, {"checked_in", "2026-07-02", 300, 100}},
       {2, 100, 200, day("2026-07-05")}},
      // Only sold bookings that are not tests are owed, as in the open balances.
      {"holds and requests owe nothing yet",
       {{"pending_payment", "2026-07-01", 5000, 1000}, {"awaiting_approval", "2026-07-03", 5000, 0}},
       {2, 1000, 0, day("2026-07-03")}},
      {"a test booking owes nothing", {{"confirmed", "2026-07-01", 5000, 2000, true}}, {1, 2000, 0, day("2026-07-01")}},
  };
  for (const auto& c : cases) {
    // A fresh customer for each case, or the bookings of earlier cases would add to the figures.
    auto cu = AddCustomer(a_, "Stat");
    for (const auto& b : c.bookings)
      AddBooking(a_, cu, b.status, b.starts, {{"total_amount", b.total}, {"paid_amount", b.paid}, {"test", b.test}});
    EXPECT_EQ(GetCustomerBookingStats(ctx_, db(), a_, cu), c.want) << c.what;
    // From the other establishment the answer is a set of zeros, not an error.
    EXPECT_EQ(GetCustomerBookingStats(ctx_, db(), b_, cu), CustomerBookingStats{}) << c.what;
  }
  // This count includes drafts, unlike the statistics above. The last argument names a booking to
  // leave out: with the only one excluded the result is 0, and an empty string excludes none.
  auto cu = AddCustomer(a_, "Count");
  auto only = AddBooking(a_, cu, "draft");
  EXPECT_EQ(CountCustomerBookings(ctx_, db(), a_, cu, ""), 1);
  EXPECT_EQ(CountCustomerBookings(ctx_, db(), a_, cu, only), 0);
  EXPECT_EQ(CountCustomerBookings(ctx_, db(), b_, cu, ""), 0);
}

// Checks the booking and payment history of one customer: the order, the limit and the ways a
// payment can belong to someone.
TEST_P(Customers, BookingsAndPaymentsOfOneCustomer) {
  auto cu = AddCustomer(a_, "Storico");
  auto other = AddCustomer(a_, "Altro");
  std::vector<std::string> want;  // latest start first, then id descending
  // Two bookings share 2026-07-03, so the second sort key, the id, is tested too. They are
  // cancelled to show that the history does not filter by status.
  for (const char* day : {"2026-07-03", "2026-07-01", "2026-07-05", "2026-07-03"})
    want.push_back(AddBooking(a_, cu, "cancelled", day));
  auto foreign = AddBooking(a_, other, "confirmed", "2026-07-09");
  // Works out the expected order on its own, reading each start day back from the database.
  // Comparing the pairs with ">" sorts both day and id in descending order.
  std::ranges::sort(want, [&](const std::string& x, const std::string& y) {
    auto day = [&](const std::string& id) {
      return db().QueryOne(ctx_, "SELECT starts_on FROM bookings WHERE id = $1", {id}).Get<calendar::Date>(0);
    };
    return std::pair(day(x), x) > std::pair(day(y), y);
  });
  auto ids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  };
  // A limit of 0 means no limit, so all four bookings come back; a limit of 2 keeps the two
  // latest.
  EXPECT_EQ(ids(CustomerBookings(ctx_, db(), a_, 0, cu)), want);
  EXPECT_EQ(ids(CustomerBookings(ctx_, db(), a_, 2, cu)), (std::vector<std::string>{want[0], want[1]}));
  EXPECT_EQ(CustomerBookings(ctx_, db(), a_, 1, cu).front().Status, "cancelled");
  EXPECT_TRUE(CustomerBookings(ctx_, db(), b_, 0, cu).empty());

  // Named directly, through one of its bookings, or neither.
  auto pay = [&](std::optional<std::string> customer, std::optional<std::string> booking, const char* at) {
    // The status is "failed" throughout, so the list is also shown to include payments that did
    // not go through.
    return Insert("payments", {{"establishment_id", a_.ID()}, {"customer_id", customer}, {"booking_id", booking},
                               {"provider", "manual"}, {"method", "cash"}, {"direction", "in"}, {"amount", 100},
                               {"status", "failed"}, {"business_date", "2026-07-01"},
                               {"created_at", *ParseRFC3339(at)}, {"updated_at", kT0}});
  };
  auto late = pay(cu, std::nullopt, "2026-07-02T10:00:00Z");
  auto early = pay(std::nullopt, want[2], "2026-07-01T10:00:00Z");
  // Linked both directly and through a booking, it must still appear once. A query that joined the
  // two ways carelessly would list it twice.
  auto both = pay(cu, want[0], "2026-07-01T12:00:00Z");
  pay(other, foreign, "2026-07-01T09:00:00Z");
  pay(std::nullopt, std::nullopt, "2026-07-01T09:00:00Z");
  // Payments run from oldest to newest, the reverse of the bookings: 1 July at 10:00, 1 July at
  // 12:00, then 2 July.
  EXPECT_EQ(ids(CustomerPayments(ctx_, db(), a_, cu)), (std::vector<std::string>{early, both, late}));
  EXPECT_EQ(CustomerPayments(ctx_, db(), a_, cu).front().BookingID, want[2]);
  EXPECT_TRUE(CustomerPayments(ctx_, db(), b_, cu).empty());
  // An id that is not well formed gives an empty list here, where reading a single customer throws
  // ErrNotFound.
  EXPECT_TRUE(CustomerPayments(ctx_, db(), a_, "nessuno").empty());
}

// Tests the three lookups that take many ids and return a map: ids that are blank, repeated, from
// elsewhere or without a result must not disturb the others.
TEST_P(Customers, LookupsByIDs) {
  auto cu = AddCustomer(a_, "Rossi");
  db().Exec(ctx_, "UPDATE customers SET first_name = 'Mario' WHERE id = $1", {cu});
  auto bare = AddCustomer(a_, "Bianchi");
  auto elsewhere = AddCustomer(b_, "Neri");
  auto b1 = AddBooking(a_, cu, "confirmed", "2026-07-01", {{"code", "A1"}});
  auto b2 = AddBooking(a_, cu, "confirmed", "2026-07-01", {{"code", "A2"}});
  auto nb = AddBooking(b_, elsewhere, "confirmed", "2026-07-01", {{"code", "N1"}});
  Cols common{{"establishment_id", a_.ID()}, {"created_at", kT0}, {"updated_at", kT0}};
  // Copies the shared columns before adding to them, so one insert's columns never leak into the
  // next.
  auto with = [&](Cols more) {
    Cols c = common;
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  auto map = Insert("maps", with({{"width", 10}, {"height", 10}}));
  auto zone = Insert("zones", with({{"code", "z"}, {"assignment_mode", "seat"}}));
  auto pack = Insert("packs", with({{"code", "p"}}));
  auto spot = [&](const char* label) {
    return Insert("spots", with({{"map_id", map}, {"zone_id", zone}, {"label", label}}));
  };
  auto s10 = spot("10"), s11 = spot("11");
  // Derives the assignment status from the spot: a null spot makes the line "pending", otherwise
  // it is "assigned".
  auto line = [&](const std::string& booking, Value spot_id, int order) {
    Insert("booking_lines", with({{"booking_id", booking},
                                  {"pack_id", pack},
                                  {"zone_id", zone},
                                  {"spot_id", spot_id},
                                  {"assignment_status", spot_id.IsNull() ? "pending" : "assigned"},
                                  {"sort_order", order}}));
  };
  // Inserted out of order, so the labels can only come out right by sorting on sort_order: spot
  // 10, spot 11, no spot, spot 10 again. That gives 10, 11, 10, with the line without a spot
  // skipped and the repeated label kept.
  line(b1, Value(s11), 2);
  line(b1, Value(s10), 1);
  line(b1, Value(), 3);
  line(b1, Value(s10), 4);
  line(b2, Value(), 1);

  // A list holding only blank ids must behave like an empty one in all three lookups.
  std::vector<std::string> none, empties{"", ""};
  for (const auto& ids : {none, empties}) {
    EXPECT_TRUE(CustomerBookingCodes(ctx_, db(), a_, ids).empty());
    EXPECT_TRUE(CustomerBookingSpotLabels(ctx_, db(), a_, ids).empty());
    EXPECT_TRUE(CustomerDisplayNames(ctx_, db(), a_, ids).empty());
  }
  EXPECT_EQ(CustomerBookingCodes(ctx_, db(), a_, {b1, b1, "", b2, nb}),
            (std::map<std::string, std::string>{{b1, "A1"}, {b2, "A2"}}));
  // The second booking has no spot on its only line, so it is absent from the map instead of
  // mapping to an empty list. Naming the first booking twice must not double its labels.
  EXPECT_EQ(CustomerBookingSpotLabels(ctx_, db(), a_, {b1, b2, b1}),
            (std::map<std::string, std::vector<std::string>>{{b1, {"10", "11", "10"}}}));
  // The name is the last name followed by the first, and a customer without a first name gets no
  // trailing space.
  EXPECT_EQ(CustomerDisplayNames(ctx_, db(), a_, {cu, bare, elsewhere, cu}),
            (std::map<std::string, std::string>{{cu, "Rossi Mario"}, {bare, "Bianchi"}}));
}

// Runs each test above once for every dialect TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Customers, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
