#pragma once
// Package-internal helpers shared by the notification service's .cpp files.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "store/db.h"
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

[[noreturn]] inline void notBuilt(std::string_view what) {
  throw std::logic_error("notify: " + std::string(what) + ": not built yet");
}

}  // namespace velmora::notify::internal
