#pragma once
// The day tickets' sentinel errors that other packages test for before the ticket service exists.
#include "errors/errors.h"

namespace velmora::ticketing {

// The price of what is being sold is no longer the one the caller was shown.
inline const errors::Sentinel ErrPriceChanged("ticketing: price changed");

}  // namespace velmora::ticketing
