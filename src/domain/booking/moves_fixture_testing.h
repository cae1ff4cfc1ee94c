/*
 * Extends the booking fixture with helpers that book a spot, shape a move request and read back
 * where a booking stands. The readers query the service or the database again, so they show what
 * was stored and not what a call returned. The helpers share the inherited spots, clock and
 * service, which SetUp must have prepared first.
 */
#pragma once
// For the move tests: bookings created at the desk, their spot days, a ticket that owns a
// booking, and a second user of the establishment.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/booking/fixture_testing.h"
#include "domain/booking/seeds_testing.h"

namespace velmora::booking::testing {

class MoveTest : public BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the insert
    // below would still run.
    if (IsSkipped()) return;
    // Everything but the user id is copied from the owner, so a test that treats the two
    // differently can only be comparing users, not permissions.
    other_user_ = owner_;
    other_user_.UserID = store::NewID();
    store::InsertUser(ctx_, db(), store::User{.ID = other_user_.UserID, .Email = "other@example.com",
                                              .PasswordHash = "x", .Name = "Other", .CreatedAt = created_,
                                              .UpdatedAt = created_});
  }

  Detail Book(const std::string& spot, const char* from = "2026-07-01", const char* to = "2026-07-04") {
    return bookings_->Create(ctx_, &owner_, est(), Request(spot, from, to));
  }
  static MoveInput To(const Detail& d, const std::string& spot, std::optional<const char*> from = std::nullopt,
                      std::size_t line = 0) {
    MoveInput in;
    in.LineID = d.Lines.at(line).ID;
    in.SpotID = spot;
    if (from) in.From = D(*from);
    return in;
  }
  DaySpots Days(const std::string& booking_id) { return AllocatedDays(ctx_, db(), a_, booking_id); }
  // Consecutive days of one spot as "spot first..last", in date order.
  std::vector<std::string> Runs(const std::string& booking_id) {
    std::vector<std::string> out;
    std::string spot, first, last;
    // Writes the run collected so far. Before the first day the spot is still empty, so nothing is
    // written, and a booking without days gives an empty list.
    auto flush = [&] {
      if (!spot.empty()) out.push_back(Label(spot) + " " + first + ".." + last);
    };
    for (const auto& [s, day] : Days(booking_id)) {
      if (s != spot) {
        flush();
        spot = s;
        first = day;
      }
      last = day;
    }
    // The loop writes a run only when the spot changes, so the last one is written here.
    flush();
    return out;
  }
  std::string Label(const std::string& spot) {
    for (std::size_t i = 0; i < spots_.size(); ++i) {
      // Index 0 reads as A1. A spot outside spots_ keeps its raw id.
      if (spots_[i] == spot) return "A" + std::to_string(i + 1);
    }
    return spot;
  }
  nlohmann::json LastDiff(const std::string& booking_id) {
    auto history = bookings_->Get(ctx_, &owner_, est(), booking_id).History;
    // The last history entry is taken as the newest, so call this right after the change under
    // test.
    return nlohmann::json::parse(history.back().Diff.Text());
  }
  std::string LastAction(const std::string& booking_id) {
    return bookings_->Get(ctx_, &owner_, est(), booking_id).History.back().Action;
  }
  void OwnByTicket(const std::string& booking_id) {
    InsertOwningTicket(ctx_, db(), a_, booking_id, zone_.ID, created_);
  }
  void Today(const char* day) { clock_->Set(*ParseRFC3339(std::string(day) + "T08:00:00Z")); }

  auth::Principal other_user_;
};

}  // namespace velmora::booking::testing
