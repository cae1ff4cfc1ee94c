#pragma once
// Package-internal helpers shared by the notification service's .cpp files.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "store/db.h"
#include "store/notify_messages.h"
#include "store/scope.h"

namespace velmora::auth {
struct Principal;
}

namespace velmora::notify {
class Service;
}

namespace velmora::notify::internal {

// One audit row of the caller's action, when an audit writer is wired.
void audit(const Service& s, const Context& ctx, store::Querier& q, const auth::Principal* p,
           const store::EstablishmentScope& scope, std::string action, std::string entity_type, std::string entity_id,
           nlohmann::json changes);

// A message's payload as a JSON object; an unreadable or non-object one counts as empty.
nlohmann::json payloadOf(const store::Message& m);
// A string member of a JSON object; empty when absent or not a string.
std::string payloadText(const nlohmann::json& p, std::string_view key);

[[noreturn]] inline void notBuilt(std::string_view what) {
  throw std::logic_error("notify: " + std::string(what) + ": not built yet");
}

}  // namespace velmora::notify::internal
