#pragma once
// What the establishment and season services share: the permission check and the port through
// which they write "config.pricing_changed" in the caller's transaction.
#include <string_view>

#include "core/context.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/event/records.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::establishment {

// No principal: "auth: unauthenticated"; pending second-factor enrolment: "auth: totp enrolment
// required"; an establishment outside the principal's reach: store ErrNotFound; a missing
// permission: "auth: forbidden".
store::EstablishmentScope Authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                    std::string_view establishment_id, std::string_view permission);

// The event outbox as these services use it; the assembly plugs in event::Outbox.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  virtual void Write(const Context& ctx, store::Querier& q, std::string_view type, std::string_view establishment_id,
                     int version, const event::ConfigChange& data) const = 0;
};

// A business conflict: "config: conflict: <sentence>", matching itself and ErrConfigConflict.
class ConflictError : public errors::Sentinel {
 public:
  explicit ConflictError(std::string_view sentence)
      : errors::Sentinel(configerr::ErrConfigConflict.Text() + ": " + std::string(sentence)) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || configerr::ErrConfigConflict.Matches(s);
  }
};

inline constexpr std::string_view EventPricingChanged = "config.pricing_changed";

}  // namespace velmora::establishment
