#pragma once
// A booking's stored lines, line extras and the catalog they name.
#include <vector>

#include "domain/booking/catalog_steps.h"
#include "store/bookings.h"

namespace velmora::booking {

inline storedLines loadStoredLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const store::Booking& b) {
  storedLines out;
  out.lines = store::ListBookingLines(ctx, q, scope, {b.ID});
  out.extras = store::ListBookingLineExtras(ctx, q, scope, b.ID);
  auto [lines, extras] = linesToInput(out.lines, out.extras);
  out.cat = loadCatalog(ctx, q, scope, lines, extras);
  return out;
}

}  // namespace velmora::booking
