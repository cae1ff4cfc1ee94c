// Online payment start: one payment attempt of a booking at its provider, stored as an intent.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/blocking.h"
#include "core/text.h"
#include "domain/gateway/webhook.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::gateway {

namespace {

using money::kMaxAmount;
// Attempts of one booking: far more than any customer needs, few enough to bound what clicks cost.
constexpr int kMaxAttempts = 20;
// Starts waiting on the provider at once, in the whole process; past them a start is refused at
// once as the provider being unavailable, never queued.
constexpr int kProviderCallsAtOnce = 16;
// An open attempt's answer is given again only while its session has this long left to be paid.
constexpr auto kAnswerMargin = std::chrono::minutes(2);
// When a 4097th intent is added, storeAnswer drops the one added first, and a repeat of that start
// is no longer answered from memory.
constexpr std::size_t kAnswersKept = 4096;

// Each digit is put in front of the ones before it, so 36 becomes "10". The do loop also runs once
// for 0, giving "0" and not an empty string.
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
  return errors::Prefixed("gateway", [&] {
    return store::IfFound([&] { return store::FindPaymentIntentByRef(ctx, q, scope, provider, ref); });
  });
}

// Mode is how the customer pays, redirect or embedded, as the provider answered, not the intent's
// test or live mode. The publishable key goes out only with an embedded answer, whatever was asked
// for.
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

// Apart from the test-mode refusal, a provider slot is taken and open attempts are cancelled only
// after the booking is claimed and no earlier answer can be reused. The row is inserted once the
// provider has answered, so a failed call leaves no new attempt behind.
StartResult Service::Start(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           StartRequest req) const {
  if (req.Amount < 1 || req.Amount > kMaxAmount) {
    throw configerr::Invalid("amount", "L'importo da pagare deve essere positivo.");
  }
  if (req.Purpose.empty()) req.Purpose = "full";
  if (req.Purpose != "full" && req.Purpose != "deposit" && req.Purpose != "balance") {
    throw configerr::Invalid("purpose", "Valori ammessi: full, deposit, balance.");
  }
  auto b = store::NotFoundAs(ErrBookingNotFound, "gateway",
                             [&] { return store::GetBooking(ctx, q, scope, req.BookingID); });

  auto cfg = store::NotFoundAs(ErrNoProvider, "gateway: active provider",
                               [&] { return deps_.Settings->ActiveProvider(ctx, q, scope, b.Test); });

  if (!cfg.Online) throw ErrNoProvider;
  auto driver = deps_.Providers ? deps_.Providers->PaymentProvider(cfg.Code) : nullptr;
  if (!driver || !driver->Capabilities().Online) throw ErrNoProvider;

  // A real booking is not paid through a provider in test mode, "manual" excepted. Its open
  // attempts are cancelled first, and finding no free slot must not change which error the caller
  // gets.
  if (!b.Test && cfg.Mode == "test" && cfg.Code != "manual") {
    try {
      const auto slot = takeProviderSlot();
      const WaitingOutside outside;
      cancelOpen(ctx, q, scope, cfg.Credentials, *driver, b.ID);
    } catch (...) {
      // No slot: the attempts lapse at the provider or are cancelled with the hold.
      if (!errors::Is(std::current_exception(), ErrProviderUnavailable)) throw;
    }
    throw ErrTestModeRealBooking;
  }
  const std::string currency = req.Currency.empty() ? "EUR" : ToUpperASCII(req.Currency);
  ext::CreatePaymentRequest cr;
  cr.EstablishmentID = scope.ID();
  cr.BookingID = b.ID;
  cr.BookingCode = b.Code;
  cr.Amount = req.Amount;
  cr.Currency = currency;
  cr.Description = req.Description;
  cr.CustomerEmail = req.CustomerEmail;
  cr.ReturnURL = req.ReturnURL.empty() ? deps_.BaseURL : req.ReturnURL;
  cr.CancelURL = req.CancelURL.empty() ? deps_.BaseURL : req.CancelURL;
  cr.PreferredMode = cfg.Embedded && driver->Capabilities().EmbeddedMode ? "embedded" : "redirect";
  cr.Metadata = {{"purpose", req.Purpose}, {"locale", req.Locale}};
  if (b.HoldExpiresAt) cr.Metadata["expires_at"] = FormatRFC3339(*b.HoldExpiresAt);
  cr.Credentials = cfg.Credentials;

  // Taken before the open attempts are read and held until Start returns or throws. Without it two
  // starts of one booking could both see no open attempt, compute the same number and both ask the
  // provider.
  const auto claim = claimStart(b.ID);
  const std::string mode = cfg.Mode.empty() ? "test" : cfg.Mode;
  // The fields two starts must share to count as the same request. The separator \x1f keeps
  // neighbouring texts from running together: "ab" and "c" differ from "a" and "bc". A change of
  // locale alone makes another request.
  const std::string request = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", cfg.Code, mode,
                                          cr.Amount, cr.Currency, req.Purpose, cr.Description, cr.CustomerEmail,
                                          cr.ReturnURL, cr.CancelURL, cr.PreferredMode, req.Locale);

  // The same request again while its attempt is open and has time left: the provider's answer
  // stands, and nothing is withdrawn or opened.
  const auto open = errors::Prefixed("gateway", [&] { return store::ListOpenPaymentIntents(ctx, q, scope, b.ID); });
  if (!open.empty()) {
    const auto& last = open.back();
    // A session without an end has no time limit here. One that ends at 12:30 is reused only
    // before 12:28, as from then on no more than the two minute margin is left.
    if (last.Provider == driver->Code() && last.Mode == mode && last.Amount == req.Amount &&
        last.Currency == currency && (!last.ExpiresAt || *last.ExpiresAt > deps_.Clock->Now() + kAnswerMargin)) {
      // The row stored below holds neither the redirect URL nor the client secret, so the answer
      // must come from memory. When it is gone or belongs to another request, the start goes on as
      // a new one.
      if (auto res = storedAnswer(last, request)) return answer(last, *res, cfg);
    }
  }
  // Counts on from the highest number and not from how many are open, so cancelled attempts keep
  // their numbers and keys. With 20 stored the next would be 21 and is refused here, before
  // anything is cancelled at the provider.
  const int attempt = errors::Prefixed("gateway", [&] { return store::MaxPaymentAttempt(ctx, q, scope, b.ID); }) + 1;
  if (attempt > kMaxAttempts) throw ErrTooManyAttempts;

  const auto slot = takeProviderSlot();
  std::optional<WaitingOutside> outside(std::in_place);
  // An attempt the provider would not cancel may still be paid: a second one beside it could
  // take the money twice. The same attempt is asked for again under its own key, so the
  // provider answers its session; any other request waits until that attempt ends.
  auto left = cancelOpen(ctx, q, scope, cfg.Credentials, *driver, b.ID);
  // With 3000 still open, a request for 2000 is refused as provider unavailable, and so is one
  // whose open attempt has no stored key to ask again under.
  if (!left.empty()) {
    const auto& still = left.back();
    if (still.Amount != req.Amount || still.Currency != currency || !still.IdempotencyKey) {
      throw errors::Prefix("gateway: previous payment attempt still open",
                           std::make_exception_ptr(ErrProviderUnavailable));
    }
    cr.IdempotencyKey = *still.IdempotencyKey;
    cr.Metadata["intent_id"] = still.ID;
    ext::CreatePaymentResult res;
    try {
      res = driver->CreatePayment(ctx, cr);
    } catch (...) {
      std::rethrow_exception(providerError("create payment", std::current_exception()));
    }
    // Another reference means the answer is not the session already open, so handing it out would
    // put a second payable one beside it.
    if (res.ProviderRef != still.ExternalID) {
      deps_.Log->Warn("gateway: provider answered another attempt for an open one",
                      {{"establishment_id", scope.ID()}, {"intent_id", still.ID}});
      throw errors::Prefix("gateway: previous payment attempt still open",
                           std::make_exception_ptr(ErrProviderUnavailable));
    }
    storeAnswer(still.ID, request, res);
    return answer(still, res, cfg);
  }

  store::PaymentIntent intent;
  intent.ID = store::NewID();
  // For the third attempt this is the booking ID followed by ":3". A start that failed without
  // storing a row computes the same number again, and so the same key.
  cr.IdempotencyKey = fmt::format("{}:{}", b.ID, attempt);
  cr.Metadata["intent_id"] = intent.ID;

  ext::CreatePaymentResult res;
  try {
    try {
      res = driver->CreatePayment(ctx, cr);
    } catch (...) {
      // The key may have been used by a start that stored no row, with another intent_id in its
      // metadata. It is tried once more with the clock's time added; a second failure goes to the
      // outer catch.
      if (!isIdempotencyConflict(std::current_exception())) throw;
      const auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.Clock->Now().time_since_epoch()).count();
      cr.IdempotencyKey += ":" + base36(static_cast<std::uint64_t>(nanos));
      res = driver->CreatePayment(ctx, cr);
    }
  } catch (...) {
    std::rethrow_exception(providerError("create payment", std::current_exception()));
  }
  outside.reset();

  intent.EstablishmentID = scope.ID();
  intent.BookingID = b.ID;
  intent.Provider = driver->Code();
  intent.Mode = mode;
  intent.Kind = "payment";
  intent.ExternalID = res.ProviderRef;
  intent.Status = "pending";
  intent.Amount = req.Amount;
  intent.Currency = currency;
  intent.Attempt = attempt;
  // The key as finally sent, with its suffix after a conflict, because a later start that cannot
  // cancel this attempt must ask again under exactly that key.
  intent.IdempotencyKey = cr.IdempotencyKey;
  intent.ExpiresAt = res.ExpiresAt;
  intent.CreatedAt = intent.UpdatedAt = deps_.Clock->Now();
  try {
    store::InsertPaymentIntent(ctx, q, scope, intent);
  } catch (...) {
    auto e = std::current_exception();
    // If the provider's reference is already stored, that attempt is returned without a second
    // row, audit entry or event. A conflict over anything else is passed on.
    if (errors::Is(e, store::ErrConflict)) {
      if (auto stored = findByRef(ctx, q, scope, intent.Provider, intent.ExternalID)) {
        storeAnswer(stored->ID, request, res);
        return answer(*stored, res, cfg);
      }
    }
    throw errors::Prefix("gateway", e);
  }

  intentAudit a;
  a.Action = "payment.started";
  a.Intent = intent;
  a.Changes = nlohmann::json{{"attempt", attempt}, {"purpose", req.Purpose}, {"mode", intent.Mode}};
  a.EventType = "payment.pending";
  a.Change = cardChange(intent, "in", "pending");
  storeAnswer(intent.ID, request, res);
  record(ctx, q, scope, std::move(a));
  return answer(intent, res, cfg);
}

// Never waits: emplace reports a booking already in the set, and the second start is refused. The
// claim is built directly in the caller's variable, so its destructor, which gives the booking
// back, runs just once.
Service::startClaim Service::claimStart(std::string_view booking_id) const {
  std::lock_guard lock(startMu);
  if (!starting.emplace(booking_id).second) throw ErrPaymentInProgress;
  return startClaim{this, std::string(booking_id)};
}

Service::startClaim::~startClaim() {
  std::lock_guard lock(svc->startMu);
  svc->starting.erase(bookingID);
}

// startMu guards the claims, the call count and the answers alike, and is held only for the
// bookkeeping, not during a provider call. The sixteenth caller gets a slot, the seventeenth is
// refused.
Service::providerSlot Service::takeProviderSlot() const {
  std::lock_guard lock(startMu);
  if (providerCalls >= kProviderCallsAtOnce) {
    throw errors::Prefix("gateway: payment provider busy", std::make_exception_ptr(ErrProviderUnavailable));
  }
  ++providerCalls;
  return providerSlot{this};
}

Service::providerSlot::~providerSlot() {
  std::lock_guard lock(svc->startMu);
  --svc->providerCalls;
}

std::optional<ext::CreatePaymentResult> Service::storedAnswer(const store::PaymentIntent& intent,
                                                              const std::string& request) const {
  std::lock_guard lock(startMu);
  auto it = answers.find(intent.ID);
  if (it == answers.end() || it->second.request != request || it->second.result.ProviderRef != intent.ExternalID) {
    return std::nullopt;
  }
  return it->second.result;
}

// Replacing an answer keeps its place in the order, so answerOrder names each intent once; a
// repeated entry could later evict an answer that is still wanted.
void Service::storeAnswer(const std::string& intent_id, std::string request,
                          const ext::CreatePaymentResult& res) const {
  std::lock_guard lock(startMu);
  auto [it, added] = answers.insert_or_assign(intent_id, openAnswer{std::move(request), res});
  if (!added) return;
  answerOrder.push_back(intent_id);
  if (answerOrder.size() > kAnswersKept) {
    answers.erase(answerOrder.front());
    answerOrder.pop_front();
  }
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

// Returns the attempts that may still be paid: the driver failed to cancel them and they have not
// lapsed by our clock. Failures are logged, not thrown, so one refusal does not keep the rest from
// being tried.
std::vector<store::PaymentIntent> Service::cancelOpen(const Context& ctx, store::Querier& q,
                                                      const store::EstablishmentScope& scope,
                                                      const ext::Credentials& creds, ext::PaymentProvider& driver,
                                                      std::string_view booking_id) const {
  std::vector<store::PaymentIntent> open;
  try {
    open = store::ListOpenPaymentIntents(ctx, q, scope, booking_id);
  } catch (const std::exception& e) {
    deps_.Log->Warn("gateway: list open intents",
                    {{"establishment_id", scope.ID()}, {"booking_id", std::string(booking_id)}, {"err", e.what()}});
    return {};
  }
  auto* canceller = dynamic_cast<PaymentCanceller*>(&driver);
  if (canceller == nullptr) return {};
  const auto code = driver.Code();
  const auto at = deps_.Clock->Now();
  std::vector<store::PaymentIntent> left;
  for (auto& intent : open) {
    if (intent.Provider != code) continue;
    try {
      canceller->CancelPayment(ctx, intent.ExternalID, creds);
    } catch (const std::exception& e) {
      deps_.Log->Info("gateway: previous payment attempt left open",
                      {{"establishment_id", scope.ID()}, {"intent_id", intent.ID}, {"err", e.what()}});
      // One the provider has let lapse can no longer be paid.
      if (!intent.ExpiresAt || *intent.ExpiresAt > at) left.push_back(intent);
      continue;
    }
    intent.Status = "cancelled";
    intent.UpdatedAt = at;
    // The provider has already cancelled it, so a failed write is only logged and the attempt is
    // not reported as left.
    try {
      store::UpdatePaymentIntent(ctx, q, scope, intent, {"status"});
    } catch (const std::exception& e) {
      deps_.Log->Warn("gateway: mark attempt cancelled", {{"intent_id", intent.ID}, {"err", e.what()}});
    }
  }
  return left;
}

// Best effort: a failure to read the attempts, the booking or the settings is logged and the
// caller carries on.
void Service::CancelOpenAttempts(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view booking_id) const {
  ProviderConfig cfg;
  bool test = false;
  try {
    // Most expiring holds never started an online payment: no settings to read, nothing to warn of.
    if (store::ListOpenPaymentIntents(ctx, q, scope, booking_id).empty()) return;
    test = store::GetBooking(ctx, q, scope, booking_id).Test;
    cfg = deps_.Settings->ActiveProvider(ctx, q, scope, test);
  } catch (const std::exception& e) {
    deps_.Log->Warn("gateway: open attempts not cancelled",
                    {{"establishment_id", scope.ID()}, {"booking_id", std::string(booking_id)}, {"err", e.what()}});
    return;
  }
  auto driver = deps_.Providers ? deps_.Providers->PaymentProvider(cfg.Code) : nullptr;
  if (driver) cancelOpen(ctx, q, scope, cfg.Credentials, *driver, booking_id);
}

}  // namespace velmora::gateway
