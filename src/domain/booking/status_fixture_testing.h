#pragma once
// For the status, approval and cancellation tests: bookings stored with the inventory rows their
// status stands for, a cashier and a manager, payment rows, and the audit data of a booking.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/booking/fixture_testing.h"
#include "domain/booking/catalog_steps.h"
#include "errors/testing.h"
#include "store/payment_intents.h"
#include "store/payments.h"

namespace velmora::booking {

// Reaches the steps other areas build on.
class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  Detail MutateInTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, std::string_view id,
                    const lockedStep& body) const {
    return s_.mutateInTx(ctx, tx, scope, audit::SystemActor(), id, std::nullopt, body);
  }
  void CheckModifyApproval(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::Booking& b,
                           const store::EstablishmentScope& scope, nlohmann::json* diff) const {
    s_.checkModifyApproval(ctx, tx, p, b, true, true, scope, diff);
  }
  storedLines CurrentLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const store::Booking& b) const {
    return s_.currentLines(ctx, q, scope, b);
  }
  void SettleUnsold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const store::Booking& b, outcome& o) const {
    s_.settleUnsold(ctx, q, nullptr, scope, b, "ended unsold", o);
  }

 private:
  const Service& s_;
};

namespace testing {

// The typed error f fails with (a copy), or none when it fails otherwise or not at all.
template <class T, class F>
std::optional<T> FailsWith(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (const T* t = errors::As<T>(e)) return *t;
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

class StatusTest : public BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    if (IsSkipped()) return;
    cashier_ = owner_;
    cashier_.UserID = store::NewID();
    cashier_.Grants = {{org_.ID, "", "cashier"}};
    manager_ = owner_;
    manager_.UserID = store::NewID();
    manager_.Grants = {{org_.ID, "", "manager"}};
  }

  // A booking of the customer in the status, with the rows the status holds: hold rows expiring an
  // hour from now for the hold statuses, booking rows for "confirmed" and "checked_in".
  store::Booking Seed(std::string status, const std::vector<std::string>& spots, const char* from = "2026-07-01",
                      const char* to = "2026-07-03") {
    auto b = StoreBooking(status, spots, from, to).Booking;
    const Status st(b.Status);
    if (!st.OccupiesResources()) return b;
    std::optional<Instant> expires;
    if (st.IsHold()) {
      expires = clock_->Now() + std::chrono::hours(1);
      db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1 WHERE id = $2", {*expires, b.ID});
    }
    auto cur = ServiceTestPeer(*bookings_).CurrentLines(ctx_, db(), a_, b);
    auto req = allocRequest(b, st.IsHold() ? AllocationHold : AllocationBooking, expires, cur.lines, cur.cat,
                            cur.extras);
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { inventory_->Allocate(ctx_, tx, a_, req); });
    return Get(b.ID);
  }

  store::Booking Get(const std::string& id) { return store::GetBooking(ctx_, db(), a_, id); }

  // Booking rows of the inventory, by kind.
  std::int64_t SpotRows(const std::string& booking_id, const std::string& kind = "") {
    return db()
        .QueryOne(ctx_,
                  "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND ($2 = '' OR kind = $2)",
                  {booking_id, kind})
        .Get<std::int64_t>(0);
  }

  // A succeeded payment of the booking; raises its paid amount. A provider other than "manual"
  // makes it an online payment.
  // A succeeded payment of the booking; raises its paid amount. A provider other than "manual"
  // makes it an online payment, taken for a payment intent of its own as the gateway records it,
  // unless intent is false.
  void Pay(const std::string& booking_id, std::string method, Cents amount, std::string direction = "in",
           std::string provider = "manual", bool intent = true) {
    store::Payment pm;
    pm.ID = store::NewID();
    pm.BookingID = booking_id;
    pm.Provider = std::move(provider);
    pm.Method = std::move(method);
    pm.Direction = direction;
    pm.Amount = amount;
    pm.Status = "succeeded";
    pm.BusinessDate = D("2026-06-01");
    pm.CreatedAt = pm.UpdatedAt = created_;
    store::InsertPayment(ctx_, db(), a_, pm);
    db().Exec(ctx_, "UPDATE bookings SET paid_amount = paid_amount + $1 WHERE id = $2",
              {direction == "in" ? amount : -amount, booking_id});
    if (pm.Provider == "manual" || direction != "in" || !intent) return;
    store::PaymentIntent pi;
    pi.ID = store::NewID();
    pi.BookingID = booking_id;
    pi.PaymentID = pm.ID;
    pi.Provider = pm.Provider;
    pi.Mode = "live";
    pi.Kind = "payment";
    pi.ExternalID = "cs_" + pi.ID;
    pi.Status = "succeeded";
    pi.Amount = amount;
    pi.CreatedAt = pi.UpdatedAt = created_;
    store::InsertPaymentIntent(ctx_, db(), a_, pi);
  }

  struct AuditRow {
    std::string action, actor_type, actor_id;
    nlohmann::json diff;
  };
  // The booking's audit rows, oldest first.
  std::vector<AuditRow> Audit(const std::string& booking_id) {
    std::vector<AuditRow> out;
    auto rs = db().Query(ctx_,
                         "SELECT action, diff, actor_type, actor_id FROM audit_log WHERE entity_type = 'booking' "
                         "AND entity_id = $1 ORDER BY id",
                         {booking_id});
    while (auto r = rs.Next()) {
      auto diff = r->Get<std::optional<std::string>>(1);
      out.push_back({r->Get<std::string>(0), r->Get<std::string>(2),
                     r->Get<std::optional<std::string>>(3).value_or(""),
                     diff ? nlohmann::json::parse(*diff) : nlohmann::json()});
    }
    return out;
  }
  AuditRow LastAudit(const std::string& booking_id) {
    auto rows = Audit(booking_id);
    return rows.empty() ? AuditRow{} : rows.back();
  }

  void SetPolicy(const std::string& booking_id, const nlohmann::json& rules) {
    nlohmann::json snap = {{"version", 1}, {"channel", "desk"}, {"rules", rules}};
    db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2", {snap.dump(), booking_id});
  }

  // Noon in Rome on the day.
  void Today(const char* day) { clock_->Set(*ParseRFC3339(std::string(day) + "T10:00:00Z")); }

  auth::Principal cashier_, manager_;
};

}  // namespace testing
}  // namespace velmora::booking
