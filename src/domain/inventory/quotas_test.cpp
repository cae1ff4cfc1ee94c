// Agreement quotas inside Allocate on both dialects: the own daily maximum, the units other
// agreements keep back until their release day, and the units a release gives back.
#include <gtest/gtest.h>

#include "domain/inventory/fixture_testing.h"
#include "store/agreements.h"
#include "store/reference.h"

namespace velmora::inventory {
namespace {

using availability::ConflictError;
using testing::D;

class Quotas : public testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped()) return;
    zone_z_ = AddZone("Z", "zone", 10);
    zone_y_ = AddZone("Y", "zone", 30);
  }

  std::string Agreement(std::string quota) {
    auto id = w_.Agreement(a_, "Hotel");
    w_.Exec("UPDATE agreements SET quota = $1 WHERE id = $2", {quota, id});
    return id;
  }

  // A booking of units in a zone on one half day, under an agreement or none.
  AllocateRequest Booking(const std::string& zone, std::int64_t units, const char* day,
                          const std::string& agreement = {}) {
    auto b = AddBooking("confirmed", "desk");
    AllocateRequest r;
    r.BookingID = b;
    r.Channel = "desk";
    r.StartsOn = r.EndsOn = D(day);
    r.Slots = calendar::Slots("AM");
    r.Kind = "booking";
    r.AgreementID = agreement;
    r.Lines = {{.LineID = w_.Line(a_, b, pack_, zone), .ZoneID = zone, .Quantity = units}};
    return r;
  }

  void Run(const AllocateRequest& r) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->Allocate(ctx_, tx, a_, r); });
  }
  std::string Refused(const AllocateRequest& r) {
    try {
      Run(r);
    } catch (const ConflictError& e) {
      EXPECT_TRUE(errors::Is(e, availability::ErrAgreementQuotaExceeded)) << e.what();
      std::string out;
      for (const auto& c : e.Conflicts) out += c.ZoneID + " " + c.Date.String() + " " + c.Reason + ";";
      return out;
    }
    ADD_FAILURE() << "allocation passed";
    return {};
  }
  std::int64_t Used(const std::string& agreement, const char* day) {
    auto rows = store::AgreementQuotaUsageRange(ctx_, db(), a_, agreement, D(day), D(day));
    return rows.empty() ? -1 : rows.front().Used;
  }

  std::string zone_z_, zone_y_;
};

TEST_P(Quotas, OwnMaximumPerHalfDay) {
  auto ag = Agreement(R"({"max_per_day":10})");
  Run(Booking(zone_y_, 6, "2026-07-01", ag));
  EXPECT_EQ(Used(ag, "2026-07-01"), 6);
  EXPECT_EQ(Refused(Booking(zone_y_, 6, "2026-07-01", ag)), zone_y_ + " 2026-07-01 agreement_quota;");
  EXPECT_EQ(Used(ag, "2026-07-01"), 6) << "the refused booking rolled back";
  // A hold of the holds table never consumes the quota.
  auto hold = Booking(zone_y_, 6, "2026-07-01", ag);
  hold.HoldID = hold_;
  hold.BookingID.clear();
  hold.Lines[0].LineID.clear();
  hold.Kind = "hold";
  hold.ExpiresAt = now_ + std::chrono::minutes(10);
  EXPECT_NO_THROW(Run(hold));
  EXPECT_EQ(Used(ag, "2026-07-01"), 6);
}

// The agreements are kept with the allocation's other reference data: a change of a quota or of
// its being active reaches the next allocation, while the lock an allocation takes on its
// agreement leaves the kept data (and the establishment's version) alone.
TEST_P(Quotas, QuotaChangesReachTheNextAllocation) {
  auto ag = Agreement(R"({"max_per_day":10})");
  Run(Booking(zone_y_, 6, "2026-07-01", ag));
  const auto version = store::ReferenceVersion(ctx_, db(), a_.ID());
  Run(Booking(zone_y_, 1, "2026-07-02", ag));
  EXPECT_EQ(store::ReferenceVersion(ctx_, db(), a_.ID()), version) << "the agreement's lock changed the version";

  w_.Exec("UPDATE agreements SET quota = $1 WHERE id = $2", {R"({"max_per_day":20})", ag});
  Run(Booking(zone_y_, 6, "2026-07-01", ag));
  EXPECT_EQ(Used(ag, "2026-07-01"), 12);
  w_.Exec("UPDATE agreements SET quota = $1 WHERE id = $2", {R"({"max_per_day":14})", ag});
  EXPECT_EQ(Refused(Booking(zone_y_, 6, "2026-07-01", ag)), zone_y_ + " 2026-07-01 agreement_quota;");
  w_.Exec("UPDATE agreements SET active = $1 WHERE id = $2", {false, ag});
  EXPECT_NO_THROW(Run(Booking(zone_y_, 6, "2026-07-01", ag)));
}

TEST_P(Quotas, WithoutMaximumItCountsAndOtherZonesTakeNothing) {
  auto ag = Agreement(R"({"zone_ids":[")" + zone_z_ + R"("]})");
  Run(Booking(zone_z_, 7, "2026-07-01", ag));
  Run(Booking(zone_z_, 3, "2026-07-01", ag));
  EXPECT_EQ(Used(ag, "2026-07-01"), 10);
  Run(Booking(zone_y_, 2, "2026-07-02", ag));
  EXPECT_EQ(Used(ag, "2026-07-02"), -1) << "no counter row for a zone the agreement does not cover";
}

TEST_P(Quotas, ReservesOfOtherAgreementsUntilTheirReleaseDay) {
  auto ag = Agreement(R"({"reserved_per_day":5,"zone_ids":[")" + zone_z_ + R"("]})");
  // Today is 20 June: 30 June keeps its reserve (released on 27 June), 23 June is released today.
  EXPECT_EQ(Refused(Booking(zone_z_, 6, "2026-06-30")), zone_z_ + " 2026-06-30 agreement_reserved;");
  EXPECT_NO_THROW(Run(Booking(zone_z_, 6, "2026-06-23")));
  EXPECT_NO_THROW(Run(Booking(zone_z_, 5, "2026-06-30"))) << "5 free units are left for the reserve";

  // With 2 units already sold under the agreement, others must leave 3 free.
  Run(Booking(zone_z_, 2, "2026-07-01", ag));
  EXPECT_NO_THROW(Run(Booking(zone_z_, 5, "2026-07-01")));
  EXPECT_EQ(Refused(Booking(zone_z_, 1, "2026-07-01")), zone_z_ + " 2026-07-01 agreement_reserved;");
  // The agreement's own booking may take its reserve, as long as the rest of it stays free.
  EXPECT_NO_THROW(Run(Booking(zone_z_, 1, "2026-07-01", ag)));

  // A panel hold touching the reserve is refused too, though holds never consume a quota.
  auto hold = Booking(zone_z_, 6, "2026-07-05");
  hold.HoldID = hold_;
  hold.BookingID.clear();
  hold.Lines[0].LineID.clear();
  hold.Kind = "hold";
  hold.ExpiresAt = now_ + std::chrono::minutes(10);
  EXPECT_EQ(Refused(hold), zone_z_ + " 2026-07-05 agreement_reserved;");
}

TEST_P(Quotas, ReleaseGivesBackTheLinesUnits) {
  auto ag = Agreement(R"({"max_per_day":10})");
  auto r = Booking(zone_z_, 4, "2026-07-01", ag);
  r.EndsOn = D("2026-07-02");
  r.Lines.push_back({.LineID = w_.Line(a_, r.BookingID, pack_, zone_y_), .ZoneID = zone_y_, .Quantity = 2});
  Run(r);
  EXPECT_EQ(Used(ag, "2026-07-02"), 6);
  svc_->Release(ctx_, db(), a_, {.BookingID = r.BookingID, .LineIDs = {r.Lines[1].LineID}, .From = D("2026-07-02")});
  EXPECT_EQ(Used(ag, "2026-07-01"), 6);
  EXPECT_EQ(Used(ag, "2026-07-02"), 4);
  svc_->Release(ctx_, db(), a_, {.BookingID = r.BookingID});
  EXPECT_EQ(Used(ag, "2026-07-01"), 0);
  EXPECT_EQ(Count("agreement_quota_allocations"), 0);
}

TEST_P(Quotas, AQuotaThatDoesNotReadFailsTheAllocation) {
  Agreement(R"({"max_per_day":"many"})");
  try {
    Run(Booking(zone_z_, 1, "2026-07-01"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("inventory: agreement quota: agreement ")) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Quotas, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::inventory
