#pragma once
// The booking tests' priced season (seat zone "front", spots A1..A3) with tickets sold zone
// first waiting for their spot, and the assignment service over the real booking service
// through a port the tests can step into before each move.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "domain/booking/seeds_testing.h"
#include "domain/ticketassign/service.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/tickets.h"

namespace velmora::ticketassign {

using booking::testing::D;

// The booking service, after an optional step the test runs first (another desk's change).
class SteppedBookings final : public Bookings {
 public:
  explicit SteppedBookings(booking::Service svc) : port_(BookingPort(std::move(svc))) {}
  booking::ChangeResult MoveThen(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view booking_id, booking::MoveInput in,
                                 const booking::MoveHook& hook) override {
    const int call = ++calls;
    if (before) before(call, in);
    return port_->MoveThen(ctx, p, establishment, booking_id, std::move(in), hook);
  }
  std::function<void(int call, const booking::MoveInput&)> before;
  std::atomic<int> calls = 0;  // desks place tickets at once

 private:
  std::shared_ptr<Bookings> port_;
};

class AssignTest : public booking::testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    if (IsSkipped()) return;
    port_ = std::make_shared<SteppedBookings>(*bookings_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, port_});
  }

  // A valid sale ticket of the day for the booking, waiting for its spot unless told.
  store::Ticket Ticket(const std::string& booking_id, std::int64_t number, const std::string& zone,
                       std::optional<std::string> provisional = std::nullopt, bool waiting = true,
                       const char* kind = "sale") {
    store::Ticket t;
    t.ID = store::NewID();
    t.BookingID = booking_id;
    t.TicketDate = D("2026-07-10");
    t.TicketNumber = number;
    t.Kind = kind;
    t.ZoneID = zone;
    t.NeedsAssignment = waiting;
    t.ProvisionalSpotID = std::move(provisional);
    t.PaymentMethod = "cash";
    t.GateToken = store::NewID();
    t.CreatedAt = t.UpdatedAt = created_;
    store::InsertTicket(ctx_, db(), a_, t);
    return t;
  }

  // A confirmed booking of the day whose line waits in the zone with no spot, and its ticket.
  store::Ticket Waiting(std::int64_t number, const char* slots = "FULL", const char* from = "2026-07-10",
                        const char* to = "2026-07-10", std::optional<std::string> zone = std::nullopt) {
    auto b = StoreBooking("confirmed", {""}, from, to);
    db().Exec(ctx_, "UPDATE bookings SET slots = $1, total_amount = 2500 WHERE id = $2",
              {std::string(slots), b.Booking.ID});
    if (zone) db().Exec(ctx_, "UPDATE booking_lines SET zone_id = $1 WHERE booking_id = $2", {*zone, b.Booking.ID});
    return Ticket(b.Booking.ID, number, zone.value_or(zone_.ID));
  }

  // A seat sold zone first: a real desk booking on the provisional spot, and its waiting ticket.
  store::Ticket Provisional(std::int64_t number, const std::string& spot, const std::string& pack = "") {
    auto in = Request(spot);
    if (!pack.empty()) in.Lines[0].PackID = pack;
    auto b = bookings_->Create(ctx_, &owner_, est(), in);
    return Ticket(b.Booking.ID, number, zone_.ID, spot);
  }

  // Another customer's desk booking of the spot on the day.
  void Taken(const std::string& spot, const char* slots = "FULL") {
    auto in = Request(spot);
    in.Slots = calendar::Slots(slots);
    if (std::string_view(slots) != "FULL") in.Formula = "half_day";
    bookings_->Create(ctx_, &owner_, est(), in);
  }

  // A priced pack that only goes on gazebos, and the first spot made a gazebo.
  std::string GazeboPack() {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = a_.ID();
    p.Code = "gaz";
    p.Name = {{"it", "Gazebo"}};
    p.Composition = {{"umbrella", 1}};
    p.RequiresSpotKind = {"gazebo"};
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPack(ctx_, db(), a_, p);
    BaseRule(p.ID, 2500);
    return p.ID;
  }
  void MakeGazebo(const std::string& spot) {
    db().Exec(ctx_, "UPDATE spots SET kind = 'gazebo' WHERE id = $1", {spot});
  }

  void Void(const store::Ticket& t) {
    db().Exec(ctx_, "UPDATE tickets SET status = 'voided', voided_at = $1 WHERE id = $2", {created_, t.ID});
  }

  std::optional<std::string> LineSpot(const std::string& booking_id) {
    return store::ListBookingLines(ctx_, db(), a_, {booking_id}).at(0).SpotID;
  }
  store::Ticket Reread(const store::Ticket& t) { return store::GetTicket(ctx_, db(), a_, t.ID); }

  std::shared_ptr<SteppedBookings> port_;
  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::ticketassign
