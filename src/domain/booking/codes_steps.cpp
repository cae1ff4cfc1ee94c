#include "domain/booking/codes.h"
#include "domain/booking/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/bookings.h"

namespace velmora::booking {

namespace {

// Unique in its establishment and outside every year prefix's range, so no last-code read
// counts it; it is replaced before the transaction ends.
std::string UnnumberedCode(std::string_view booking_id) { return "~" + std::string(booking_id); }

}  // namespace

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

void Service::insertUnnumbered(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               store::Booking& b) const {
  b.Code = UnnumberedCode(b.ID);
  errors::Prefixed("booking", [&] {
    // Nothing waits on its answer: it goes with the lines that follow it.
    store::Later later(tx);
    store::InsertBooking(ctx, later, scope, b);
  });
}

void Service::number(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                     std::string_view year_prefix) const {
  // Numbered last, in turn (on PostgreSQL under the numbering lock, held to the commit): creations
  // side by side wait for each other only from here on, not through their whole transactions, and
  // none loses a code. The test mode comes with the last code, in one statement.
  errors::Prefixed("booking", [&] {
    store::LockBookingNumbering(ctx, tx, scope, year_prefix);
    const auto read = store::LastBookingCodeAndTestMode(ctx, tx, scope, year_prefix);
    b.Test = b.Test || read.TestMode;
    b.Code = NextCode(year_prefix, read.LastCode);
    store::NumberBookingLater(ctx, tx, scope, b.ID, b.Code, b.Test);
  });
}

}  // namespace velmora::booking
