#include "domain/booking/service.h"
#include "store/booking_core.h"

namespace velmora::booking {

void Service::insertWithCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                             store::Booking& b, std::string_view year_prefix) const {
  // The test mode comes with the last code, in one statement.
  const bool test = b.Test;
  auto last_code = [&] {
    auto read = store::LastBookingCodeAndTestMode(ctx, tx, scope, year_prefix);
    b.Test = test || read.TestMode;
    return read.LastCode;
  };
  b.Code = InsertWithFreeCode(
      ctx, tx, scope, year_prefix,
      [&](store::Tx& q, const std::string& code) {
        store::Booking row = b;
        row.Code = code;
        if (!store::InsertBookingUnlessCodeTaken(ctx, q, scope, row)) return false;
        b = std::move(row);
        return true;
      },
      last_code);
}

}  // namespace velmora::booking
