#pragma once
// The ticket sales' errors that other areas test by identity.
#include "errors/errors.h"

namespace velmora::ticketing {

// A price moved after it was shown; the caller re-reads it.
inline const errors::Sentinel ErrPriceChanged("ticketing: price changed");

}  // namespace velmora::ticketing
