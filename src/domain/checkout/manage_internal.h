#pragma once
// What the manage-area operations share.
#include "domain/checkout/service.h"
#include "domain/policy/resolve.h"
#include "reqctx/reqctx.h"

namespace velmora::checkout::internal {

// Writes through a manage link are the customer's, known by the link's row.
inline audit::Actor CustomerActor(const Context& ctx, const MagicLinkToken& link) {
  const auto info = reqctx::From(ctx);
  return {"customer", link.ID, info ? info->ClientIP : std::string()};
}

// The booking's own rules; an unreadable snapshot counts as one with no rules.
inline policy::Rules RulesOf(const store::Booking& b) {
  try {
    return policy::ParseSnapshot(b.PolicySnapshot.Text()).Rules;
  } catch (...) {
    return {};
  }
}

}  // namespace velmora::checkout::internal
