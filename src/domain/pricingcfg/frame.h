#pragma once
// What every service of the pricing configuration shares: its collaborators, the permission
// check, the step that closes every write (audit row and "config.pricing_changed" event), its
// errors and the small input routines.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/event/outbox.h"
#include "errors/prefixed.h"
#include "store/pricing_rules.h"

namespace velmora::pricingcfg {

// A sentinel whose text is "<wrapped>: <detail>" and which also tests as the wrapped one.
class WrappingError : public errors::Sentinel {
 public:
  WrappingError(const errors::Sentinel& wrapped, std::string_view detail)
      : errors::Sentinel(wrapped.Text() + ": " + std::string(detail)), wrapped_(&wrapped) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || wrapped_->Matches(s);
  }

 private:
  const errors::Sentinel* wrapped_;
};

inline const WrappingError ErrPricingNotFound(configerr::ErrConfigNotFound, "pricing configuration");
inline const WrappingError ErrDuplicatePromoCode(configerr::ErrConfigConflict,
                                                 "a promo code with the same code (ignoring case) exists");
inline const WrappingError ErrDuplicateAgreementCode(configerr::ErrConfigConflict,
                                                     "an agreement with the same code (ignoring case) exists");
inline const WrappingError ErrDuplicateFixedPrice(
    configerr::ErrConfigConflict, "a fixed price for the same season, pack, formula, category and period exists");
inline const WrappingError ErrTargetHasPriceList(configerr::ErrConfigConflict,
                                                 "the target season already has a price list");

// An agreement given with a booking that does not apply to it; answered as a validation failure.
class NotApplicableError : public errors::Sentinel {
 public:
  NotApplicableError() : errors::Sentinel("booking: agreement not applicable") {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || configerr::ErrValidationFailed.Matches(s);
  }
};
inline const NotApplicableError ErrAgreementNotApplicable;

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
};

// The frame every write shares: the open transaction, the resolved scope, the caller.
struct WriteCtx {
  store::Tx& tx;
  store::EstablishmentScope es;
  const auth::Principal* p = nullptr;
  std::string ip;
};

// Common to both services.
class Base {
 public:
  explicit Base(Deps deps) : deps_(std::move(deps)) {}

 protected:
  Instant Now() const;
  store::EstablishmentScope Authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                      std::string_view establishment, std::string_view permission) const;
  // Runs fn in one transaction after the "establishment.configure" check inside it.
  void Write(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
             const std::function<void(WriteCtx&)>& fn) const;
  // The audit row and the event of a change, on the write's transaction.
  void Change(const Context& ctx, const WriteCtx& w, std::string_view entity, std::string_view id,
              std::string_view kind, std::string_view season_id, nlohmann::json diff) const;

  Deps deps_;
};

// ---- shared routines, exposed for the kinds and their tests ----

// A store error: not found gives ErrPricingNotFound, a conflict gives conflict when one is
// passed, anything else "pricingconfig: ...".
[[noreturn]] void MapStoreErr(std::exception_ptr e, const WrappingError* conflict = nullptr);
// The field message of a price that would pass money::kMaxAmount, on the item that takes it there.
inline constexpr std::string_view kPriceOutOfRange = "Con questa voce il prezzo supera 1.000.000,00, il massimo ammesso.";
// An engine refusal as one field error; other errors rethrown unchanged.
[[noreturn]] void FromEngine(std::exception_ptr e, std::string_view prefix);
std::string TrimName(configerr::ValidationError& errs, std::string_view field, std::string_view value, bool required);
void CheckText(configerr::ValidationError& errs, std::string_view field, std::string_view value);
std::vector<std::string> CleanIDs(const std::vector<std::string>& ids);
store::Season SeasonOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                       std::string_view season_id);
store::JSON JSONOf(const nlohmann::json& value);
bool CodeMatches(std::string_view code);
inline constexpr std::string_view kCodeMessage = "Da 2 a 40 caratteri tra lettere, cifre, trattino e trattino basso.";

// Runs fn; a thrown store error goes through MapStoreErr.
template <class F>
auto Stored(F&& fn, const WrappingError* conflict = nullptr) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    MapStoreErr(std::current_exception(), conflict);
  }
}

// Runs fn; a missing row becomes the one field error, any other store error "pricingconfig: ...".
template <class F>
auto FoundOr(F&& fn, std::string_view field, std::string_view message) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound))
      throw configerr::Invalid(std::string(field), std::string(message));
    throw errors::Prefix("pricingconfig", std::current_exception());
  }
}

// Runs fn; any error becomes "pricingconfig: ...".
template <class F>
auto Wrapped(F&& fn) -> decltype(fn()) {
  return errors::Prefixed("pricingconfig", [&] { return fn(); });
}

}  // namespace velmora::pricingcfg
