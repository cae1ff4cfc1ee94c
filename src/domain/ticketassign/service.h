#pragma once
// Placing the holders of zone-first tickets on concrete spots: one by one, or a whole day at
// once (planned in memory, then one booking move per ticket). Each placement is the booking
// service's move with the ticket update inside its transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "domain/auth/auth.h"
#include "domain/booking/service.h"
#include "domain/ticketing/service.h"
#include "store/db.h"
#include "store/mapping.h"
#include "store/scope.h"
#include "store/tickets.h"

namespace velmora::ticketassign {

// The booking move a placement rides on, answered by the booking service.
class Bookings {
 public:
  virtual ~Bookings() = default;
  virtual booking::ChangeResult MoveThen(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string_view booking_id, booking::MoveInput in,
                                         const booking::MoveHook& hook) = 0;
};

std::shared_ptr<Bookings> BookingPort(booking::Service svc);

struct Deps {
  store::Querier* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<ticketassign::Bookings> Bookings;  // absent: placements answer not_implemented
};

struct Input {
  std::string SpotID;
  std::optional<std::int64_t> ExpectedVersion;  // the ticket version the caller saw
};

struct AutoInput {
  calendar::Date Date;
  std::string ZoneID;  // empty: every zone
  bool DryRun = false;
};

struct AutoAssigned {
  std::string TicketID;
  std::int64_t TicketNumber = 0;
  std::string SpotID;
  std::string SpotLabel;
};

inline constexpr std::string_view ReasonConflict = "conflict";
inline constexpr std::string_view ReasonNoFreeSpot = "no_free_spot";

struct AutoUnassigned {
  std::string TicketID;
  std::int64_t TicketNumber = 0;
  std::string Reason;  // "conflict" or "no_free_spot"
};

struct AutoResult {
  bool Applied = false;  // false for a dry run
  std::vector<AutoAssigned> Assigned;
  std::vector<AutoUnassigned> Unassigned;
};

class Service {
 public:
  explicit Service(Deps deps);

  // "bookings.read": the day's valid tickets still waiting for a spot, by number.
  std::vector<ticketing::View> ListUnassigned(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, calendar::Date day,
                                              std::string_view zone_id) const;
  // "bookings.write": a waiting ticket onto a spot of its zone.
  ticketing::View Assign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view ticket_id, const Input& in) const;
  // "bookings.write": a sale ticket onto any active spot; its zone follows the spot.
  ticketing::View Move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view ticket_id, const Input& in) const;
  // "bookings.write": a spot for every waiting ticket of the day, first numbers first. Each
  // placement commits on its own; one that collides with a change since planning is a
  // "conflict" and the run goes on.
  AutoResult AutoAssign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        const AutoInput& in) const;

  // A ticket ready to be placed.
  struct target {
    store::Ticket ticket;
    store::Booking bk;
    store::BookingLine line;  // the line the ticket stands for
  };

 private:
  ticketing::View place(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view ticket_id, const Input& in, bool assign) const;
  std::vector<store::Ticket> waiting(const Context& ctx, const store::EstablishmentScope& scope, calendar::Date day,
                                     std::string_view zone_id) const;
  void checkFree(const Context& ctx, const store::EstablishmentScope& scope, const target& t,
                 const store::Spot& spot) const;
  void apply(const Context& ctx, const auth::Principal* p, std::string_view establishment, const target& t,
             const store::Spot& spot) const;
  struct autoStep {
    target t;
    std::optional<store::Spot> spot;
  };
  std::vector<autoStep> autoPlan(const Context& ctx, const store::EstablishmentScope& scope,
                                 std::vector<store::Ticket> tickets) const;

  Deps deps_;
};

}  // namespace velmora::ticketassign
