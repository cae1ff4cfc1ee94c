// Composing a queued message: template, texts, content, links, attachments and headers.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "calendar/zone.h"
#include "core/text.h"
#include "domain/notify/address.h"
#include "domain/notify/internal.h"
#include "domain/notify/mail.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::notify {

using internal::payloadOf;
using internal::payloadText;

namespace {

// Ends composing when the message no longer fits the current data. Callers rely on it not
// returning: compose, for one, dereferences m.BookingID right after its check.
[[noreturn]] void notApplicable(std::string_view reason) { throw errors::WithDetail(ErrNotApplicable, reason); }

// "%w: %w" around the permanent sentinel and the current exception.
[[noreturn]] void permanentFrom(std::string_view middle) {
  // Call this only inside a catch block, since outside one there is no current exception to join.
  // The middle part names the failed step: "render: " gives the sentinel's text, then "render: ",
  // then the cause.
  const auto cause = std::current_exception();
  throw errors::Join({std::make_exception_ptr(ErrPermanentFailure), cause},
                     fmt::format("{}: {}{}", ErrPermanentFailure.Text(), middle, errors::Text(cause)));
}

// Takes the texts in order of preference and returns the first that is not blank, already trimmed.
// The result is empty when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto s = TrimSpace(t); !s.empty()) return std::string(s);
  }
  return {};
}

// The mailbox as the MIME writer reads it back: the name as a quoted string, left in UTF-8
// (the writer turns it into encoded words).
std::string mailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    // A line break inside the name would end the header line, so it is dropped, while quotes and
    // backslashes are escaped to stay inside the quoted string.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out + "\" <" + std::string(address) + ">";
}

// An unknown time zone falls back to UTC instead of failing the mail, so times are then shown in
// UTC.
calendar::Zone zoneOf(const store::Establishment& est) {
  return calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
}

// The local day as formatDate writes it, ", " and the 24-hour time.
std::string formatDateTime(const catalog& c, Instant t, const calendar::Zone& zone) {
  const auto local = std::chrono::floor<std::chrono::minutes>(zone.ToLocal(t));
  // Rounding down, not toward zero, keeps the minutes between 0 and 1439 even for days before
  // 1970. At 14:05 local time minutes is 845, which splits into 14 and 5.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const auto minutes = (local - day).count();
  return formatDate(c, calendar::Date::FromUnixDays(day.time_since_epoch().count())) + ", " +
         twoDigits(static_cast<int>(minutes / 60)) + ":" + twoDigits(static_cast<int>(minutes % 60));
}

// EnqueueWaitlist passes this text to Encrypt and waitlistContent passes it to Decrypt, so both
// must build it from the same establishment and dedupe key. Changing its form affects links that
// are already queued.
std::string waitlistAD(std::string_view establishment_id, std::string_view dedupe_key) {
  return "waitlist_link:" + std::string(establishment_id) + ":" + std::string(dedupe_key);
}

// Whether the booking is still in the state an e-mail of the kind tells: a request awaiting
// approval, a booking that stands, a rejection, a cancellation, a stay still to come. The other
// kinds tell a fact that stays true (a refund made, a link asked for) and hold in any state.
bool statusHolds(std::string_view kind, const store::BookingStatus& st) {
  using S = store::BookingStatus;
  if (kind == "booking_confirmed" || kind == "booking_modified" || kind == "manager_new_booking") {
    // A completed stay still counts, so a confirmation sent late is not refused just because the
    // stay has ended.
    return st.IsConfirmedOrCheckedIn() || st == S::kCompleted;
  }
  if (kind == "booking_approval_pending" || kind == "manager_approval_requested") return st == S::kAwaitingApproval;
  if (kind == "booking_rejected") return st == S::kRejected;
  if (kind == "booking_cancelled") return st == S::kCancelled;
  // Stricter than above: a guest who has already checked in needs no reminder.
  if (kind == "balance_reminder" || kind == "day_before_reminder") return st == S::kConfirmed;
  return true;
}

Attachment qrAttachment(std::string_view code) {
  // The picture holds the prefixed code and the file name the bare one: AB12 gives "qr-AB12.png"
  // with "VELMORA:AB12" inside.
  auto [png, type] = RenderQR("VELMORA:" + std::string(code), "png");
  return Attachment{"qr-" + std::string(code) + ".png", "image/png", "qr@velmora", true, std::move(png)};
}

}  // namespace

namespace internal {

// Always returns an object, also for an empty text, broken JSON or a payload that is a list or a
// plain value. Callers can therefore use find on it without checking the type first.
nlohmann::json payloadOf(const store::Message& m) {
  try {
    auto j = nlohmann::json::parse(m.Payload.Text().empty() ? "{}" : m.Payload.Text());
    if (j.is_object()) return j;
  } catch (...) {
    // an unreadable payload counts as empty
  }
  return nlohmann::json::object();
}

// A missing key, a value of another type and an empty string all give the same empty result, so
// callers treat them alike.
std::string payloadText(const nlohmann::json& p, std::string_view key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace internal

bool isPanelKind(std::string_view kind) { return kind == "manager_webhook_disabled"; }

// Reads a whole number from an integer, a float or a text, and returns nothing for values that
// cannot be represented, so callers can leave a variable out instead of showing a wrong figure.
std::optional<std::int64_t> payloadInt(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // A larger unsigned value would turn negative when read as signed.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    // Drops the fraction toward zero: 12.9 gives 12 and -12.9 gives -12.
    const double d = std::trunc(v.get<double>());
    // Converting a double outside the target range is undefined, so the limits stay a little
    // inside the 64-bit range of about 9.22e18. Infinity and NaN are refused as well.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    auto s = TrimSpace(v.get_ref<const std::string&>());
    // from_chars does not accept a leading plus sign, so it is removed first and "+5" reads as 5.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be used up, which refuses "12a"; a number too large for 64 bits is
    // reported through ec.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::map<std::string, std::string> Service::payloadVars(const store::Message& m, const store::Establishment& est,
                                                        std::string_view lang) {
  const auto p = payloadOf(m);
  std::map<std::string, std::string> vars;
  // One amount fills both variables, so templates can use either name. If it is missing or
  // unreadable both are left out, not set to zero.
  if (auto it = p.find("amount"); it != p.end()) {
    if (auto cents = payloadInt(*it)) {
      vars["refund.amount"] = vars["payment.amount"] = formatMoney(*cents, est.Currency, lang);
    }
  }
  if (auto t = p.find("failed_template"); t != p.end() && t->is_string()) vars["message.template"] = t->get<std::string>();
  if (auto it = p.find("attempts"); it != p.end()) {
    if (auto n = payloadInt(*it)) vars["message.attempts"] = std::to_string(*n);
  }
  return vars;
}

// A template stored for the establishment wins over the built-in one. The flag is true for a
// built-in, and compose uses it to decide whether the editable texts apply. A stored row fills
// only the subject and the body.
std::pair<mailTemplate, bool> Service::templateSource(const Context& ctx, const store::EstablishmentScope& scope,
                                                      std::string_view kind, std::string_view lang) const {
  if (auto row = store::IfFound([&] { return store::GetNotificationTemplate(ctx, *deps_.DB, scope, kind, lang); })) {
    mailTemplate t;
    t.Subject = row->Subject;
    t.Body = row->BodyMarkdown;
    return {std::move(t), false};
  }
  return {builtinTemplate(kind, lang), true};
}

// Issues a link and, depending on keep, revokes the booking's others. Without a value nothing more
// is revoked here; an empty list spares only the new link; a list with IDs spares those too. Both
// steps share a transaction, so old links are not revoked when the new one cannot be issued.
MagicLink Service::issueForEmail(const Context& ctx, const store::EstablishmentScope& scope,
                                 std::string_view booking_id,
                                 const std::optional<std::vector<std::string>>& keep) const {
  MagicLink link;
  errors::Prefixed("notify: issue link", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      link = IssueMagicLink(ctx, tx, scope, booking_id, std::nullopt);
      if (!keep) return;
      // The new link already exists when the revocation runs, so it must be on the spared list
      // itself.
      std::vector<std::string> spared{link.ID};
      for (const auto& id : *keep) {
        // compose passes an empty ID when the payload names no link to keep.
        if (!id.empty()) spared.push_back(id);
      }
      store::RevokeMagicLinks(ctx, tx, scope, booking_id, deps_.Clock->Now(), spared);
    });
  });
  return link;
}

// Returns a step to run later and revokes nothing by itself. The step holds copies of the scope
// and the ID but only a pointer to this service, which must outlive it.
UndoStep Service::revokeOnFailure(const store::EstablishmentScope& scope, std::string link_id) const {
  return [this, scope, id = std::move(link_id)](const Context& ctx) {
    try {
      // The context may already be cancelled when the step runs, and the revocation should still
      // go through.
      const auto detached = WithoutCancel(ctx);
      store::RevokeMagicLink(detached, *deps_.DB, scope, id, deps_.Clock->Now());
    } catch (...) {
      // a link left valid is harmless: its token reached no one
    }
  };
}

// Builds the mail for one queued row in stages: sender and headers, content and attachments by
// kind, then template, editable texts and rendering. A template test uses sample data, "test" and
// panel kinds need only the establishment, waitlist kinds read the customer and the payload, and
// all others need a booking. ErrNotApplicable means the message no longer fits the data, and
// ErrPermanentFailure that it cannot be built. For booking mails with a link, Undo holds the step
// that revokes it.
Composed Service::compose(const Context& ctx, const store::EstablishmentScope& scope, const store::Message& m,
                          const std::string& recipient) const {
  store::Establishment est =
      errors::Prefixed("notify: compose", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  const auto cfg = emailConfig(ctx, *deps_.DB, scope);
  auto [lang, cat] = catalogFor(m.Locale);
  const auto brand = BrandingFor(est);
  const auto at = deps_.Clock->Now();

  Composed out;
  Email& e = out.Email;
  std::string from = deps_.MailFrom;
  // The configured sender may carry a display name of its own. Only its address is kept, because
  // the name shown is the establishment's; a setting that does not parse is used as it stands.
  if (auto p = ParseAddress(deps_.MailFrom)) from = p->Address;
  e.From = mailbox(firstNonBlank({cfg.SenderName, est.Name}), from);
  e.Headers = {{"X-Velmora-Template", m.Template}};
  e.To = recipient;
  e.DedupeID = m.ID;
  // Built from the row's ID, so composing the same row again gives the same message ID.
  e.MessageID = m.ID + "@" + icsHost(deps_.BaseURL);
  e.Date = at;
  // An address that does not parse leaves the header out instead of failing the mail.
  if (auto reply = firstNonBlank({cfg.ReplyTo, est.ContactEmail}); !reply.empty() && ParseAddress(reply)) {
    e.ReplyTo = reply;
  }

  mailContent content;
  std::optional<Texts> test_texts;
  std::string kind = m.Template;
  bool test_prefix = false;
  std::vector<Attachment> attach;
  const auto payload = payloadOf(m);

  if (m.Template == "template_test") {
    // From here on kind is the template under test, and the later lookups use it; the header set
    // above still says "template_test".
    kind = payloadText(payload, "kind");
    if (!isEditableKind(kind) || !isSupportedLocale(lang)) notApplicable(fmt::format("template test of \"{}\"", kind));
    auto texts = NormalizeTexts(payloadText(payload, "subject"), payloadText(payload, "opening"),
                                payloadText(payload, "closing"), payloadText(payload, "signature"));
    try {
      ValidateTexts(texts.Subject, texts.Opening, texts.Closing, texts.Signature);
    } catch (const TemplateError&) {
      // The texts come from the queued payload, so another attempt would fail in the same way.
      permanentFrom("");
    }
    test_texts = texts;
    std::string code;
    content = sampleContent(est, cat, kind, &code);
    if (content.ShowQR) attach.push_back(qrAttachment(code));
    test_prefix = true;
  } else if (m.Template == "test" || isPanelKind(m.Template)) {
    content.Locale = lang;
    content.Manager = true;
    content.Contacts = establishmentContacts(est);
    content.Vars = m.Template == "test" ? std::map<std::string, std::string>{{"establishment.name", est.Name}}
                                        : panelVars(m, est);
  } else if (m.Template == "waitlist_joined" || m.Template == "waitlist_offer") {
    content = waitlistContent(ctx, scope, m, est, cat);
  } else {
    if (!m.BookingID) notApplicable("no booking");
    // A booking that cannot be found makes the message not applicable instead of raising a store
    // error.
    const auto d = store::NotFoundAs(errors::WithDetail(ErrNotApplicable, "booking not found"),
                                     [&] { return loadBooking(ctx, *deps_.DB, scope, *m.BookingID); });
    const auto& b = d.Booking;
    test_prefix = b.Test;
    const bool manager = isManagerKind(kind);
    // Manager kinds skip this check, since they do not depend on whether the customer can be
    // written to.
    if (!manager && !canReceive(d.Customer)) notApplicable("customer cannot receive messages");
    contentOptions opts;
    opts.Vars = payloadVars(m, est, lang);
    if (kind == "refund_issued") opts.Vars["refund.note"] = refundNote(cat, payload, est.Name);
    opts.Manager = manager;
    std::optional<MagicLink> link;
    const auto status_refused = [&] { notApplicable(fmt::format("booking is {}", b.Status)); };
    // Composed only from the state the message tells, never from the one that followed it.
    if (!statusHolds(kind, b.Status)) status_refused();
    if (kind == "manage_link") {
      // Revokes the booking's other links except the new one and the one named in the payload.
      link = issueForEmail(ctx, scope, b.ID, std::vector<std::string>{payloadText(payload, "keep_link_id")});
    } else if (kind == "renewal_proposal" || kind == "renewal_reminder") {
      link = renewalLink(ctx, scope, d);
      opts.Policy = kind == "renewal_proposal";
      for (auto& [k, v] : renewalVars(m, est, cat)) opts.Vars[k] = v;
    } else if (kind == "booking_confirmed" || kind == "booking_modified") {
      link = issueForEmail(ctx, scope, b.ID, std::nullopt);
      opts.ShowQR = opts.ICSNote = true;
      opts.Policy = kind == "booking_confirmed";
    } else if (kind == "balance_reminder" || kind == "day_before_reminder") {
      if (b.Test) status_refused();
      // Covers a balance of zero as well as a negative one, where more was paid than is due.
      if (kind == "balance_reminder" && b.BalanceDue() < 1) notApplicable("nothing left to pay");
      // Today is the establishment's local date, not the UTC one: at 22:30 UTC in August it is
      // already 00:30 of the next day in Rome.
      const auto today = calendar::In(at, zoneOf(est));
      if (!ReminderStillDue(kind, b, payload, today)) notApplicable("booking dates changed or passed");
      link = issueForEmail(ctx, scope, b.ID, std::nullopt);
      opts.Balance = kind == "balance_reminder";
      opts.ShowQR = kind == "day_before_reminder";
    }
    if (link) {
      opts.LinkURL = link->URL;
      opts.LinkExpiresAt = link->ExpiresAt;
    }
    content = bookingContent(cat, d, opts);
    if (kind == "booking_rejected") content.MoneyNotice = rejectedMoneyNotice(cat, d);
    // These must stay the kinds that were given a link above, because link->URL is read here
    // without a check.
    if (kind == "booking_confirmed" || kind == "booking_modified") {
      attach.push_back(qrAttachment(b.Code));
      attach.push_back(Attachment{cat.t("ics_filename", {{"code", b.Code}}),
                                  "text/calendar; charset=utf-8; method=PUBLISH", "", false,
                                  bookingICS(cat, d, deps_.BaseURL, link->URL, at).Bytes()});
    } else if (kind == "day_before_reminder") {
      attach.push_back(qrAttachment(b.Code));
    }
    if (link) out.Undo = revokeOnFailure(scope, link->ID);
  }

  mailTemplate tpl;
  bool builtin = false;
  try {
    std::tie(tpl, builtin) = templateSource(ctx, scope, kind, lang);
  } catch (...) {
    out.Undo = nullptr;
    permanentFrom("");
  }
  // A template test is left out because its payload carries texts to try, not a refund that was
  // settled.
  const bool as_credit = !test_texts && kind == "refund_issued" && settledAsCredit(payload);
  if (builtin && as_credit) announceCredit(cat, tpl);
  // Only built-in templates of editable kinds take these texts. A template test uses the unsaved
  // texts from its payload in place of the stored ones. Placeholders are resolved last, so that
  // wording changed by the two steps before is filled in too.
  if (builtin && isEditableKind(kind)) {
    auto texts = test_texts ? *test_texts : textsFor(ctx, *deps_.DB, scope, kind, lang);
    if (as_credit) announceCredit(cat, texts);
    closeAfterMoney(cat, kind, content, texts);
    content.Texts = ResolveTexts(texts.Subject, texts.Opening, texts.Closing, texts.Signature,
                                 placeholderValues(kind, content.Vars));
  }
  Rendered r;
  try {
    r = Render(cat, tpl, brand, content);
  } catch (...) {
    permanentFrom("render: ");
  }
  // Marks both template tests and mails about test bookings.
  e.Subject = test_prefix ? "[PROVA] " + r.Subject : r.Subject;
  e.Text = std::move(r.Text);
  e.HTML = std::move(r.HTML);
  e.Attach = std::move(attach);
  // Every mail gets the logo, placed after the attachments of its kind.
  e.Attach.push_back(Attachment{"velmora.png", "image/png", "velmora-mark@velmora", true, std::string(MarkPNG())});
  return out;
}

// ---- renewal and waitlist e-mails ----

store::Message Service::EnqueueWaitlist(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const WaitlistMessage& w) const {
  if (w.Template != "waitlist_joined" && w.Template != "waitlist_offer") {
    throw errors::Error(fmt::format("notify: enqueue waitlist: unknown template \"{}\"", w.Template));
  }
  std::string sealed;
  errors::Prefixed("notify: encrypt waitlist link", [&] {
    if (!deps_.Keys) throw errors::Error("no key ring");
    sealed = deps_.Keys->Encrypt(w.URL, waitlistAD(scope.ID(), w.DedupeKey));
  });
  nlohmann::json payload = {{"link_enc", sealed},
                            {"pack_id", w.PackID},
                            {"starts_on", w.StartsOn.String()},
                            {"ends_on", w.EndsOn.String()}};
  // A zero time means that there is no deadline. The key is then left out, and the mail gets no
  // "offer.expires" variable.
  if (w.ExpiresAt != Instant{}) payload["expires_at"] = FormatRFC3339(w.ExpiresAt);
  if (!w.SpotIDs.empty()) payload["spot_ids"] = w.SpotIDs;
  notify::Enqueue req;
  req.Template = w.Template;
  req.CustomerID = w.CustomerID;
  req.Recipient = w.Recipient;
  req.Locale = w.Locale;
  // Must be the same key that was used for the encryption above, since the row's DedupeKey is
  // needed to open the link.
  req.DedupeKey = w.DedupeKey;
  req.Payload = std::move(payload);
  return enqueue(ctx, q, scope, req).Row;
}

// Reverses EnqueueWaitlist: it reads the payload, opens the link and turns the rest into
// variables. A missing customer or link ends the message, while absent dates, pack, deadline or
// places just leave their variable out.
mailContent Service::waitlistContent(const Context& ctx, const store::EstablishmentScope& scope,
                                     const store::Message& m, const store::Establishment& est,
                                     const catalog& cat) const {
  if (!m.CustomerID) notApplicable("no customer");
  const std::optional<store::Customer> c =
      store::NotFoundAs(errors::WithDetail(ErrNotApplicable, "customer not found"),
                        [&] { return store::GetCustomer(ctx, *deps_.DB, scope, *m.CustomerID); });
  if (!canReceive(c)) notApplicable("customer cannot receive messages");
  const auto p = payloadOf(m);
  const auto sealed = payloadText(p, "link_enc");
  // Without its link the mail has no use, and the payload will not gain one later.
  if (sealed.empty()) throw errors::WithDetail(ErrPermanentFailure, "no waitlist link");
  std::string url;
  try {
    if (!deps_.Keys) throw errors::Error("no key ring");
    url = deps_.Keys->Decrypt(sealed, waitlistAD(m.EstablishmentID, m.DedupeKey));
  } catch (...) {
    permanentFrom("decrypt waitlist link: ");
  }
  mailContent out;
  out.Locale = cat.Lang();
  auto& v = out.Vars;
  v["establishment.name"] = est.Name;
  // A customer without a first name is addressed by the last name.
  v["customer.first_name"] = firstNonBlank({c->FirstName, c->LastName});
  v["customer.last_name"] = c->LastName;
  v["waitlist_url"] = url;
  const auto from = calendar::Date::TryParse(payloadText(p, "starts_on"));
  const auto to = calendar::Date::TryParse(payloadText(p, "ends_on"));
  // A period needs both ends; with only one readable date none is shown.
  if (from && to) v["waitlist.period"] = formatPeriod(cat, *from, *to);
  if (const auto pack_id = payloadText(p, "pack_id"); !pack_id.empty()) {
    try {
      v["waitlist.pack"] = i18nText(store::GetPack(ctx, *deps_.DB, scope, pack_id).Name, cat.Lang(), est.DefaultLocale);
    } catch (...) {
      // a pack that cannot be read leaves the variable out
    }
  }
  if (auto expires = ParseRFC3339(payloadText(p, "expires_at"))) {
    v["offer.expires"] = formatDateTime(cat, *expires, zoneOf(est));
  }
  // The customer accepts within the deadline: the offer names the places it holds.
  if (auto it = p.find("spot_ids"); it != p.end() && it->is_array()) {
    std::vector<std::string> ids;
    for (const auto& id : *it) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    // An empty list skips the query.
    const auto labels = ids.empty() ? std::map<std::string, std::string>{} : store::SpotLabels(ctx, *deps_.DB, scope, ids);
    std::vector<std::string> shown;
    // Goes through the IDs and not the map, which would sort by ID. For the IDs b and a, labelled
    // "B2" and "A1", the mail shows "B2, A1". IDs without a label are dropped.
    for (const auto& id : ids) {
      if (auto l = labels.find(id); l != labels.end()) shown.push_back(l->second);
    }
    if (!shown.empty()) v["offer.spots"] = cat.t("offer_spots", {{"spots", fmt::to_string(fmt::join(shown, ", "))}});
  }
  out.Contacts = establishmentContacts(est);
  return out;
}

// A renewal mail makes sense only while its booking awaits payment; any other status ends the
// message before a link is issued. The empty list passed on revokes the booking's other links, so
// only the newest mail's link works.
MagicLink Service::renewalLink(const Context& ctx, const store::EstablishmentScope& scope, const bookingData& d) const {
  if (!store::BookingStatus(d.Booking.Status).AwaitsPayment()) {
    notApplicable(fmt::format("renewal booking is {}", d.Booking.Status));
  }
  return issueForEmail(ctx, scope, d.Booking.ID, std::vector<std::string>{});
}

// The variable is always set, and is empty when the payload has no readable deadline. compose
// copies it over the variables it took from the payload.
std::map<std::string, std::string> Service::renewalVars(const store::Message& m, const store::Establishment& est,
                                                        const catalog& cat) {
  std::string deadline;
  if (auto t = ParseRFC3339(payloadText(payloadOf(m), "renewal_deadline"))) deadline = formatDateTime(cat, *t, zoneOf(est));
  return {{"renewal.deadline", deadline}};
}

}  // namespace velmora::notify
