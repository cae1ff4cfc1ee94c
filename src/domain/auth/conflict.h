#pragma once
// A named conflict of a service: its own identity, the text "config: conflict: <detail>", and
// it also matches the configuration conflict error, so the problem writer answers "conflict".
#include <string>
#include <string_view>

#include "domain/configerr/configerr.h"
#include "errors/errors.h"

namespace velmora::auth {

class ConflictSentinel : public errors::Sentinel {
 public:
  explicit ConflictSentinel(std::string_view detail)
      : errors::Sentinel(std::string(configerr::ErrConfigConflict.Text()) + ": " + std::string(detail)) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || configerr::ErrConfigConflict.Matches(s);
  }
};

}  // namespace velmora::auth
