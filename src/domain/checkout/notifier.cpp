/*
 * Adapts a shared notify::CheckoutNotifier to the Notifier interface used by checkout. Calls go
 * straight through with their arguments unchanged, and results that come back as notify types are
 * rebuilt as checkout's own structs, so callers here never handle the other module's types. The
 * adapter keeps no state besides the shared pointer. Its class is private to the file, so
 * NotifierFrom is how other code obtains one.
 */
#include "domain/checkout/adapters.h"
#include "domain/notify/service.h"

namespace velmora::checkout {

namespace {

class notifierPort : public Notifier {
 public:
  explicit notifierPort(std::shared_ptr<const notify::CheckoutNotifier> svc) : svc_(std::move(svc)) {}

  std::string ICS(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view booking_id, std::string_view manage_url) const override {
    return svc_->ICS(ctx, q, scope, booking_id, manage_url);
  }
  MagicLink IssueMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id, std::optional<std::string> text) const override {
    const auto l = svc_->IssueMagicLink(ctx, q, scope, booking_id, text);
    return {l.URL, l.ExpiresAt};
  }
  QRImage QR(std::string_view text, std::string_view format) const override {
    auto [body, type] = svc_->QR(text, format);
    return {std::move(body), std::move(type)};
  }
  void RequestLink(const Context& ctx, const store::EstablishmentScope& scope, std::string_view email,
                   std::string_view booking_code) const override {
    svc_->RequestLink(ctx, scope, email, booking_code);
  }
  MagicLinkToken ResolveMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  std::string_view token) const override {
    auto t = svc_->ResolveMagicLink(ctx, q, scope, token);
    // The fields are carried over one by one, so a field added to MagicLinkToken keeps its default
    // value until it is also copied here.
    MagicLinkToken out;
    out.ID = std::move(t.ID);
    out.EstablishmentID = std::move(t.EstablishmentID);
    out.BookingID = std::move(t.BookingID);
    out.ExpiresAt = t.ExpiresAt;
    out.RevokedAt = t.RevokedAt;
    return out;
  }

 private:
  std::shared_ptr<const notify::CheckoutNotifier> svc_;
};

}  // namespace

// svc must not be null: it is stored as given and dereferenced by every method.
std::shared_ptr<const Notifier> NotifierFrom(std::shared_ptr<const notify::CheckoutNotifier> svc) {
  return std::make_shared<notifierPort>(std::move(svc));
}

}  // namespace velmora::checkout
