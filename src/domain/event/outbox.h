#pragma once
// The transactional outbox: an event is one pending row written in the caller's transaction,
// so it exists exactly when the change it announces commits.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "domain/event/event.h"
#include "store/db.h"

namespace velmora::store {
struct OutboxEvent;
}

namespace velmora::event {

// Holds only the clock; one instance is shared by every service.
class Outbox {
 public:
  explicit Outbox(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}

  // Writes a pending event through q and answers it. The type must pass CheckType
  // ("event: invalid event: type %q"); a version below 1 is 1; no data is "{}". The event is
  // flagged as test data when its type begins with "establishment.test_" or is
  // "booking.test_bookings_purged", or when its data's "booking_id" / "payment_id" names a test
  // row. Failures: "event: marshal data: %w", "event: write <type>: %w".
  Event Write(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
              int version) const {
    CheckType(type);
    return Insert(ctx, q, type, establishment_id, version, nullptr);
  }

  // data is a value nlohmann::ordered_json is built from (a record of records.h, a json); a
  // std::string is a JSON string, not JSON text.
  template <class T>
  Event Write(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
              int version, const T& data) const {
    CheckType(type);
    nlohmann::ordered_json json;
    try {
      json = data;
    } catch (...) {
      errors::Rethrow("event: marshal data");
    }
    return Insert(ctx, q, type, establishment_id, version, &json);
  }

 private:
  Event Insert(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
               int version, const nlohmann::ordered_json* data) const;

  std::shared_ptr<clock::Clock> clock_;
};

// The event an outbox row carries: id "evt_" + row id, data "{}" when the row holds none.
Event EventFromRow(const store::OutboxEvent& row);

}  // namespace velmora::event
