// The template editor: the establishment's own subject, opening, closing and signature of each
// editable kind and language, versioned, with a preview and a test on a sample booking.
#include <algorithm>

#include "core/text.h"
#include "crypto/base64.h"
#include "domain/notify/internal.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/notify_messages.h"

namespace velmora::notify {

namespace {

using internal::audit;

// Fixed id for the in-memory sample booking that sampleContent builds; no lookup or write in these
// functions uses it.
constexpr std::string_view kSampleID = "00000000-0000-7000-8000-000000000000";
// The sample stay starts 14 days ahead, so it falls before the 7-day limit of the full refund here
// and before the 3-day limits for the balance and for changes.
constexpr std::string_view kSamplePolicy =
    R"({"version":1,"rules":{"payment":{"balance_due":"days_before:3"},"cancellation":[{"until_days_before":7,"refund_percent":100}],"modification":{"allowed_until_days_before":3}},"resolved_at":"2026-01-01T00:00:00Z"})";

// Every flag starts false, so a kind that optionsOf does not list gets none of these extras.
struct kindOptions {
  bool ShowQR = false, ICSNote = false, Link = false, Policy = false, Balance = false;
};

// The braces are positional, in the order ShowQR, ICSNote, Link, Policy, Balance, so reordering
// the struct silently changes every row. For example, balance_reminder gives {false, false, true,
// false, true}: the link and the balance, with no QR.
kindOptions optionsOf(std::string_view kind) {
  if (kind == "booking_confirmed") return {true, true, true, true, false};
  if (kind == "booking_modified") return {true, true, true, false, false};
  if (kind == "day_before_reminder") return {true, false, true, false, false};
  if (kind == "balance_reminder") return {false, false, true, false, true};
  if (kind == "manage_link") return {false, false, true, false, false};
  return {};
}

// Both halves must be known; a valid kind with an unsupported locale throws the same error as an
// unknown kind.
void checkTemplate(std::string_view kind, std::string_view locale) {
  if (!isEditableKind(kind) || !isSupportedLocale(locale)) throw ErrEmailTemplate;
}

// Normalizing comes first, so validation judges the very strings that are then stored, previewed
// or queued. Callers must use the returned texts and not their raw arguments.
Texts checkedTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                   std::string_view signature) {
  auto t = NormalizeTexts(subject, opening, closing, signature);
  ValidateTexts(t.Subject, t.Opening, t.Closing, t.Signature);
  return t;
}

// Merges the stored row over the defaults. An inactive row still supplies Version and UpdatedAt
// but not its texts, so after a reset the caller sees the defaults with Customized unset, along
// with the version that its next save has to match.
TemplateView templateView(std::string_view kind, std::string_view locale,
                          const std::optional<store::EmailTemplateOverride>& row) {
  TemplateView v;
  v.Kind = kind;
  v.Locale = locale;
  v.Defaults = defaultTexts(kind, locale);
  v.Texts = v.Defaults;
  v.FixedBlocks = FixedBlocks(kind, locale);
  if (row) {
    v.Version = row->Version;
    v.UpdatedAt = row->UpdatedAt;
    if (row->Active) {
      v.Texts = {row->Subject, row->Opening, row->Closing, row->Signature};
      v.Customized = true;
    }
  }
  return v;
}

// Reads through the given querier: a caller inside a transaction must pass its tx, so that the
// version it checks and the row it then writes belong to the same transaction. An absent row comes
// back as an empty optional, and other errors carry the op prefix.
std::optional<store::EmailTemplateOverride> readOverride(const Context& ctx, store::Querier& q,
                                                         const store::EstablishmentScope& scope, std::string_view kind,
                                                         std::string_view locale, std::string_view op) {
  return errors::Prefixed(
      op, [&] { return store::IfFound([&] { return store::GetEmailTemplateOverride(ctx, q, scope, kind, locale); }); });
}

// Only a user principal with a non-empty id is recorded as editor; a missing principal or another
// kind leaves the editor column empty instead of failing the save.
std::optional<std::string> editorOf(const auth::Principal* p) {
  if (p && p->Kind == "user" && !p->UserID.empty()) return p->UserID;
  return std::nullopt;
}

// The fields whose text differs, in their fixed order.
std::vector<std::string> changedFields(const Texts& a, const Texts& b) {
  std::vector<std::string> out;
  if (a.Subject != b.Subject) out.emplace_back("subject");
  if (a.Opening != b.Opening) out.emplace_back("opening");
  if (a.Closing != b.Closing) out.emplace_back("closing");
  if (a.Signature != b.Signature) out.emplace_back("signature");
  return out;
}

// The position moves past the inserted text, so a replacement that contains the search text is not
// scanned again: "a" to "aa" in "ba" gives "baa" and stops. The search text must not be empty,
// because an empty one matches at every position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

bool isEditableKind(std::string_view kind) {
  return std::ranges::find(kEditableKinds, kind) != std::end(kEditableKinds);
}

bool isSupportedLocale(std::string_view locale) {
  return std::ranges::find(kSupportedLocales, locale) != std::end(kSupportedLocales);
}

// Maps the Italian placeholder names onto the message variables. A variable that is missing yields
// an empty string, so every name has an entry and lookups do not fail.
std::map<std::string, std::string> placeholderValues(std::string_view kind,
                                                     const std::map<std::string, std::string>& vars) {
  auto var = [&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  std::map<std::string, std::string> out{
      {"nome", var("customer.first_name")}, {"cognome", var("customer.last_name")}, {"codice", var("booking.code")},
      {"data", var("booking.period")},      {"postazione", var("booking.spots")},   {"stabilimento", var("establishment.name")},
      {"importo", var("booking.total")},    {"saldo", var("booking.balance")},      {"scadenza", var("balance.due")}};
  // A refund mail shows the refunded sum in place of the booking total. The test on the kind is
  // needed because sampleContent fills refund.amount for every kind. An empty refund amount leaves
  // the total in place.
  if (kind == "refund_issued" && !var("refund.amount").empty()) out["importo"] = var("refund.amount");
  return out;
}

// Loads all the overrides in one query, then walks every kind and locale pair in the order of the
// constant lists. A pair without a row still gets a view with its defaults, and a row whose kind
// or locale is not in the lists is left out.
std::vector<TemplateView> Service::ListEmailTemplates(const Context& ctx, const auth::Principal* p,
                                                      std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  std::map<std::pair<std::string, std::string>, store::EmailTemplateOverride> rows;
  errors::Prefixed("notify: list templates", [&] {
    for (auto& r : store::ListTemplateOverrides(ctx, *deps_.DB, scope)) rows.emplace(std::pair{r.Kind, r.Locale}, r);
  });
  std::vector<TemplateView> out;
  out.reserve(std::size(kEditableKinds) * std::size(kSupportedLocales));
  for (auto kind : kEditableKinds) {
    for (auto locale : kSupportedLocales) {
      auto it = rows.find({std::string(kind), std::string(locale)});
      out.push_back(templateView(kind, locale, it == rows.end() ? std::nullopt : std::optional(it->second)));
    }
  }
  return out;
}

TemplateView Service::GetEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view kind, std::string_view locale) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  checkTemplate(kind, locale);
  return templateView(kind, locale, readOverride(ctx, *deps_.DB, scope, kind, locale, "notify: template"));
}

// Saves with optimistic versioning: the caller's expected version must match the stored one, and
// the write is conditional on it again. With a row at version 3 and expected 3, the saved row has
// version 4. Texts are checked before the transaction opens, so bad input never reaches the
// database.
TemplateView Service::UpdateEmailTemplate(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment, std::string_view kind,
                                          std::optional<std::int64_t> expected, std::string_view locale,
                                          std::string_view subject, std::string_view opening,
                                          std::string_view closing, std::string_view signature) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  checkTemplate(kind, locale);
  const auto texts = checkedTexts(subject, opening, closing, signature);
  const auto at = deps_.Clock->Now();
  store::EmailTemplateOverride saved;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = readOverride(ctx, tx, scope, kind, locale, "notify: save template");
    // Holds the texts in effect until now, for the audit's field list. After a reset these are the
    // defaults, so a save that changes only the subject from its default records just "subject",
    // whatever the inactive row still contains.
    Texts before;
    if (!row) {
      // Version 0 stands for no row: an expected version of 0 or none lets the first save through,
      // while 5 is refused with 0 reported as the current version.
      if (expected && *expected != 0) throw configerr::VersionConflictError(0);
      before = defaultTexts(kind, locale);
      saved.ID = store::NewID();
      saved.Kind = kind;
      saved.Locale = locale;
      saved.Version = 1;
      saved.CreatedAt = at;
    } else {
      configerr::CheckVersion(expected, row->Version);
      before = row->Active ? Texts{row->Subject, row->Opening, row->Closing, row->Signature} : defaultTexts(kind, locale);
      // Copying the whole row keeps its id and creation time; only the texts, the active flag, the
      // version and the editor details change below.
      saved = *row;
      saved.Version = row->Version + 1;
    }
    saved.Subject = texts.Subject;
    saved.Opening = texts.Opening;
    saved.Closing = texts.Closing;
    saved.Signature = texts.Signature;
    saved.Active = true;
    saved.UpdatedByUserID = editorOf(p);
    saved.UpdatedAt = at;
    if (!row) {
      try {
        store::InsertEmailTemplateOverride(ctx, tx, scope, saved);
      } catch (...) {
        // Another writer created the row meanwhile.
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw configerr::VersionConflictError(1);
        errors::Rethrow("notify: save template");
      }
    } else {
      // The old version is part of the update's condition, so a writer who got in after the read
      // makes it return false. The throw then leaves the transaction before the audit entry is
      // written.
      bool updated = errors::Prefixed("notify: save template", [&] {
        return store::UpdateEmailTemplateOverride(ctx, tx, scope, saved, row->Version);
      });
      if (!updated) throw configerr::VersionConflictError(row->Version);
    }
    audit(*this, ctx, tx, p, scope, "notify.email_template_updated", "email_template", saved.ID,
          {{"kind", kind}, {"locale", locale}, {"fields", changedFields(before, texts)}, {"version", saved.Version}});
  });
  return templateView(kind, locale, saved);
}

// A reset deactivates the row instead of deleting it, so the version keeps rising: an active row
// at 4 becomes inactive at 5, and the next save makes it 6. An editor still holding version 4
// therefore gets a conflict instead of overwriting unseen changes.
TemplateView Service::ResetEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string_view kind, std::optional<std::int64_t> expected,
                                         std::string_view locale) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  checkTemplate(kind, locale);
  std::optional<store::EmailTemplateOverride> now_stored;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = readOverride(ctx, tx, scope, kind, locale, "notify: reset template");
    // Without a row the defaults already apply, so there is nothing to write or audit and the
    // returned view has no stored version.
    if (!row) {
      if (expected && *expected != 0) throw configerr::VersionConflictError(0);
      return;
    }
    configerr::CheckVersion(expected, row->Version);
    now_stored = row;
    // A second reset succeeds without raising the version or adding an audit entry, but the
    // expected version has been checked first.
    if (!row->Active) return;
    auto reset = *row;
    reset.Active = false;
    reset.Version = row->Version + 1;
    reset.UpdatedByUserID = editorOf(p);
    reset.UpdatedAt = deps_.Clock->Now();
    bool updated = errors::Prefixed("notify: reset template", [&] {
      return store::UpdateEmailTemplateOverride(ctx, tx, scope, reset, row->Version);
    });
    if (!updated) throw configerr::VersionConflictError(row->Version);
    audit(*this, ctx, tx, p, scope, "notify.email_template_reset", "email_template", reset.ID,
          {{"kind", kind}, {"locale", locale}, {"version", reset.Version}});
    now_stored = reset;
  });
  return templateView(kind, locale, now_stored);
}

// The texts for real messages, under the same rule as templateView: an inactive override counts as
// none. The querier is a parameter, so a caller can read within its own transaction.
Texts Service::textsFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        std::string_view kind, std::string_view locale) const {
  auto row = readOverride(ctx, q, scope, kind, locale, "notify: texts");
  if (row && row->Active) return {row->Subject, row->Opening, row->Closing, row->Signature};
  return defaultTexts(kind, locale);
}

// Builds a complete booking in memory and passes it through bookingContent. The sample code is
// also handed out through qr_code, which may be null.
mailContent Service::sampleContent(const store::Establishment& est, const catalog& cat, std::string_view kind,
                                   std::string* qr_code) const {
  const auto lang = cat.Lang();
  // An unknown time zone falls back to UTC, so the sample can still be built.
  const auto zone = calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
  const auto at = deps_.Clock->Now();

  // sampleBooking: never stored, two weeks ahead of today.
  bookingData d;
  d.Est = est;
  auto& b = d.Booking;
  b.ID = kSampleID;
  b.EstablishmentID = est.ID;
  // Today is taken in the establishment's zone: at 23:30 UTC on 1 March in a zone one hour ahead
  // it is already 2 March, so the stay runs from 16 to 18 March.
  b.StartsOn = calendar::In(at, zone).AddDays(14);
  b.EndsOn = b.StartsOn.AddDays(2);
  // The year is that of the stay, not of today: on 20 December 2026 the stay starts on 3 January
  // 2027 and the code is PROVA-2027-000123.
  b.Code = "PROVA-" + std::to_string(b.StartsOn.Year()) + "-000123";
  b.Status = "confirmed";
  b.Slots = calendar::Slots(calendar::Slots::kFull);
  // The deposit of 6000 is fully paid, which leaves 12000 of the 18000 open, so a balance reminder
  // has a sum to show.
  b.TotalAmount = 18000;
  b.PaidAmount = 6000;
  b.DepositDue = 6000;
  b.Version = 1;
  b.Locale = lang;
  b.PolicySnapshot = store::JSON(std::string(kSamplePolicy));
  b.CustomerID = "sample-customer";
  d.Customer.ID = "sample-customer";
  d.Customer.FirstName = cat.t("preview_first_name");
  d.Customer.LastName = cat.t("preview_last_name");
  d.Customer.Locale = lang;
  store::BookingLine line;
  // The pack and zone ids must equal the keys under which the pack and zone are stored below, or
  // the line would point at entries that do not exist.
  line.PackID = "sample-pack";
  line.ZoneID = "sample-zone";
  line.Quantity = 1;
  line.AssignmentStatus = "assigned";
  d.Lines.push_back(line);
  store::Zone z;
  z.ID = "sample-zone";
  z.Name = {{lang, cat.t("preview_zone")}};
  d.Zones.emplace(z.ID, z);
  store::Pack pk;
  pk.ID = "sample-pack";
  pk.Name = {{lang, cat.t("preview_pack")}};
  d.Packs.emplace(pk.ID, pk);
  d.Spots = {"A12"};

  // The options a real message of the kind gets.
  const auto o = optionsOf(kind);
  contentOptions opts;
  opts.ShowQR = o.ShowQR;
  opts.ICSNote = o.ICSNote;
  opts.Policy = o.Policy;
  opts.Balance = o.Balance;
  if (o.Link) {
    // The link ends in filler characters, so the sample carries no value issued for a real
    // booking.
    opts.LinkURL = manageURL(est.Slug, std::string(43, 'x'));
    opts.LinkExpiresAt = LinkExpiry(b, est, at);
  }
  opts.Vars["refund.amount"] = formatMoney(6000, est.Currency, lang);
  opts.Vars["refund.note"] = refundNote(cat, nlohmann::json::object(), est.Name);
  if (qr_code) *qr_code = b.Code;
  auto content = bookingContent(cat, d, opts);
  if (kind == "booking_rejected") content.MoneyNotice = rejectedMoneyNotice(cat, d);
  return content;
}

// Preview path from texts to finished mail. The given texts are merged only when the template
// source is built in; otherwise the template found is rendered without them.
std::pair<Rendered, std::string> Service::renderSample(const Context& ctx, const store::EstablishmentScope& scope,
                                                       const store::Establishment& est, std::string_view kind,
                                                       std::string_view locale, const Texts& texts) const {
  auto [lang, cat] = catalogFor(locale);
  std::string code;
  auto content = sampleContent(est, cat, kind, &code);
  auto [tpl, builtin] = templateSource(ctx, scope, kind, lang);
  if (builtin) {
    // A copy is needed because closeAfterMoney may adjust the texts. It has to run before
    // ResolveTexts, which reads the result and fills the placeholders.
    auto shown = texts;
    closeAfterMoney(cat, kind, content, shown);
    content.Texts = ResolveTexts(shown.Subject, shown.Opening, shown.Closing, shown.Signature,
                                 placeholderValues(kind, content.Vars));
  }
  return errors::Prefixed("notify: render sample",
                          [&] { return std::pair{Render(cat, tpl, BrandingFor(est), content), code}; });
}

// Renders the texts as typed, without saving them, so read permission is enough. Stored overrides
// are not consulted for the wording.
Preview Service::PreviewEmailTemplate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view kind, std::string_view locale, std::string_view subject,
                                      std::string_view opening, std::string_view closing,
                                      std::string_view signature) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  checkTemplate(kind, locale);
  const auto texts = checkedTexts(subject, opening, closing, signature);
  store::Establishment est =
      errors::Prefixed("notify: preview", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  auto [r, code] = renderSample(ctx, scope, est, kind, locale, texts);
  try {
    // In a mail, cid references point to attached parts, which a browser page does not have, so
    // the images are embedded as data URIs. Only the HTML needs this; the plain text is returned
    // as rendered.
    auto [png, type] = RenderQR("VELMORA:" + code, "png");
    replaceAll(r.HTML, "cid:qr@velmora", "data:image/png;base64," + crypto::EncodeBase64(png));
  } catch (const std::exception&) {
    // a code the QR cannot hold keeps its content id
  }
  // Outside the try block, so the mark is embedded even when the QR code could not be made.
  replaceAll(r.HTML, "cid:velmora-mark@velmora", "data:image/png;base64," + crypto::EncodeBase64(MarkPNG()));
  return {std::move(r.Subject), std::move(r.HTML), std::move(r.Text)};
}

// Queues a message instead of sending it directly, and returns the queued row.
store::Message Service::SendEmailTemplateTest(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::string_view kind,
                                              std::string_view locale, std::string_view subject,
                                              std::string_view opening, std::string_view closing,
                                              std::string_view signature) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  checkTemplate(kind, locale);
  const auto texts = checkedTexts(subject, opening, closing, signature);
  // The recipient is the signed-in user's own address, never an argument, so a test cannot be
  // directed at someone else. Principals that are not users are refused.
  if (!p || p->Kind != "user" || TrimSpace(p->Email).empty()) throw ErrUserNoEmail;
  store::Message row;
  errors::Prefixed("notify: template test", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      notify::Enqueue req;
      req.Template = "template_test";
      req.Recipient = p->Email;
      req.Locale = locale;
      // A fresh id in each key keeps a repeated test of the same template from being dropped as a
      // duplicate.
      req.DedupeKey = "template-test:" + store::NewID();
      // The payload carries the texts themselves, because they may not be saved and the stored
      // override can differ.
      req.Payload = nlohmann::json{{"kind", kind},
                                   {"subject", texts.Subject},
                                   {"opening", texts.Opening},
                                   {"closing", texts.Closing},
                                   {"signature", texts.Signature}};
      row = enqueue(ctx, tx, scope, req).Row;
      audit(*this, ctx, tx, p, scope, "notify.email_template_test_queued", "message", row.ID,
            {{"kind", kind}, {"locale", locale}});
    });
  });
  // Called after the transaction has committed; woken earlier, the sender might look before the
  // new row is visible.
  Wake();
  return row;
}

}  // namespace velmora::notify
