// Online payment start: one payment attempt of a booking at its provider, stored as an intent.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/gateway/webhook.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::gateway {

namespace {

constexpr Cents kMaxAmount = 100'000'000;

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string base36(std::uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::optional<store::PaymentIntent> findByRef(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, std::string_view provider,
                                              std::string_view ref) {
  try {
    return store::FindPaymentIntentByRef(ctx, q, scope, provider, ref);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) return std::nullopt;
    throw errors::Prefix("gateway", std::current_exception());
  }
}

StartResult answer(const store::PaymentIntent& intent, const ext::CreatePaymentResult& res, const ProviderConfig& cfg) {
  StartResult out;
  out.Provider = intent.Provider;
  out.Mode = res.Mode;
  out.RedirectURL = res.RedirectURL;
  out.ClientSecret = res.ClientSecret;
  if (res.Mode == "embedded") out.PublishableKey = cfg.PublishableKey;
  out.IntentID = intent.ID;
  out.Amount = intent.Amount;
  out.ExpiresAt = intent.ExpiresAt;
  return out;
}

}  // namespace

StartResult Service::Start(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           StartRequest req) const {
  if (req.Amount < 1 || req.Amount > kMaxAmount) {
    throw configerr::Invalid("amount", "L'importo da pagare deve essere positivo.");
  }
  if (req.Purpose.empty()) req.Purpose = "full";
  if (req.Purpose != "full" && req.Purpose != "deposit" && req.Purpose != "balance") {
    throw configerr::Invalid("purpose", "Valori ammessi: full, deposit, balance.");
  }
  store::Booking b;
  try {
    b = store::GetBooking(ctx, q, scope, req.BookingID);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw ErrBookingNotFound;
    throw errors::Prefix("gateway", e);
  }

  ProviderConfig cfg;
  try {
    cfg = d.Settings->ActiveProvider(ctx, q, scope, b.Test);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw ErrNoProvider;
    throw errors::Prefix("gateway: active provider", e);
  }
  if (!cfg.Online) throw ErrNoProvider;
  auto driver = d.Providers ? d.Providers->PaymentProvider(cfg.Code) : nullptr;
  if (!driver || !driver->Capabilities().Online) throw ErrNoProvider;

  if (!b.Test && cfg.Mode == "test" && cfg.Code != "manual") {
    cancelOpen(ctx, q, scope, cfg.Credentials, *driver, b.ID);
    throw ErrTestModeRealBooking;
  }
  const std::string currency = req.Currency.empty() ? "EUR" : upper(req.Currency);
  ext::CreatePaymentRequest cr;
  cr.EstablishmentID = scope.ID();
  cr.BookingID = b.ID;
  cr.BookingCode = b.Code;
  cr.Amount = req.Amount;
  cr.Currency = currency;
  cr.Description = req.Description;
  cr.CustomerEmail = req.CustomerEmail;
  cr.ReturnURL = req.ReturnURL.empty() ? d.BaseURL : req.ReturnURL;
  cr.CancelURL = req.CancelURL.empty() ? d.BaseURL : req.CancelURL;
  cr.PreferredMode = cfg.Embedded && driver->Capabilities().EmbeddedMode ? "embedded" : "redirect";
  cr.Metadata = {{"purpose", req.Purpose}, {"locale", req.Locale}};
  if (b.HoldExpiresAt) cr.Metadata["expires_at"] = FormatRFC3339(*b.HoldExpiresAt);
  cr.Credentials = cfg.Credentials;

  std::unique_lock wait(startMu);
  startCV.wait(wait, [&] { return !starting.contains(b.ID); });
  starting.insert(b.ID);
  wait.unlock();
  struct Done {
    const Service& s;
    const std::string& id;
    ~Done() {
      {
        std::lock_guard lock(s.startMu);
        s.starting.erase(id);
      }
      s.startCV.notify_all();
    }
  } done{*this, b.ID};

  // An attempt the provider would not cancel may still be paid: a second one beside it could
  // take the money twice. The same attempt is asked for again under its own key, so the
  // provider answers its session; any other request waits until that attempt ends.
  auto left = cancelOpen(ctx, q, scope, cfg.Credentials, *driver, b.ID);
  if (!left.empty()) {
    const auto& open = left.back();
    if (open.Amount != req.Amount || open.Currency != currency || !open.IdempotencyKey) {
      throw errors::Prefix("gateway: previous payment attempt still open",
                           std::make_exception_ptr(ErrProviderUnavailable));
    }
    cr.IdempotencyKey = *open.IdempotencyKey;
    cr.Metadata["intent_id"] = open.ID;
    ext::CreatePaymentResult res;
    try {
      res = driver->CreatePayment(ctx, cr);
    } catch (...) {
      std::rethrow_exception(providerError("create payment", std::current_exception()));
    }
    if (res.ProviderRef != open.ExternalID) {
      d.Log->Warn("gateway: provider answered another attempt for an open one",
                  {{"establishment_id", scope.ID()}, {"intent_id", open.ID}});
      throw errors::Prefix("gateway: previous payment attempt still open",
                           std::make_exception_ptr(ErrProviderUnavailable));
    }
    return answer(open, res, cfg);
  }

  const int attempt = errors::Prefixed("gateway", [&] { return store::MaxPaymentAttempt(ctx, q, scope, b.ID); }) + 1;
  store::PaymentIntent intent;
  intent.ID = store::NewID();
  cr.IdempotencyKey = fmt::format("{}:{}", b.ID, attempt);
  cr.Metadata["intent_id"] = intent.ID;

  ext::CreatePaymentResult res;
  try {
    try {
      res = driver->CreatePayment(ctx, cr);
    } catch (...) {
      if (!isIdempotencyConflict(std::current_exception())) throw;
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
      cr.IdempotencyKey += ":" + base36(static_cast<std::uint64_t>(nanos));
      res = driver->CreatePayment(ctx, cr);
    }
  } catch (...) {
    std::rethrow_exception(providerError("create payment", std::current_exception()));
  }

  intent.EstablishmentID = scope.ID();
  intent.BookingID = b.ID;
  intent.Provider = driver->Code();
  intent.Mode = cfg.Mode.empty() ? "test" : cfg.Mode;
  intent.Kind = "payment";
  intent.ExternalID = res.ProviderRef;
  intent.Status = "pending";
  intent.Amount = req.Amount;
  intent.Currency = currency;
  intent.Attempt = attempt;
  intent.IdempotencyKey = cr.IdempotencyKey;
  intent.ExpiresAt = res.ExpiresAt;
  intent.CreatedAt = intent.UpdatedAt = now();
  try {
    store::InsertPaymentIntent(ctx, q, scope, intent);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrConflict)) {
      if (auto stored = findByRef(ctx, q, scope, intent.Provider, intent.ExternalID)) return answer(*stored, res, cfg);
    }
    throw errors::Prefix("gateway", e);
  }

  intentAudit a;
  a.Action = "payment.started";
  a.Intent = intent;
  a.Changes = nlohmann::json{{"attempt", attempt}, {"purpose", req.Purpose}, {"mode", intent.Mode}};
  a.EventType = "payment.pending";
  a.Change.PaymentID = intent.ID;
  a.Change.BookingID = b.ID;
  a.Change.Provider = intent.Provider;
  a.Change.Direction = "in";
  a.Change.Amount = intent.Amount;
  a.Change.Status = "pending";
  record(ctx, q, scope, std::move(a));
  return answer(intent, res, cfg);
}

store::PaymentIntent Service::LatestForBooking(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope,
                                               std::string_view booking_id) const {
  try {
    return store::LatestPaymentIntentForBooking(ctx, q, scope, booking_id);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw;
    throw errors::Prefix("gateway", e);
  }
}

std::vector<store::PaymentIntent> Service::cancelOpen(const Context& ctx, store::Querier& q,
                                                      const store::EstablishmentScope& scope,
                                                      const ext::Credentials& creds, ext::PaymentProvider& driver,
                                                      std::string_view booking_id) const {
  std::vector<store::PaymentIntent> open;
  try {
    open = store::ListOpenPaymentIntents(ctx, q, scope, booking_id);
  } catch (const std::exception& e) {
    d.Log->Warn("gateway: list open intents",
                {{"establishment_id", scope.ID()}, {"booking_id", std::string(booking_id)}, {"err", e.what()}});
    return {};
  }
  auto* canceller = dynamic_cast<PaymentCanceller*>(&driver);
  if (canceller == nullptr) return {};
  const auto code = driver.Code();
  const auto at = now();
  std::vector<store::PaymentIntent> left;
  for (auto& intent : open) {
    if (intent.Provider != code) continue;
    try {
      canceller->CancelPayment(ctx, intent.ExternalID, creds);
    } catch (const std::exception& e) {
      d.Log->Info("gateway: previous payment attempt left open",
                  {{"establishment_id", scope.ID()}, {"intent_id", intent.ID}, {"err", e.what()}});
      // One the provider has let lapse can no longer be paid.
      if (!intent.ExpiresAt || *intent.ExpiresAt > at) left.push_back(intent);
      continue;
    }
    intent.Status = "cancelled";
    intent.UpdatedAt = at;
    try {
      store::UpdatePaymentIntent(ctx, q, scope, intent, {"status"});
    } catch (const std::exception& e) {
      d.Log->Warn("gateway: mark attempt cancelled", {{"intent_id", intent.ID}, {"err", e.what()}});
    }
  }
  return left;
}

void Service::CancelOpenAttempts(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view booking_id) const {
  ProviderConfig cfg;
  bool test = false;
  try {
    // Most expiring holds never started an online payment: no settings to read, nothing to warn of.
    if (store::ListOpenPaymentIntents(ctx, q, scope, booking_id).empty()) return;
    test = store::GetBooking(ctx, q, scope, booking_id).Test;
    cfg = d.Settings->ActiveProvider(ctx, q, scope, test);
  } catch (const std::exception& e) {
    d.Log->Warn("gateway: open attempts not cancelled",
                {{"establishment_id", scope.ID()}, {"booking_id", std::string(booking_id)}, {"err", e.what()}});
    return;
  }
  auto driver = d.Providers ? d.Providers->PaymentProvider(cfg.Code) : nullptr;
  if (driver) cancelOpen(ctx, q, scope, cfg.Credentials, *driver, booking_id);
}

}  // namespace velmora::gateway
