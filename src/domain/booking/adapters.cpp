/*
 * Connects the booking service's ports to the inventory, pricing and customer services, and
 * answers the payments port from the store. The first three adapters keep a shared pointer to
 * their service and pass each call on with the caller's context, querier and scope, so the work
 * joins whatever transaction the querier belongs to. The payments adapter has logic of its own: it
 * checks a refund request, writes a payment row and lowers the booking's paid amount. The factory
 * functions at the end return the adapters as interface pointers, which keeps the classes private
 * to these sources.
 */
#include "domain/booking/adapters.h"

#include "core/freetext.h"
#include "core/text.h"
#include "store/ids.h"

namespace velmora::booking {

namespace {

// Adds no rules of its own, and anything the service throws reaches the booking code unchanged.
class inventoryPort final : public booking::Inventory {
 public:
  explicit inventoryPort(std::shared_ptr<const inventory::Service> svc) : svc_(std::move(svc)) {}
  Allocation Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const AllocateRequest& req) const override {
    return svc_->Allocate(ctx, q, scope, req);
  }
  std::vector<availability::Conflict> Check(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            const AllocateRequest& req) const override {
    return svc_->Check(ctx, q, scope, req);
  }
  void Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               std::string_view booking_id) const override {
    svc_->Confirm(ctx, q, scope, booking_id);
  }
  Allocation ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const ConvertHoldRequest& req) const override {
    return svc_->ConvertHold(ctx, q, scope, req);
  }
  void ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view booking_id, Instant expires_at) const override {
    svc_->ExtendHold(ctx, q, scope, booking_id, expires_at);
  }
  Allocation Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const ReleaseRequest& req) const override {
    return svc_->Release(ctx, q, scope, req);
  }

 private:
  std::shared_ptr<const inventory::Service> svc_;
};

class pricerPort final : public booking::Pricer {
 public:
  explicit pricerPort(std::shared_ptr<const pricingcfg::Service> svc) : svc_(std::move(svc)) {}
  pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const pricingcfg::SimulateInput& in) const override {
    return svc_->Quote(ctx, q, scope, in);
  }

 private:
  std::shared_ptr<const pricingcfg::Service> svc_;
};

// One object answers two interfaces. CustomersPort returns it as booking::Customers, so code
// holding that pointer reaches the online methods through a runtime cast to OnlineCustomers.
// Dropping the second base would still let the factory compile, but that cast would then give
// null.
class customersPort final : public booking::Customers, public booking::OnlineCustomers {
 public:
  explicit customersPort(std::shared_ptr<const customer::Service> svc) : svc_(std::move(svc)) {}
  store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, std::string_view customer_id,
                          const std::optional<customer::Input>& in) const override {
    return svc_->Resolve(ctx, q, p, scope, customer_id, in);
  }
  store::Customer OnlinePlaceholder(const Context& ctx, store::Querier& q,
                                    const store::EstablishmentScope& scope) const override {
    return svc_->OnlinePlaceholder(ctx, q, scope);
  }
  store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                const store::EstablishmentScope& scope, std::string_view booking_id,
                                std::string_view current_customer_id, customer::Input in) const override {
    // The input was taken by value, so it can be moved on instead of copied.
    return svc_->ResolveOnline(ctx, q, actor, scope, booking_id, current_customer_id, std::move(in));
  }

 private:
  std::shared_ptr<const customer::Service> svc_;
};

// In cents: 100000000 is the 1.000.000,00 named in the error text, and that amount itself is still
// accepted.
constexpr Cents kMaxRefund = 100000000;
constexpr std::size_t kMaxReason = 500;
// A limit in bytes, tested with size(), while the reason is measured with RuneCount.
constexpr std::size_t kMaxKeyBytes = 255;

class storePayments final : public booking::Payments {
 public:
  explicit storePayments(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}

  std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            std::string_view booking_id) const override {
    return store::ListBookingPayments(ctx, q, scope, booking_id);
  }

  // Gathers the errors of all fields first and throws them together, before the booking is read or
  // anything is written. It then inserts the refund row and reduces the paid amount. It opens no
  // transaction, so the two writes stand or fall together only if the caller's q is one.
  store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                              const store::EstablishmentScope& scope, const RefundRequest& req) const override {
    configerr::ValidationError v;
    if (req.Amount < 1 || req.Amount > kMaxRefund) {
      v.Add("amount", "L'importo deve essere positivo (massimo 1.000.000,00).");
    }
    // Works on a copy, because a credit replaces whatever method was sent: As "credit" with Method
    // "other" is stored as "credit".
    std::string method = req.Method;
    if (req.As == "credit") {
      method = "credit";
    } else if (req.As == "refund") {
      if (method != "cash" && method != "card" && method != "bank_transfer" && method != "wallet" &&
          method != "other") {
        // Credit is not among the methods of a plain refund; it has to be asked for through As,
        // which keeps the two fields from contradicting each other.
        v.Add("method", "Metodo di rimborso non valido (per il credito usa as=credit).");
      }
    } else {
      v.Add("as", "Valori ammessi: refund, credit.");
    }
    if (RuneCount(req.Reason) > kMaxReason)
      v.Add("reason", "Massimo 500 caratteri.");
    else if (HasControlChars(req.Reason))
      v.Add("reason", kControlCharsMessage);
    if (req.IdempotencyKey.size() > kMaxKeyBytes) v.Add("idempotency_key", "Chiave di idempotenza troppo lunga.");
    // Nothing below may move above this line, or a refused request could leave a row behind.
    v.ThrowIfAny();

    auto b = store::GetBooking(ctx, q, scope, req.BookingID);
    // Read once, so the row's timestamps, its business date and the booking update share the same
    // instant.
    auto now = clock_->Now();
    store::Payment row;
    row.ID = store::NewID();
    row.BookingID = b.ID;
    // Customer and test flag come from the stored booking, not from the request.
    row.CustomerID = b.CustomerID;
    row.Provider = "manual";
    row.Method = method;
    row.Direction = "refund";
    row.Amount = req.Amount;
    row.Status = "succeeded";
    // An empty key leaves the column unset, so refunds without a key do not share an empty string
    // as their key.
    if (!req.IdempotencyKey.empty()) row.IdempotencyKey = req.IdempotencyKey;
    row.CashSessionID = req.CashSessionID;
    if (!req.PaymentID.empty()) row.RefundOfPaymentID = req.PaymentID;
    // Filled only for a signed-in user. With no principal, or one of another kind, the row names
    // no receiver.
    if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) row.ReceivedByUserID = p->UserID;
    row.Description = req.Reason;
    // Whole days since 1970-01-01 in UTC: 90000 seconds gives day 1. A refund shortly after local
    // midnight can therefore carry the previous date where local time is ahead of UTC.
    row.BusinessDate = calendar::Date::FromUnixDays(UnixSeconds(now) / 86400);
    row.Test = b.Test;
    row.CreatedAt = row.UpdatedAt = now;
    store::InsertPayment(ctx, q, scope, row);
    // The row stores the amount as positive with the direction "refund"; only here does it turn
    // negative. A refund of 1500 takes a paid amount of 5000 to 3500.
    store::ApplyBookingPayment(ctx, q, scope, b.ID, -req.Amount, now);
    return row;
  }

 private:
  std::shared_ptr<clock::Clock> clock_;
};

}  // namespace

std::shared_ptr<const booking::Inventory> InventoryPort(std::shared_ptr<const inventory::Service> svc) {
  return std::make_shared<inventoryPort>(std::move(svc));
}

std::shared_ptr<const booking::Pricer> PricerPort(std::shared_ptr<const pricingcfg::Service> svc) {
  return std::make_shared<pricerPort>(std::move(svc));
}

std::shared_ptr<const booking::Customers> CustomersPort(std::shared_ptr<const customer::Service> svc) {
  return std::make_shared<customersPort>(std::move(svc));
}

std::shared_ptr<const booking::Payments> StorePayments(std::shared_ptr<clock::Clock> clock) {
  return std::make_shared<storePayments>(std::move(clock));
}

}  // namespace velmora::booking
