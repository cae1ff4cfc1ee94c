// The booking as e-mails show it: read only, one fixed set of reads plus one per distinct pack
// and extra.
#include "domain/notify/view.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "crypto/hash.h"
#include "domain/notify/internal.h"
#include "domain/policy/resolve.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/partners.h"
#include "store/payments.h"

namespace velmora::notify {
namespace {

// Used in calendar UIDs and message ids when the base URL names no host.
constexpr std::string_view kFallbackHost = "velmora.invalid";

// Puts the separator between parts only. Empty parts are not skipped, so callers that may have
// some pass them through nonEmpty first.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A time zone that cannot be loaded falls back to UTC, so a bad setting does not stop the mail.
calendar::Zone zoneOf(const store::Establishment& est) {
  return calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
}

// The labels joined, then the note for lines still waiting for a spot.
std::string spotsText(const catalog& c, const bookingData& d) {
  std::string text = join(d.Spots, ", ");
  const bool pending = std::any_of(d.Lines.begin(), d.Lines.end(),
                                   [](const store::BookingLine& l) { return l.AssignmentStatus == "pending"; });
  // Added once however many lines are pending: two known spots give "A1, A2, " and the note, no
  // known spot gives the note alone.
  if (pending) text += (text.empty() ? "" : ", ") + c.t("spot_to_assign");
  return text;
}

// The catalog key is built from the stored value, so a new kind of slot needs a slot_ text of its
// own.
std::string slotText(const catalog& c, const store::Booking& b) { return c.t("slot_" + b.Slots.String()); }

// Follows the order of the lines and names a zone once, comparing the translated names and not the
// ids. Lines whose zone was not loaded are skipped.
std::string zoneNames(const bookingData& d, std::string_view lang) {
  std::vector<std::string> names;
  for (const auto& l : d.Lines) {
    const auto z = d.Zones.find(l.ZoneID);
    if (z == d.Zones.end()) continue;
    auto name = i18nText(z->second.Name, lang, d.Est.DefaultLocale);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return join(names, ", ");
}

// One entry per line, without merging equal packs. The quantity shows from two up: a line of one
// prints the name alone, a line of three prints the name and "× 3".
std::string packNames(const bookingData& d, std::string_view lang) {
  std::vector<std::string> names;
  for (const auto& l : d.Lines) {
    const auto p = d.Packs.find(l.PackID);
    if (p == d.Packs.end()) continue;
    auto name = i18nText(p->second.Name, lang, d.Est.DefaultLocale);
    if (l.Quantity >= 2) name += fmt::format(" × {}", l.Quantity);
    names.push_back(std::move(name));
  }
  return join(names, ", ");
}

// Unlike packs, extras show their quantity even when it is one. Those without a loaded definition
// are left out.
std::string extraNames(const bookingData& d, std::string_view lang) {
  std::vector<std::string> names;
  for (const auto& x : d.Extras) {
    const auto e = d.ExtraDef.find(x.ExtraID);
    if (e == d.ExtraDef.end()) continue;
    names.push_back(fmt::format("{} × {}", i18nText(e->second.Name, lang, d.Est.DefaultLocale), x.Quantity));
  }
  return join(names, ", ");
}

// Latin letters only: the texts capitalised here start with a weekday, a month or a word.
std::string upperFirst(std::string_view text) {
  std::string out(text);
  // Reads the first byte unchecked, so the text must not be empty; capitalize sees to that.
  const auto b0 = static_cast<unsigned char>(out[0]);
  if (b0 >= 'a' && b0 <= 'z') {
    out[0] = static_cast<char>(b0 - 32);
  } else if (b0 == 0xC3 && out.size() > 1) {
    // U+00E0..U+00FE (but U+00F7) are two bytes C3 A0..BE; their capitals are C3 80..9E.
    const auto b1 = static_cast<unsigned char>(out[1]);
    // For example è, C3 A8, becomes È, C3 88. B7 is the division sign, and ÿ (BF) is left alone
    // because its capital lies outside this block.
    if (b1 >= 0xA0 && b1 <= 0xBE && b1 != 0xB7) out[1] = static_cast<char>(b1 - 0x20);
  }
  return out;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

}  // namespace

// The booking's own language comes first, then the customer's, then the establishment's. A
// candidate that normalizes to nothing is passed over, so the result is never empty.
std::string bookingData::messageLocale() const {
  std::vector<std::string_view> candidates;
  if (Booking.Locale) candidates.push_back(*Booking.Locale);
  candidates.push_back(Customer.Locale);
  candidates.push_back(Est.DefaultLocale);
  for (auto c : candidates) {
    if (auto l = NormalizeLocale(c); !l.empty()) return l;
  }
  return "it";
}

// Gathers all that the texts, the calendar file and the fingerprint need, so the functions below
// work without the store. Each read runs under a prefix that names its step. The order matters:
// the customer needs the booking, and packs, zones and spots need the lines.
bookingData loadBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        std::string_view booking_id, MoneyBack money_back) {
  bookingData d;
  d.Est = errors::Prefixed("notify: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  d.Booking = errors::Prefixed("notify: booking", [&] { return store::GetBooking(ctx, q, scope, booking_id); });
  d.Customer =
      errors::Prefixed("notify: customer", [&] { return store::GetCustomer(ctx, q, scope, d.Booking.CustomerID); });
  // Without MoneyBack::Read the refund sums and the partner's name stay unset, and bookingContent
  // then prints no rows for them.
  if (money_back == MoneyBack::Read) {
    for (const auto& p :
         errors::Prefixed("notify: payments", [&] { return store::ListBookingPayments(ctx, q, scope, booking_id); })) {
      if (p.Direction != "refund" || p.Status != "succeeded") continue;
      (p.Method == "credit" ? d.Credited : d.Refunded) += p.Amount;
      // A part of Refunded, not an addition to it. Refunds of 3000 by card, 2000 by hand and 1000
      // as credit give Refunded 5000, RefundedOnline 3000 and Credited 1000.
      if (p.Method != "credit" && p.Provider != "manual") d.RefundedOnline += p.Amount;
    }
    if (d.Booking.PartnerID && d.Booking.PartnerAmount > 0) {
      d.PartnerName = errors::Prefixed(
          "notify: partner", [&] { return store::GetPartner(ctx, q, scope, *d.Booking.PartnerID).Name; });
    }
  }
  d.Lines = errors::Prefixed("notify: lines", [&] { return store::ListBookingLines(ctx, q, scope, {d.Booking.ID}); });
  std::vector<std::string> zone_ids, spot_ids;
  for (const auto& l : d.Lines) {
    // Lines often share a pack; each distinct one is read once.
    if (!d.Packs.contains(l.PackID)) {
      d.Packs.emplace(l.PackID,
                      errors::Prefixed("notify: pack", [&] { return store::GetPack(ctx, q, scope, l.PackID); }));
    }
    if (std::find(zone_ids.begin(), zone_ids.end(), l.ZoneID) == zone_ids.end()) zone_ids.push_back(l.ZoneID);
    if (l.SpotID) spot_ids.push_back(*l.SpotID);
  }
  for (auto& z : errors::Prefixed("notify: zones", [&] { return store::ListZonesByIDs(ctx, q, scope, zone_ids); })) {
    // The map entry builds its key before its value, so the id is copied before the zone is moved
    // away.
    d.Zones.emplace(z.ID, std::move(z));
  }
  const auto labels = errors::Prefixed("notify: spots", [&] { return store::SpotLabels(ctx, q, scope, spot_ids); });
  // Goes through the lines again so that the labels follow their order and not that of the lookup.
  // A spot without a label is left out.
  for (const auto& l : d.Lines) {
    if (!l.SpotID) continue;
    if (const auto it = labels.find(*l.SpotID); it != labels.end()) d.Spots.push_back(it->second);
  }
  d.Extras =
      errors::Prefixed("notify: extras", [&] { return store::ListBookingLineExtras(ctx, q, scope, d.Booking.ID); });
  // Extras that were looked up and not found, remembered so that a second line with the same one
  // costs no further read. A missing extra does not fail the mail; extraNames skips it.
  std::set<std::string, std::less<>> gone;
  for (const auto& x : d.Extras) {
    if (d.ExtraDef.contains(x.ExtraID) || gone.contains(x.ExtraID)) continue;
    auto extra = errors::Prefixed(
        "notify: extra", [&] { return store::IfFound([&] { return store::GetExtra(ctx, q, scope, x.ExtraID); }); });
    if (extra) {
      d.ExtraDef.emplace(x.ExtraID, std::move(*extra));
    } else {
      gone.insert(x.ExtraID);
    }
  }
  return d;
}

// Tries the asked language, the fallback, Italian, and then whatever text the map holds first.
// Blank values count as missing: with a blank "en" and a filled "it", asking for "en" gives the
// Italian text. The result is trimmed, and empty only if no language has text.
std::string i18nText(const store::I18nText& text, std::string_view locale, std::string_view fallback) {
  for (auto key : {locale, fallback, std::string_view("it")}) {
    const auto it = text.find(std::string(key));
    if (it == text.end()) continue;
    if (auto v = TrimSpace(it->second); !v.empty()) return std::string(v);
  }
  for (const auto& [key, value] : text) {
    if (auto v = TrimSpace(value); !v.empty()) return std::string(v);
  }
  return "";
}

// Turns the loaded booking into what a mail prints: variables for the templates, rows for the
// summary and the totals, and the optional blocks chosen by opts. It reads nothing from the store,
// and a row without a value is left out, so a template need not expect every label.
mailContent bookingContent(const catalog& c, const bookingData& d, const contentOptions& opts) {
  const auto& b = d.Booking;
  const auto& lang = c.Lang();
  const auto money = [&](money::Cents v) { return formatMoney(v, d.Est.Currency, lang); };
  const money::Cents balance = b.BalanceDue();
  const std::string period = formatPeriod(c, b.StartsOn, b.EndsOn);
  const std::string spots = spotsText(c, d);

  mailContent m;
  m.Locale = lang;
  auto& v = m.Vars;
  v["establishment.name"] = d.Est.Name;
  v["customer.first_name"] = firstNonEmpty({d.Customer.FirstName, d.Customer.LastName});
  v["customer.last_name"] = d.Customer.LastName;
  v["booking.code"] = b.Code;
  v["booking.period"] = period;
  v["booking.total"] = money(b.TotalAmount);
  v["booking.paid"] = money(b.PaidAmount);
  v["booking.balance"] = money(balance);
  v["manage_url"] = opts.LinkURL;
  // The expiry is told only together with a link, as a date in the establishment's time zone,
  // since near midnight the UTC day may differ.
  if (!opts.LinkURL.empty() && opts.LinkExpiresAt != Instant{}) {
    v["link.expires"] = c.t("link_expires", {{"date", formatDate(c, calendar::In(opts.LinkExpiresAt, zoneOf(d.Est)))}});
  }
  // The caller's variables replace those set so far. booking.spots is set after them and wins, as
  // does balance.due when a due date is known.
  for (const auto& [name, value] : opts.Vars) v[name] = value;
  v["booking.spots"] = spots;
  const BalanceDue due = BalanceDueDate(b);
  if (due.OK) v["balance.due"] = due.OnArrival ? c.t("balance_due_on_arrival") : formatDate(c, due.Day);

  auto row = [&](std::vector<Row>& rows, std::string_view key, std::string value) {
    rows.push_back({c.t(key), std::move(value)});
  };
  row(m.Summary, "label_code", b.Code);
  // Joined first and trimmed afterwards, so one missing name leaves no stray space and two missing
  // names leave no row.
  if (auto guest = std::string(TrimSpace(d.Customer.FirstName + " " + d.Customer.LastName)); !guest.empty()) {
    row(m.Summary, "label_guest", guest);
  }
  // Capitalised here because it opens a row; the booking.period variable keeps its form for use
  // inside a sentence.
  row(m.Summary, "label_dates", capitalize(period));
  // A season pass takes the place of the pack names: this row and the one after the spots share a
  // label, and only one of them can print.
  if (b.IsSeasonPass) row(m.Summary, "label_pack", c.t("season_pass"));
  if (!b.Slots.String().empty()) row(m.Summary, "label_slot", slotText(c, b));
  if (auto zones = zoneNames(d, lang); !zones.empty()) row(m.Summary, "label_zone", zones);
  if (!spots.empty()) row(m.Summary, "label_spots", spots);
  if (!b.IsSeasonPass) {
    if (auto packs = packNames(d, lang); !packs.empty()) row(m.Summary, "label_pack", packs);
  }
  if (auto extras = extraNames(d, lang); !extras.empty()) row(m.Summary, "label_extras", extras);

  row(m.Totals, "label_total", money(b.TotalAmount));
  // What the customer paid, before anything came back; what came back has rows of its own.
  if (const money::Cents paid = b.PaidAmount + d.Refunded + d.Credited; paid > 0) {
    // If the guest paid 10000 and 3000 came back, PaidAmount is 7000: the rows then say 10000 paid
    // and 3000 refunded, not 7000 paid and 3000 refunded.
    row(m.Totals, "label_paid", money(paid));
  }
  if (d.Refunded > 0) row(m.Totals, "label_refund", money(d.Refunded));
  if (d.Credited > 0) row(m.Totals, "label_credit", money(d.Credited));
  // The partner's share is the partner's to pay: shown, so total, paid and share add up to the balance.
  if (b.PartnerAmount > 0 && !d.PartnerName.empty()) {
    m.Totals.push_back({c.t("label_partner", {{"name", d.PartnerName}}), money(b.PartnerAmount)});
  }
  // The deposit of what the guest pays: of their own part where a partner pays a share.
  if (const auto own = policy::GuestPartOf(b.TotalAmount, b.PartnerAmount, b.DepositDue, b.PolicySnapshot.Text());
      policy::HasDeposit(own)) {
    // This due is an amount and hides the balance date of the same name, which the notice below
    // uses again. What has been paid goes into the sum, and nothing left to pay means no row.
    if (const auto due = policy::DueNow(own, b.PaidAmount, policy::PayAs::Deposit); due > 0) {
      row(m.Totals, "label_deposit", money(due));
    }
  }
  if (balance > 0) row(m.Totals, "label_balance", money(balance));

  // A notice needs all three: a mail that asks for it, a known due date and money still open. The
  // date in its text is the balance.due variable, which is filled whenever due.OK holds.
  if (opts.Balance && due.OK && balance > 0) {
    m.BalanceNotice = due.OnArrival ? c.t("balance_notice_on_arrival", {{"amount", money(balance)}})
                                    : c.t("balance_notice", {{"amount", money(balance)}, {"date", v["balance.due"]}});
  }
  m.Code = b.Code;
  m.ShowQR = opts.ShowQR;
  m.ManageURL = opts.LinkURL;
  // Taken from the snapshot kept with the booking, so the mail states the terms of this booking
  // and not the establishment's current ones.
  if (opts.Policy) m.Policy = policyLines(c, b.PolicySnapshot.Text());
  m.ICSNote = opts.ICSNote;
  m.Contacts = establishmentContacts(d.Est);
  m.Manager = opts.Manager;
  return m;
}

// With tiers of 50 percent until 7 days and 100 percent until 30 days before, the 30-day line
// comes first, then the 7-day line, then the closing line and, if there is one, the rule for
// changes.
std::vector<std::string> policyLines(const catalog& c, std::string_view snapshot_json) {
  policy::Snapshot snap;
  try {
    snap = policy::ParseSnapshot(snapshot_json);
  } catch (const std::exception&) {
    // an unreadable policy prints no lines
    return {};
  }
  auto tiers = snap.Rules.Cancellation.value_or(std::vector<policy::CancellationTier>{});
  // The earliest deadline goes first, whatever the stored order; tiers with the same day count
  // keep theirs.
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const auto& a, const auto& b) { return a.UntilDaysBefore > b.UntilDaysBefore; });
  std::vector<std::string> lines;
  for (const auto& t : tiers) {
    // A tier that returns nothing promises nothing, so it gets no line.
    if (t.RefundPercent <= 0) continue;
    lines.push_back(c.t(t.As == "credit" ? "policy_tier_credit" : "policy_tier_refund",
                        {{"days", std::to_string(t.UntilDaysBefore)}, {"percent", std::to_string(t.RefundPercent)}}));
  }
  // Depends on the lines made so far, so it has to follow the loop: with no paying tier the text
  // says there is no refund, otherwise it says what holds after the last deadline.
  lines.push_back(c.t(lines.empty() ? "policy_none" : "policy_after"));
  // Tests that a limit is set, not its size: a limit of zero days still prints.
  if (snap.Rules.Modification && snap.Rules.Modification->AllowedUntilDaysBefore) {
    lines.push_back(
        c.t("policy_modification", {{"days", std::to_string(*snap.Rules.Modification->AllowedUntilDaysBefore)}}));
  }
  return lines;
}

std::vector<std::string> establishmentContacts(const store::Establishment& est) {
  return nonEmpty({est.ContactPhone, est.ContactEmail, formatAddress(est.Address)});
}

// Gives "Via Roma 1, 47900 Rimini (RN)". Missing parts take their separators with them; with a
// province alone the text starts with a space, which the last nonEmpty trims.
std::string formatAddress(const store::Address& a) {
  std::string city = join(nonEmpty({a.PostalCode, a.City}), " ");
  if (auto province = TrimSpace(a.Province); !province.empty()) city += fmt::format(" ({})", province);
  return join(nonEmpty({a.Street, city}), ", ");
}

// Returns trimmed copies in the same order, without the blank ones, so that join leaves no doubled
// separators.
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (auto v = TrimSpace(t); !v.empty()) out.emplace_back(v);
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (auto v = TrimSpace(t); !v.empty()) return std::string(v);
  }
  return "";
}

std::string capitalize(std::string_view text) { return text.empty() ? std::string() : upperFirst(text); }

std::string icsHost(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(kFallbackHost);
  auto authority = base_url.substr(scheme_end + 3);
  // Cut before looking for '@', or one in the path or query would be taken for the end of the user
  // part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 address has colons of its own, so its end is the bracket and not the first colon. The
  // brackets are dropped: "[::1]:80" gives "::1".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(kFallbackHost);
    host = authority.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return hostChar(c) || c == ':'; })) host = {};
  } else {
    host = authority.substr(0, authority.find(':'));
    if (!std::all_of(host.begin(), host.end(), hostChar)) host = {};
  }
  return host.empty() ? std::string(kFallbackHost) : std::string(host);
}

std::string refundNote(const catalog& c, const nlohmann::json& payload, std::string_view establishment) {
  std::string_view key = "refund_note_method";
  // Checked before the method: money settled as credit did not go back by cash or transfer,
  // whatever the method says.
  if (settledAsCredit(payload)) {
    key = "refund_note_credit";
  } else if (const auto method = internal::payloadText(payload, "method"); method == "cash") {
    key = "refund_note_cash";
  } else if (method == "bank_transfer") {
    key = "refund_note_transfer";
  }
  // A card, a wallet, any other way and messages queued before the method was kept: back to how
  // it was paid.
  return c.t(key, {{"name", std::string(establishment)}});
}

bool settledAsCredit(const nlohmann::json& payload) {
  return internal::payloadText(payload, "settlement") == "credit";
}

void announceCredit(const catalog& c, mailTemplate& tpl) {
  // The placeholder goes in as it stands, to be filled when the template's variables are.
  tpl.Preheader = c.t("credit_preheader", {{"amount", "{{refund.amount}}"}});
  // Replaces the first line only, and only when it is a heading. A body that is nothing but the
  // heading is replaced whole, as find then returns npos.
  if (tpl.Body.starts_with("# ")) tpl.Body.replace(0, tpl.Body.find('\n'), "# " + c.t("credit_heading"));
}

void announceCredit(const catalog& c, Texts& texts) {
  // The establishment's own refund texts speak of a refund: a credit keeps only their closing and
  // signature.
  texts.Subject = c.t("credit_subject");
  texts.Opening = c.t("credit_opening");
}

std::string rejectedMoneyNotice(const catalog& c, const bookingData& d) {
  // A refused request keeps nothing: what is still on it is the online money on its way back.
  const money::Cents card = std::max<money::Cents>(0, d.Booking.PaidAmount) + d.RefundedOnline;
  const auto money = [&](money::Cents v) { return formatMoney(v, d.Est.Currency, c.Lang()); };
  std::vector<std::string> said;
  if (card > 0) said.push_back(c.t("rejected_money_card", {{"amount", money(card)}}));
  if (d.Credited > 0) {
    said.push_back(c.t("rejected_money_credit", {{"amount", money(d.Credited)}, {"name", d.Est.Name}}));
  }
  // Empty when no money is involved, which closeAfterMoney takes as the sign to leave the closing
  // alone.
  return join(said, " ");
}

void closeAfterMoney(const catalog& c, std::string_view kind, const mailContent& content, Texts& texts) {
  if (kind != "booking_rejected" || content.MoneyNotice.empty()) return;
  // Only a closing still equal to the default is exchanged; one the establishment wrote itself
  // stays. bookingContent does not fill MoneyNotice, so it has to be set before this call.
  if (texts.Closing == defaultTexts(kind, c.Lang()).Closing) texts.Closing = c.t("rejected_closing");
}

ICSCalendar bookingICS(const catalog& c, const bookingData& d, std::string_view base_url, std::string_view event_url,
                       Instant stamp) {
  const auto& b = d.Booking;
  const std::map<std::string, std::string> names{{"name", d.Est.Name}, {"code", b.Code}};
  ICSEvent e;
  // Calendars match an update or a cancellation to its event by the UID, so the same booking must
  // keep it: a base URL with another host would make a second event.
  e.UID = b.ID + "@" + icsHost(base_url);
  e.Summary = c.t("ics_summary", names);
  e.Description = c.t("ics_description", names);
  // A full-day booking says nothing about its slot, as the dates already tell it.
  if (!b.Slots.String().empty() && b.Slots.String() != calendar::Slots::kFull) {
    e.Description += "\n" + c.t("label_slot") + ": " + slotText(c, b);
  }
  if (!d.Spots.empty()) e.Description += "\n" + c.t("label_spots") + ": " + join(d.Spots, ", ");
  if (!event_url.empty()) e.Description += "\n" + std::string(event_url);
  e.Location = join(nonEmpty({d.Est.Name, formatAddress(d.Est.Address)}), ", ");
  e.URL = event_url;
  e.OrganizerName = d.Est.Name;
  e.OrganizerEmail = d.Est.ContactEmail;
  e.From = b.StartsOn;
  e.To = b.EndsOn;
  e.TZ = zoneOf(d.Est);
  e.Stamp = stamp;
  // Version 1 gives sequence 0 and version 4 gives 3, so a later state of the booking carries a
  // higher number and replaces the earlier event. The clamp keeps the value within int.
  e.Sequence = static_cast<int>(std::clamp<std::int64_t>(b.Version - 1, 0, std::numeric_limits<int>::max()));
  e.Cancelled = store::BookingStatus(b.Status).IsVoid();
  return ICSCalendar{d.Est.Name, {std::move(e)}};
}

// A short print of what the guest booked: dates, slot, total, status, spots and lines. Payments
// and customer details are not in it, so changes to those leave it the same.
std::string bookingFingerprint(const bookingData& d) {
  const auto& b = d.Booking;
  // Labels and lines are sorted as copies, so the order in which rows were read cannot change the
  // print.
  auto labels = d.Spots;
  std::sort(labels.begin(), labels.end());
  std::vector<std::string> lines;
  lines.reserve(d.Lines.size());
  for (const auto& l : d.Lines) lines.push_back(fmt::format("{}/{}/{}", l.PackID, l.ZoneID, l.Quantity));
  std::sort(lines.begin(), lines.end());
  // Arriving changes nothing the guest booked: a checked-in stay keeps the print of its confirmation.
  const std::string_view status =
      b.Status == store::BookingStatus::kCheckedIn ? store::BookingStatus::kConfirmed : std::string_view(b.Status);
  // A change to this layout or its order changes the print of every booking, and earlier prints no
  // longer match.
  const auto text = fmt::format("{}|{}|{}|{}|{}|{}|{}", b.StartsOn.String(), b.EndsOn.String(), b.Slots.String(),
                                b.TotalAmount, status, join(labels, ","), join(lines, ","));
  // The first 32 hex digits, 128 bits of the hash.
  return crypto::Sha256Hex(text).substr(0, 32);
}

}  // namespace velmora::notify
