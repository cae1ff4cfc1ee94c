#pragma once
// The store's not-found as the ticket's, anything else unchanged.
#include "domain/ticketing/errors.h"
#include "store/errors.h"

namespace velmora::ticketing {

template <class F>
auto ticketFound(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) throw ErrTicketNotFound;
    throw;
  }
}

}  // namespace velmora::ticketing
