// Booking rows, lines, lists and sweeps on the fully migrated schema, on every test dialect.
#include "store/bookings.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/base64.h"
#include "errors/testing.h"
#include "store/bookings_fixture_testing.h"
#include "store/checkout_sessions.h"
#include "store/errors.h"
#include "store/refund_requests.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

using BookingTables = BookingFixture;

// The charge follows the status; the agreed share does not.
TEST(PartnerAmount, FollowsShareStatusAndTotal) {
  // want is the charge from PartnerAmountOf and share the result of PartnerShareOf. They differ
  // just in the cancelled, expired and draft rows, where the charge drops to 0 and the share
  // stays.
  struct Case {
    const char* status;
    Cents total;
    std::optional<std::string> type;
    std::optional<std::int64_t> value;
    bool partner;
    Cents want;
    Cents share;
  };
  // Worked rows: 10001 at 2500 basis points is 2500.25, so 2500; 12345 at 15000 is 18517.5, capped
  // at the total; an amount of 50000 on a total of 30000 is capped the same way. A share type
  // without its value, an unknown type and a missing partner all give 0. A no-show is still
  // charged in full.
  const Case cases[] = {
      {"confirmed", 1000, "percent", 2500, true, 250, 250},
      {"confirmed", 10, "percent", 2500, true, 2, 2},  // 2.5 to even
      {"confirmed", 30, "percent", 2500, true, 8, 8},  // 7.5 to even
      {"confirmed", 10001, "percent", 2500, true, 2500, 2500},
      {"confirmed", 12345, "percent", 15000, true, 12345, 12345},
      {"confirmed", 30000, "amount", 50000, true, 30000, 30000},
      {"confirmed", 30000, "amount", std::nullopt, true, 0, 0},
      {"checked_in", 700, "full", std::nullopt, true, 700, 700},
      {"cancelled", 700, "full", std::nullopt, true, 0, 700},
      {"no_show", 700, "full", std::nullopt, true, 700, 700},
      {"expired", 700, "full", std::nullopt, true, 0, 700},
      {"draft", 700, "full", std::nullopt, true, 0, 700},
      {"confirmed", 700, "full", std::nullopt, false, 0, 0},
      {"confirmed", 700, std::nullopt, std::nullopt, true, 0, 0},
      {"confirmed", 0, "full", std::nullopt, true, 0, 0},
      {"confirmed", 700, "other", 5, true, 0, 0},
  };
  for (const auto& c : cases) {
    Booking b;
    b.Status = c.status;
    b.TotalAmount = c.total;
    b.PartnerShareType = c.type;
    b.PartnerShareValue = c.value;
    // Without this the id stays absent, and then even a "full" share must come to 0.
    if (c.partner) b.PartnerID = "p";
    EXPECT_EQ(PartnerAmountOf(b), c.want) << c.status << " " << c.total << " " << c.type.value_or("-");
    EXPECT_EQ(PartnerShareOf(b), c.share) << c.status << " " << c.total << " " << c.type.value_or("-");
  }
}

// Stores a booking with some fields wrong or unset on purpose, then checks what the insert filled
// in, what it kept as given and how its failures look to a caller.
TEST_P(BookingTables, InsertNormalisesAndRoundTripsEveryField) {
  auto partner = Seed(
      "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) VALUES ($1, $2, 'Hotel', "
      "'azienda', $3, $3)");
  // A fraction finer than a millisecond, so a column or conversion that rounds would be noticed
  // when it is read back.
  const Instant micros = kT0 + std::chrono::microseconds(123456);
  auto b = NewBooking(Code(1), D("2026-07-01"), D("2026-07-03"), "held");
  b.EstablishmentID = b_.ID();  // the scope decides
  b.HoldExpiresAt = micros;
  // A quarter of 10001 is 2500.25, so the stored partner amount must be 2500 although the row's
  // own PartnerAmount is left at 0.
  b.TotalAmount = 10001;
  // A negative paid amount is legal: more may have been given back than was taken.
  b.PaidAmount = -5;
  b.PartnerID = partner;
  b.PartnerShareType = "percent";
  b.PartnerShareValue = 2500;
  b.GuestNames = std::vector<std::string>{"Anna", "Luca"};
  // PartnerStayTo stays unset, which shows that the two ends of the stay are stored independently
  // and that a zero date comes back as zero.
  b.PartnerStayFrom = D("2026-07-01");
  b.PartyAdults = 2;
  b.PriceOverrideAmount = 9000;
  b.Locale = "de";
  InsertBooking(ctx_, db(), a_, b);
  auto got = GetBooking(ctx_, db(), a_, b.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  // Unset snapshots are stored as an empty object, while PriceCurrent must stay empty:
  // CurrentPrice relies on that to fall back to the snapshot.
  EXPECT_EQ(got.PriceSnapshot.Text(), "{}");
  EXPECT_EQ(got.PolicySnapshot.Text(), "{}");
  EXPECT_TRUE(got.PriceCurrent.Empty());
  // The row went in with Version 0, yet the first stored version is 1. The first versioned update
  // must therefore expect 1.
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.PartnerAmount, 2500);
  EXPECT_EQ(got.HoldExpiresAt, micros);
  EXPECT_EQ(got.PaidAmount, -5);
  EXPECT_EQ(got.GuestNames, b.GuestNames);
  EXPECT_EQ(got.PartnerStayFrom, D("2026-07-01"));
  EXPECT_TRUE(got.PartnerStayTo.IsZero());
  EXPECT_EQ(got.PartyAdults, 2);
  EXPECT_FALSE(got.PartyChildren);
  EXPECT_EQ(got.PriceOverrideAmount, 9000);
  EXPECT_EQ(got.Slots, calendar::Slots("FULL"));
  EXPECT_EQ(got.Locale, "de");
  EXPECT_EQ(got.CurrentPrice().Text(), "{}");

  // Same total and share as the booking above, so the status alone accounts for the 0.
  auto cancelled = NewBooking(Code(2), D("2026-07-01"), D("2026-07-01"), "cancelled");
  cancelled.TotalAmount = 10001;
  cancelled.PartnerID = partner;
  cancelled.PartnerShareType = "percent";
  cancelled.PartnerShareValue = 2500;
  InsertBooking(ctx_, db(), a_, cancelled);
  EXPECT_EQ(GetBooking(ctx_, db(), a_, cancelled.ID).PartnerAmount, 0);

  // ADD_FAILURE records the failure without throwing, so the handler runs just for the insert's
  // own exception. The full text is compared to pin the prefix that names the operation.
  try {
    AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"));
    ADD_FAILURE() << "a code used twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_EQ(std::string(e.what()), "store: insert booking: store: conflict");
  }
  // Codes are unique within an establishment, not across them. The customer is swapped for the one
  // that belongs to b_.
  auto elsewhere = NewBooking(Code(1), D("2026-07-01"), D("2026-07-01"));
  elsewhere.CustomerID = cust_b_;
  InsertBooking(ctx_, db(), b_, elsewhere);  // the same code in another establishment

  // A booking of another establishment looks exactly like a missing one, and a malformed id gives
  // the same answer rather than a database error.
  ExpectIs([&] { GetBooking(ctx_, db(), b_, b.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { GetBooking(ctx_, db(), a_, "not-an-id"); }, ErrNotFound, "malformed id");
  ExpectIs([&] { LockBooking(ctx_, db(), b_, b.ID); }, ErrNotFound, "lock elsewhere");
  // Taking the lock changes neither the version nor updated_at, so a locked row can go straight
  // into a versioned update.
  auto locked = LockBooking(ctx_, db(), a_, b.ID);
  EXPECT_EQ(locked.Version, 1);
  EXPECT_EQ(locked.UpdatedAt, kT0);
}

// The partner's share is the partner's to pay: a booking's balance, and the list's balance filter,
// count only what the guest still owes after it.
TEST_P(BookingTables, TheBalanceLeavesThePartnersShareToThePartner) {
  auto partner = Seed(
      "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) VALUES ($1, $2, 'Hotel', "
      "'azienda', $3, $3)");
  // value is in cents for "amount" and in basis points for "percent"; "full" ignores it.
  struct Case {
    std::string type;
    std::int64_t value, paid, balance;
  };
  // With a total of 2179: "full" leaves the guest nothing to pay; an amount of 1000 leaves 1179,
  // so 1179 paid settles it and 1000 paid leaves 179; 5000 basis points is 1089.5, rounded to
  // 1090, which leaves 1089, and 2000 paid is more than that, so the balance is 0 and not
  // negative.
  const std::vector<Case> cases = {{"full", 0, 0, 0}, {"amount", 1000, 1179, 0}, {"amount", 1000, 1000, 179},
                                   {"percent", 5000, 2000, 0}};
  std::vector<std::string> owing, settled;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto b = NewBooking(Code(static_cast<int>(i) + 1), D("2026-07-01"), D("2026-07-01"));
    b.TotalAmount = 2179;
    b.PaidAmount = cases[i].paid;
    b.PartnerID = partner;
    b.PartnerShareType = cases[i].type;
    b.PartnerShareValue = cases[i].value;
    InsertBooking(ctx_, db(), a_, b);
    // Computed in C++ from the row read back. The list filter below decides the same question in
    // SQL, and the two must agree.
    EXPECT_EQ(GetBooking(ctx_, db(), a_, b.ID).BalanceDue(), cases[i].balance) << i;
    (cases[i].balance > 0 ? owing : settled).push_back(b.ID);
  }
  // The ids the list returns for one side of the filter, sorted so that the comparison doesn't
  // depend on the list's own order.
  auto ids = [&](bool due) {
    BookingFilter f;
    f.BalanceDue = due;
    std::vector<std::string> out;
    for (const auto& r : ListBookings(ctx_, db(), a_, f, "", 50).Items) out.push_back(r.ID);
    std::ranges::sort(out);
    return out;
  };
  std::ranges::sort(owing);
  std::ranges::sort(settled);
  // The two sides together must hold all four bookings, so none is lost between "owes" and "does
  // not owe".
  EXPECT_EQ(ids(true), owing);
  EXPECT_EQ(ids(false), settled);
}

// The partner amount is worked out again at each write from total, share and status: here it goes
// from 1000 to 8 to 0.
TEST_P(BookingTables, VersionedUpdateRecomputesThePartnerAmount) {
  auto partner = Seed(
      "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) VALUES ($1, $2, 'Hotel', "
      "'azienda', $3, $3)");
  auto row = NewBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "checked_in");
  row.TotalAmount = 1000;
  row.PartnerID = partner;
  row.PartnerShareType = "full";
  InsertBooking(ctx_, db(), a_, row);
  EXPECT_EQ(GetBooking(ctx_, db(), a_, row.ID).PartnerAmount, 1000);
  row.PartnerAmount = 1;  // never the caller's to set
  row.TotalAmount = 30;
  row.PartnerShareType = "percent";
  row.PartnerShareValue = 2500;
  // Must succeed for the test to go on, since the next update expects the version 2 that this one
  // leaves.
  ASSERT_TRUE(UpdateBookingVersioned(ctx_, db(), a_, row, 1));
  EXPECT_EQ(GetBooking(ctx_, db(), a_, row.ID).PartnerAmount, 8) << "7.5 rounds to even";
  row.Status = "cancelled";
  ASSERT_TRUE(UpdateBookingVersioned(ctx_, db(), a_, row, 2));
  EXPECT_EQ(GetBooking(ctx_, db(), a_, row.ID).PartnerAmount, 0) << "a cancelled booking leaves the account";
}

// Brings the booking to version 4 first, so that both a stale expectation (3) and the right one
// (4) can be tried on the same row.
TEST_P(BookingTables, VersionedUpdateWritesOnlyItsColumns) {
  auto stored = AddBooking(Code(1), D("2026-07-01"), D("2026-07-02"));
  ApplyBookingPayment(ctx_, db(), a_, stored.ID, 100, kT0);  // version 2
  ApplyBookingPayment(ctx_, db(), a_, stored.ID, 100, kT0);  // 3
  ApplyBookingPayment(ctx_, db(), a_, stored.ID, 100, kT0);  // 4
  // Writes terms and locale without raising the version, which the assertion of 4 below depends
  // on.
  SetBookingOnlineTerms(ctx_, db(), a_, stored.ID, std::string("v1"), kT0, std::string("it"));

  auto row = GetBooking(ctx_, db(), a_, stored.ID);
  ASSERT_EQ(row.Version, 4);
  row.NotesInternal = "stale";
  // Nothing is written, and the row now carries the version the call expected, 3, not the 4 it was
  // read with. A caller must reload before trying again.
  EXPECT_FALSE(UpdateBookingVersioned(ctx_, db(), a_, row, 3));
  EXPECT_EQ(row.Version, 3);
  EXPECT_EQ(GetBooking(ctx_, db(), a_, row.ID).NotesInternal, "");

  row.NotesInternal = "fresh";
  row.TotalAmount = 5000;
  // This value, the code, channel, test flag, terms and locale are not among the columns a
  // versioned update writes. The row in memory keeps them, but the database must not.
  row.PaidAmount = 999999;
  row.Code = "OTHER";
  row.Channel = "online";
  row.Test = true;
  row.TermsVersion = "v9";
  row.Locale = "en";
  row.UpdatedAt = kT1 + std::chrono::microseconds(7);
  EXPECT_TRUE(UpdateBookingVersioned(ctx_, db(), a_, row, 4));
  EXPECT_EQ(row.Version, 5);
  // Reads the row again, because the one in memory still holds the values that were not written.
  auto now = GetBooking(ctx_, db(), a_, row.ID);
  EXPECT_EQ(now.Version, 5);
  EXPECT_EQ(now.NotesInternal, "fresh");
  EXPECT_EQ(now.TotalAmount, 5000);
  // Three payments of 100. Leaving paid_amount out of the update means a row read before a payment
  // can't overwrite it.
  EXPECT_EQ(now.PaidAmount, 300);
  EXPECT_EQ(now.Code, Code(1));
  EXPECT_EQ(now.Channel, "desk");
  EXPECT_FALSE(now.Test);
  EXPECT_EQ(now.TermsVersion, "v1");
  EXPECT_EQ(now.Locale, "it");
  EXPECT_EQ(now.UpdatedAt, row.UpdatedAt);

  // A hold expiry on a confirmed booking is the table's check, not a conflict.
  auto bad = now;
  bad.HoldExpiresAt = kT1;
  try {
    UpdateBookingVersioned(ctx_, db(), a_, bad, 5);
    ADD_FAILURE() << "check violation";
  } catch (const std::exception& e) {
    // A conflict would invite the caller to reload and retry, which can't help here, so the error
    // must be of another kind.
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("store: update booking: ")) << e.what();
  }
  // An exception also leaves the row at the version it was called with.
  EXPECT_EQ(bad.Version, 5);
  // The version is right but the scope isn't, and the answer is false, as for a stale version, not
  // ErrNotFound.
  EXPECT_FALSE(UpdateBookingVersioned(ctx_, db(), b_, now, 5));  // other establishment
}

// 0 + 1000 - 1500 gives -500: the sum is not held at zero. Two payments on version 1 make version
// 3, and updated_at is the instant passed in.
TEST_P(BookingTables, PaymentsAddUpInSQL) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-02"));
  ApplyBookingPayment(ctx_, db(), a_, b.ID, 1000, kT0);
  auto after = ApplyBookingPayment(ctx_, db(), a_, b.ID, -1500, kT1);
  EXPECT_EQ(after.PaidAmount, -500);
  EXPECT_EQ(after.Version, 3);
  EXPECT_EQ(after.UpdatedAt, kT1);
  // Unlike the versioned update, a payment on a booking that the scope lacks throws, so money
  // can't go unrecorded unnoticed.
  ExpectIs([&] { ApplyBookingPayment(ctx_, db(), a_, NewID(), 1, kT0); }, ErrNotFound, "unknown booking");
  ExpectIs([&] { ApplyBookingPayment(ctx_, db(), b_, b.ID, 1, kT0); }, ErrNotFound, "other establishment");
}

TEST_P(BookingTables, LastBookingCodeTakesThePrefixLiterally) {
  struct Case {
    std::vector<std::string> codes;
    std::string prefix;
    std::string want;
  };
  // By plain text order "VM-2025-999999" would beat "VM-2025-1000000", so length has to count
  // first. In the wildcard row an unescaped underscore would match "VMX2025-000009" as well. The
  // last row needs a case-sensitive match, which SQLite's LIKE does not give by default.
  const Case cases[] = {
      {{"VM-2025-000003", "VM-2025-000012", "VM-2026-000099"}, "VM-2025-", "VM-2025-000012"},
      {{"VM-2024-000050"}, "VM-2025-", ""},
      // A number past its padding is the highest, else the next code would be refused forever.
      {{"VM-2025-999999", "VM-2025-1000000", "VM-2025-000001"}, "VM-2025-", "VM-2025-1000000"},
      // Wildcards in a prefix match only themselves.
      {{"VMX2025-000009", "VM_2025-000001"}, "VM_2025-", "VM_2025-000001"},
      {{"VM-2025-000009"}, "VM%", ""},
      {{"vm-2025-000009"}, "VM-2025-", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has an establishment of its own, so codes from earlier cases can't influence the
    // highest one.
    auto s = Est(GetOrganization(ctx_, db(), a_.OrganizationID()), "code" + std::to_string(++n));
    auto cust = AddCustomer(s, "A", "B", "a b");
    for (const auto& code : c.codes) {
      auto b = NewBooking(code, D("2026-07-01"), D("2026-07-01"));
      // NewBooking fills in the first establishment's customer, which doesn't belong here.
      b.CustomerID = cust;
      InsertBooking(ctx_, db(), s, b);
    }
    EXPECT_EQ(LastBookingCode(ctx_, db(), s, c.prefix), c.want) << c.prefix << " over " << c.codes.front();
  }
}

TEST_P(BookingTables, LinesAndExtras) {
  auto b1 = AddBooking(Code(1), D("2026-07-01"), D("2026-07-02"));
  auto b2 = AddBooking(Code(2), D("2026-07-01"), D("2026-07-02"));
  std::vector<BookingLine> none;
  std::vector<BookingLineExtra> no_extras;
  // Counts what the empty inserts send: an INSERT without rows isn't valid SQL, so they must
  // return before building one.
  CountingQuerier counted(db());
  InsertBookingLines(ctx_, counted, a_, none);
  InsertBookingLineExtras(ctx_, counted, a_, no_extras);
  EXPECT_EQ(counted.count, 0);

  // b1 has lines with sort orders 2, 1, 1 (ties by id); b2 one line.
  std::vector<BookingLine> lines{NewLine(b1, spot_a_, 2), NewLine(b1, spot_b_, 1), NewLine(b1, std::nullopt, 1),
                                 NewLine(b2, std::nullopt, 0)};
  // A wrong establishment, to show that the insert overwrites it in the caller's rows too, not
  // just in the table.
  lines[0].EstablishmentID = b_.ID();
  InsertBookingLines(ctx_, db(), a_, lines);
  EXPECT_EQ(lines[0].EstablishmentID, a_.ID());
  // The empty second field is the establishment, filled from the scope. The first extra hangs on a
  // line, so the lines must be inserted before it.
  std::vector<BookingLineExtra> extras{{NewID(), "", b1.ID, lines[0].ID, extra_, 2, 500, kT0, kT0},
                                       {NewID(), "", b1.ID, std::nullopt, extra_, 1, 300, kT0, kT0}};
  InsertBookingLineExtras(ctx_, db(), a_, extras);

  // Which booking has the smaller id isn't known beforehand, so the expected order is worked out
  // at run time.
  std::string first = std::min(b1.ID, b2.ID);
  auto listed = ListBookingLines(ctx_, db(), a_, {b2.ID, b1.ID});
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front().BookingID, first);
  std::vector<std::string> b1_order;
  for (const auto& l : listed) {
    if (l.BookingID == b1.ID) b1_order.push_back(l.ID);
  }
  std::string lo = std::min(lines[1].ID, lines[2].ID), hi = std::max(lines[1].ID, lines[2].ID);
  EXPECT_EQ(b1_order, (std::vector<std::string>{lo, hi, lines[0].ID}));
  EXPECT_TRUE(ListBookingLines(ctx_, db(), b_, {b1.ID}).empty());
  EXPECT_TRUE(ListBookingLines(ctx_, db(), a_, {}).empty());

  // Only the line's own columns change; pack and sort order stay as stored.
  auto upd = lines[2];
  upd.SpotID = spot_a_;
  upd.AssignmentStatus = "assigned";
  upd.Quantity = 3;
  upd.LineTotal = 700;
  // A new sort order and pack go in with the update and must have no effect.
  upd.SortOrder = 9;
  upd.PackID = NewID();
  upd.UpdatedAt = kT1;
  UpdateBookingLine(ctx_, db(), a_, upd);
  for (const auto& l : ListBookingLines(ctx_, db(), a_, {b1.ID})) {
    if (l.ID != upd.ID) continue;
    EXPECT_EQ(l.SpotID, spot_a_);
    EXPECT_EQ(l.Quantity, 3);
    EXPECT_EQ(l.LineTotal, 700);
    EXPECT_EQ(l.SortOrder, 1);
    EXPECT_EQ(l.PackID, pack_);
    EXPECT_EQ(l.UpdatedAt, kT1);
  }
  // Updating a line out of the scope's reach throws, where the versioned booking update answers
  // false.
  ExpectIs([&] { UpdateBookingLine(ctx_, db(), b_, upd); }, ErrNotFound, "line elsewhere");
  // The status still says "assigned", and a line can't be stored so without a spot: clear or set
  // both together.
  auto assigned_without_spot = upd;
  assigned_without_spot.SpotID.reset();
  EXPECT_THROW(UpdateBookingLine(ctx_, db(), a_, assigned_without_spot), std::exception);

  EXPECT_EQ(ListBookingLineExtras(ctx_, db(), a_, b1.ID).size(), 2u);
  // Takes the extras alone; the three lines stay.
  DeleteBookingExtras(ctx_, db(), a_, b1.ID);
  EXPECT_TRUE(ListBookingLineExtras(ctx_, db(), a_, b1.ID).empty());
  EXPECT_EQ(ListBookingLines(ctx_, db(), a_, {b1.ID}).size(), 3u);
  // Puts the extras back, so the deletion of the lines has to cope with an extra that refers to
  // one of them.
  InsertBookingLineExtras(ctx_, db(), a_, extras);
  DeleteBookingLines(ctx_, db(), b_, b1.ID);  // another establishment deletes nothing
  EXPECT_EQ(ListBookingLines(ctx_, db(), a_, {b1.ID}).size(), 3u);
  DeleteBookingLines(ctx_, db(), a_, b1.ID);
  EXPECT_TRUE(ListBookingLines(ctx_, db(), a_, {b1.ID}).empty());
  EXPECT_TRUE(ListBookingLineExtras(ctx_, db(), a_, b1.ID).empty());
  // The other booking's line must survive.
  EXPECT_EQ(ListBookingLines(ctx_, db(), a_, {b2.ID}).size(), 1u);
}

// More bookings than one statement may name: the lines still come back whole, by booking.
TEST_P(BookingTables, LinesOfManyBookings) {
  std::vector<std::string> ids;
  std::vector<BookingLine> lines;
  for (int i = 0; i < 401; ++i) {
    auto b = AddBooking(Code(i), D("2026-07-01"), D("2026-07-01"));
    ids.push_back(b.ID);
    lines.push_back(NewLine(b, std::nullopt, 0));
  }
  InsertBookingLines(ctx_, db(), a_, lines);
  // Turns the ids round, so the result can't be in order just because the input was.
  std::reverse(ids.begin(), ids.end());
  auto listed = ListBookingLines(ctx_, db(), a_, ids);
  ASSERT_EQ(listed.size(), 401u);
  // Sorted across the whole result and not merely within one statement's share of the ids.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const BookingLine& x, const BookingLine& y) { return x.BookingID < y.BookingID; }));
}

TEST_P(BookingTables, AllocationsByDayHalfAndSpot) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-02"));
  std::vector<BookingLine> lines{NewLine(b, spot_b_, 0), NewLine(b, spot_a_, 1)};
  InsertBookingLines(ctx_, db(), a_, lines);
  // Days, halves and spots go in out of order, so the order of the result has to come from the
  // query. Two days, two halves and two spots make 8 spot allocations.
  for (const char* day : {"2026-07-02", "2026-07-01"}) {
    for (const char* slot : {"PM", "AM"}) {
      for (const auto& l : lines) {
        db().Exec(ctx_,
                  "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
                  "booking_line_id, created_at) VALUES ($1, $2, $3, $4, $5, 'booking', $6, $7, $8)",
                  {NewID(), a_.ID(), *l.SpotID, D(day), slot, b.ID, l.ID, kT0});
      }
      // One pool allocation for each half day, outside the loop over the lines, so 4 in all.
      db().Exec(ctx_,
                "INSERT INTO pool_allocations (id, establishment_id, pool_id, date, slot, kind, quantity, booking_id, "
                "booking_line_id, created_at) VALUES ($1, $2, $3, $4, $5, 'booking', 2, $6, $7, $8)",
                {NewID(), a_.ID(), pool_, D(day), slot, b.ID, lines[0].ID, kT0});
    }
  }
  auto spots = ListBookingSpotAllocations(ctx_, db(), a_, b.ID);
  ASSERT_EQ(spots.size(), 8u);
  // Spots sort by id, not by label, and either id may be the smaller one.
  std::string lo = std::min(spot_a_, spot_b_);
  std::vector<std::string> seen;
  // Folds each allocation into a short text such as "2026-07-01AMlo", so one comparison checks
  // day, half and spot order at once.
  for (const auto& s : spots) seen.push_back(s.Date.String() + s.Slot + (s.SpotID == lo ? "lo" : "hi"));
  EXPECT_EQ(seen, (std::vector<std::string>{"2026-07-01AMlo", "2026-07-01AMhi", "2026-07-01PMlo", "2026-07-01PMhi",
                                            "2026-07-02AMlo", "2026-07-02AMhi", "2026-07-02PMlo", "2026-07-02PMhi"}));
  auto pools = ListBookingPoolAllocations(ctx_, db(), a_, b.ID);
  ASSERT_EQ(pools.size(), 4u);
  // The second entry is the afternoon of the first day: the half is compared only after the date.
  EXPECT_EQ(pools[1].Date.String() + pools[1].Slot, "2026-07-01PM");
  EXPECT_EQ(pools[0].Quantity, 2);
  EXPECT_TRUE(ListBookingSpotAllocations(ctx_, db(), b_, b.ID).empty());
}

// The booking detail reads lines, extras, allocations and refunds in the same number of queries
// whatever the number of lines; a list page takes one query for rows and one for labels.
TEST_P(BookingTables, DetailAndListQueryCountsDoNotGrowWithLines) {
  // Stores a booking with the given number of lines, one extra on each, then returns how many
  // statements it takes to read it all back.
  auto detail_queries = [&](int n_lines) {
    auto b = AddBooking(Code(100 + n_lines), D("2026-07-01"), D("2026-07-01"));
    std::vector<BookingLine> lines;
    for (int i = 0; i < n_lines; ++i) lines.push_back(NewLine(b, i % 2 ? spot_a_ : spot_b_, i));
    InsertBookingLines(ctx_, db(), a_, lines);
    std::vector<BookingLineExtra> extras;
    // Extras grow with the lines, so a read that went line by line for either would raise the
    // count.
    for (const auto& l : lines) extras.push_back({NewID(), "", b.ID, l.ID, extra_, 1, 100, kT0, kT0});
    InsertBookingLineExtras(ctx_, db(), a_, extras);
    // Created after the inserts, so that the writes aren't counted.
    CountingQuerier q(db());
    GetBooking(ctx_, q, a_, b.ID);
    EXPECT_EQ(ListBookingLines(ctx_, q, a_, {b.ID}).size(), static_cast<std::size_t>(n_lines));
    EXPECT_EQ(ListBookingLineExtras(ctx_, q, a_, b.ID).size(), static_cast<std::size_t>(n_lines));
    ListBookingSpotAllocations(ctx_, q, a_, b.ID);
    ListBookingPoolAllocations(ctx_, q, a_, b.ID);
    ListBookingRefundRequests(ctx_, q, a_, b.ID);
    std::vector<std::string> spot_ids;
    // With 25 lines the two spots repeat many times in this list.
    for (const auto& l : lines) spot_ids.push_back(*l.SpotID);
    SpotLabels(ctx_, q, a_, spot_ids);
    return q.count;
  };
  // Compares the two counts instead of naming a number, so one more fixed read would not fail the
  // test but a read per line would.
  EXPECT_EQ(detail_queries(1), detail_queries(25));

  // The list covers the two bookings made above, with 26 lines between them, and must still take
  // two statements.
  CountingQuerier q(db());
  auto page = ListBookings(ctx_, q, a_, {}, "", 200);
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(q.count, 2);
}

TEST_P(BookingTables, ListPagesAndCursors) {
  // The latest booking is inserted first, so insertion order can't pass for the list's order.
  auto c = AddBooking(Code(3), D("2026-07-03"), D("2026-07-03"));
  auto x = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"));
  auto y = AddBooking(Code(2), D("2026-07-01"), D("2026-07-02"));
  auto p1 = ListBookings(ctx_, db(), a_, {}, "", 2);
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[0].ID, std::min(x.ID, y.ID));  // same day: by id
  EXPECT_EQ(p1.Items[0].CustomerLastName, "Rossi");
  EXPECT_EQ(p1.Items[0].CustomerFirstName, "Mario");
  ASSERT_FALSE(p1.NextCursor.empty());
  // The cursor stands for the last row seen, so the second page starts after it and holds the one
  // booking left.
  auto p2 = ListBookings(ctx_, db(), a_, {}, p1.NextCursor, 2);
  ASSERT_EQ(p2.Items.size(), 1u);
  EXPECT_EQ(p2.Items[0].ID, c.ID);
  EXPECT_TRUE(p2.NextCursor.empty());
  // A cursor between the two bookings of the same day resumes after the first id.
  auto mid = crypto::EncodeBase64("id:2026-07-01|" + std::min(x.ID, y.ID), crypto::Alphabet::URL,
                                  crypto::Padding::Without);
  // The cursor is unpadded base64url of "id:", the start day, "|" and the booking's id. If it
  // resumed by day alone, the second booking of that day would be skipped or the first repeated.
  auto p3 = ListBookings(ctx_, db(), a_, {}, mid, 1);
  ASSERT_EQ(p3.Items.size(), 1u);
  EXPECT_EQ(p3.Items[0].ID, std::max(x.ID, y.ID));
  // Exactly as many rows as the page holds: a full last page must not promise another.
  EXPECT_TRUE(ListBookings(ctx_, db(), a_, {}, "", 3).NextCursor.empty());
  EXPECT_TRUE(ListBookings(ctx_, db(), b_, {}, "", 3).Items.empty());

  // In turn: no separator, an empty id, a month 13, an empty day, a malformed id and a wrong tag.
  // All are well encoded, so it is their content that must be refused.
  for (const std::string& text : std::vector<std::string>{"id:2026-07-01", "id:2026-07-01|", "id:2026-13-01|" + x.ID, "id:|" + x.ID,
                           "id:2026-07-01|not-an-id", "k:2026-07-01|" + x.ID}) {
    auto bad = crypto::EncodeBase64(text, crypto::Alphabet::URL, crypto::Padding::Without);
    ExpectIs([&] { ListBookings(ctx_, db(), a_, {}, bad, 2); }, ErrInvalidCursor, text);
  }
  // This one already fails at the decoding step and must give the same error as bad content.
  ExpectIs([&] { ListBookings(ctx_, db(), a_, {}, "***", 2); }, ErrInvalidCursor, "not base64url");
}

// 51 bookings, one more than the default page, so the page is full and a next cursor has to be
// there.
TEST_P(BookingTables, ListPageSizeDefaultsTo50) {
  for (int i = 0; i < 51; ++i) AddBooking(Code(i), D("2026-07-01"), D("2026-07-01"));
  for (int size : {0, -3}) {
    auto p = ListBookings(ctx_, db(), a_, {}, "", size);
    EXPECT_EQ(p.Items.size(), 50u) << size;
    EXPECT_FALSE(p.NextCursor.empty());
  }
}

TEST_P(BookingTables, ListFilters) {
  auto agreement = Seed(
      "INSERT INTO agreements (id, establishment_id, name, action, created_at, updated_at) VALUES ($1, $2, 'CRAL', "
      "'{}', $3, $3)");
  auto partner = Seed(
      "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) VALUES ($1, $2, 'Hotel Mare', "
      "'azienda', $3, $3)");
  // A second customer in the same establishment, so that filters on customer and name have
  // something to tell apart.
  auto other = AddCustomer(a_, "Giulia", "Verdi", "giulia verdi 50%");
  // Owes 1000 - 400 = 600, the one booking here with a balance.
  auto b1 = NewBooking("VM-2026-000001", D("2026-07-01"), D("2026-07-05"));
  b1.TotalAmount = 1000;
  b1.PaidAmount = 400;
  b1.GroupName = "Scout Roma";
  b1.AgreementID = agreement;
  InsertBooking(ctx_, db(), a_, b1);
  // 800 of this booking is unpaid, but it is cancelled and so owes nothing. It also differs from
  // the other two in channel, season pass, partner and test flag.
  auto b2 = NewBooking("VM-2026-000002", D("2026-07-10"), D("2026-07-12"), "cancelled");
  b2.TotalAmount = 1000;
  b2.PaidAmount = 200;
  b2.CustomerID = other;
  b2.Channel = "online";
  b2.IsSeasonPass = true;
  b2.PartnerID = partner;
  // Begins with the first booking's group name, so a match on the beginning would wrongly find
  // both.
  b2.GroupName = "Scout Roma Nord";
  b2.Test = true;
  InsertBooking(ctx_, db(), a_, b2);
  // Paid 900 of 500, so its balance is 0 and it belongs with the settled ones.
  auto b3 = NewBooking("VM-2026-000003", D("2026-08-01"), D("2026-08-01"));
  b3.TotalAmount = 500;
  b3.PaidAmount = 900;
  InsertBooking(ctx_, db(), a_, b3);
  // Spot A has the higher sort order, so the labels must come as B, A. The last line has no spot
  // and so no label.
  std::vector<BookingLine> lines{NewLine(b1, spot_a_, 2), NewLine(b1, spot_b_, 1), NewLine(b3, std::nullopt, 0)};
  InsertBookingLines(ctx_, db(), a_, lines);

  // Keeps the list's order, so each case checks the order by start day as well as the selection.
  auto ids = [&](BookingFilter f) {
    std::vector<std::string> out;
    for (const auto& r : ListBookings(ctx_, db(), a_, f, "", 50).Items) out.push_back(r.Code);
    return out;
  };
  using V = std::vector<std::string>;
  const V one{"VM-2026-000001"}, two{"VM-2026-000002"}, three{"VM-2026-000003"}, all{one[0], two[0], three[0]};
  struct Case {
    const char* name;
    BookingFilter f;
    V want;
  };
  std::vector<Case> cases;
  // Starts each case from an empty filter, so a case carries no conditions other than those it
  // sets.
  auto add = [&](const char* name, auto set, V want) {
    BookingFilter f;
    set(f);
    cases.push_back({name, f, want});
  };
  add("none", [](BookingFilter&) {}, all);
  // The first booking ends on this very day and still counts; one day later, in the next case, it
  // is gone.
  add("from", [](BookingFilter& f) { f.From = D("2026-07-05"); }, V{one[0], two[0], three[0]});
  add("from after first", [](BookingFilter& f) { f.From = D("2026-07-06"); }, V{two[0], three[0]});
  // The second booking starts on this day, so the upper bound is inclusive too.
  add("to", [](BookingFilter& f) { f.To = D("2026-07-10"); }, V{one[0], two[0]});
  // Bounds together mean overlap: the first booking ended before the range and the third starts
  // after it.
  add("range", [](BookingFilter& f) { f.From = D("2026-07-06"); f.To = D("2026-07-31"); }, two);
  // Statuses are alternatives; one that no booking has does no harm.
  add("statuses", [](BookingFilter& f) { f.Statuses = {"cancelled", "no_show"}; }, two);
  add("customer", [&](BookingFilter& f) { f.CustomerID = other; }, two);
  add("spot", [&](BookingFilter& f) { f.SpotID = spot_b_; }, one);
  add("channel", [](BookingFilter& f) { f.Channel = "online"; }, two);
  add("season pass", [](BookingFilter& f) { f.SeasonPass = false; }, V{one[0], three[0]});
  add("balance due", [](BookingFilter& f) { f.BalanceDue = true; }, one);
  add("settled or void", [](BookingFilter& f) { f.BalanceDue = false; }, V{two[0], three[0]});
  add("test", [](BookingFilter& f) { f.Test = true; }, two);
  add("agreement", [&](BookingFilter& f) { f.AgreementID = agreement; }, one);
  add("partner", [&](BookingFilter& f) { f.PartnerID = partner; }, two);
  // Blanks at the ends and case are ignored, but the whole name must match, so "Scout Roma Nord"
  // stays out.
  add("group any case", [](BookingFilter& f) { f.GroupName = "  scout ROMA "; }, one);
  // The code is matched from its beginning, whatever the case. The bare number in "code inside"
  // therefore finds nothing.
  add("code start", [](BookingFilter& f) { f.Q = "vm-2026-000003"; }, three);
  add("name", [](BookingFilter& f) { f.Q = " VERDI "; }, two);
  // Wildcard characters are taken out of the search, which leaves "giulia".
  add("wildcards dropped", [](BookingFilter& f) { f.Q = "giu%lia_"; }, two);
  // Once blanks and wildcards are removed nothing is left, and an empty search adds no condition.
  add("only wildcards", [](BookingFilter& f) { f.Q = " %_ "; }, all);
  add("code inside", [](BookingFilter& f) { f.Q = "000003"; }, V{});
  // A malformed id matches nothing; dropping the condition would list everyone's bookings instead.
  add("malformed customer id", [](BookingFilter& f) { f.CustomerID = "x"; }, V{});
  for (const auto& c : cases) EXPECT_EQ(ids(c.f), c.want) << c.name;

  auto rows = ListBookings(ctx_, db(), a_, {}, "", 50).Items;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].SpotLabels, (V{"B", "A"}));
  EXPECT_EQ(rows[0].AgreementName, "CRAL");
  EXPECT_FALSE(rows[0].PartnerName);
  EXPECT_EQ(rows[1].PartnerName, "Hotel Mare");
  // No lines at all here, and a line without a spot in the next booking: both give an empty list.
  EXPECT_TRUE(rows[1].SpotLabels.empty());
  EXPECT_TRUE(rows[2].SpotLabels.empty());
}

TEST_P(BookingTables, SpotsLabelsAndHistory) {
  // An inactive spot: labels still need it for bookings that used it, while the zone listing
  // leaves it out.
  auto off = AddSpot("C", zone2_, false);
  // Unknown and malformed ids are simply missing from the map, so a caller must not assume an
  // entry for each id it asked for.
  auto labels = SpotLabels(ctx_, db(), a_, {spot_a_, off, NewID(), "bad"});
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{spot_a_, "A"}, {off, "C"}}));
  EXPECT_TRUE(SpotLabels(ctx_, db(), b_, {spot_a_}).empty());
  EXPECT_EQ(BookingSpotsByIDs(ctx_, db(), a_, {off, spot_b_}).size(), 2u);
  EXPECT_TRUE(BookingSpotsByIDs(ctx_, db(), a_, {}).empty());
  auto zone_spots = ListZoneSpots(ctx_, db(), a_, {zone_, zone2_});
  ASSERT_EQ(zone_spots.size(), 2u);  // the inactive one is left out
  EXPECT_LT(zone_spots[0].ID, zone_spots[1].ID);
  // The seed sets no attributes, and they read back as an empty list.
  EXPECT_EQ(zone_spots[0].Attributes, std::vector<std::string>{});
  EXPECT_TRUE(ListZoneSpots(ctx_, db(), a_, {}).empty());

  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"));
  auto pay1 = NewID(), pay2 = NewID();
  // Writes one audit entry for the given entity and returns its id; the other fields are the same
  // throughout.
  auto audit = [&](std::string type, std::string entity, Instant at, std::string est) {
    AuditEntry e{NewID(), est, "system", "", "x", type, entity, JSON(), "", at};
    InsertAuditEntry(ctx_, db(), e);
    return e.ID;
  };
  // The booking's entry is the later one and is written first, so the history must order by time
  // to put the payment before it.
  auto e1 = audit("booking", b.ID, kT1, a_.ID());
  auto e2 = audit("payment", pay1, kT0, a_.ID());
  // Three entries to leave out: a payment not asked for, the same booking id under another
  // establishment, and the same id under another entity type.
  audit("payment", pay2, kT0, a_.ID());
  audit("booking", b.ID, kT0, b_.ID());
  audit("customer", b.ID, kT0, a_.ID());
  auto history = ListBookingHistory(ctx_, db(), a_, b.ID, {pay1});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].ID, e2);
  EXPECT_EQ(history[1].ID, e1);
  // Without payment ids the booking's own entries still come back.
  auto own = ListBookingHistory(ctx_, db(), a_, b.ID, {});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].ID, e1);
}

TEST_P(BookingTables, Sweeps) {
  auto held = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "held");
  auto later = AddBooking(Code(2), D("2026-07-01"), D("2026-07-01"), "pending_payment");
  auto draft = AddBooking(Code(3), D("2026-07-01"), D("2026-07-01"), "draft");
  // Expires at the very instant the sweep asks about, so it tests that the bound is inclusive.
  held.HoldExpiresAt = kT0;
  later.HoldExpiresAt = kT0 - std::chrono::hours(1);
  held.UpdatedAt = later.UpdatedAt = kT0;
  // AddBooking stores no hold expiry, so an update adds it, expecting the version 1 of a new row.
  ASSERT_TRUE(UpdateBookingVersioned(ctx_, db(), a_, held, 1));
  ASSERT_TRUE(UpdateBookingVersioned(ctx_, db(), a_, later, 1));
  auto expired = ListExpiredBookingHolds(ctx_, db(), kT0, 200);
  // The draft has no hold expiry and must not appear.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].ID, later.ID);  // longest expired first
  EXPECT_EQ(expired[1].ID, held.ID);
  EXPECT_EQ(expired[1].EstablishmentID, a_.ID());
  // A limit of 1 cuts the sweep short; the rest is left for a later run.
  EXPECT_EQ(ListExpiredBookingHolds(ctx_, db(), kT0, 1).size(), 1u);
  // One microsecond earlier the first hold is still running, and just the one that expired an hour
  // before is left.
  EXPECT_EQ(ListExpiredBookingHolds(ctx_, db(), kT0 - std::chrono::microseconds(1), 200).size(), 1u);
  (void)draft;

  // Ends the day before the 10th and so counts as ended. The next booking ends on the 10th itself
  // and doesn't, and the one after has a status that isn't asked for.
  auto ended = AddBooking(Code(4), D("2026-07-01"), D("2026-07-09"));
  AddBooking(Code(5), D("2026-07-01"), D("2026-07-10"));
  AddBooking(Code(6), D("2026-07-01"), D("2026-07-02"), "cancelled");
  EXPECT_EQ(ListBookingsEndedBefore(ctx_, db(), a_, D("2026-07-10"), {"confirmed", "checked_in"}, 500),
            (std::vector<std::string>{ended.ID}));
  EXPECT_TRUE(ListBookingsEndedBefore(ctx_, db(), b_, D("2026-07-10"), {"confirmed"}, 500).empty());

  auto zones = ListEstablishmentTimezones(ctx_, db());
  EXPECT_EQ(zones.size(), 2u);
  EXPECT_FALSE(zones.at(a_.ID()).empty());
}

TEST_P(BookingTables, PromoCodeUses) {
  // Two of three uses are gone, so the first call takes the last one and the second must be
  // refused.
  auto capped = Seed(
      "INSERT INTO promo_codes (id, establishment_id, code, action, max_uses, uses, created_at, updated_at) VALUES "
      "($1, $2, 'ESTATE', '{}', 3, 2, $3, $3)");
  // No max_uses is given, so this code never runs out.
  auto open = Seed(
      "INSERT INTO promo_codes (id, establishment_id, code, action, created_at, updated_at) VALUES ($1, $2, 'SEMPRE', "
      "'{}', $3, $3)");
  auto uses = [&](const std::string& id) {
    return db().QueryOne(ctx_, "SELECT uses, version FROM promo_codes WHERE id = $1", {id});
  };
  EXPECT_TRUE(ConsumePromoCode(ctx_, db(), a_, capped, kT1));
  EXPECT_FALSE(ConsumePromoCode(ctx_, db(), a_, capped, kT1));
  EXPECT_EQ(uses(capped).Get<int>(0), 3);
  // Counting a use leaves the version alone, so it doesn't turn somebody's open edit of the code
  // stale.
  EXPECT_EQ(uses(capped).Get<int>(1), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ConsumePromoCode(ctx_, db(), a_, open, kT1));
  EXPECT_FALSE(ConsumePromoCode(ctx_, db(), b_, open, kT1));
  EXPECT_FALSE(ConsumePromoCode(ctx_, db(), a_, NewID(), kT1));
  EXPECT_EQ(uses(open).Get<int>(0), 3);
}

// Two bookings race for a code's last use: the limit is tested where it is counted, so the one
// that waits behind the first sees the code exhausted.
TEST_P(BookingTables, LastPromoUseGoesToOneBooking) {
  auto code = Seed(
      "INSERT INTO promo_codes (id, establishment_id, code, action, max_uses, uses, created_at, updated_at) VALUES "
      "($1, $2, 'ULTIMO', '{}', 1, 0, $3, $3)");
  // Holds its use uncommitted, so the second booking arrives while the first is still undecided.
  auto first = db().BeginTx(ctx_);
  ASSERT_TRUE(ConsumePromoCode(ctx_, *first, a_, code, kT1));
  std::optional<bool> second;
  std::thread other([&] {
    RunInTx(ctx_, db(), [&](Tx& tx) { second = ConsumePromoCode(ctx_, tx, a_, code, kT1); });
  });
  // Gives the other thread time to reach the code and wait there. If it is slower than that, it
  // finds the committed use and the expected answer is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first->Commit(ctx_);
  // Joining before second is read makes the thread's write visible here and rules out a data race.
  other.join();
  // An optional without a value doesn't equal false, so this also fails if the second call never
  // gave an answer.
  EXPECT_EQ(second, false);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT uses FROM promo_codes WHERE id = $1", {code}).Get<int>(0), 1);
}

TEST_P(BookingTables, AssignmentInputs) {
  auto live = AddBooking(Code(1), D("2026-07-01"), D("2026-07-05"));
  auto gone = AddBooking(Code(2), D("2026-07-01"), D("2026-07-05"), "cancelled");
  auto outside = AddBooking(Code(3), D("2026-08-01"), D("2026-08-05"));
  auto l1 = NewLine(live, std::nullopt, 0);
  auto l2 = NewLine(live, std::nullopt, 1);
  l2.ZoneID = zone2_;
  // Five lines, two of them wanted: the others have a spot already, belong to a cancelled booking
  // or lie in August.
  std::vector<BookingLine> lines{l1, l2, NewLine(live, spot_a_, 2), NewLine(gone, std::nullopt, 0),
                                 NewLine(outside, std::nullopt, 0)};
  InsertBookingLines(ctx_, db(), a_, lines);
  const std::vector<std::string> statuses{"held", "pending_payment", "awaiting_approval", "confirmed", "checked_in"};
  // The range starts on the booking's last day, and that single shared day is enough to overlap.
  auto pending = ListPendingLines(ctx_, db(), a_, D("2026-07-05"), D("2026-07-31"), "", statuses);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, std::min(l1.ID, l2.ID));
  EXPECT_EQ(pending[0].StartsOn, D("2026-07-01"));
  EXPECT_EQ(pending[0].CustomerID, cust_a_);
  EXPECT_EQ(pending[0].Slots, calendar::Slots("FULL"));
  auto zoned = ListPendingLines(ctx_, db(), a_, D("2026-07-01"), D("2026-07-31"), zone2_, statuses);
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(zoned[0].ID, l2.ID);
  // The statuses come from the caller alone: asked for "cancelled", the query returns the
  // cancelled booking's line.
  EXPECT_EQ(ListPendingLines(ctx_, db(), a_, D("2026-07-01"), D("2026-07-31"), "", {"cancelled"}).size(), 1u);

  // The hold that the "hold" allocations refer to. Its own expiry is kT0, while each allocation
  // carries one of its own, and those are what the check below varies.
  auto hold = Seed(
      "INSERT INTO holds (id, establishment_id, starts_on, ends_on, slots, expires_at, created_at, updated_at) "
      "VALUES ($1, $2, '2026-07-01', '2026-07-09', 'FULL', $3, $3, $3)");
  // Writes one occupied half day. A "hold" row names the hold and no booking; another kind names
  // the booking and its line that has spot A.
  auto alloc = [&](const std::string& spot, const char* day, const char* slot, const char* kind,
                   std::optional<Instant> expires) {
    bool line = std::string_view(kind) != "hold";
    db().Exec(ctx_,
              "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
              "booking_line_id, hold_id, expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
              {NewID(), a_.ID(), spot, D(day), slot, kind, line ? Value(live.ID) : Value(),
               line ? Value(lines[2].ID) : Value(), line ? Value() : Value(hold), expires, kT0});
  };
  alloc(spot_a_, "2026-07-01", "AM", "booking", std::nullopt);
  // Asked at kT0, a hold with one second left still counts, and the next one, which expires at kT0
  // exactly, does not. The last is live but falls on the 9th, one day past the range.
  alloc(spot_b_, "2026-07-01", "AM", "hold", kT0 + std::chrono::seconds(1));
  alloc(spot_b_, "2026-07-01", "PM", "hold", kT0);
  alloc(spot_b_, "2026-07-09", "AM", "hold", kT1);
  auto taken = OccupiedHalfDays(ctx_, db(), a_, {spot_a_, spot_b_}, D("2026-07-01"), D("2026-07-08"), kT0);
  std::vector<std::string> seen;
  for (const auto& t : taken) seen.push_back((t.SpotID == spot_a_ ? "a" : "b") + t.Slot + t.Kind);
  // Sorted because the order of the half days isn't part of what is checked here.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"aAMbooking", "bAMhold"}));
  EXPECT_TRUE(OccupiedHalfDays(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-08"), kT0).empty());
}

TEST_P(BookingTables, EmptyScopeIsRefusedBeforeAnyStatement) {
  CountingQuerier q(db());
  // A default scope names no establishment. Were it let through, a query would run with an empty
  // establishment id.
  const EstablishmentScope none;
  Booking b;
  // One line rather than none, since an empty list sends nothing anyway and would prove little.
  std::vector<BookingLine> lines{BookingLine{}};
  const std::vector<std::function<void()>> calls = {
      [&] { InsertBooking(ctx_, q, none, b); },
      [&] { GetBooking(ctx_, q, none, NewID()); },
      [&] { LockBooking(ctx_, q, none, NewID()); },
      [&] { UpdateBookingVersioned(ctx_, q, none, b, 1); },
      [&] { ApplyBookingPayment(ctx_, q, none, NewID(), 1, kT0); },
      [&] { LastBookingCode(ctx_, q, none, "VM-"); },
      [&] { InsertBookingLines(ctx_, q, none, lines); },
      [&] { DeleteBookingLines(ctx_, q, none, NewID()); },
      [&] { ListBookingLines(ctx_, q, none, {NewID()}); },
      [&] { ListBookings(ctx_, q, none, {}, "", 10); },
      [&] { SpotLabels(ctx_, q, none, {NewID()}); },
      [&] { ListBookingHistory(ctx_, q, none, NewID(), {}); },
      [&] { ListBookingsEndedBefore(ctx_, q, none, D("2026-07-01"), {"confirmed"}, 1); },
      [&] { ConsumePromoCode(ctx_, q, none, NewID(), kT0); },
      [&] { OccupiedHalfDays(ctx_, q, none, {NewID()}, D("2026-07-01"), D("2026-07-01"), kT0); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i;
    } catch (const std::exception& e) {
      // The same text from all of the calls, with no operation prefix: the scope is checked before
      // the operation's own work begins.
      EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope") << i;
    }
  }
  // The refusal must come ahead of the first statement, reads included.
  EXPECT_EQ(q.count, 0);
}

// Runs the TEST_P cases above once for each test dialect. PartnerAmount is a plain TEST that needs
// no database, so it runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, BookingTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
