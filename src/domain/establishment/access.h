#pragma once
// What the configuration services share: their business conflicts, their missing rows and the
// event they announce pricing changes with.
#include <string>
#include <string_view>

#include "domain/configerr/configerr.h"
#include "errors/errors.h"

namespace velmora::establishment {

// A business conflict: "config: conflict: <sentence>", matching itself and ErrConfigConflict.
class ConflictError : public errors::Sentinel {
 public:
  explicit ConflictError(std::string_view sentence)
      : errors::Sentinel(configerr::ErrConfigConflict.Text() + ": " + std::string(sentence)) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || configerr::ErrConfigConflict.Matches(s);
  }
};

// A missing configuration row: "config: not found: <what>", matching itself and ErrConfigNotFound.
class NotFoundError : public errors::Sentinel {
 public:
  explicit NotFoundError(std::string_view what)
      : errors::Sentinel(configerr::ErrConfigNotFound.Text() + ": " + std::string(what)) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || configerr::ErrConfigNotFound.Matches(s);
  }
};

inline constexpr std::string_view EventPricingChanged = "config.pricing_changed";

}  // namespace velmora::establishment
