#include "domain/booking/service.h"
#include "store/booking_core.h"

namespace velmora::booking {

void Service::insertWithCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                             store::Booking& b, std::string_view year_prefix) const {
  if (!b.Test) {
    try {
      b.Test = store::TestModeEnabled(ctx, tx, scope);
    } catch (...) {
      errors::Rethrow("booking");
    }
  }
  b.Code = InsertWithCode(ctx, tx, scope, year_prefix, [&](store::Tx& sp, const std::string& code) {
    store::Booking row = b;
    row.Code = code;
    store::InsertBooking(ctx, sp, scope, row);
    b = std::move(row);
  });
}

}  // namespace velmora::booking
