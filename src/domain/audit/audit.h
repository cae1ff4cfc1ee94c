#pragma once
// The audit trail: one insert-only row per change, written in the caller's transaction.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "errors/errors.h"
#include "store/db.h"
#include "store/outbox.h"

namespace velmora::audit {

inline const errors::Sentinel ErrInvalidEntry("audit: invalid entry");

struct Actor {
  std::string Type;  // "user", "system", "api_key", "customer"
  std::string ID;    // empty for none and for the system
  std::string IP;    // client address, empty for none
};

inline Actor SystemActor() { return {"system", "", ""}; }

struct Entry {
  std::string EstablishmentID;  // empty for none
  audit::Actor Actor;
  std::string Action;      // dotted lower case, e.g. "auth.login"
  std::string EntityType;
  std::string EntityID;    // empty for none
  std::optional<nlohmann::json> Diff;  // absent for none
};

// Holds only the clock; one instance is shared by every service.
class Writer {
 public:
  explicit Writer(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}

  // Inserts one row through q (the caller's transaction, so it exists iff that commits).
  // "audit: invalid entry" (also "...: actor type %q"), "audit: <json error>",
  // "audit: record <action>: <store error>". Answers the row as written.
  store::AuditEntry Record(const Context& ctx, store::Querier& q, const Entry& entry) const;

 private:
  std::shared_ptr<clock::Clock> clock_;
};

}  // namespace velmora::audit
