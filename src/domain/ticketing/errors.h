#pragma once
// The ticket sales' errors that other areas test by identity.
#include "domain/establishment/access.h"
#include "errors/errors.h"

namespace velmora::ticketing {

// Both match configerr::ErrConfigNotFound as well.
inline const establishment::NotFoundError ErrTicketNotFound("ticket");
inline const establishment::NotFoundError ErrEntryTypeNotFound("entry ticket type");

inline const errors::Sentinel ErrTicketNumberConflict("ticketing: ticket number conflict");
inline const errors::Sentinel ErrTicketVoided("ticketing: ticket voided");
inline const errors::Sentinel ErrTicketAlreadyEntered("ticketing: ticket already entered");
inline const errors::Sentinel ErrZoneFull("ticketing: zone full");
inline const errors::Sentinel ErrAssignmentConflict("ticketing: assignment conflict");
// A price moved after it was shown; the caller re-reads it.
inline const errors::Sentinel ErrPriceChanged("ticketing: price changed");

}  // namespace velmora::ticketing
