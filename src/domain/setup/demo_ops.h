/*
 * Defines what goes into and comes out of the demo seeding. The caller fills a DemoOperations with
 * functions of other subsystems and passes it to the service, which calls them in a fixed order
 * and adds up a DemoOperationsResult. Customers and bookings are created inside a transaction that
 * the seeding opens, while the remaining ports get just the context. On a failure from the
 * customers step onward, the partial result travels inside DemoOperationsError.
 */
#pragma once
// The demonstration operations: a month of sample business made through the operations of the
// other subsystems, which the caller hands over as ports.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/booking/records.h"
#include "domain/customer/normalize.h"
#include "domain/setup/service.h"
#include "store/customers.h"

namespace velmora::setup {

// A booking port answered "not implemented".
inline const errors::Sentinel errDemoUseCase("setup: demo: use case not implemented");

using DemoCustomers = std::function<store::Customer(const Context&, store::Tx&, const auth::Principal*,
                                                    const store::EstablishmentScope&, std::string_view customer_id,
                                                    const std::optional<customer::Input>& in)>;
using DemoBookings = std::function<booking::Detail(const Context&, store::Tx&, const auth::Principal*,
                                                   const store::EstablishmentScope&, booking::CreateInput)>;

// One payment towards a booking; Amount may be less than the booking's total, and CashSessionID is
// the id that OpenCash returned.
struct DemoPayment {
  std::string BookingID;
  money::Cents Amount = 0;
  std::string Method;  // "cash" or "card"
  std::string CashSessionID;
};

// Counted amounts by payment method.
using MethodTotals = std::map<std::string, money::Cents>;

// Actor, Customers and Bookings must be set or the run is refused. The others may be left empty,
// and the steps that depend on them are then left out.
struct DemoOperations {
  // Not owned; it has to stay valid for the whole run, as it is handed to every port.
  const auth::Principal* Actor = nullptr;
  DemoCustomers Customers;
  DemoBookings Bookings;
  std::function<void(const Context&, const auth::Principal*, std::string_view establishment,
                     std::string_view booking_id, const std::vector<calendar::Date>& days)>
      ReleaseDays;
  // Returns the id of the new session, which is passed on to RecordPayment and CloseCash.
  std::function<std::string(const Context&, const auth::Principal*, std::string_view establishment,
                            money::Cents opening_float)>
      OpenCash;
  std::function<void(const Context&, const auth::Principal*, std::string_view establishment, const DemoPayment&)>
      RecordPayment;
  // The counted cash includes the opening float, not just the payments taken.
  std::function<void(const Context&, const auth::Principal*, std::string_view establishment,
                     std::string_view session_id, const MethodTotals& counted)>
      CloseCash;
  std::function<void(const Context&, const auth::Principal*, std::string_view establishment,
                     std::string_view booking_id, std::string_view reason)>
      CancelBooking;
  std::function<void(const Context&, const auth::Principal*, std::string_view establishment,
                     std::string_view booking_id)>
      CheckIn;
};

// Counters grow as each step succeeds, so the struct is meaningful after a partial run as well.
struct DemoOperationsResult {
  // Set once customers exist. It stays false when the establishment already had customers or the
  // customer port is not implemented.
  bool Applied = false;
  std::int64_t VATUpdated = 0;
  std::int64_t Customers = 0;
  std::int64_t SeasonPasses = 0;
  std::int64_t Bookings = 0;
  // Days given back, summed over the passes.
  std::int64_t Releases = 0;
  std::int64_t Resales = 0;
  std::int64_t Payments = 0;
  std::int64_t CashSessions = 0;
  std::int64_t Cancelled = 0;
  std::int64_t CheckedIn = 0;
  // Bookings, passes and resales that were refused and passed over.
  std::int64_t Conflicts = 0;
  // One readable note per part left out, such as "season releases: no port".
  std::vector<std::string> Skipped;
};

// A failure after the customers step: the result reached so far travels with the cause.
class DemoOperationsError : public errors::Error {
 public:
  // Takes its text from the cause and keeps the cause as a nested error, so callers can still test
  // for the original kind.
  DemoOperationsError(DemoOperationsResult result, std::exception_ptr cause)
      : errors::Error(errors::Text(cause), {cause}), result_(std::move(result)) {}
  const DemoOperationsResult& Result() const { return result_; }

 private:
  DemoOperationsResult result_;
};

}  // namespace velmora::setup
