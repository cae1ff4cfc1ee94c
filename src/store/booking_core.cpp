/*
 * Reads an establishment's test mode and its pack and extra codes, and sets a booking's promo
 * code. Each function checks the scope before it queries, binds the scope's ID in the WHERE clause
 * and labels failures with its operation; the two code maps share one helper.
 */
#include "store/booking_core.h"

#include "errors/errors.h"
#include "errors/prefixed.h"

namespace velmora::store {

namespace {

// The statement must take the establishment as $1 and select two text columns, key first. For a
// repeated key, emplace keeps the first value.
std::map<std::string, std::string> Codes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view sql, std::string_view op) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  errors::Prefixed(op, [&] {
    auto rs = q.Query(ctx, sql, {scope.ID()});
    while (auto r = rs.Next()) out.emplace(r->Get<std::string>(0), r->Get<std::string>(1));
  });
  return out;
}

}  // namespace

bool TestModeEnabled(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return errors::Prefixed("store: test mode", [&] {
    auto r = q.QueryRow(ctx, "SELECT enabled FROM test_mode_settings WHERE establishment_id = $1", {scope.ID()});
    // No row and a stored false give the same answer.
    return r && r->Get<bool>(0);
  });
}

bool LinkBookingPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id, std::string_view promo_code_id) {
  scope.MustBeValid();
  return errors::Prefixed("store: link booking promo code", [&] {
    // With the establishment in the condition, another establishment's booking matches no row, so
    // the count is 0 and the result false.
    return q.Exec(ctx, "UPDATE bookings SET promo_code_id = $1 WHERE id = $2 AND establishment_id = $3",
                  {promo_code_id, booking_id, scope.ID()}) > 0;
  });
}

std::map<std::string, std::string> PackCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return Codes(ctx, q, scope, "SELECT id, code FROM packs WHERE establishment_id = $1", "store: pack codes");
}

std::map<std::string, std::string> ExtraCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return Codes(ctx, q, scope, "SELECT id, code FROM extras WHERE establishment_id = $1", "store: extra codes");
}

}  // namespace velmora::store
