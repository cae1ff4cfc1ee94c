// Agreement versions, quota counters and allocations, and the seat count of zones, on the fully
// migrated schema of every test dialect.
#include "store/agreements.h"

#include <thread>

#include "store/pricing_fixture_testing.h"

namespace velmora::store::pricingtest {
namespace {

// The store functions tested here only ask whether a quota is present. The caps in force come from
// the counters and from the arguments of ConsumeAgreementQuota, not from this 5.
constexpr const char* kQuota = R"({"max_per_day":5})";

// Adds builders for counters and allocations, and a look-up of a single counter, to the shared
// pricing fixture.
class QuotaRows : public PricingRows {
 protected:
  AgreementQuotaUsage Counter(const std::string& agreement, const char* day, std::string slot,
                              std::optional<std::int64_t> cap = 5, std::int64_t used = 0) {
    // The establishment stays empty because the insert fills it from the scope. Reserved is 1 and
    // the release day is three days before the counter's own, so a later refresh with other values
    // shows up.
    return AgreementQuotaUsage{"", agreement, D(day), std::move(slot), 1, used, cap, D(day).AddDays(-3), kT0};
  }

  // Goes through the range query with the same day at both ends, then picks the slot. A missing
  // counter is recorded as a failure and an empty row returned, so the test carries on.
  AgreementQuotaUsage Read(const std::string& agreement, const char* day, const char* slot) {
    auto rows = AgreementQuotaUsageRange(ctx_, db(), a_, agreement, D(day), D(day));
    for (const auto& r : rows) {
      if (r.Slot == slot) return r;
    }
    ADD_FAILURE() << "no counter for " << day << " " << slot;
    return {};
  }

  AgreementQuotaAllocation Alloc(const std::string& agreement, const std::string& booking, const std::string& line,
                                 const char* day, std::string slot, std::int64_t quantity) {
    return AgreementQuotaAllocation{NewID(), "", agreement, booking, line, D(day), std::move(slot), quantity, kT0};
  }
};

TEST_P(QuotaRows, VersionsNewestFirstAndUnique) {
  auto ag = AddAgreement(a_, "HL");
  // Inserted out of order, so the list can only come back as 3, 2, 1 if it is sorted by version
  // and not by insertion.
  for (int v : {2, 1, 3}) {
    // The row starts with the other establishment's id to show that the scope replaces it.
    AgreementVersion row{NewID(), b_.ID(), ag.ID, v, JSON(R"({"name":"x"})"), std::nullopt, kT0};
    InsertAgreementVersion(ctx_, db(), a_, row);
    EXPECT_EQ(row.EstablishmentID, a_.ID());
  }
  auto list = ListAgreementVersions(ctx_, db(), a_, ag.ID);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Version, 3);
  EXPECT_EQ(list[1].Version, 2);
  EXPECT_EQ(list[2].Version, 1);
  EXPECT_EQ(list[0].ChangedAt, kT0);
  EXPECT_FALSE(list[0].ChangedByUserID);
  EXPECT_TRUE(ListAgreementVersions(ctx_, db(), b_, ag.ID).empty());
  // A new id with a version already present, so the conflict comes from agreement and version, not
  // from the primary key.
  AgreementVersion twin{NewID(), "", ag.ID, 2, JSON("{}"), std::nullopt, kT0};
  try {
    InsertAgreementVersion(ctx_, db(), a_, twin);
    ADD_FAILURE() << "second row of a version";
  } catch (const std::exception& e) {
    // The whole message is compared, so the operation name in front of the conflict is checked
    // too.
    EXPECT_EQ(std::string(e.what()), "store: insert agreement version: store: conflict");
  }
}

TEST_P(QuotaRows, QuotaAgreementsAndLookUpByCode) {
  auto q1 = AddAgreement(a_, "Hotel", true, kQuota);
  // Has a quota but no code: it has to be listed, and an empty code must not find it below.
  auto q2 = AddAgreement(a_, std::nullopt, true, kQuota);
  AddAgreement(a_, "OFF", false, kQuota);  // inactive
  AddAgreement(a_, "NOQ");                 // no quota
  AddAgreement(b_, "ELSE", true, kQuota);
  auto list = ListQuotaAgreements(ctx_, db(), a_);
  ASSERT_EQ(list.size(), 2u);
  // Ids are generated, so which agreement sorts first is not known in advance.
  EXPECT_EQ(list[0].ID, std::min(q1.ID, q2.ID));
  EXPECT_EQ(list[1].ID, std::max(q1.ID, q2.ID));

  EXPECT_EQ(GetAgreementByCode(ctx_, db(), a_, "  hOTEL ").ID, q1.ID);
  EXPECT_FALSE(GetAgreementByCode(ctx_, db(), a_, "off").Active);  // inactive ones are found
  // In turn: a code of another establishment, the beginning of a code, and an empty one.
  for (const char* code : {"ELSE", "hote", ""}) {
    ExpectIs([&] { GetAgreementByCode(ctx_, db(), a_, code); }, ErrNotFound, code);
  }
}

TEST_P(QuotaRows, LocksTakeEachAgreementOnceAndChangeNothing) {
  auto x = AddAgreement(a_, "X");
  auto y = AddAgreement(a_, "Y");
  // minmax returns references into x and y, which both outlive their use here.
  auto [lo, hi] = std::minmax(x.ID, y.ID);
  auto tx = db().BeginTx(ctx_);
  // Descending order, a repeat, an empty id, an unknown id and a malformed one all have to pass
  // without an error.
  LockAgreements(ctx_, *tx, a_, {hi, "", lo, hi, NewID(), "not-an-id"});
  LockAgreements(ctx_, *tx, a_, {});
  if (GetParam() == "postgres") {
    // NOWAIT fails at once on a locked row instead of waiting for it. Each attempt gets its own
    // transaction because PostgreSQL refuses further statements in one that has failed.
    for (const auto& id : {lo, hi}) {
      auto other = db().BeginTx(ctx_);
      EXPECT_ANY_THROW(other->Exec(ctx_, "SELECT id FROM agreements WHERE id = $1 FOR UPDATE NOWAIT", {id}))
          << "not locked";
    }
  }
  tx->Commit(ctx_);
  // The locking UPDATE leaves the version and the update time as they were.
  EXPECT_EQ(GetAgreement(ctx_, db(), a_, lo).Version, 1);
  EXPECT_EQ(GetAgreement(ctx_, db(), a_, hi).UpdatedAt, kT0);
}

TEST_P(QuotaRows, ConsumeNeverPassesTheCap) {
  auto ag = AddAgreement(a_, "HL", true, kQuota);
  EnsureAgreementQuotaRows(ctx_, db(), a_, {Counter(ag.ID, "2026-07-01", "AM", 5, 4), Counter(ag.ID, "2026-07-01", "PM")});
  QuotaKey am{ag.ID, D("2026-07-01"), "AM"};
  const struct {
    const char* what;
    std::int64_t units;
    std::optional<std::int64_t> cap;
    bool taken;
    std::int64_t used_after;
  } steps[] = {
      {"one fits under 5", 1, 5, true, 5},
      {"two would pass 5", 2, 5, false, 5},
      {"the cap given counts, not the stored one", 2, 8, true, 7},
      {"no cap takes anything", 50, std::nullopt, true, 57},
  };
  // The steps share one counter and build on each other: 4 + 1 = 5 fits; 5 + 2 = 7 is refused
  // under 5 but fits under 8; then 7 + 50 = 57 goes through without a cap.
  for (const auto& s : steps) {
    EXPECT_EQ(ConsumeAgreementQuota(ctx_, db(), a_, am, s.units, s.cap, 2, D("2026-06-20"), kT1), s.taken) << s.what;
    auto row = Read(ag.ID, "2026-07-01", "AM");
    EXPECT_EQ(row.Used, s.used_after) << s.what;
    // A refused request changes no row, so the refreshed values are only expected after one that
    // was taken.
    if (s.taken) {
      EXPECT_EQ(row.MaxUnits, s.cap) << s.what;
      EXPECT_EQ(row.Reserved, 2) << s.what;
      EXPECT_EQ(row.ReleaseOn, D("2026-06-20")) << s.what;
      EXPECT_EQ(row.UpdatedAt, kT1) << s.what;
    }
  }
  EXPECT_FALSE(ConsumeAgreementQuota(ctx_, db(), a_, {ag.ID, D("2026-07-02"), "AM"}, 1, 5, 0, D("2026-06-29"), kT1))
      << "no counter row";
  // No cap is given, so only the scope can be the reason for the refusal.
  EXPECT_FALSE(ConsumeAgreementQuota(ctx_, db(), b_, am, 1, std::nullopt, 0, D("2026-06-29"), kT1))
      << "other establishment";

  // Ensuring again keeps what was used; a new half day starts as given.
  EnsureAgreementQuotaRows(ctx_, db(), a_, {Counter(ag.ID, "2026-07-01", "AM", 5, 0), Counter(ag.ID, "2026-07-02", "AM")});
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "AM").Used, 57);
  EXPECT_EQ(Read(ag.ID, "2026-07-02", "AM").MaxUnits, 5);
  EnsureAgreementQuotaRows(ctx_, db(), a_, {});

  // More than one batch of counters.
  std::vector<AgreementQuotaUsage> many;
  // 201 days with two slots make 402 counters, two more than a batch holds, so a second statement
  // has to run.
  for (int d = 0; d < 201; ++d) {
    auto day = D("2027-01-01").AddDays(d).String();
    many.push_back(Counter(ag.ID, day.c_str(), "AM"));
    many.push_back(Counter(ag.ID, day.c_str(), "PM"));
  }
  EnsureAgreementQuotaRows(ctx_, db(), a_, many);
  EXPECT_EQ(AgreementQuotaUsageRange(ctx_, db(), a_, ag.ID, D("2027-01-01"), D("2027-12-31")).size(), 402u);
}

// The second waits for the first's row lock on PostgreSQL, for the writer gate on SQLite.
TEST_P(QuotaRows, ConcurrentConsumersGetOneUnitLeft) {
  auto ag = AddAgreement(a_, "HL", true, kQuota);
  // 4 of 5 are used, so exactly one of the two consumers can succeed.
  EnsureAgreementQuotaRows(ctx_, db(), a_, {Counter(ag.ID, "2026-07-01", "AM", 5, 4)});
  QuotaKey key{ag.ID, D("2026-07-01"), "AM"};
  auto first = db().BeginTx(ctx_);
  // The transaction stays open after taking the last unit, which is what the second consumer has
  // to wait for.
  ASSERT_TRUE(ConsumeAgreementQuota(ctx_, *first, a_, key, 1, 5, 0, D("2026-06-28"), kT1));
  std::optional<bool> second;
  std::thread t([&] {
    try {
      RunInTx(ctx_, db(), [&](Tx& tx) {
        second = ConsumeAgreementQuota(ctx_, tx, a_, key, 1, 5, 0, D("2026-06-28"), kT1);  // waits for first
      });
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the loser must see false, not " << e.what();
    }
  });
  // Gives the second consumer time to reach the lock. If it starts late the outcome is the same,
  // because it then reads the committed 5 and 5 + 1 does not fit.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  first->Commit(ctx_);
  t.join();
  // An optional that was never set does not equal false, so a thread that failed before its answer
  // cannot pass.
  EXPECT_EQ(second, false);
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "AM").Used, 5);
}

TEST_P(QuotaRows, ReleaseGivesBackWhatWasTaken) {
  auto ag = AddAgreement(a_, "HL", true, kQuota);
  auto b1 = AddBooking(a_, std::nullopt, ag.ID);
  auto b2 = AddBooking(a_, std::nullopt, ag.ID);
  auto l1 = AddLine(a_, b1), l2 = AddLine(a_, b1), l3 = AddLine(a_, b2);
  // The first morning holds 5, matching its allocations of 2 + 1 + 2. The afternoon holds 2
  // against an allocation of 3, to reach the floor at 0.
  EnsureAgreementQuotaRows(ctx_, db(), a_,
                           {Counter(ag.ID, "2026-07-01", "AM", 10, 5), Counter(ag.ID, "2026-07-01", "PM", 10, 2),
                            Counter(ag.ID, "2026-07-02", "AM", 10, 1)});
  InsertAgreementQuotaAllocations(ctx_, db(), a_,
                                  {Alloc(ag.ID, b1, l1, "2026-07-01", "AM", 2), Alloc(ag.ID, b1, l2, "2026-07-01", "AM", 1),
                                   Alloc(ag.ID, b1, l1, "2026-07-01", "PM", 3),  // more than the counter holds
                                   Alloc(ag.ID, b1, l1, "2026-07-02", "AM", 1), Alloc(ag.ID, b2, l3, "2026-07-01", "AM", 2)});
  ExpectIs([&] { InsertAgreementQuotaAllocations(ctx_, db(), a_, {Alloc(ag.ID, b1, l1, "2026-07-01", "AM", 1)}); },
           ErrConflict, "a line's half day twice");

  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), a_, std::nullopt, {}, kT1), 0);
  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), a_, std::nullopt, {"", ""}, kT1), 0);
  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), b_, std::nullopt, {b1}, kT1), 0) << "other establishment";
  // The line belongs to b2 while only b1 is released, so the selection narrows the bookings given
  // and never adds to them.
  std::set<LineHalfDay> unmatched{{l3, D("2026-07-01"), "AM"}};
  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), a_, unmatched, {b1}, kT1), 0) << "a selection of another booking's line";

  // Only l1 on the first day, both slots.
  std::set<LineHalfDay> some{{l1, D("2026-07-01"), "AM"}, {l1, D("2026-07-01"), "PM"}};
  // Repeated and empty booking ids change nothing: two rows go, and the morning drops from 5 to 3.
  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), a_, some, {b1, b1, ""}, kT1), 2);
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "AM").Used, 3);
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "PM").Used, 0);  // 2 - 3 stops at 0
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "PM").UpdatedAt, kT1);
  EXPECT_EQ(Read(ag.ID, "2026-07-02", "AM").Used, 1);

  // The rest of b1, and b2 whole.
  EXPECT_EQ(ReleaseAgreementQuota(ctx_, db(), a_, std::nullopt, {b2, b1}, kT1), 3);
  EXPECT_EQ(Read(ag.ID, "2026-07-01", "AM").Used, 0);
  EXPECT_EQ(Read(ag.ID, "2026-07-02", "AM").Used, 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agreement_quota_allocations", {}), 0);
}

TEST_P(QuotaRows, UsedOnAndSeatOccupancy) {
  auto x = AddAgreement(a_, "X", true, kQuota);
  auto y = AddAgreement(a_, "Y", true, kQuota);
  EnsureAgreementQuotaRows(ctx_, db(), a_,
                           {Counter(x.ID, "2026-07-01", "AM", 5, 3), Counter(y.ID, "2026-07-02", "PM", 5, 1),
                            Counter(y.ID, "2026-07-09", "PM", 5, 4)});
  EXPECT_TRUE(AgreementUsedOn(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-05")).empty());
  EXPECT_TRUE(AgreementUsedOn(ctx_, db(), a_, {"", ""}, D("2026-07-01"), D("2026-07-05")).empty());
  auto used = AgreementUsedOn(ctx_, db(), a_, {x.ID, y.ID, x.ID}, D("2026-07-01"), D("2026-07-05"));
  // The counter of 9 July lies outside the span and is missing, and naming x twice does not change
  // its count.
  EXPECT_EQ(used, (std::map<QuotaKey, std::int64_t>{{{x.ID, D("2026-07-01"), "AM"}, 3}, {{y.ID, D("2026-07-02"), "PM"}, 1}}));

  auto zone = AddZone(a_, "Z1");
  auto other_zone = AddZone(a_, "Z2");
  auto s1 = AddSpot(a_, zone), s2 = AddSpot(a_, zone), s3 = AddSpot(a_, zone), off = AddSpot(a_, zone, false);
  auto s4 = AddSpot(a_, other_zone);
  auto booking = AddBooking(a_);
  auto block = Put("spot_blocks", "id, establishment_id, spot_id, starts_on, ends_on, slots, created_at, updated_at",
                   {NewID(), a_.ID(), s3, D("2026-07-01"), D("2026-07-01"), "AM", kT0, kT0});
  const char* cols = "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, block_id, expires_at, created_at";
  auto alloc = [&](const std::string& spot, const char* day, const char* slot, const char* kind,
                   std::optional<Instant> expires = std::nullopt) {
    // A block allocation points to its block and has no booking or line; the other kinds are the
    // reverse.
    bool line_kind = std::string(kind) != "block";
    auto line = line_kind ? AddLine(a_, booking) : std::string();  // one spot per line and half day
    Put("spot_allocations", cols,
        {NewID(), a_.ID(), spot, D(day), slot, kind, line_kind ? Value(booking) : Value(),
         line_kind ? Value(line) : Value(), line_kind ? Value() : Value(block), expires, kT0});
  };
  alloc(s1, "2026-07-01", "AM", "booking");
  alloc(s2, "2026-07-01", "AM", "hold", kT1);         // live at kT0
  alloc(s3, "2026-07-01", "AM", "block");
  alloc(s1, "2026-07-01", "PM", "hold", kT0);         // expired at kT1
  alloc(off, "2026-07-01", "PM", "booking");          // inactive spot
  alloc(s4, "2026-07-01", "AM", "booking");           // zone not asked
  alloc(s1, "2026-07-06", "AM", "booking");           // outside the span

  EXPECT_TRUE(SeatOccupancy(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-05"), kT0).empty());
  EXPECT_TRUE(SeatOccupancy(ctx_, db(), a_, {""}, D("2026-07-01"), D("2026-07-05"), kT0).empty());
  auto at = [&](Instant now) {
    // The zone is given twice to show that seats are not counted double.
    auto rows = SeatOccupancy(ctx_, db(), a_, {zone, zone}, D("2026-07-01"), D("2026-07-05"), now);
    // The query promises no order. The rows expected are of one zone and one day, so the slot is
    // enough to sort them.
    std::sort(rows.begin(), rows.end(), [](const ZoneHalfDay& l, const ZoneHalfDay& r) { return l.Slot < r.Slot; });
    return rows;
  };
  // One second before kT0 both holds are live: the morning has a booking, a hold and a block, and
  // the afternoon only the hold, as the inactive spot is left out.
  EXPECT_EQ(at(kT0 - std::chrono::seconds(1)),
            (std::vector<ZoneHalfDay>{{zone, D("2026-07-01"), "AM", 3}, {zone, D("2026-07-01"), "PM", 1}}));
  // The morning hold expires exactly at kT1 and no longer counts, which leaves 2. The afternoon
  // has nothing live, so its row is gone.
  EXPECT_EQ(at(kT1), (std::vector<ZoneHalfDay>{{zone, D("2026-07-01"), "AM", 2}}));
}

// Runs every test of the fixture once per test dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, QuotaRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store::pricingtest
