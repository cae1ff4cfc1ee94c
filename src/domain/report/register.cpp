// The agreements register: every agreement in use or in force over a period, grouped by the
// category of its beneficiaries, with an Italian text of its conditions and what it brought in.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/report/csv.h"
#include "domain/report/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/partners.h"
#include "store/pricing_rules.h"

namespace velmora::report {

// This order drives both the sorting of the entries and the sequence of the category totals.
const std::array<std::string_view, 6> kRegisterCategories = {"residents", "accommodation", "protected",
                                                             "companies", "associations",  "other"};

namespace {

// Position in the fixed order; an unknown code after every known one.
std::size_t categoryRank(std::string_view code) {
  auto it = std::find(kRegisterCategories.begin(), kRegisterCategories.end(), code);
  return static_cast<std::size_t>(it - kRegisterCategories.begin());
}

// A JSON document of the row, or null when it is empty or does not read.
nlohmann::json docOf(const store::JSON& j) {
  if (j.Empty()) return nullptr;
  auto doc = nlohmann::json::parse(j.Text(), nullptr, false);
  return doc.is_discarded() ? nlohmann::json(nullptr) : doc;
}

// Gives nothing unless the member is a JSON integer, so "5" or 5.0 counts as absent. The contains
// test must come first, because reading a missing key of a const object through [] is not allowed.
std::optional<std::int64_t> intMember(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number_integer()) return std::nullopt;
  return o[key].get<std::int64_t>();
}

// Writes the decimal the Italian way: 0.85 becomes 0,85.
std::string commaDecimal(const pricing::Decimal& d) {
  auto s = d.String();
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// The first source that answers wins: the agreement's own category, then that of its customer
// category, then one derived from the partner's kind. Empty categories are passed over, and
// whatever remains falls to "other".
std::string registerCategory(const store::Agreement& a, const RegisterSources& in) {
  if (a.RegisterCategory && !a.RegisterCategory->empty()) return *a.RegisterCategory;
  if (a.CustomerCategoryID) {
    auto c = in.Categories.find(*a.CustomerCategoryID);
    if (c != in.Categories.end() && !c->second.RegisterCategory.empty()) return c->second.RegisterCategory;
  }
  if (a.PartnerID) {
    auto p = in.Partners.find(*a.PartnerID);
    if (p == in.Partners.end()) return "other";
    const auto& kind = p->second.Kind;
    if (kind == "azienda") return "companies";
    if (kind == "associazione") return "associations";
    if (kind == "struttura_ricettiva") return "accommodation";
  }
  return "other";
}

}  // namespace

// Serves the category totals and the grand total alike; a new counter must be added here to reach
// either.
RegisterCounters& RegisterCounters::operator+=(const RegisterCounters& o) {
  Agreements += o.Agreements;
  Bookings += o.Bookings;
  SpotDays += o.SpotDays;
  People += o.People;
  Revenue += o.Revenue;
  Discount += o.Discount;
  return *this;
}

// A missing bound leaves that side open. Both ends are inclusive, so an agreement whose last day
// is the first day of the period still overlaps.
bool validityOverlaps(const store::Agreement& a, calendar::Date from, calendar::Date to) {
  if (a.ValidFrom && a.ValidFrom->After(to)) return false;
  if (a.ValidTo && a.ValidTo->Before(from)) return false;
  return true;
}

// No season asked for means no filter. Otherwise the id must be among the strings of the list;
// elements of other types are ignored.
bool inSeason(const store::Agreement& a, std::string_view season_id) {
  if (season_id.empty()) return true;
  auto doc = docOf(a.SeasonIDs);
  // An unreadable list names every season.
  if (!doc.is_array() || doc.empty()) return true;
  for (const auto& id : doc) {
    if (id.is_string() && id.get<std::string>() == season_id) return true;
  }
  return false;
}

std::string packName(const store::Pack& p) { return i18nName(p.Name, p.Code); }

// Returns an empty string when the action has nothing to say, such as an unknown type, a missing
// factor or a zero discount, and ConditionsText then leaves the phrase out.
std::string actionText(const pricing::Action& a) {
  if (a.Type == "multiply") {
    return a.Factor ? "Prezzo moltiplicato per " + commaDecimal(*a.Factor) : std::string();
  }
  if (a.Type == "free_days") return fmt::format("Ogni {} giorni, {} gratis", a.Every, a.Free);
  if (a.Type == "amount_off") {
    if (a.Amount == 0) return {};
    // An amount without a unit is taken per booking, whereas a fixed pack price without one is per
    // day.
    return fmt::format("Sconto di {} € {}", FormatEuro(a.Amount), amountPerLabels(a.Per.empty() ? "booking" : a.Per));
  }
  if (a.Type == "percent_off") {
    if (!a.Percent) return {};
    // The conversion only decides whether there is a percentage worth printing; the text shows the
    // decimal as it was given.
    auto [bp, ok] = a.Percent->BasisPoints();
    if (!ok || bp == 0) return {};
    return "Sconto del " + commaDecimal(*a.Percent) + "%";
  }
  return {};
}

// Builds the phrases in a fixed order: pack prices, action, scope, validity, quota, requirement,
// channels. Each part adds its phrase only when it has content, and the phrases are joined with ".
// ", so an agreement without conditions gives an empty text.
std::string ConditionsText(const store::Agreement& a, const std::map<std::string, std::string>& pack_names) {
  // Each document is read on its own: what cannot be read is left out, the rest still counts.
  pricing::Action action;
  std::vector<pricing::AgreementPackPrice> prices;
  std::optional<pricing::AgreementScope> scope;
  nlohmann::json quota, channels;
  try {
    // docOf already turns unparsable text into null; the try is for valid JSON whose members do
    // not fit the type.
    if (auto d = docOf(a.Action); d.is_object()) action = d.get<pricing::Action>();
  } catch (const std::exception&) {
    action = {};
  }
  try {
    if (auto d = docOf(a.PackPrices); d.is_array()) prices = d.get<std::vector<pricing::AgreementPackPrice>>();
  } catch (const std::exception&) {
    prices.clear();
  }
  try {
    if (auto d = docOf(a.Scope); d.is_object()) scope = d.get<pricing::AgreementScope>();
  } catch (const std::exception&) {
    scope.reset();
  }
  // Quota and channels stay raw JSON and are checked member by member below, so they need no try.
  quota = docOf(a.Quota);
  channels = docOf(a.Channels);

  std::vector<std::string> phrases;
  auto nameOf = [&](const std::string& id) -> std::optional<std::string> {
    auto it = pack_names.find(id);
    if (it == pack_names.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& p : prices) {
    // A price for a pack without a known name is still printed, with "pack" in place of the name.
    phrases.push_back(fmt::format("Prezzo fisso {}: {} € {}", nameOf(p.PackID).value_or("pack"), FormatEuro(p.Amount),
                                  amountPerLabels(p.Per.empty() ? "day" : p.Per)));
  }
  // Where packs have fixed prices, the action is worded as applying to the other packs.
  if (auto t = actionText(action); !t.empty()) phrases.push_back(prices.empty() ? t : t + " sugli altri pack");
  if (scope) {
    if (!scope->PackIDs.empty()) {
      std::vector<std::string> names;
      for (const auto& id : scope->PackIDs) {
        if (auto n = nameOf(id)) names.push_back(*n);
      }
      // Sorting by name makes the text independent of the order of the ids in the document.
      std::sort(names.begin(), names.end());
      phrases.push_back("Solo per: " + fmt::to_string(fmt::join(names, ", ")));
    }
    // Extras are mentioned only when a scope was read; without one the text says nothing about
    // them.
    phrases.push_back(scope->ApplyToExtras ? "Anche sugli extra" : "Extra esclusi");
  }
  if (a.ValidFrom && a.ValidTo) {
    phrases.push_back(fmt::format("Valida dal {} al {}", dayLabel(*a.ValidFrom), dayLabel(*a.ValidTo)));
  } else if (a.ValidFrom) {
    phrases.push_back("Valida dal " + dayLabel(*a.ValidFrom));
  } else if (a.ValidTo) {
    phrases.push_back("Valida fino al " + dayLabel(*a.ValidTo));
  }
  if (quota.is_object()) {
    // A maximum of 0 is printed, while a reservation of 0 below is left out.
    if (auto max = intMember(quota, "max_per_day")) {
      phrases.push_back(fmt::format("Massimo {} postazioni per mezza giornata", *max));
    }
    if (auto reserved = intMember(quota, "reserved_per_day"); reserved && *reserved > 0) {
      // Without a release figure the text says 3 days.
      phrases.push_back(fmt::format("{} postazioni riservate fino a {} giorni prima", *reserved,
                                    intMember(quota, "release_days_before").value_or(3)));
    }
  }
  if (!a.Requirement.empty()) phrases.push_back("Requisito: " + a.Requirement);
  if (channels.is_array() && !channels.empty()) {
    std::vector<std::string> labels;
    for (const auto& c : channels) {
      if (c.is_string()) labels.push_back(agreementChannelLabels(c.get<std::string>()));
    }
    phrases.push_back("Canali: " + fmt::to_string(fmt::join(labels, ", ")));
  }
  return fmt::to_string(fmt::join(phrases, ". "));
}

// Names who benefits. For a target other than partner or customer category, the partner's name is
// used if there is one, otherwise the wording for single customers.
std::string registerRecipients(std::string_view target, std::string_view partner_name,
                               std::string_view category_name) {
  if (target == "partner") return "Ospiti di " + std::string(partner_name);
  if (target == "customer_category") return std::string(category_name);
  return partner_name.empty() ? std::string("Singoli clienti") : std::string(partner_name);
}

// Works in two passes: the bookings are first summed by agreement id, then each agreement is
// matched with its sums. It reads no store and no clock; the caller adds the establishment's
// details afterwards.
report::AgreementsRegister BuildAgreementsRegister(const RegisterSources& in) {
  report::AgreementsRegister r;
  r.Period = in.Period;
  r.SeasonID = in.SeasonID;
  r.GeneratedAt = in.GeneratedAt;

  std::map<std::string, RegisterCounters> used;
  for (const auto& b : in.Bookings) {
    if (!b.AgreementID) continue;
    auto& c = used[*b.AgreementID];
    c.Bookings += 1;
    c.People += b.PartyAdults.value_or(0) + b.PartyChildren.value_or(0);
    // The same count as in the partners' report: days inside the period times units, with at least
    // one unit.
    c.SpotDays += overlapDays(b.StartsOn, b.EndsOn, in.Period.From, in.Period.To) * std::max<std::int64_t>(1, b.Units);
    c.Revenue += b.TotalAmount;
    c.Discount += AgreementDiscount(b.Price());
  }

  std::map<std::string, RegisterCounters> totals;
  for (const auto& a : in.Agreements) {
    auto u = used.find(a.ID);
    // Bookings in the period are enough to list an agreement, even one now inactive, expired or of
    // another season. Without bookings it must be active, valid on some day of the period and in
    // the season asked for.
    if (u == used.end() &&
        !(a.Active && validityOverlaps(a, in.Period.From, in.Period.To) && inSeason(a, in.SeasonID))) {
      continue;
    }
    RegisterEntry e;
    // Copies the counters into the entry's base part. This also overwrites Agreements, which the
    // first pass leaves alone, so the line setting it to 1 must come after.
    if (u != used.end()) static_cast<RegisterCounters&>(e) = u->second;
    e.Agreements = 1;
    e.AgreementID = a.ID;
    e.Name = a.Name;
    e.Code = a.Code.value_or("");
    e.Target = a.Target.value_or("");
    e.ValidFrom = a.ValidFrom;
    e.ValidTo = a.ValidTo;
    e.PartnerName = a.PartnerName;
    if (a.PartnerID) {
      // The name in the partner record takes precedence; the one held by the agreement remains
      // only when the partner is not found.
      if (auto p = in.Partners.find(*a.PartnerID); p != in.Partners.end()) e.PartnerName = p->second.Name;
    }
    if (a.CustomerCategoryID) {
      if (auto c = in.Categories.find(*a.CustomerCategoryID); c != in.Categories.end()) {
        e.CustomerCategoryName = c->second.Name;
      }
    }
    e.RegisterCategory = registerCategory(a, in);
    e.ConditionsText = ConditionsText(a, in.PackNames);
    totals[e.RegisterCategory] += e;
    r.Totals += e;
    // The move comes last because both totals still read the entry.
    r.Entries.push_back(std::move(e));
  }
  // Orders by category rank, then by name; equal names keep the order of the incoming agreements.
  std::stable_sort(r.Entries.begin(), r.Entries.end(), [](const RegisterEntry& x, const RegisterEntry& y) {
    auto rx = categoryRank(x.RegisterCategory), ry = categoryRank(y.RegisterCategory);
    if (rx != ry) return rx < ry;
    return x.Name < y.Name;
  });
  for (auto code : kRegisterCategories) {
    auto t = totals.find(std::string(code));
    // A category without entries gets no total row.
    if (t == totals.end()) continue;
    RegisterCategoryTotal row;
    static_cast<RegisterCounters&>(row) = t->second;
    row.RegisterCategory = std::string(code);
    r.ByCategory.push_back(std::move(row));
  }
  return r;
}

report::AgreementsRegister Service::AgreementsRegister(const Context& ctx, const auth::Principal* p,
                                                       std::string_view establishment, std::string season_id,
                                                       calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  auto period = NewPeriod(from, to);
  auto est = errors::Prefixed("report", [&] { return store::GetEstablishment(ctx, *deps_.DB, e.es); });
  int year = 0;
  // The season only filters agreements that have no bookings and supplies the year shown; the days
  // covered come from the from and to arguments.
  if (!season_id.empty()) {
    // A season of another establishment is answered like a missing one.
    year = store::NotFoundAs(errSubjectNotFound, "report",
                             [&] { return store::PricingGetSeason(ctx, *deps_.DB, e.es, season_id).Year; });
  }
  RegisterSources in;
  errors::Prefixed("report", [&] {
    in.Agreements = store::ListAllAgreements(ctx, *deps_.DB, e.es);
    // The key is copied from x.ID before x is moved into the value, since std::move itself moves
    // nothing and the pair builds its first member first.
    for (auto& x : store::ListAllPartners(ctx, *deps_.DB, e.es)) in.Partners.emplace(x.ID, std::move(x));
    for (auto& x : store::ListCustomerCategories(ctx, *deps_.DB, e.es, std::nullopt)) {
      in.Categories.emplace(x.ID, std::move(x));
    }
    for (const auto& x : store::ListAllPacks(ctx, *deps_.DB, e.es)) in.PackNames.emplace(x.ID, packName(x));
    store::AffiliationReportFilter f;
    f.From = period.From;
    f.To = period.To;
    f.WithAgreement = true;
    in.Bookings = store::ReportAffiliationBookings(ctx, *deps_.DB, e.es, f);
  });
  in.Period = period;
  in.SeasonID = season_id;
  in.GeneratedAt = deps_.Clock->Now();
  auto r = BuildAgreementsRegister(in);
  r.EstablishmentName = est.Name;
  r.SeasonYear = year;
  try {
    auto org = store::GetOrganization(ctx, *deps_.DB, e.es.OrganizationID());
    // The legal name is filled only when it differs from the establishment's name, so the same
    // name is not given twice.
    if (org.Name != est.Name) r.EstablishmentLegalName = org.Name;
    r.EstablishmentVATNumber = org.VATNumber.value_or("");
  } catch (const std::exception&) {
    // Without its organisation the register still stands, with no legal name or VAT number.
  }
  return r;
}

report::PrintContext Service::PrintContext(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment) const {
  auto e = open(ctx, p, establishment);
  report::PrintContext pc;
  pc.Establishment = errors::Prefixed("report", [&] { return store::GetEstablishment(ctx, *deps_.DB, e.es); });
  try {
    // A failed read leaves the organisation empty and the call goes on, while a failure to read
    // the establishment above ends it.
    pc.Organization = store::GetOrganization(ctx, *deps_.DB, e.es.OrganizationID());
  } catch (const std::exception&) {
    pc.Organization.reset();
  }
  pc.Location = e.loc;
  return pc;
}

// Each row has twelve cells: seven leading ones from the caller and five figures added by the
// helper. Entries and totals share it, so the figures stay in the same columns.
void WriteAgreementsRegisterCSV(std::ostream& out, const report::AgreementsRegister& r) {
  CSVWriter w(out);
  w.Row({"Categoria", "Convenzione", "Codice", "Destinatari", "Condizioni", "Dal", "Al", "Prenotazioni",
         "Giorni-postazione", "Persone", "Incasso", "Sconto concesso"});
  auto figures = [](const RegisterCounters& c, std::vector<std::string> head) {
    // The elements of a braced list are const, so v is a copy that can then be moved into the row.
    for (auto v : {count(c.Bookings), count(c.SpotDays), count(c.People), FormatEuro(c.Revenue),
                   FormatEuro(c.Discount)}) {
      head.push_back(std::move(v));
    }
    return head;
  };
  for (const auto& e : r.Entries) {
    w.Row(figures(e, {registerCategoryLabels(e.RegisterCategory), text(e.Name), text(e.Code),
                      text(registerRecipients(e.Target, e.PartnerName, e.CustomerCategoryName)),
                      text(e.ConditionsText), e.ValidFrom ? dayLabel(*e.ValidFrom) : std::string(),
                      e.ValidTo ? dayLabel(*e.ValidTo) : std::string()}));
  }
  auto agreements = [](const RegisterCounters& c) { return count(c.Agreements) + " convenzioni"; };
  for (const auto& t : r.ByCategory) {
    // The number of agreements goes under "Convenzione", and five blanks fill the columns up to
    // "Al".
    w.Row(figures(t, {"Totale " + registerCategoryLabels(t.RegisterCategory), agreements(t), "", "", "", "", ""}));
  }
  w.Row(figures(r.Totals, {"Totale generale", agreements(r.Totals), "", "", "", "", ""}));
  w.Flush();
}

}  // namespace velmora::report
