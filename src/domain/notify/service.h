#pragma once
// The notification service: one queue of e-mails (message_log rows written in the producer's
// transaction and sent later by delivery), their texts and rendering, the booking's calendar
// file and QR code, and the customers' manage links. Built once at start and never changed;
// its only state is the wake signal and the manage-link request limiter.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/ratelimit.h"
#include "domain/configerr/configerr.h"
#include "domain/event/outbox.h"
#include "domain/online/service.h"
#include "domain/pricingcfg/frame.h"
#include "ext/ext.h"
#include "ext/notifier.h"
#include "jobs/jobs.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/notify_messages.h"
#include "store/scope.h"
#include "store/webhooks.h"
// texts, rendering, money, dates and colours
#include "domain/notify/texts.h"
// booking view, calendar files, QR codes
#include "domain/notify/view.h"
// event plan, reminders, template editor, panel notices, desk summaries
#include "domain/notify/planning.h"

namespace velmora::notify {

// ---- errors ----

inline const pricingcfg::WrappingError ErrRecipient(configerr::ErrValidationFailed, "recipient");
inline const pricingcfg::WrappingError ErrBooking(configerr::ErrConfigNotFound, "booking");
inline const pricingcfg::WrappingError ErrEstablishment(configerr::ErrConfigNotFound, "establishment");
inline const pricingcfg::WrappingError ErrLink(configerr::ErrConfigNotFound, "link");
inline const pricingcfg::WrappingError ErrQR(configerr::ErrValidationFailed, "qr");
inline const pricingcfg::WrappingError ErrNotConfirmed(configerr::ErrConfigConflict,
                                                       "la prenotazione non è confermata");
inline const pricingcfg::WrappingError ErrCustomerNoEmail(configerr::ErrConfigConflict,
                                                          "il cliente non ha un indirizzo email");
inline const errors::Sentinel ErrNotApplicable("notify: message no longer applicable");
inline const errors::Sentinel ErrPermanentFailure("notify: permanent delivery failure");

// ---- ports ----

using EmailConfig = online::EmailConfig;
// Staff switches and the customer's confirmation, cancellation and refund on; both reminders
// off; no sender name, reply-to, staff address or schedule.
EmailConfig DefaultEmailConfig();

// An establishment's e-mail settings; answered by the online settings service.
class Settings {
 public:
  virtual ~Settings() = default;
  // nullopt: the defaults. configerr::ErrNotImplemented and store::ErrNotFound: the defaults too.
  virtual std::optional<EmailConfig> EmailConfigFor(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope) const = 0;
};

// The port over the online settings service.
std::shared_ptr<const Settings> OnlineEmailSettings(std::shared_ptr<const online::Service> online);

struct Attachment {
  std::string Filename;
  std::string ContentType;
  std::string ContentID;  // empty for none
  bool Inline = false;
  std::string Data;  // bytes
};

// One composed message.
struct Email {
  std::string From;  // display form
  std::string ReplyTo;
  std::string To;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::vector<Attachment> Attach;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string DedupeID;   // the message row id
  std::string MessageID;  // without angle brackets
  Instant Date{};
};

// Sends one composed e-mail. An error matching ErrPermanentFailure is never retried.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string Kind() const = 0;  // "smtp", "file" or "log"
  virtual std::string Send(const Context& ctx, const Email& e) = 0;  // provider message id, may be empty
};

// ---- records ----

// The request to queue one e-mail.
struct Enqueue {
  std::string Template;  // required
  std::string BookingID;
  std::string CustomerID;
  std::string Recipient;  // normalised here
  std::string Locale;     // normalised here
  std::string DedupeKey;  // required; unique per establishment
  std::optional<nlohmann::json> Payload;
};

// An issued manage link; the only record that carries the raw token.
struct MagicLink {
  std::string ID;
  std::string Token;
  std::string URL;
  Instant ExpiresAt{};
};

struct MessageFilter {
  std::string BookingID;
  std::string Status;
};

struct MessageView {
  store::Message Row;
  std::string RecipientMasked;
  std::string BookingCode;  // empty: no booking, or gone
};

struct MessagePage {
  std::vector<MessageView> Items;
  std::string NextCursor;
};

struct RegeneratedLink {
  MagicLink Link;
  bool Sent = false;  // an e-mail was queued
};

// What the waitlist hands over to queue one of its e-mails.
struct WaitlistMessage {
  std::string Template;  // "waitlist_joined" or "waitlist_offer"
  std::string CustomerID;
  std::string Recipient;
  std::string Locale;
  std::string DedupeKey;  // "waitlist_joined:" + entry id, "waitlist_offer:" + offer id
  std::string PackID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  Instant ExpiresAt{};  // zero for "waitlist_joined"
  std::string URL;      // the entry's personal link
  std::vector<std::string> SpotIDs;  // the spots an offer holds, in hold order; none for zone or pool units
};

// Runs when the transport failed to send an e-mail that issued a manage link.
using UndoStep = std::function<void(const Context&)>;

struct Composed {
  UndoStep Undo;  // empty: nothing to undo
  notify::Email Email;
};

// The checkout's notifier port.
class CheckoutNotifier {
 public:
  virtual ~CheckoutNotifier() = default;
  virtual std::pair<std::string, std::string> QR(std::string_view text, std::string_view format) const = 0;
  virtual std::string ICS(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id, std::string_view manage_url) const = 0;
  virtual store::MagicLinkToken ResolveMagicLink(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope,
                                                 std::string_view token) const = 0;
  virtual void RequestLink(const Context& ctx, const store::EstablishmentScope& scope, std::string_view email,
                           std::string_view code) const = 0;
  virtual MagicLink IssueMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id,
                                   const std::optional<std::string>& created_by) const = 0;
};

// The renewal service's notifier port.
class RenewalNotifier {
 public:
  virtual ~RenewalNotifier() = default;
  virtual store::Message Enqueue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const notify::Enqueue& req) const = 0;
};

struct Deps {
  store::Querier* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;  // none: records are discarded
  std::shared_ptr<const crypto::KeyRing> Keys;
  std::shared_ptr<const notify::Settings> Settings;  // none: the default settings
  std::shared_ptr<notify::Transport> Transport;       // none yet: messages only queue
  std::string MailFrom;
  std::string BaseURL;
  std::vector<std::shared_ptr<ext::Notifier>> Notifiers;
  int MaxAttempts = 0;  // below 1: 8
  int BatchSize = 0;    // below 1: 50
  int ReminderBatch = 0;
};

// ---- free functions ----

// SHA-256 of establishment id, ":" and the normalised address, 64 lower-case hex digits.
std::string RecipientHash(std::string_view establishment_id, std::string_view normalised);
// "f***t@d***.tld"; "***" for what is not an address.
std::string MaskEmail(std::string_view email);
// A payload number: an integer as is, a floating value cut toward zero, a trimmed decimal text.
std::optional<std::int64_t> payloadInt(const nlohmann::json& v);
// The kinds whose content is the panel's.
bool isPanelKind(std::string_view kind);

// An error text as stored and logged: every address masked, at most 500 characters.
std::string redactError(std::string_view text);
// SHA-256 of the token text, 64 lower-case hex digits.
std::string HashLinkToken(std::string_view token);
// The later of the day after the stay's end at 00:00 local plus 30 days, and now plus 30 days.
Instant LinkExpiry(const store::Booking& b, const store::Establishment& est, Instant now);

class Service : public CheckoutNotifier, public RenewalNotifier {
 public:
  explicit Service(Deps deps);

  const Deps& D() const { return deps_; }
  std::string TransportKind() const;

  // Queueing, in the caller's transaction; never wakes delivery.
  store::Message Enqueue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const notify::Enqueue& req) const override;

  // The wake signal of the delivery job: at most one pending; Wake never blocks.
  void Wake() const;
  // Takes the pending signal, if any.
  bool TakeWake() const;

  // Waitlist e-mails, queued in the caller's transaction (the waitlist's notifier port).
  store::Message EnqueueWaitlist(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const WaitlistMessage& m) const;

  // Delivery: the job "notify.deliver", and one batch of due messages (how many were handled).
  std::vector<jobs::Job> Jobs() const;
  int Deliver(const Context& ctx) const;

  // Manage links.
  MagicLink IssueMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id, const std::optional<std::string>& created_by) const override;
  store::MagicLinkToken ResolveMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         std::string_view token) const override;
  void RequestLink(const Context& ctx, const store::EstablishmentScope& scope, std::string_view email,
                   std::string_view code) const override;

  // QR codes and calendar files.
  std::pair<std::string, std::string> QR(std::string_view text, std::string_view format) const override;
  std::string ICS(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view booking_id, std::string_view manage_url) const override;

  // Message administration.
  store::Message SendTest(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view address) const;
  MessagePage ListMessages(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view cursor, int limit, const MessageFilter& f) const;
  store::Message ResendConfirmation(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view booking_id) const;
  RegeneratedLink RegenerateLink(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view booking_id, bool send_email) const;

  // The event sink's work (the sink itself: notify::Sink).
  void HandleEvent(const Context& ctx, const event::Event& e) const;
  notify::Plan plan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const EmailConfig& cfg, const event::Event& e) const;
  // (changed, fingerprint); the rows read for it are kept in seen.
  std::pair<bool, std::string> customerVisibleChange(const Context& ctx, store::Querier& q,
                                                     const store::EstablishmentScope& scope,
                                                     std::string_view booking_id, notify::Plan& seen) const;
  void enqueuePlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   const EmailConfig& cfg, const event::Event& e, const notify::Plan& plan) const;

  // Reminders.
  std::vector<jobs::Job> ReminderJobs() const;
  int RunReminders(const Context& ctx) const;
  bool QueueReminder(const Context& ctx, std::string_view establishment_id, std::string_view organization_id,
                     std::string_view kind, const store::Booking& b) const;

  // The template editor.
  std::vector<TemplateView> ListEmailTemplates(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment) const;
  TemplateView GetEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view kind, std::string_view locale) const;
  TemplateView UpdateEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::string_view kind, std::optional<std::int64_t> expected,
                                   std::string_view locale, std::string_view subject, std::string_view opening,
                                   std::string_view closing, std::string_view signature) const;
  TemplateView ResetEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view kind, std::optional<std::int64_t> expected,
                                  std::string_view locale) const;
  notify::Preview PreviewEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view kind, std::string_view locale, std::string_view subject,
                                       std::string_view opening, std::string_view closing,
                                       std::string_view signature) const;
  store::Message SendEmailTemplateTest(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view kind, std::string_view locale, std::string_view subject,
                                       std::string_view opening, std::string_view closing,
                                       std::string_view signature) const;
  // The texts a real message of an editable kind uses: the active edited ones, else the built-in.
  notify::Texts textsFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view kind, std::string_view locale) const;
  // The sample message of an editable kind with the given texts: (rendered, sample booking code).
  std::pair<Rendered, std::string> renderSample(const Context& ctx, const store::EstablishmentScope& scope,
                                                const store::Establishment& est, std::string_view kind,
                                                std::string_view locale, const notify::Texts& texts) const;

  // Panel notices.
  bool Notify(const Context& ctx, store::Querier& q, std::string_view establishment_id,
              std::string_view organization_id, const PanelNotice& n) const;
  PanelList ListPanel(const Context& ctx, const auth::Principal* p, std::string_view establishment, bool unread_only,
                      std::string_view cursor, int limit) const;
  void MarkPanelRead(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::string_view notice_id) const;
  void MarkAllPanelRead(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  // The webhook deliverer's hook, inside its transaction.
  void WebhookEndpointDisabled(const Context& ctx, store::Querier& tx, const store::WebhookEndpoint& endpoint,
                               std::int64_t failures, Instant at) const;

  // The booking's summary at the desk.
  notify::ShareSummary ShareSummary(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view booking_id) const;
  notify::SummaryPrint SummaryPrint(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view booking_id) const;

  // The building blocks the other parts of the package share.
  store::InsertedMessage enqueue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const notify::Enqueue& req) const;
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  struct BookingRecipient {
    store::Booking Booking;
    std::optional<store::Customer> Customer;  // only when it can receive e-mail
  };
  BookingRecipient bookingRecipient(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id) const;
  // An e-mail of that kind to the booking's reachable customer, in the booking's language.
  static notify::Enqueue customerMessage(const BookingRecipient& r, std::string kind, std::string dedupe_key);
  static bool canReceive(const std::optional<store::Customer>& c);
  static std::string bookingLocale(const store::Booking& b, const std::optional<store::Customer>& c);
  // ErrRecipient when not one plain address.
  static std::string normalizeRecipient(std::string_view text);
  std::string recipient(const store::Message& m) const;
  EmailConfig emailConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // Base URL without trailing "/", "/b/", slug, "/m/", token.
  std::string manageURL(std::string_view slug, std::string_view token) const;

  // Composing: the whole e-mail of a queued message for its opened recipient. Errors matching
  // ErrNotApplicable cancel the message, ErrPermanentFailure dead-letters it.
  Composed compose(const Context& ctx, const store::EstablishmentScope& scope, const store::Message& m,
                   const std::string& recipient) const;
  // The stored template of kind and language, else the built-in one (built-in flag set).
  std::pair<mailTemplate, bool> templateSource(const Context& ctx, const store::EstablishmentScope& scope,
                                               std::string_view kind, std::string_view lang) const;
  // A new manage link; with a keep list, every other unrevoked link of the booking but the
  // listed ones is revoked, in the same transaction.
  MagicLink issueForEmail(const Context& ctx, const store::EstablishmentScope& scope, std::string_view booking_id,
                          const std::optional<std::vector<std::string>>& keep) const;
  UndoStep revokeOnFailure(const store::EstablishmentScope& scope, std::string link_id) const;
  static std::map<std::string, std::string> payloadVars(const store::Message& m, const store::Establishment& est,
                                                        std::string_view lang);
  mailContent waitlistContent(const Context& ctx, const store::EstablishmentScope& scope, const store::Message& m,
                              const store::Establishment& est, const catalog& cat) const;
  MagicLink renewalLink(const Context& ctx, const store::EstablishmentScope& scope, const bookingData& d) const;
  static std::map<std::string, std::string> renewalVars(const store::Message& m, const store::Establishment& est,
                                                        const catalog& cat);
  // The content of the editor's sample booking (never stored) for a kind; qr_code gets its code.
  mailContent sampleContent(const store::Establishment& est, const catalog& cat, std::string_view kind,
                            std::string* qr_code) const;

  // One claimed row: composes, sends and records it. Throws only when the outcome could not be
  // recorded.
  void deliverOne(const Context& ctx, store::Message row) const;
  void finish(const Context& ctx, const store::EstablishmentScope& scope, store::Message row, const Email* mail,
              const std::string& provider_id, std::exception_ptr err) const;

 private:
  Deps deps_;
  std::shared_ptr<auth::RateLimiter> limiter_;
  jobs::WakeSignal wake_;
};

// The outbox sink "notify" over the service.
std::shared_ptr<ext::EventSink> Sink(std::shared_ptr<const Service> s);

// The template variables of "manager_webhook_disabled".
std::map<std::string, std::string> panelVars(const store::Message& m, const store::Establishment& est);

}  // namespace velmora::notify
