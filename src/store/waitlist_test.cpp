// Waitlist settings, entries and offers on the migrated schema, on every test dialect.
#include "store/waitlist.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "errors/testing.h"
#include "store/errors.h"
#include "store/seed_testing.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using seed::kT0;
using std::chrono::microseconds;
using std::chrono::seconds;

Date D(const char* s) { return Date::Parse(s); }

// The suite runs once per dialect name. Customer and pack belong to a_; b_ starts with no
// customer, pack or entries of its own, so calls made with b_ show whether a statement keeps to
// its establishment.
class Waitlist : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    // w_ only borrows the database that t_ owns, and it needs the pointer before the seed calls
    // below can run.
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
    cust_ = w_.Customer(a_, "Rossi", "anna@example.it");
    pack_ = w_.Pack(a_, "P1");
  }
  DB& db() { return *t_->db; }

  // Builds an entry without storing it, so a test can change fields first. EstablishmentID stays
  // empty because the insert takes the establishment from the scope it is given.
  WaitlistEntry Entry(int priority, Instant created, Date from = D("2026-07-01"), Date to = D("2026-07-05")) {
    WaitlistEntry e;
    e.ID = NewID();
    e.CustomerID = cust_;
    e.StartsOn = from;
    e.EndsOn = to;
    e.Slots = "FULL";
    e.PackID = pack_;
    e.Priority = priority;
    e.CreatedAt = e.UpdatedAt = created;
    return e;
  }
  // Returns the row as read back from the database rather than the one built here, so later checks
  // start from stored values.
  WaitlistEntry Add(int priority, Instant created = kT0, Date from = D("2026-07-01"), Date to = D("2026-07-05")) {
    auto e = Entry(priority, created, from, to);
    InsertWaitlistEntry(ctx_, db(), a_, e);
    return GetWaitlistEntry(ctx_, db(), a_, e.ID);
  }
  // Only the hold is stored here; the offer is left for the test to insert. Each call makes a
  // fresh hold, because one hold can back just one offer. The values are positional and must
  // follow the field order of WaitlistOffer.
  WaitlistOffer Offer(const std::string& entry, Instant expires) {
    return WaitlistOffer{NewID(), "", entry, "pending", w_.Hold(a_, D("2026-07-01")), std::nullopt, std::nullopt,
                         "release", expires, std::nullopt, kT0, kT0};
  }
  // Writes the status alone, so the version and the other columns keep their values, unlike a
  // change made through the store functions.
  void SetStatus(const std::string& id, std::string status) {
    w_.Exec("UPDATE waitlist_entries SET status = $2 WHERE id = $1", {id, status});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
  std::string cust_, pack_;
};

TEST_P(Waitlist, SettingsAreOneVersionedRowPerEstablishment) {
  ExpectIs([&] { GetWaitlistSettings(ctx_, db(), a_); }, ErrNotFound, "never saved");
  // The row names b_ but is inserted under a_, and the read below must answer a_: the scope
  // decides, not the field. It starts at version 2 so that an expected version of 1 is stale.
  WaitlistSettings s{b_.ID(), true, true, false, 30, 2, kT0, kT0};
  InsertWaitlistSettings(ctx_, db(), a_, s);
  ExpectIs([&] { InsertWaitlistSettings(ctx_, db(), a_, s); }, ErrConflict, "second row");
  auto got = GetWaitlistSettings(ctx_, db(), a_);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_TRUE(got.PublicJoin);
  EXPECT_FALSE(got.AutoOffer);
  s.OfferHoldMinutes = 60;
  s.Version = 3;
  EXPECT_FALSE(UpdateWaitlistSettings(ctx_, db(), a_, s, 1));
  EXPECT_TRUE(UpdateWaitlistSettings(ctx_, db(), a_, s, 2));
  EXPECT_EQ(GetWaitlistSettings(ctx_, db(), a_).OfferHoldMinutes, 60);
  // The update above left a_ at version 3, so the expected version would match there; the refusal
  // comes from b_ having no settings.
  EXPECT_FALSE(UpdateWaitlistSettings(ctx_, db(), b_, s, 3)) << "no row there";
}

TEST_P(Waitlist, EntryRowsTokensAndVersions) {
  // The 7 microseconds check that the stored time keeps its full precision in each dialect.
  auto e = Entry(10, kT0 + microseconds(7));
  e.AccessTokenHash = std::string(64, 'a');
  InsertWaitlistEntry(ctx_, db(), a_, e);
  // The twin has its own id, so the shared token hash is the only thing left to conflict.
  auto twin = Entry(10, kT0);
  twin.AccessTokenHash = e.AccessTokenHash;
  ExpectIs([&] { InsertWaitlistEntry(ctx_, db(), a_, twin); }, ErrConflict, "token hash taken");
  EXPECT_EQ(GetWaitlistEntryByToken(ctx_, db(), a_, std::string(64, 'a')).ID, e.ID);
  ExpectIs([&] { GetWaitlistEntryByToken(ctx_, db(), b_, std::string(64, 'a')); }, ErrNotFound);
  auto got = GetWaitlistEntry(ctx_, db(), a_, e.ID);
  EXPECT_EQ(got.CreatedAt, kT0 + microseconds(7));
  EXPECT_EQ(got.StartsOn, D("2026-07-01"));

  got.Note = "ombrellone vicino al bar";
  got.Version = 2;
  // The stored version is 1. Expecting 5 is stale, and expecting 1 under b_ finds no row; only the
  // third call matches both, and it stores the row's own version, 2.
  EXPECT_FALSE(UpdateWaitlistEntry(ctx_, db(), a_, got, 5));
  EXPECT_FALSE(UpdateWaitlistEntry(ctx_, db(), b_, got, 1));
  EXPECT_TRUE(UpdateWaitlistEntry(ctx_, db(), a_, got, 1));
  EXPECT_EQ(GetWaitlistEntry(ctx_, db(), a_, e.ID).Note, "ombrellone vicino al bar");
  // No expected version is passed: the bump takes 2 to 3. The refused call under b_ must not add
  // another, which the version check below confirms.
  EXPECT_TRUE(SetWaitlistPriority(ctx_, db(), a_, e.ID, 40, kT0));
  EXPECT_FALSE(SetWaitlistPriority(ctx_, db(), b_, e.ID, 40, kT0));
  EXPECT_EQ(GetWaitlistEntry(ctx_, db(), a_, e.ID).Version, 3);

  // Version 3 is the current one, so the call is not stale and would not simply answer false; what
  // stops it is the status "removed" without RemovedAt.
  auto removed = got;
  removed.Status = "removed";
  removed.Version = 3;
  EXPECT_ANY_THROW(UpdateWaitlistEntry(ctx_, db(), a_, removed, 3)) << "removed needs removed_at";
}

TEST_P(Waitlist, QueueOrderPagesAndCursors) {
  // 51 entries of equal priority at equal instants order by id across the page boundary.
  std::vector<std::string> ids;
  // The expected order is the order of creation, so this relies on NewID giving rising ids.
  for (int i = 0; i < 51; ++i) ids.push_back(Add(10, kT0).ID);
  // A lower number is served first: priority 5 leads although it was created 9 seconds after the
  // others. The entry one microsecond later than the 51 must come last among those of priority 10.
  auto first_in_queue = Add(5, kT0 + seconds(9)).ID;
  auto later = Add(10, kT0 + microseconds(1)).ID;
  std::vector<std::string> want{first_in_queue};
  want.insert(want.end(), ids.begin(), ids.end());
  want.push_back(later);

  std::vector<std::string> got;
  WaitlistEntryFilter f;
  int pages = 0;
  // The first page holds the priority 5 entry and 49 of the 51 equal ones; the second holds the
  // other 2 and the late one. The cursor therefore falls between rows that differ only by id,
  // where a comparison without the id would skip or repeat entries.
  do {
    auto page = ListWaitlistEntries(ctx_, db(), a_, f, 50);
    for (const auto& e : page.Items) got.push_back(e.ID);
    f.Cursor = page.NextCursor;
    ++pages;
  } while (!f.Cursor.empty());
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(got, want);
  EXPECT_EQ(WaitingQueue(ctx_, db(), a_, 5000), want);
  EXPECT_EQ(MaxWaitlistPriority(ctx_, db(), a_), 10);

  // Sizes outside 1..200 fall back to 50 instead of being clamped, so 500 gives 50 rows, not 200.
  // Size 200 is still accepted and returns all 53.
  for (auto [size, rows] : {std::pair{0, 50}, {-3, 50}, {500, 50}, {200, 53}, {1, 1}})
    EXPECT_EQ(ListWaitlistEntries(ctx_, db(), a_, {}, size).Items.size(), static_cast<std::size_t>(rows)) << size;

  // Builds cursors in the encoding the list function reads: JSON text in URL-safe base64 without
  // padding.
  auto b64 = [](std::string s) { return crypto::EncodeBase64(s, crypto::Alphabet::URL, crypto::Padding::Without); };
  // In turn: not base64, 600 blanks, not JSON, i missing, i empty, p of the wrong type, and an i
  // that is no id. Each must give ErrInvalidCursor rather than a database error or a first page.
  for (const std::string& bad : {std::string("%%%"), b64(std::string(600, ' ')), b64("not json"),
                                 b64(R"({"p":1,"c":"2026-06-01T08:00:00Z"})"), b64(R"({"p":1,"i":""})"),
                                 b64(R"({"p":"x","i":")" + later + "\"}"), b64(R"({"i":"'; DROP TABLE x"})")}) {
    WaitlistEntryFilter bf;
    bf.Cursor = bad;
    ExpectIs([&] { ListWaitlistEntries(ctx_, db(), a_, bf, 50); }, ErrInvalidCursor, bad);
  }
  // That position sorts before every stored priority (5 and 10), so all 53 entries follow it,
  // including the one whose id it names.
  WaitlistEntryFilter only_id;
  only_id.Cursor = b64(R"({"i":")" + first_in_queue + "\"}");  // p and c read as 0 and the zero instant
  EXPECT_EQ(ListWaitlistEntries(ctx_, db(), a_, only_id, 200).Items.size(), 53u);
}

TEST_P(Waitlist, FiltersAbsentAndEmptyCustomerLists) {
  auto other = w_.Customer(a_, "Bianchi");
  auto early = Add(10, kT0, D("2026-06-20"), D("2026-06-30"));
  auto late = Add(10, kT0, D("2026-07-10"), D("2026-07-20"));
  // Keeps the default days, 1 to 5 July, which puts it between early and late in the date checks
  // below.
  auto e = Entry(10, kT0);
  e.CustomerID = other;
  InsertWaitlistEntry(ctx_, db(), a_, e);
  auto ids = [&](WaitlistEntryFilter f) {
    std::vector<std::string> out;
    for (const auto& x : ListWaitlistEntries(ctx_, db(), a_, f, 50).Items) out.push_back(x.ID);
    return out;
  };
  WaitlistEntryFilter f;
  EXPECT_EQ(ids(f).size(), 3u);
  // An empty list means nobody, while the absent one above meant any customer. Confusing the two
  // would show every customer's entries for a search that matched none.
  f.CustomerIDs = std::vector<std::string>{};
  auto none = ListWaitlistEntries(ctx_, db(), a_, f, 50);
  EXPECT_TRUE(none.Items.empty());
  EXPECT_EQ(none.NextCursor, "");
  // A value that is no id is passed over and does not spoil the match on the valid one.
  f.CustomerIDs = std::vector<std::string>{other, "junk"};
  EXPECT_EQ(ids(f), std::vector<std::string>{e.ID});
  WaitlistEntryFilter from;
  // From compares with the last day and includes it: early ends on 30 June and still counts. From
  // 6 July, early and e (ending 5 July) drop out.
  from.From = D("2026-06-30");
  EXPECT_EQ(ids(from).size(), 3u);
  from.From = D("2026-07-06");
  EXPECT_EQ(ids(from), std::vector<std::string>{late.ID});
  WaitlistEntryFilter to;
  // To compares with the first day, so late, starting 10 July, is left out.
  to.To = D("2026-07-09");
  EXPECT_EQ(ids(to).size(), 2u);
  // Early runs from 20 to 30 June, so it neither starts nor ends inside 21 to 25 June; overlap is
  // enough.
  to.From = D("2026-06-21");
  to.To = D("2026-06-25");
  EXPECT_EQ(ids(to), std::vector<std::string>{early.ID});

  // Early ends on 30 June, so it still qualifies while today is 28 June; with today at 1 July only
  // e remains.
  auto cands = WaitlistCandidates(ctx_, db(), a_, D("2026-06-25"), D("2026-07-02"), D("2026-06-28"), 50);
  EXPECT_EQ(cands.size(), 2u);  // early and e; late starts after the freed range
  EXPECT_EQ(WaitlistCandidates(ctx_, db(), a_, D("2026-06-25"), D("2026-07-02"), D("2026-07-01"), 50).size(), 1u)
      << "an entry that ended before today is no candidate";
}

TEST_P(Waitlist, ExpiryReturnsOnlyWhatItChanged) {
  auto ended = Add(10, kT0, D("2026-07-01"), D("2026-07-05"));
  // Gives the entry a link hash, so the check below can see expiry clear it.
  w_.Exec("UPDATE waitlist_entries SET access_token_hash = 'h' WHERE id = $1", {ended.ID});
  // Its last day is today itself, which has not ended yet, so it must stay waiting.
  auto today = Add(10, kT0, D("2026-07-01"), D("2026-07-06"));
  // Ended well before today but is no longer waiting, so expiry must leave it out of its answer.
  auto offered = Add(10, kT0, D("2026-07-01"), D("2026-07-02"));
  SetStatus(offered.ID, "offered");
  // Runs while the ended entry is still waiting, so an empty answer shows that b_ does not reach
  // the rows of a_.
  EXPECT_TRUE(ExpireEndedWaitlistEntries(ctx_, db(), b_, D("2026-07-06"), kT0).empty());
  EXPECT_EQ(ExpireEndedWaitlistEntries(ctx_, db(), a_, D("2026-07-06"), kT0 + seconds(1)),
            std::vector<std::string>{ended.ID});
  auto got = GetWaitlistEntry(ctx_, db(), a_, ended.ID);
  EXPECT_EQ(got.Status, "expired");
  EXPECT_EQ(got.AccessTokenHash, std::nullopt);
  // Expiry raises the version from 1 to 2, so a writer still expecting 1 is refused.
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(GetWaitlistEntry(ctx_, db(), a_, today.ID).Status, "waiting");
  EXPECT_TRUE(ExpireEndedWaitlistEntries(ctx_, db(), a_, D("2026-07-06"), kT0).empty()) << "nothing left";
  // a_ is still listed because of the entry that remains waiting; b_ has no entries at all.
  EXPECT_EQ(EstablishmentsWithWaitlist(ctx_, db()), std::vector<std::string>{a_.ID()});
  EXPECT_EQ(MaxWaitlistPriority(ctx_, db(), b_), 0);
}

TEST_P(Waitlist, OpenEntriesByCustomerAndEmail) {
  auto open = Add(10);
  auto done = Add(20);
  SetStatus(done.ID, "expired");
  EXPECT_EQ(CustomerWaitlistEntries(ctx_, db(), a_, cust_).size(), 1u);
  w_.Exec("UPDATE customers SET email = NULL WHERE id = $1", {cust_});
  w_.Exec("UPDATE customers SET email = 'anna@example.it' WHERE id = $1", {cust_});
  // Each false case differs from the first in one thing: letter case, pack or last day. The last
  // one shows that the days must be equal, since 1 to 4 July overlaps the stored 1 to 5 July and
  // still does not match.
  struct Case {
    std::string email;
    std::string pack;
    Date from, to;
    bool want;
  } cases[] = {
      {"anna@example.it", pack_, D("2026-07-01"), D("2026-07-05"), true},
      {"ANNA@example.it", pack_, D("2026-07-01"), D("2026-07-05"), false},  // the caller normalises
      {"anna@example.it", w_.Pack(a_, "P2"), D("2026-07-01"), D("2026-07-05"), false},
      {"anna@example.it", pack_, D("2026-07-01"), D("2026-07-04"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HasOpenWaitlistEntryForEmail(ctx_, db(), a_, c.email, c.pack, c.from, c.to), c.want) << c.email;
  // Now both entries are closed, one converted and one expired, with the same pack and days, and
  // neither may count as open.
  SetStatus(open.ID, "converted");
  EXPECT_FALSE(HasOpenWaitlistEntryForEmail(ctx_, db(), a_, "anna@example.it", pack_, D("2026-07-01"),
                                            D("2026-07-05")));
}

TEST_P(Waitlist, OffersOnePendingPerEntryOnePerHold) {
  auto e = Add(10);
  auto o1 = Offer(e.ID, kT0 + seconds(60));
  InsertWaitlistOffer(ctx_, db(), a_, o1);
  // Has its own hold, so the conflict can only come from the entry already having a pending offer.
  auto o2 = Offer(e.ID, kT0 + seconds(60));
  ExpectIs([&] { InsertWaitlistOffer(ctx_, db(), a_, o2); }, ErrConflict, "second pending offer");
  // The reverse case: a new entry with no offers, so only the shared hold can conflict.
  auto e2 = Add(10);
  auto same_hold = Offer(e2.ID, kT0);
  same_hold.HoldID = o1.HoldID;
  ExpectIs([&] { InsertWaitlistOffer(ctx_, db(), a_, same_hold); }, ErrConflict, "second offer of a hold");
  EXPECT_EQ(GetWaitlistOfferByHold(ctx_, db(), a_, o1.HoldID).ID, o1.ID);
  EXPECT_EQ(PendingWaitlistOffer(ctx_, db(), a_, e.ID).ID, o1.ID);

  EXPECT_TRUE(CloseWaitlistOffer(ctx_, db(), a_, o1.ID, "declined", std::nullopt, kT0 + seconds(5)));
  ExpectIs([&] { PendingWaitlistOffer(ctx_, db(), a_, e.ID); }, ErrNotFound, "only a declined one");
  // Once closed, an offer takes no further status, not even the same one again. The answer time
  // below stays at 5 seconds, not 9, so the refused calls wrote nothing.
  for (const char* status : {"accepted", "revoked", "expired", "declined"})
    EXPECT_FALSE(CloseWaitlistOffer(ctx_, db(), a_, o1.ID, status, std::nullopt, kT0 + seconds(9))) << status;
  auto closed = GetWaitlistOffer(ctx_, db(), a_, o1.ID);
  EXPECT_EQ(closed.Status, "declined");
  EXPECT_EQ(closed.RespondedAt, kT0 + seconds(5));
  EXPECT_EQ(closed.BookingID, std::nullopt);

  // Closing o1 freed the entry, and the refused insert left no row, so the same o2 goes in now.
  // The later CreatedAt is what puts it first in the newest-first list.
  o2.CreatedAt = kT0 + seconds(10);
  InsertWaitlistOffer(ctx_, db(), a_, o2);
  auto booking = w_.AddBooking(a_, {.customer = cust_, .starts = D("2026-07-01"), .ends = D("2026-07-05")});
  // Tried before the successful close, while o2 is still pending, so false is due to the
  // establishment and not to the status.
  EXPECT_FALSE(CloseWaitlistOffer(ctx_, db(), b_, o2.ID, "accepted", booking, kT0)) << "other establishment";
  EXPECT_TRUE(CloseWaitlistOffer(ctx_, db(), a_, o2.ID, "accepted", booking, kT0 + seconds(11)));
  EXPECT_EQ(GetWaitlistOffer(ctx_, db(), a_, o2.ID).BookingID, booking);

  auto list = ListWaitlistOffers(ctx_, db(), a_, e.ID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, o2.ID);
  EXPECT_TRUE(ListWaitlistOffers(ctx_, db(), a_, e2.ID).empty());

  auto o3 = Offer(e2.ID, kT0);
  InsertWaitlistOffer(ctx_, db(), a_, o3);
  // The first entry has two closed offers, the second one pending offer and the third none. Closed
  // offers count but are not pending, and the third entry gets no key.
  auto stats = WaitlistOfferStats(ctx_, db(), a_, {e.ID, e2.ID, Add(1).ID});
  EXPECT_EQ(stats.Counts, (std::map<std::string, int>{{e.ID, 2}, {e2.ID, 1}}));
  ASSERT_EQ(stats.Pending.size(), 1u);
  EXPECT_EQ(stats.Pending.at(e2.ID).ID, o3.ID);
  EXPECT_TRUE(WaitlistOfferStats(ctx_, db(), a_, {}).Counts.empty());
}

TEST_P(Waitlist, RacesHaveOneWinner) {
  auto e = Add(10);
  auto hold = w_.Hold(a_, D("2026-07-01"));
  std::atomic<int> inserted{0}, conflicts{0}, closed{0};
  std::vector<std::thread> ts;
  // The index is captured by value because the loop variable changes while the threads run.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto o = Offer(e.ID, kT0);
      if (i % 2) o.HoldID = hold;  // half race on the hold, all on the entry
      try {
        InsertWaitlistOffer(ctx_, db(), a_, o);
        // An exception leaving a thread function would end the whole test program, so conflicts
        // are counted here and other errors reported as failures.
        ++inserted;
      } catch (const std::exception& ex) {
        if (errors::Is(ex, ErrConflict)) ++conflicts;
        else ADD_FAILURE() << ex.what();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(inserted.load(), 1);
  EXPECT_EQ(conflicts.load(), 3);
  auto pending = PendingWaitlistOffer(ctx_, db(), a_, e.ID);
  // The joined threads must go before the vector is reused, because the second loop would join
  // them again and that throws.
  ts.clear();
  for (const char* status : {"declined", "revoked", "expired", "declined"})
    ts.emplace_back([&, status] {
      if (CloseWaitlistOffer(ctx_, db(), a_, pending.ID, status, std::nullopt, kT0)) ++closed;
    });
  for (auto& t : ts) t.join();
  // The closers use different statuses, yet only the first to find the offer pending may change
  // it.
  EXPECT_EQ(closed.load(), 1);
}

TEST_P(Waitlist, DueOffersSpanEstablishmentsEarliestFirst) {
  auto e1 = Add(10), e2 = Add(10), e3 = Add(10);
  auto late = Offer(e1.ID, kT0 + seconds(10));
  auto exact = Offer(e2.ID, kT0 + seconds(5));
  auto closed = Offer(e3.ID, kT0);
  // Inserted with the latest expiry first, so the order checked below cannot come from insertion
  // order.
  for (auto* o : {&late, &exact, &closed}) InsertWaitlistOffer(ctx_, db(), a_, *o);
  // It has the earliest expiry of all, so it would lead the list if closed offers were not left
  // out.
  CloseWaitlistOffer(ctx_, db(), a_, closed.ID, "revoked", std::nullopt, kT0);
  auto bc = w_.Customer(b_, "Verdi");
  // Entry fills in the customer and pack of a_, so both are replaced with ones of b_ before the
  // insert.
  WaitlistEntry be = Entry(1, kT0);
  be.CustomerID = bc;
  be.PackID = w_.Pack(b_, "P1");
  InsertWaitlistEntry(ctx_, db(), b_, be);
  WaitlistOffer bo{NewID(), "", be.ID, "pending", w_.Hold(b_, D("2026-07-01")), std::nullopt, std::nullopt,
                   "manual", kT0 + seconds(1), std::nullopt, kT0, kT0};
  InsertWaitlistOffer(ctx_, db(), b_, bo);

  // Now equals the expiry of late, which must be included. The order is 1, 5 and 10 seconds, with
  // the offer of b_ first.
  auto due = DueWaitlistOffers(ctx_, db(), kT0 + seconds(10), 200);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].ID, bo.ID);
  EXPECT_EQ(due[0].EstablishmentID, b_.ID());
  EXPECT_EQ(due[1].ID, exact.ID);
  EXPECT_EQ(due[1].EntryID, e2.ID);
  EXPECT_EQ(due[2].ID, late.ID);
  EXPECT_EQ(DueWaitlistOffers(ctx_, db(), kT0 + seconds(10), 2).size(), 2u);
  EXPECT_EQ(DueWaitlistOffers(ctx_, db(), kT0 + seconds(5), 200).size(), 2u);
}

TEST_P(Waitlist, WipeEmptiesNotesAndLinksWhateverTheStatus) {
  // A customer with no entries is a valid call and must not throw.
  WipeCustomerWaitlist(ctx_, db(), a_, w_.Customer(a_, "Nessuno"), kT0);
  auto open = Add(10);
  auto converted = Add(10);
  auto booking = w_.AddBooking(a_, {.customer = cust_, .starts = D("2026-07-01"), .ends = D("2026-07-05")});
  // Using the id as the hash gives each row a different value, as two entries may not share one.
  w_.Exec("UPDATE waitlist_entries SET note = 'n', access_token_hash = id WHERE customer_id = $1", {cust_});
  w_.Exec("UPDATE waitlist_entries SET status = 'converted', converted_booking_id = $2 WHERE id = $1",
          {converted.ID, booking});
  WipeCustomerWaitlist(ctx_, db(), b_, cust_, kT0);
  EXPECT_EQ(GetWaitlistEntry(ctx_, db(), a_, open.ID).Note, "n") << "other establishment";
  WipeCustomerWaitlist(ctx_, db(), a_, cust_, kT0 + seconds(3));
  for (const auto& id : {open.ID, converted.ID}) {
    auto e = GetWaitlistEntry(ctx_, db(), a_, id);
    EXPECT_EQ(e.Note, "");
    EXPECT_EQ(e.AccessTokenHash, std::nullopt);
    // The wipe moves UpdatedAt but leaves the version at 1, unlike expiry and priority changes.
    EXPECT_EQ(e.Version, 1);
    EXPECT_EQ(e.UpdatedAt, kT0 + seconds(3));
  }
  auto c = GetWaitlistEntry(ctx_, db(), a_, converted.ID);
  EXPECT_EQ(c.Status, "converted");
  EXPECT_EQ(c.ConvertedBookingID, booking);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Waitlist, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
