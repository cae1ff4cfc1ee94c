/*
 * Sends outbox events to webhook endpoints over HTTP and records how each attempt went. DeliverDue
 * works through the deliveries that are due and AttemptNow takes a single one; both must claim a
 * delivery under a lease before calling Attempt. Attempt loads the rows and lets Post fill in a
 * Try, which Record turns into a success, a retry or a final failure. Too many failures in a row
 * lead on to Disable.
 */
#include "domain/event/deliverer.h"

#include "core/text.h"
#include "domain/event/outbox.h"
#include "domain/event/webhook.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::event {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultMaxAge = 24h;
constexpr int kDefaultMaxFailures = 20;
constexpr auto kDefaultTimeout = 10s;
constexpr std::size_t kDefaultMaxPayload = 256 * 1024;
constexpr std::size_t kExcerptBytes = 1024;
constexpr auto kFirstRetry = 30s;
constexpr auto kMaxRetry = std::chrono::seconds(6h);

// Zero or negative limits mean the default, so MaxFailures = 0 gives 20 and does not switch
// disabling off.
DelivererOptions WithDefaults(DelivererOptions o) {
  if (o.MaxAge <= 0s) o.MaxAge = kDefaultMaxAge;
  if (o.MaxFailures <= 0) o.MaxFailures = kDefaultMaxFailures;
  if (o.Timeout <= 0s) o.Timeout = kDefaultTimeout;
  if (o.UserAgent.empty()) o.UserAgent = kWebhookUserAgent;
  if (o.MaxPayload == 0) o.MaxPayload = kDefaultMaxPayload;
  return o;
}

// The length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
std::size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  // 0xE2 & 0xF0 is 0xE0, so 0xE2 announces three bytes; a continuation byte such as 0x82 matches
  // no case and gives 0.
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// At most the first KiB of the answer as valid UTF-8 without NUL (a text column on both
// databases): bytes that are not part of a valid sequence are left out.
std::optional<std::string> Excerpt(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    auto n = SequenceLength(static_cast<unsigned char>(body[i]));
    // Skips one byte, not n, so that a good character after a broken lead byte survives: in E2 41
    // the E2 goes and the 41 is kept.
    if (n == 0 || body[i] == '\0' || !ValidUTF8(body.substr(i, n)) || i + n > body.size()) {
      ++i;
      continue;
    }
    // Stops before a character that would not fit whole: with 1022 bytes held, a three-byte one
    // would make 1025, so the excerpt ends at 1022.
    if (out.size() + n > kExcerptBytes) break;
    out.append(body.substr(i, n));
    i += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool IsNotFound(const std::exception& e) { return errors::Is(e, store::ErrNotFound); }

}  // namespace

// Doubles from 30s per failed attempt: 1 gives 30s, 2 gives 60s, 3 gives 120s, 10 gives 15360s,
// and from 11 on the cap of 21600s holds. The loop ends once the cap is reached, so a large count
// cannot overflow the delay.
std::chrono::seconds RetryDelay(std::int64_t failed_attempts) {
  auto delay = std::chrono::seconds(kFirstRetry);
  for (std::int64_t i = 1; i < failed_attempts && delay < kMaxRetry; ++i) delay *= 2;
  return std::min(delay, kMaxRetry);
}

// What one attempt found out.
struct Deliverer::Try {
  store::WebhookDelivery delivery;
  store::WebhookEndpoint endpoint;
  bool test = false;
  // One clock reading serves as the header time, the attempt's time and the test of the previous
  // secret's expiry.
  Instant started{};
  std::optional<std::int64_t> status;
  std::optional<std::string> excerpt;
  std::optional<std::string> error;  // none: delivered
  bool posted = false;               // the endpoint was tried: the outcome counts for it
  bool final = false;                // a failure that no retry can mend
  std::int64_t duration_ms = 0;
};

Deliverer::Deliverer(store::DB& db, std::shared_ptr<clock::Clock> clock, std::optional<crypto::KeyRing> keys,
                     std::shared_ptr<HTTPClient> client, std::shared_ptr<audit::Writer> audit,
                     std::shared_ptr<Logger> log, DelivererOptions options)
    : db_(db),
      clock_(std::move(clock)),
      keys_(std::move(keys)),
      client_(std::move(client)),
      audit_(std::move(audit)),
      log_(log ? std::move(log) : DiscardLogger()),
      opts_(WithDefaults(std::move(options))) {
  // Egress and the 4096-byte response limit are set only on the client made here; a client passed
  // in keeps its own settings. The limit exceeds the excerpt's 1024 because Excerpt may leave
  // bytes out.
  if (!client_) {
    client_ = std::make_shared<CurlClient>(CurlClientOptions{
        .Egress = opts_.Egress,
        .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Timeout),
        .MaxResponseBytes = 4 * kExcerptBytes});
  }
}

std::shared_ptr<Deliverer> NewDeliverer(store::DB& db, std::shared_ptr<clock::Clock> clock,
                                        std::optional<crypto::KeyRing> keys, std::shared_ptr<HTTPClient> client,
                                        std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
                                        DelivererOptions options) {
  return std::shared_ptr<Deliverer>(new Deliverer(db, std::move(clock), std::move(keys), std::move(client),
                                                  std::move(audit), std::move(log), std::move(options)));
}

// Must outlast one attempt, or the delivery could be claimed again while its request is still
// running. A timeout of 10s gives a lease of 50s.
Instant Deliverer::LeaseUntil(Instant now) const {
  return now + std::chrono::duration_cast<Instant::duration>(2 * opts_.Timeout + 30s);
}

int Deliverer::DeliverDue(const Context& ctx, int max) {
  auto now = clock_->Now();
  int handled = 0;
  for (const auto& d : store::ListDueWebhookDeliveries(ctx, db_, now, max)) {
    ctx.Check();
    // Read anew for each delivery: earlier posts may have taken long, and a lease counted from the
    // start of the pass could be over already.
    now = clock_->Now();
    if (!store::ClaimDueWebhookDelivery(ctx, db_, d.ID, now, LeaseUntil(now))) continue;  // taken meanwhile
    Attempt(ctx, d.ID);
    // Counts claimed deliveries whatever their outcome, including those put off because the
    // endpoint is inactive.
    ++handled;
  }
  return handled;
}

// Throws when the claim fails, but not when the endpoint refuses the event: that outcome is only
// recorded.
void Deliverer::AttemptNow(const Context& ctx, std::string_view delivery_id) {
  auto now = clock_->Now();
  if (!store::ClaimPendingWebhookDelivery(ctx, db_, delivery_id, now, LeaseUntil(now))) throw ErrDeliveryNotPending;
  Attempt(ctx, delivery_id);
}

void Deliverer::Attempt(const Context& ctx, std::string_view delivery_id) {
  Try t;
  try {
    t.delivery = store::GetWebhookDelivery(ctx, db_, delivery_id);
    t.endpoint = store::GetWebhookEndpointByID(ctx, db_, t.delivery.EndpointID);
  } catch (const errors::Error& e) {
    if (IsNotFound(e)) return;  // deleted with its endpoint meanwhile
    throw;
  }
  std::optional<store::OutboxEvent> row;
  try {
    row = store::GetOutboxEvent(ctx, db_, t.delivery.EventID);
  } catch (const errors::Error& e) {
    // A missing event is not settled yet, because an inactive endpoint is dealt with first.
    if (!IsNotFound(e)) throw;
  }
  t.test = row && row->Type == kWebhookTestEvent;
  t.started = clock_->Now();

  // Test events go out even to an inactive endpoint.
  if (!t.endpoint.Active && !t.test) {
    // A paused or disabled endpoint gets nothing; the delivery waits for it until it gives up.
    store::DeliveryOutcome o{.Attempt = t.delivery.Attempt,
                             .StatusCode = t.delivery.StatusCode,
                             .ResponseExcerpt = t.delivery.ResponseExcerpt,
                             .LastError = "endpoint inactive"};
    if (t.started >= t.delivery.CreatedAt + opts_.MaxAge) {
      o.FailedAt = t.started;
    } else {
      // Attempt does not grow while waiting, so the delay stays the same each round: 30s after
      // none or one attempt, 120s after three.
      o.NextAttemptAt = t.started + RetryDelay(std::max<std::int64_t>(t.delivery.Attempt, 1));
    }
    store::FinishWebhookDelivery(ctx, db_, t.delivery.ID, o, t.started);
    return;
  }

  if (!row) {
    // posted stays false, so the loss of the event is not counted against the endpoint.
    t.error = "event not found";
    t.final = true;
  } else {
    Post(ctx, *row, t);
  }
  Record(ctx, t);
}

// Reports through t: an error left unset means delivered, and posted tells whether the endpoint
// was tried. Only a stopped context makes a failed request escape as an exception.
void Deliverer::Post(const Context& ctx, const store::OutboxEvent& row, Try& t) const {
  std::string body;
  try {
    body = EnvelopeJSON(EventFromRow(row));
  } catch (const std::exception& x) {
    t.error = x.what();
    t.final = true;
    return;
  }
  // Measures the encoded envelope, not the stored payload; with the default limit, exactly 262144
  // bytes still pass.
  if (body.size() > opts_.MaxPayload) {
    t.error = "payload too large";
    t.final = true;
    return;
  }
  const auto& ep = t.endpoint;
  std::string secret;
  std::optional<std::string> previous;
  try {
    if (!keys_) throw errors::Error("no secret key configured");
    secret = keys_->Decrypt(ep.Secret, ep.ID);
  } catch (const std::exception& x) {
    // Neither final nor posted: the delivery is retried, as the key may be configured by then, and
    // the endpoint's failure count is left alone.
    t.error = std::string("cannot open the endpoint secret: ") + x.what();
    return;
  }
  // While the replaced secret is still valid, both go into the headers, so a receiver that has not
  // switched yet can go on checking. A secret expiring exactly at t.started is left out.
  if (ep.PreviousSecret && ep.PreviousSecretExpiresAt && *ep.PreviousSecretExpiresAt > t.started) {
    try {
      previous = keys_->Decrypt(*ep.PreviousSecret, ep.ID + ":previous");
    } catch (const std::exception& x) {
      // Not a failure of the delivery: it goes on with the current secret alone.
      log_->Warn("webhook previous secret cannot be opened", {{"endpoint_id", ep.ID}, {"error", x.what()}});
    }
  }
  // The headers are made from the same body string that is sent, so the two must not be encoded
  // separately.
  HTTPPost post{.URL = ep.URL,
                .Headers = WebhookHeaders({.EventID = "evt_" + row.ID,
                                           .EventType = row.Type,
                                           .DeliveryID = t.delivery.ID,
                                           .At = t.started,
                                           .Body = body,
                                           .Secret = secret,
                                           .PreviousSecret = previous ? std::optional<std::string_view>(*previous)
                                                                      : std::nullopt,
                                           .UserAgent = opts_.UserAgent}),
                .Body = body};
  // Set before the request, so that a timeout or a refused connection counts against the endpoint
  // too.
  t.posted = true;
  auto begin = std::chrono::steady_clock::now();
  try {
    auto resp = client_->Post(ctx, post);
    t.status = resp.Status;
    t.excerpt = Excerpt(resp.Body);
    // 204 is a success; 302 or 500 is an error that keeps its status and excerpt.
    if (resp.Status < 200 || resp.Status > 299) t.error = fmt::format("unexpected status {}", resp.Status);
  } catch (const std::exception& x) {
    ctx.Check();  // stopped, not failed: the lease runs out and the delivery is attempted again
    t.error = x.what();
  }
  t.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

// Sets exactly one of DeliveredAt, FailedAt and NextAttemptAt, which decides whether the delivery
// is over or comes up again.
void Deliverer::Record(const Context& ctx, const Try& t) {
  const auto& d = t.delivery;
  const auto& ep = t.endpoint;
  auto now = clock_->Now();
  store::DeliveryOutcome o{.Attempt = d.Attempt + 1,
                           .StatusCode = t.status,
                           .ResponseExcerpt = t.excerpt,
                           .LastError = t.error};
  if (!t.error) {
    o.DeliveredAt = now;
  } else if (t.final || t.test || now >= d.CreatedAt + opts_.MaxAge) {
    // Age is checked only when an attempt fails, so the last one may fall after MaxAge: a failure
    // at 23h may still schedule a retry 6h later, and a failure at 29h then ends it.
    o.FailedAt = now;
  } else {
    o.NextAttemptAt = now + RetryDelay(o.Attempt);
  }
  // Stays 0 unless a posted request failed, so other outcomes cannot disable the endpoint.
  std::int64_t failures = 0;
  // Outcome, attempt row and endpoint tally belong to one transaction, so the history and the
  // failure count cannot drift apart.
  store::RunInTx(ctx, db_, [&](store::Tx& tx) {
    store::FinishWebhookDelivery(ctx, tx, d.ID, o, now);
    store::InsertWebhookDeliveryAttempt(ctx, tx,
                                        {.ID = store::NewID(),
                                         .EstablishmentID = ep.EstablishmentID,
                                         .EndpointID = ep.ID,
                                         .DeliveryID = d.ID,
                                         .Attempt = o.Attempt,
                                         .StatusCode = t.status,
                                         .Error = t.error,
                                         .ResponseExcerpt = t.excerpt,
                                         .DurationMS = t.duration_ms,
                                         .AttemptedAt = t.started});
    if (!t.error) {
      store::WebhookEndpointSucceeded(ctx, tx, ep.ID, now);
    } else if (t.posted) {
      failures = store::WebhookEndpointFailed(ctx, tx, ep.ID, now);
    }
  });
  // Runs after that transaction, so trouble in disabling does not undo the recorded attempt. With
  // >=, a later failure tries again if the endpoint is still active past the limit. A failed test
  // of an inactive endpoint disables nothing.
  if (ep.Active && failures >= opts_.MaxFailures) Disable(ctx, ep, failures, now);
}

void Deliverer::Disable(const Context& ctx, const store::WebhookEndpoint& ep, std::int64_t failures, Instant at) {
  auto reason = fmt::format("disabled after {} consecutive failed deliveries", failures);
  store::RunInTx(ctx, db_, [&](store::Tx& tx) {
    // False means another call already turned it off; returning here keeps the audit entry, the
    // log line and the callback to one per disabling.
    if (!store::DisableWebhookEndpoint(ctx, tx, ep.ID, reason, at)) return;  // turned off meanwhile
    if (audit_) {
      audit_->Record(ctx, tx,
                     {.EstablishmentID = ep.EstablishmentID,
                      .Actor = audit::SystemActor(),
                      .Action = "webhook.disabled",
                      .EntityType = "webhook_endpoint",
                      .EntityID = ep.ID,
                      .Diff = nlohmann::json{{"consecutive_failures", failures}, {"reason", reason}}});
    }
    log_->Warn("webhook endpoint disabled",
               {{"endpoint_id", ep.ID}, {"establishment_id", ep.EstablishmentID}, {"failures", failures}});
    // Gets the open transaction, so what it writes through tx commits together with the disabling.
    if (on_disabled_) on_disabled_(ctx, tx, ep, failures, at);
  });
}

}  // namespace velmora::event
