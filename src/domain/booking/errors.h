#pragma once
// The booking service's errors that other areas test by identity.
#include "errors/errors.h"

namespace velmora::booking {

// Creation with an expected total that differs from the computed one; nothing is created.
inline const errors::Sentinel ErrTotalChanged("booking: total changed");

}  // namespace velmora::booking
