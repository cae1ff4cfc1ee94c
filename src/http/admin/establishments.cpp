// Establishment create and update, and the establishment record both ways.
#include "http/admin/establishments.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pricing/settings.h"
#include "http/admin/access_handlers.h"

namespace velmora::http::admin {
namespace {

// Converts establishments between their stored form and the API record, and serves their creation
// and update. On the way out, empty stored texts become absent members and the settings document
// is decoded through a small cache per thread. On the way in, an update is first checked as a
// whole: faults from decoding and from the settings are gathered into one validation error, and
// only an input without any reaches the service. Both handlers answer with the record built by
// EstablishmentToAPI, whose version also goes into the header.
template <class E>
std::optional<E> nonEmptyEnum(const std::string& s) {
  // An empty stored text means the choice was not made, so the member is left out rather than sent
  // as an enum value without a name.
  if (s.empty()) return std::nullopt;
  return E(s);
}

api::EstablishmentSettings SettingsToAPI(const establishment::Settings& s) {
  api::EstablishmentSettings out;
  const auto& p = s.Pricing;
  out.pricing.default_vat_rate_bp = p.DefaultVATRateBP;
  // The factor travels as decimal text, such as "0.5", so it does not pass through a binary
  // floating point number.
  out.pricing.half_day_factor = p.HalfDayFactor.String();
  out.pricing.rounding = api::Rounding(p.Rounding);
  // Empty lists are left out of the record instead of being sent as [].
  if (!p.LocalHolidays.empty()) out.pricing.local_holidays = p.LocalHolidays;
  if (!p.RecurringLocalHolidays.empty()) {
    auto& days = out.pricing.recurring_local_holidays.emplace();
    for (const auto& md : p.RecurringLocalHolidays) {
      char buf[16];
      // Month 6 and day 2 give "06-02", five characters and the terminator. Should larger numbers
      // occur, snprintf cuts the text at the buffer's size instead of writing past it.
      std::snprintf(buf, sizeof buf, "%02u-%02u", md.Month, md.Day);
      days.emplace_back(buf);
    }
  }
  // A rule the API record cannot hold is left at its zero value rather than failing the read.
  (void)ConvertJSON(s.DefaultPolicy, out.default_policy);
  if (!s.FiscalDriver.empty()) out.fiscal = api::FiscalSettings{s.FiscalDriver};
  return out;
}

// Every establishment answer carries its settings, and decoding the stored document is most of
// the work of a read. Each thread keeps the records of the last few documents it decoded, keyed
// by their exact text (and the currency they are read with): a changed document is another key,
// so nothing needs invalidating. Outsized documents are decoded every time.
constexpr std::size_t kSettingsCacheEntries = 16;
// 16 << 10 is 16384 bytes. With 16 entries, the document texts held by one thread stay within 256
// KiB, not counting the decoded records.
constexpr std::size_t kSettingsCacheMaxText = 16u << 10;

api::EstablishmentSettings DecodeSettings(const store::JSON& doc, std::string_view currency) {
  establishment::Settings settings;
  try {
    settings = establishment::ParseSettings(doc, currency);
  } catch (const establishment::SettingsReadError& err) {
    // A document that cannot be read still yields a record, built from the defaults the error
    // carries, so one bad document does not make the establishment unreadable. Other exceptions
    // pass through.
    settings = err.Defaults();
  }
  return SettingsToAPI(settings);
}

api::EstablishmentSettings SettingsRecord(const store::JSON& doc, std::string_view currency) {
  const std::string& text = doc.Text();
  // The limit is inclusive: a text of exactly 16384 bytes is still cached.
  if (text.size() > kSettingsCacheMaxText) return DecodeSettings(doc, currency);
  struct Entry {
    std::string currency;
    std::string text;
    api::EstablishmentSettings record;
  };
  // Being thread_local, the cache needs no lock, at the price of each thread decoding a document
  // for itself the first time.
  thread_local std::vector<Entry> cache;
  thread_local std::size_t next = 0;
  for (const auto& e : cache) {
    // Both parts of the key must match, since the same text read with another currency may give
    // another record. The caller gets a copy, so changing it leaves the cached one alone.
    if (e.text == text && e.currency == currency) return e.record;
  }
  // Decoding happens before the cache is touched, so an exception here leaves the entries and next
  // as they were.
  Entry e{std::string(currency), text, DecodeSettings(doc, currency)};
  // The copy has to be taken now, because e is moved into the cache just below.
  auto record = e.record;
  if (cache.size() < kSettingsCacheEntries) {
    cache.push_back(std::move(e));
  } else {
    // Once full, the slots are overwritten in turn: after slot 15, (15 + 1) % 16 brings next back
    // to 0. A hit does not move an entry, so the one replaced is the oldest inserted, not the
    // least recently used.
    cache[next] = std::move(e);
    next = (next + 1) % kSettingsCacheEntries;
  }
  return record;
}

std::string TextOf(const std::optional<std::string>& s) { return s.value_or(""); }

template <class E>
std::string EnumText(const std::optional<E>& e) {
  // The reverse of nonEmptyEnum: a choice left out is stored as an empty text.
  return e ? std::string(e->Value()) : std::string();
}

store::Address AddressFromAPI(const api::Address& a) {
  // Filled by position as street, city, province, postal code, country. EstablishmentToAPI lists
  // the same members in another order, so do not copy one order into the other.
  return store::Address{TextOf(a.street), TextOf(a.city), TextOf(a.province), TextOf(a.postal_code),
                        TextOf(a.country)};
}

}  // namespace

api::Theme ThemeToAPI(const store::Theme& t) {
  api::Theme out;
  out.logo_url = NonEmpty(t.LogoURL);
  out.primary_color = NonEmpty(t.PrimaryColor);
  out.accent_color = NonEmpty(t.AccentColor);
  out.font_family = nonEmptyEnum<api::ThemeFontFamily>(t.FontFamily);
  out.radius = nonEmptyEnum<api::ThemeRadius>(t.Radius);
  out.map_kit = nonEmptyEnum<api::ThemeMapKit>(t.MapKit);
  out.show_prices_on_map = t.ShowPricesOnMap;
  out.hide_header_in_embed = t.HideHeaderInEmbed;
  if (!t.CustomTexts.empty()) out.custom_texts = t.CustomTexts;
  return out;
}

api::Establishment EstablishmentToAPI(const store::Establishment& e) {
  api::Establishment out;
  out.id = e.ID;
  out.organization_id = e.OrganizationID;
  out.slug = e.Slug;
  out.name = e.Name;
  out.timezone = e.Timezone;
  out.currency = e.Currency;
  out.default_locale = e.DefaultLocale;
  out.enabled_locales = e.EnabledLocales;
  out.contact_email = e.ContactEmail;
  out.contact_phone = e.ContactPhone;
  // Designated initializers must follow the declaration order of api::Address, which is why the
  // city comes first here.
  out.address = api::Address{.city = NonEmpty(e.Address.City),
                             .country = NonEmpty(e.Address.Country),
                             .postal_code = NonEmpty(e.Address.PostalCode),
                             .province = NonEmpty(e.Address.Province),
                             .street = NonEmpty(e.Address.Street)};
  if (e.Geo) out.geo = api::Geo{.lat = e.Geo->Lat, .lon = e.Geo->Lon};
  out.concession_ref = e.ConcessionRef;
  out.booking_enabled = e.BookingEnabled;
  out.allowed_embed_origins = e.AllowedEmbedOrigins;
  out.theme = ThemeToAPI(e.Theme);
  // The currency goes along because the settings are read with it and it is part of the cache key.
  out.settings = SettingsRecord(e.Settings, e.Currency);
  out.archived_at = e.ArchivedAt;
  // Instants are system_clock time points: already UTC.
  out.created_at = e.CreatedAt;
  out.updated_at = e.UpdatedAt;
  // The record shows at least version 1, so a stored 0 appears as 1. The handlers take the
  // header's version from this member, which keeps header and body equal.
  out.version = e.Version < 1 ? 1 : e.Version;
  return out;
}

// Builds a complete theme, not a patch: a member left out becomes empty, so sending only a new
// colour also clears the logo.
store::Theme ThemeFromAPI(const api::Theme& t) {
  store::Theme out;
  out.LogoURL = TextOf(t.logo_url);
  out.PrimaryColor = TextOf(t.primary_color);
  out.AccentColor = TextOf(t.accent_color);
  out.FontFamily = EnumText(t.font_family);
  out.Radius = EnumText(t.radius);
  out.MapKit = EnumText(t.map_kit);
  out.ShowPricesOnMap = t.show_prices_on_map;
  out.HideHeaderInEmbed = t.hide_header_in_embed;
  if (t.custom_texts) out.CustomTexts = *t.custom_texts;
  return out;
}

namespace {

// Names each member of a settings change that is missing or does not convert, since the change
// replaces the settings whole; missing are the members the decoding found left out (faults).
void checkSettings(const api::EstablishmentSettings& given, const std::vector<api::MemberFault>& faults,
                   configerr::ValidationError& errs) {
  // Only a fault with the message for a required member counts as missing. Other faults on the
  // same member are added later by establishmentUpdateFromAPI.
  auto missing = [&](std::string_view member) {
    return std::ranges::any_of(faults, [&](const api::MemberFault& f) {
      return f.member == member && f.message == api::kRequiredMember;
    });
  };
  // When pricing is absent as a whole, one error is enough; its three members are not reported one
  // by one.
  if (missing("settings.pricing")) {
    errs.Add("settings.pricing", "Obbligatorio, con default_vat_rate_bp, half_day_factor e rounding.");
  } else {
    static constexpr std::pair<const char*, const char*> kRequired[] = {
        {"default_vat_rate_bp", "Obbligatorio: l'aliquota IVA predefinita in punti base (2200 per il 22 %)."},
        {"half_day_factor", "Obbligatorio: la quota del prezzo del giorno per mezza giornata, come testo decimale "
                            "(es. \"0.5\")."},
        {"rounding", "Obbligatorio: none, euro o fifty_cents."},
    };
    for (const auto& [name, message] : kRequired) {
      if (missing(std::string("settings.pricing.") + name)) errs.Add(std::string("settings.pricing.") + name, message);
    }
    // Each member through the same reader as the whole, alone, so that a refusal names it.
    auto converts = [](const char* name, const api::Json& value) {
      // The result is thrown away: all that matters is whether the reader accepts an object
      // holding this single member.
      pricing::Settings ignored;
      try {
        pricing::from_json(api::Json{{name, value}}, ignored);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    // A factor left out has already been reported above, and checking its empty value as well
    // would name the same member twice.
    if (!missing("settings.pricing.half_day_factor") && !converts("half_day_factor", given.pricing.half_day_factor)) {
      errs.Add("settings.pricing.half_day_factor", "Numero decimale non valido (es. \"0.5\").");
    }
    const auto& days = given.pricing.recurring_local_holidays;
    // The test of days comes first, so an absent list ends the loop before its size is read.
    // Indexes count from zero: a wrong third entry is reported as recurring_local_holidays[2].
    for (std::size_t i = 0; days && i < days->size(); ++i) {
      // The reader expects a list, so the single entry is wrapped in one; this is what lets the
      // error name its index.
      if (!converts("recurring_local_holidays", api::Json::array({(*days)[i]}))) {
        errs.Add("settings.pricing.recurring_local_holidays[" + std::to_string(i) + "]", "Ricorrenza non valida (MM-GG).");
      }
    }
  }
  // Left out, the stored rules would silently give way to the built-in ones.
  if (missing("settings.default_policy")) {
    errs.Add("settings.default_policy",
             "Obbligatorio: le regole di prenotazione predefinite, come lette ({} per quelle di base).");
  } else {
    auto s = establishment::DefaultSettings();
    try {
      // s is a scratch copy of the defaults. The policy is written back to JSON and read by the
      // domain's own reader, so it is judged by the rules that apply to the whole settings.
      establishment::from_json(api::Json{{"default_policy", api::WriteJSON(given.default_policy)}}, s);
    } catch (const std::exception&) {
      errs.Add("settings.default_policy", "Regole di prenotazione non valide.");
    }
  }
}

// The dot is part of the prefix, so a member whose name merely begins with "settings" is not taken
// for one inside it.
bool InSettings(const api::MemberFault& f) { return f.member.starts_with("settings.") || f.member == "settings"; }

}  // namespace

establishment::UpdateInput establishmentUpdateFromAPI(const api::EstablishmentUpdate& u,
                                                      const std::vector<api::MemberFault>& faults) {
  configerr::ValidationError errs;
  for (const auto& f : faults) {
    // Faults outside the settings are reported as they are; those inside wait, so that they can
    // follow the general "settings" error below.
    if (!InSettings(f)) errs.Add(f.member, f.message);
  }
  establishment::UpdateInput in;
  // These optionals are passed on unchanged, so a member left out stays absent in the input
  // instead of becoming an empty value.
  in.Name = u.name;
  in.Slug = u.slug;
  in.Timezone = u.timezone;
  in.Currency = u.currency;
  in.DefaultLocale = u.default_locale;
  in.ContactEmail = u.contact_email;
  in.ContactPhone = u.contact_phone;
  in.ConcessionRef = u.concession_ref;
  in.EnabledLocales = u.enabled_locales;
  in.AllowedEmbedOrigins = u.allowed_embed_origins;
  in.BookingEnabled = u.booking_enabled;
  in.Archived = u.archived;
  // An address is replaced whole: one sent with only a city arrives with its other parts empty.
  if (u.address) in.Address = AddressFromAPI(*u.address);
  if (u.geo) in.Geo = store::Geo{u.geo->lat, u.geo->lon};
  if (u.theme) in.Theme = ThemeFromAPI(*u.theme);
  if (u.settings) {
    // Through the shared JSON names, over the defaults so that a rule left out keeps its
    // default; a value of the wrong form refuses the whole member, and each member at fault is
    // named after it.
    configerr::ValidationError named;
    checkSettings(*u.settings, faults, named);
    // Other faults within the settings (a text with a NUL, an amount out of bounds) as decoded.
    for (const auto& f : faults) {
      if (InSettings(f) && f.message != api::kRequiredMember) named.Add(f.member, f.message);
    }
    auto s = establishment::DefaultSettings();
    // The whole document is converted only when no member was named at fault. It may still fail as
    // a whole, and then the general message stands alone.
    bool converted = named.Empty();
    if (converted) {
      try {
        establishment::from_json(api::WriteJSON(*u.settings), s);
      } catch (const std::exception&) {
        converted = false;
      }
    }
    if (!converted) {
      // The general error comes first and the members at fault after it. A missing rounding, for
      // example, gives "settings" and then "settings.pricing.rounding".
      errs.Add("settings", kBadSettings);
      for (const auto& f : named.Fields()) errs.Add(f.Field, f.Message);
    }
    in.Settings = std::move(s);
  }
  // After a failed conversion in.Settings may hold defaults or a partly read value. Throwing here,
  // before the return, keeps such an input from reaching Update.
  errs.ThrowIfAny();
  return in;
}

// ---- Handlers -----------------------------------------------------------------------------

void AccessHandlers::CreateEstablishment(ResponseWriter& w, Request& r, api::CreateEstablishmentParams) {
  if (!Establishments) return notImplemented(w, r);
  run(w, r, [&] {
    api::EstablishmentCreate body;
    if (!decode(w, r, body)) return;
    establishment::CreateInput in;
    // Unlike the update, creation turns optional texts left out into empty ones, so the service
    // sees no difference between absent and empty.
    in.OrganizationID = TextOf(body.organization_id);
    in.Slug = body.slug;
    in.Name = body.name;
    in.Timezone = TextOf(body.timezone);
    in.Currency = TextOf(body.currency);
    in.DefaultLocale = TextOf(body.default_locale);
    in.EnabledLocales = body.enabled_locales;
    in.ContactEmail = TextOf(body.contact_email);
    in.ContactPhone = TextOf(body.contact_phone);
    if (body.address) in.Address = AddressFromAPI(*body.address);
    in.IP = requestInfo(r)->ClientIP;
    auto out = EstablishmentToAPI(Establishments->Create(r.ctx, principalOf(r).get(), in));
    writeVersioned(w, 201, out.version, out);
  });
}

void AccessHandlers::UpdateEstablishment(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::UpdateEstablishmentParams params) {
  if (!Establishments) return notImplemented(w, r);
  run(w, r, [&] {
    // The header is parsed before the body is read and handed on below; the comparison with the
    // stored version is left to Update.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::EstablishmentUpdate body;
    std::vector<api::MemberFault> faults;
    // Faults in single members are collected here instead of ending the request, so that
    // establishmentUpdateFromAPI can report them together with those of the settings. A false
    // result ends the call.
    if (!decodeKeepingFaults(w, r, body, faults)) return;
    auto in = establishmentUpdateFromAPI(body, faults);
    in.IfMatch = if_match;
    in.IP = requestInfo(r)->ClientIP;
    auto out = EstablishmentToAPI(Establishments->Update(r.ctx, principalOf(r).get(), establishmentId, in));
    writeVersioned(w, 200, out.version, out);
  });
}

}  // namespace velmora::http::admin
