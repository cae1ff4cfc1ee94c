#pragma once
// For the tests of what the public site and the renewal and waitlist flows do to bookings: the
// checkout's actor and its transactions, held online bookings made through the service, and the
// field of a validation failure.
#include <string>

#include <gtest/gtest.h>

#include "domain/booking/status_fixture_testing.h"
#include "store/pricing_rules.h"

namespace velmora::booking::testing {

class OnlineTest : public StatusTest {
 protected:
  // One full-day line on the spot, as the public site asks for it.
  CreateInput OnlineRequest(const std::string& spot, const char* from = "2026-07-10", const char* to = "2026-07-10") {
    auto in = Request(spot, from, to);
    in.CustomerID.clear();
    return in;
  }

  template <class F>
  auto InTx(F&& f) {
    using R = decltype(f(std::declval<store::Tx&>()));
    if constexpr (std::is_void_v<R>) {
      store::RunInTx(ctx_, db(), [&](store::Tx& tx) { f(tx); });
    } else {
      R out;
      store::RunInTx(ctx_, db(), [&](store::Tx& tx) { out = f(tx); });
      return out;
    }
  }

  Detail Hold(CreateInput in) {
    return InTx([&](store::Tx& tx) { return bookings_->CreateOnline(ctx_, tx, shopper_, a_, std::move(in)); });
  }
  Detail Hold(const std::string& spot) { return Hold(OnlineRequest(spot)); }

  Detail Attach(const std::string& id, OnlineCustomerInput in) {
    return InTx([&](store::Tx& tx) { return bookings_->AttachCustomer(ctx_, tx, shopper_, a_, id, std::move(in)); });
  }
  static OnlineCustomerInput Details(std::string email = "giulia@example.com") {
    OnlineCustomerInput in;
    in.Customer.FirstName = "Giulia";
    in.Customer.LastName = "Bianchi";
    in.Customer.Email = std::move(email);
    in.TermsVersion = "2026-1";
    in.Locale = "it";
    return in;
  }

  // A zone priced as category "A"; mode "seat", "zone" or "quantity".
  store::Zone AddZone(std::string code, std::string mode, bool auto_assign = false) {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = std::move(code);
    z.AssignmentMode = std::move(mode);
    z.AutoAssign = auto_assign;
    z.PriceCategory = "A";
    z.CreatedAt = z.UpdatedAt = created_;
    store::InsertZone(ctx_, db(), a_, z);
    return z;
  }

  std::int64_t PromoUses(const std::string& code) {
    return db().QueryOne(ctx_, "SELECT uses FROM promo_codes WHERE code = $1", {code}).Get<std::int64_t>(0);
  }

  // The single field of a validation failure of f, empty when it fails otherwise or not at all.
  template <class F>
  std::string FailingField(F&& f) {
    auto v = FailsWith<configerr::ValidationError>(std::forward<F>(f));
    if (!v || v->Fields().size() != 1) return "";
    return v->Fields()[0].Field + ": " + v->Fields()[0].Message;
  }

  audit::Actor shopper_{"customer", "link-1", "203.0.113.9"};
};

}  // namespace velmora::booking::testing
