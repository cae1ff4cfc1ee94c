// The service, queueing and the helpers the package shares.
#include "domain/notify/service.h"

#include <algorithm>

#include "core/text.h"
#include "crypto/hash.h"
#include "domain/auth/authorize.h"
#include "domain/notify/address.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/users.h"

namespace velmora::notify {

namespace {

// The extension notifier of channel "email" stands in for the configured transport.
class NotifierTransport : public Transport {
 public:
  explicit NotifierTransport(std::shared_ptr<ext::Notifier> n) : n_(std::move(n)) {}
  // Reports the same kind as a mail server would, so TransportKind doesn't reveal that an
  // extension does the sending.
  std::string Kind() const override { return "smtp"; }
  // Translates the composed e-mail into the extension's message. The message row's id goes along
  // as the idempotency key, so another attempt for the same row carries the same key.
  std::string Send(const Context& ctx, const Email& e) override {
    ext::Message m;
    m.Channel = "email";
    m.To = e.To;
    for (const auto& [name, value] : e.Headers) {
      if (name == "X-Velmora-Template") {
        m.TemplateCode = value;
        break;
      }
    }
    m.Subject = e.Subject;
    m.BodyText = e.Text;
    m.BodyHTML = e.HTML;
    for (const auto& a : e.Attach) m.Attachments.push_back({a.Filename, a.ContentType, a.Data, a.Inline, a.ContentID});
    m.IdempotencyKey = e.DedupeID;
    auto r = n_->Send(ctx, m);
    // A result without content yields an empty provider id, which the Transport port allows.
    return r ? r->ProviderRef : std::string();
  }

 private:
  std::shared_ptr<ext::Notifier> n_;
};

// Forwards to the online settings service and shares its ownership, so the service lives at least
// as long as the port.
class OnlineSettingsPort : public Settings {
 public:
  explicit OnlineSettingsPort(std::shared_ptr<const online::Service> s) : s_(std::move(s)) {}
  std::optional<EmailConfig> EmailConfigFor(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope) const override {
    return s_->EmailConfigFor(ctx, q, scope);
  }

 private:
  std::shared_ptr<const online::Service> s_;
};

// Ties an encrypted recipient to its establishment. Decryption needs exactly the text used for
// encryption, so changing this prefix would make addresses already stored unreadable.
std::string associatedData(std::string_view establishment_id) {
  return "message_log:" + std::string(establishment_id);
}

}  // namespace

std::shared_ptr<const Settings> OnlineEmailSettings(std::shared_ptr<const online::Service> online) {
  return std::make_shared<OnlineSettingsPort>(online);
}

// Switches off only the two reminders; the other values come from the defaults of the type itself,
// and change with them.
EmailConfig DefaultEmailConfig() {
  EmailConfig c;
  c.ToCustomer.BalanceReminder = false;
  c.ToCustomer.DayBeforeReminder = false;
  return c;
}

// Pass the address as normalizeRecipient returns it, since any difference in spelling gives
// another hash. The establishment id in front makes the same address hash differently in each
// establishment.
std::string RecipientHash(std::string_view establishment_id, std::string_view normalised) {
  return crypto::Sha256Hex(std::string(establishment_id) + ":" + std::string(normalised));
}

Service::Service(Deps deps)
    : deps_(std::move(deps)), wake_(jobs::NewWakeSignal()) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.MaxAttempts <= 0) deps_.MaxAttempts = 8;
  if (deps_.BatchSize <= 0) deps_.BatchSize = 50;
  // An e-mail notifier replaces the transport given in Deps, and with several of them the last one
  // wins. Empty entries are skipped.
  for (const auto& n : deps_.Notifiers) {
    if (n && n->Channel() == "email") deps_.Transport = std::make_shared<NotifierTransport>(n);
  }
  limiter_ = std::make_shared<auth::RateLimiter>(deps_.Clock, 3, std::chrono::hours(1));
}

std::string Service::TransportKind() const { return deps_.Transport ? deps_.Transport->Kind() : std::string(); }

void Service::Wake() const { jobs::Wake(wake_); }
bool Service::TakeWake() const { return wake_->TryReceive().has_value(); }

store::Message Service::Enqueue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const notify::Enqueue& req) const {
  return enqueue(ctx, q, scope, req).Row;
}

// Checks come before any writing, the recipient first: a bad address throws ErrRecipient even when
// the template is missing too.
store::InsertedMessage Service::enqueue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const notify::Enqueue& req) const {
  const auto to = normalizeRecipient(req.Recipient);
  if (req.Template.empty() || req.DedupeKey.empty()) {
    throw errors::Error("notify: enqueue: template and dedupe key are required");
  }
  // One clock reading serves as creation, update and next-attempt time, so a new message is due at
  // once.
  const auto at = deps_.Clock->Now();
  store::Message m;
  m.ID = store::NewID();
  m.BookingID = req.BookingID.empty() ? std::nullopt : std::optional(req.BookingID);
  m.CustomerID = req.CustomerID.empty() ? std::nullopt : std::optional(req.CustomerID);
  m.Channel = "email";
  m.Template = req.Template;
  m.Locale = NormalizeLocale(req.Locale);
  if (m.Locale.empty()) m.Locale = "it";
  m.RecipientHash = RecipientHash(scope.ID(), to);
  // Hash and ciphertext are made from the same normalised address. Without a key ring the call
  // fails here, before the insert, instead of storing a row whose recipient can't be opened.
  errors::Prefixed("notify: encrypt recipient", [&] {
    if (!deps_.Keys) throw errors::Error("no key ring");
    m.RecipientEnc = deps_.Keys->Encrypt(to, associatedData(scope.ID()));
  });
  m.DedupeKey = req.DedupeKey;
  m.Status = "queued";
  m.NextAttemptAt = at;
  m.Payload = req.Payload ? store::MarshalJSONValue(*req.Payload) : store::JSON("{}");
  m.CreatedAt = m.UpdatedAt = at;
  return errors::Prefixed("notify: enqueue", [&] { return store::InsertMessage(ctx, q, scope, std::move(m)); });
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishment, ctx, *deps_.DB, p, establishment, permission);
}

// A missing booking throws ErrBooking, but a customer who can't receive e-mail is no error:
// Customer is left empty and the caller has to test it before going on to customerMessage.
Service::BookingRecipient Service::bookingRecipient(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    std::string_view booking_id) const {
  BookingRecipient out;
  store::NotFoundAs(ErrBooking, "notify", [&] { out.Booking = store::GetBooking(ctx, q, scope, booking_id); });
  std::optional<store::Customer> c =
      errors::Prefixed("notify", [&] { return store::GetCustomer(ctx, q, scope, out.Booking.CustomerID); });
  if (canReceive(c)) out.Customer = std::move(c);
  return out;
}

// Call only with r.Customer set. An empty address would pass through here and be refused by
// enqueue with ErrRecipient.
notify::Enqueue Service::customerMessage(const BookingRecipient& r, std::string kind, std::string dedupe_key) {
  notify::Enqueue req;
  req.Template = std::move(kind);
  req.BookingID = r.Booking.ID;
  req.CustomerID = r.Customer->ID;
  req.Recipient = r.Customer->Email.value_or("");
  req.Locale = bookingLocale(r.Booking, r.Customer);
  req.DedupeKey = std::move(dedupe_key);
  return req;
}

bool Service::canReceive(const std::optional<store::Customer>& c) {
  if (!c || c->AnonymizedAt || !c->Email || TrimSpace(*c->Email).empty()) return false;
  return std::ranges::find(c->Tags, "_online_placeholder") == c->Tags.end();
}

// The booking's language comes before the customer's, and one that NormalizeLocale turns into an
// empty text counts as absent. So a booking with an unusable language and a customer with "fr"
// gives "fr"; with neither usable, the result is "it".
std::string Service::bookingLocale(const store::Booking& b, const std::optional<store::Customer>& c) {
  if (b.Locale) {
    if (auto l = NormalizeLocale(*b.Locale); !l.empty()) return l;
  }
  if (c) {
    if (auto l = NormalizeLocale(c->Locale); !l.empty()) return l;
  }
  return "it";
}

// An address with a display name, such as "Anna" in front of it, is refused rather than stripped.
// The result is the form that both the hash and the encryption use.
std::string Service::normalizeRecipient(std::string_view text) {
  auto parsed = ParseAddress(TrimSpace(text));
  if (!parsed || !parsed->Name.empty() || parsed->Address.find('@') == std::string::npos) throw ErrRecipient;
  return store::NormalizeEmail(parsed->Address);
}

// A row without ciphertext throws ErrNotApplicable, which cancels the message when composing. The
// associated data comes from the row's own establishment and has to equal what enqueue used.
std::string Service::recipient(const store::Message& m) const {
  if (!m.RecipientEnc) throw ErrNotApplicable;
  return errors::Prefixed("notify: decrypt recipient", [&] {
    if (!deps_.Keys) throw errors::Error("no key ring");
    return deps_.Keys->Decrypt(*m.RecipientEnc, associatedData(m.EstablishmentID));
  });
}

EmailConfig Service::emailConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  if (!deps_.Settings) return DefaultEmailConfig();
  try {
    auto c = deps_.Settings->EmailConfigFor(ctx, q, scope);
    return c ? *c : DefaultEmailConfig();
  } catch (...) {
    // Only these two errors mean "use the defaults". Others go on to the caller with a prefix, so
    // that a failed read isn't taken for an establishment without settings.
    const auto e = std::current_exception();
    if (errors::Is(e, configerr::ErrNotImplemented) || errors::Is(e, store::ErrNotFound)) return DefaultEmailConfig();
    errors::Rethrow("notify: email settings");
  }
}

std::string Service::manageURL(std::string_view slug, std::string_view token) const {
  // A view, so trimming leaves deps_.BaseURL as it is; the loop takes off several trailing
  // slashes, and an empty base gives a path starting with "/b/".
  std::string_view base = deps_.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/b/" + std::string(slug) + "/m/" + std::string(token);
}

std::pair<std::string, std::string> Service::QR(std::string_view text, std::string_view format) const {
  return RenderQR(text, format);
}

std::string Service::ICS(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view booking_id, std::string_view manage_url) const {
  auto d = loadBooking(ctx, q, scope, booking_id, MoneyBack::Skipped);
  auto [lang, cat] = catalogFor(d.messageLocale());
  // Passes the booking's last update instead of the current time, so repeated calls for an
  // unchanged booking hand over the same time.
  return bookingICS(cat, d, deps_.BaseURL, manage_url, d.Booking.UpdatedAt).Bytes();
}

}  // namespace velmora::notify
