/*
 * Gathers what a ticket needs on paper and turns it into labels and a printable document in the
 * establishment's language. Print, Reprint and PrintableTicket load a ticket and pass it to
 * printData, which adds the view, the establishment and the day-sale settings. Print and Reprint
 * return that data, while PrintableTicket feeds it to ticketDoc and decides on the cash drawer.
 * Only Reprint writes: it raises the print count, and the other two read that count to tell a
 * first copy from a later one.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketing/found.h"
#include "domain/ticketing/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/establishments.h"

namespace velmora::ticketing {
namespace {

constexpr std::array<std::string_view, 4> kFormats{"thermal_80", "thermal_58", "a4", "a5"};

// An empty format passes, because printData picks one later. The match is exact, so "THERMAL_80"
// is refused.
void validFormat(std::string_view format) {
  if (!format.empty() && std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end())
    throw configerr::Invalid("format", "Usa thermal_80, thermal_58, a4 o a5.");
}

// 0 it, 1 en, 2 de, 3 fr.
std::size_t languageOf(std::string_view locale) {
  // The order must match the columns of Labels::Text, since the position found here selects the
  // text.
  static constexpr std::array<std::string_view, 4> kLanguages{"it", "en", "de", "fr"};
  // Also guards the reads of the first two characters below.
  if (locale.size() < 2) return 0;
  // Only two letters count: "de-AT" becomes "de" and gives 2. The cast to unsigned char keeps
  // tolower defined for bytes above 127.
  const std::string two{static_cast<char>(std::tolower(static_cast<unsigned char>(locale[0]))),
                        static_cast<char>(std::tolower(static_cast<unsigned char>(locale[1])))};
  auto it = std::find(kLanguages.begin(), kLanguages.end(), two);
  return it == kLanguages.end() ? 0 : static_cast<std::size_t>(it - kLanguages.begin());
}

struct Labels {
  std::string_view Code;
  std::array<std::string_view, 4> Text;
};

// A code without a row comes back as it is, so an unknown method still prints something readable.
std::string labelOf(std::span<const Labels> table, std::string_view locale, std::string_view code) {
  for (const auto& l : table)
    if (l.Code == code) return std::string(l.Text[languageOf(locale)]);
  return std::string(code);
}

constexpr std::array<Labels, 6> kMethods{{
    {"cash", {"Contanti", "Cash", "Bar", "Espèces"}},
    {"card", {"Carta", "Card", "Karte", "Carte"}},
    {"bank_transfer", {"Bonifico", "Bank transfer", "Überweisung", "Virement"}},
    {"wallet", {"Wallet", "Wallet", "Wallet", "Portefeuille"}},
    {"credit", {"Credito", "Credit", "Guthaben", "Crédit"}},
    {"other", {"Altro", "Other", "Sonstiges", "Autre"}},
}};

constexpr std::array<Labels, 3> kSlots{{
    {"FULL", {"Giornata intera", "Full day", "Ganzer Tag", "Journée entière"}},
    {"AM", {"Mattina", "Morning", "Vormittag", "Matin"}},
    {"PM", {"Pomeriggio", "Afternoon", "Nachmittag", "Après-midi"}},
}};

// The non-blank texts, trimmed.
std::vector<std::string> nonEmpty(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (auto t : texts)
    if (auto s = TrimSpace(t); !s.empty()) out.emplace_back(s);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on text already written, not on position, so callers pass parts
    // without empty ones.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Works only on loaded data and reads nothing more. The establishment block of the print data is
// not carried into the document.
TicketDoc ticketDoc(const PrintData& d, std::string_view locale) {
  const auto& v = d.View;
  const auto& t = v.Ticket;
  TicketDoc doc;
  doc.Number = v.NumberLabel;
  doc.Entry = t.Kind == "entry";
  doc.Reprint = d.Reprint;
  doc.Voided = v.State == "voided";
  doc.Date = t.TicketDate;
  doc.IssuedAt = d.IssuedAt;
  doc.Zone = Localized(v.ZoneName, locale);
  doc.Spot = v.SpotLabel;
  doc.Holder = t.HolderName;
  if (!v.Slots.empty()) doc.Formula = SlotsLabel(locale, v.Slots);
  if (t.Kind == "sale") {
    doc.Pack = Localized(v.PackName, locale);
    doc.PackAmount = t.TotalAmount;
    // The pack's share is what the extras leave of the total: 3000 with one extra of 500 gives
    // 2500.
    for (const auto& e : v.Extras) doc.PackAmount -= e.Total;
  }
  // Entry items and extras share one list, entry items first. Going through pointers avoids
  // copying both vectors.
  for (const auto& items : {&v.EntryItems, &v.Extras})
    for (const auto& i : *items) doc.Extras.push_back({Localized(i.Name, locale), i.Quantity, i.Total});
  doc.Total = t.TotalAmount;
  for (const auto& line : v.VAT) {
    // A rate that is not a whole number of basis points gets no line: 10.5 gives 1050, but 10.125
    // would need 1012.5.
    auto [bp, exact] = line.Rate.BasisPoints();
    if (exact) doc.VAT.push_back({bp, line.Taxable, line.Tax});
  }
  doc.PaymentMethod = MethodLabel(locale, t.PaymentMethod);
  doc.BookingCode = v.BookingCode;
  doc.QRPayload = d.QRPayload;
  doc.Notes = d.FooterText;
  return doc;
}

}  // namespace

// The locale must match a key exactly here, unlike in languageOf. An empty text counts as missing,
// so the search moves on to Italian, then to the first text that is not empty.
std::string Localized(const store::I18nText& text, std::string_view locale) {
  if (auto it = text.find(std::string(locale)); it != text.end() && !it->second.empty()) return it->second;
  if (auto it = text.find("it"); it != text.end() && !it->second.empty()) return it->second;
  for (const auto& [_, s] : text)
    if (!s.empty()) return s;
  return "";
}

std::string MethodLabel(std::string_view locale, std::string_view method) { return labelOf(kMethods, locale, method); }

std::string SlotsLabel(std::string_view locale, std::string_view slots) { return labelOf(kSlots, locale, slots); }

std::string FormatAddress(const store::Address& a) {
  auto place = join(nonEmpty({a.PostalCode, a.City}), " ");
  // With no postal code and no city, place starts empty and the result would begin with a blank;
  // the trim leaves "(RN)".
  if (!a.Province.empty()) place = std::string(TrimSpace(place + " (" + a.Province + ")"));
  return join(nonEmpty({a.Street, place}), ", ");
}

// Reads through the querier it is given, so Reprint stays inside its own transaction. The format
// must have been checked by the caller.
PrintData Service::printData(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const Ticket& t, std::string_view format, bool reprint) const {
  PrintData d;
  d.View = LoadViews(ctx, q, scope, {t}).front();
  store::Establishment e =
      errors::Prefixed("ticketing: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  d.Format = std::string(format);
  d.QRPayload = t.GateToken;
  d.Reprint = reprint;
  d.IssuedAt = t.CreatedAt;
  d.Establishment.Name = e.Name;
  d.Establishment.Address = FormatAddress(e.Address);
  d.Establishment.LogoURL = e.Theme.LogoURL;
  try {
    auto org = store::GetOrganization(ctx, q, e.OrganizationID);
    d.Establishment.LegalName = org.Name;
    d.Establishment.VATNumber = org.VATNumber.value_or("");
  } catch (...) {
    // A ticket still prints without the legal block.
  }
  // Missing settings are no error: the footer stays empty and the format falls to the default.
  // Other failures are passed on with the prefix.
  const auto s = errors::Prefixed("ticketing: day-sale settings", [&] {
    return store::IfFound([&] { return store::GetDailySaleSettings(ctx, q, scope); });
  });
  if (s) {
    // The requested format wins. The stored one may be empty too, so the default below must come
    // after this.
    if (d.Format.empty()) d.Format = s->PrintFormat;
    d.FooterText = Localized(s->FooterText, e.DefaultLocale);
  }
  if (d.Format.empty()) d.Format = "thermal_80";
  return d;
}

PrintData Service::Print(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id, std::string_view format) const {
  validFormat(format);
  auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  auto t = ticketFound([&] { return store::GetTicket(ctx, *deps_.DB, scope, id); });
  // Printing here does not raise the count, so repeated calls give the same mark until Reprint has
  // run.
  return printData(ctx, *deps_.DB, scope, t, format, t.PrintCount > 0);
}

PrintData Service::Reprint(const Context& ctx, const auth::Principal* p, std::string_view ip,
                           std::string_view establishment, std::string_view id, std::string_view format) const {
  validFormat(format);
  auto scope = authorize(ctx, p, establishment, {"bookings.write"});
  PrintData out;
  // Lock, count, audit entry and reading share one transaction. The row lock makes parallel
  // reprints wait for each other, and a failure in any step undoes the count.
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto t = ticketFound([&] { return store::LockTicket(ctx, tx, scope, id); });
    const auto at = deps_.Clock->Now();
    t.PrintCount = store::IncrementTicketPrints(ctx, tx, scope, t.ID, at);
    // The ticket was read before the increment, so the copy in memory is brought up to date for
    // the view that is returned.
    t.Version += 1;
    t.UpdatedAt = at;
    // Records the format as requested: an empty one stays empty, even though printData resolves it
    // afterwards.
    record(ctx, tx, p, ip, "ticket.reprinted", t, scope,
           {{"print_count", t.PrintCount}, {"format", std::string(format)}});
    out = printData(ctx, tx, scope, t, format, true);
  });
  return out;
}

// Takes no principal and checks no permission, so the scope has to be authorized beforehand. A
// missing ticket surfaces as the store's own error, not as ErrTicketNotFound.
PrintableDoc Service::PrintableTicket(const Context& ctx, const store::EstablishmentScope& scope,
                                      std::string_view id) const {
  auto t = store::GetTicket(ctx, *deps_.DB, scope, id);
  auto d = printData(ctx, *deps_.DB, scope, t, "", t.PrintCount > 0);
  // Read again because the print data does not carry the default locale.
  store::Establishment e =
      errors::Prefixed("ticketing: establishment", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  PrintableDoc out;
  // All three must hold: a card sale, a later copy or a voided ticket leaves the drawer shut.
  out.OpenDrawer = t.PaymentMethod == "cash" && t.PrintCount == 0 && t.Status != "voided";
  out.Doc = ticketDoc(d, e.DefaultLocale);
  return out;
}

}  // namespace velmora::ticketing
