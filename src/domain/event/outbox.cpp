/*
 * Turns an event into a pending outbox row and a stored row back into an event. Both Write
 * overloads end in Insert, which fills the event first, copies it into the row and stores that
 * through the caller's querier, so the caller's transaction decides whether it lasts.
 */
#include "domain/event/outbox.h"

#include "errors/prefixed.h"
#include "store/ids.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

bool TestType(std::string_view type) {
  return type.starts_with("establishment.test_") || type == "booking.test_bookings_purged";
}

// Gives an empty view when the member is missing or not a string. The view points into data and is
// valid only as long as data is.
std::string_view NamedID(const nlohmann::ordered_json& data, const char* member) {
  auto it = data.find(member);
  if (it == data.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The booking and payment the data names: the event is test data when either row is.
void NameRows(store::OutboxEvent& row, const nlohmann::ordered_json* data) {
  if (!data || !data->is_object()) return;
  row.TestOfBookingID = std::string(NamedID(*data, "booking_id"));
  row.TestOfPaymentID = std::string(NamedID(*data, "payment_id"));
}

}  // namespace

Event EventFromRow(const store::OutboxEvent& row) {
  Event e;
  e.ID = "evt_" + row.ID;
  e.Type = row.Type;
  e.EstablishmentID = row.EstablishmentID;
  e.OccurredAt = row.OccurredAt;
  if (!row.Payload.Empty()) e.Data = row.Payload.Text();
  e.Version = static_cast<int>(row.Version);
  return e;
}

Event Outbox::Insert(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
                     int version, const nlohmann::ordered_json* data) const {
  Event e;
  e.Type = std::string(type);
  e.EstablishmentID = std::string(establishment_id);
  e.Version = version < 1 ? 1 : version;
  // A JSON null counts as no data, so Data keeps its default. dump throws on text that is not
  // UTF-8, before any row is written.
  if (data && !data->is_null()) {
    e.Data = errors::Prefixed("event: marshal data", [&] { return data->dump(); });
  }
  store::OutboxEvent row;
  row.ID = store::NewID();
  // The prefix exists only on the event; the row keeps the bare id.
  e.ID = "evt_" + row.ID;
  e.OccurredAt = clock_->Now();
  errors::Prefixed("event: write " + e.Type, [&] {
    row.EstablishmentID = e.EstablishmentID;
    row.Type = e.Type;
    row.Payload = store::JSON(e.Data);
    row.Version = e.Version;
    row.OccurredAt = row.CreatedAt = e.OccurredAt;
    row.Test = TestType(type);
    NameRows(row, data);
    store::InsertOutboxEvent(ctx, q, row);
  });
  return e;
}

}  // namespace velmora::event
