#pragma once
// For tests of the configuration services: an event writer that stores the events in the
// outbox table inside the caller's transaction, and can be told to fail.
#include <atomic>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/establishment/access.h"
#include "store/ids.h"
#include "store/outbox.h"

namespace velmora::establishment {

class TableEventWriter : public EventWriter {
 public:
  void Write(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
             int version, const event::ConfigChange& data) const override {
    if (fail) throw errors::Error("event: write " + std::string(type) + ": injected failure");
    nlohmann::ordered_json j = data;
    store::OutboxEvent row;
    row.ID = store::NewID();
    row.EstablishmentID = std::string(establishment_id);
    row.Type = std::string(type);
    row.Payload = store::JSON(j.dump());
    row.Version = version;
    row.OccurredAt = row.CreatedAt = Instant{};
    store::InsertOutboxEvent(ctx, q, row);
  }
  std::atomic<bool> fail = false;
};

// f fails with an error that matches s.
template <class F>
void ExpectIs(F f, const errors::Sentinel& s, const char* what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, s)) << what << ": " << e.what();
  }
}

}  // namespace velmora::establishment
