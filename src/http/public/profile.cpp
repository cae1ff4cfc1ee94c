// The public establishment profile and the booking page's meta.
#include "http/public/profile.h"

#include <map>

#include "core/text.h"
#include "domain/checkout/service.h"
#include "ext/ext.h"
#include "http/admin/establishments.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

// The views point at string literals, so a row owns no text and stays valid for the whole run.
struct LocaleRow {
  std::string_view Title, Description, OpenGraph;
};

// Built on the first call and shared afterwards. The "it" row must stay: PageMetaOf falls back to
// it and reads it without a further check.
const std::map<std::string, LocaleRow, std::less<>>& localeRows() {
  static const std::map<std::string, LocaleRow, std::less<>> rows{
      {"it", {"Prenota il tuo posto in spiaggia", "Prenota online il tuo posto in spiaggia, senza commissioni.", "it_IT"}},
      {"en", {"Book your spot on the beach", "Book your beach spot online, commission-free.", "en_GB"}},
      {"de", {"Buchen Sie Ihren Platz am Strand", "Buchen Sie Ihren Strandplatz online, provisionsfrei.", "de_DE"}},
      {"fr", {"Réservez votre place à la plage", "Réservez votre place à la plage en ligne, sans commission.", "fr_FR"}},
  };
  return rows;
}

// Scheme and Host are lowercased; Host keeps its port, and Rest keeps its case and its leading
// "/", "?" or "#". UserInfo records that a part ending in "@" was cut off the authority.
struct URLParts {
  std::string Scheme, Host, Rest;
  bool UserInfo = false;
};

// scheme "://" authority [rest]; nullopt when the text has no such form.
std::optional<URLParts> splitURL(std::string_view s) {
  const auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts u;
  u.Scheme = ToLowerASCII(s.substr(0, colon));
  for (char c : u.Scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  auto rest = s.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  u.Rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last "@" counts, so "a@b@host" leaves "host". The caller decides what user info means:
  // absoluteLogo refuses it, trimOrigin just goes on without it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = true;
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>') {
      return std::nullopt;
    }
  }
  u.Host = ToLowerASCII(authority);
  return u;
}

// One path segment, percent-escaped.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read unsigned so that both halves index kHex within 0 to 15. "è" is the bytes C3 A8
  // and becomes "%C3%A8"; a "/" becomes "%2F" and cannot open a second segment.
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Code points of UTF-8 text.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of "è" add
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts just before the lead byte of code point n + 1, so no character is split: one rune of "èa"
// is the two bytes of "è". Shorter text comes back whole. The result is a view into s and must not
// outlive it.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// A fixed ASCII set, independent of the C locale; std::isspace would also be undefined for
// negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string trimOrigin(std::string_view address) {
  const auto u = splitURL(TrimSpace(address));
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) return "";
  return u->Scheme + "://" + u->Host;
}

// The scheme is http unless the request info says HTTPS; the host is the Host header as sent, port
// included. BookingPageMeta calls this only after the resolver has designated the page's slug.
std::string requestOrigin(const api::Request& r) {
  const auto info = admin::requestInfo(r);
  const std::string scheme = info && info->HTTPS ? "https" : "http";
  std::string host(r.headers.Get("Host").value_or(""));
  // The host ends up inside the page's addresses, so a missing one, or one with a slash, quote,
  // space or angle bracket, is replaced as a whole rather than repaired.
  if (host.empty() || host.find_first_of("/\\ \"'<>") != std::string::npos) host = "localhost";
  return scheme + "://" + host;
}

// An empty result means no usable logo, and PageMetaOf then takes its default image. Only a path
// on this site or an https address without user info is accepted.
std::string absoluteLogo(std::string_view logo, std::string_view origin) {
  logo = TrimSpace(logo);
  if (logo.empty()) return "";
  // "/m/logo.png" is joined to the origin. "//cdn.example/logo.png" would name another host, so it
  // goes on to splitURL, which refuses it for want of a scheme.
  if (logo.starts_with('/') && !logo.starts_with("//")) return std::string(origin) + std::string(logo);
  const auto u = splitURL(logo);
  if (!u || u->Scheme != "https" || u->Host.empty() || u->UserInfo) return "";
  return "https://" + u->Host + u->Rest;
}

// Empty when the theme has no intro for exactly this locale; no other locale is tried.
std::string introText(const establishment::Public& e, std::string_view locale) {
  const auto l = e.Theme.CustomTexts.find(std::string(locale));
  if (l == e.Theme.CustomTexts.end()) return "";
  const auto t = l->second.find("intro");
  if (t == l->second.end()) return "";
  std::string out;
  // A run of whitespace is only remembered here and written as one space before the next visible
  // character, so leading and trailing runs vanish: "  a \n b " becomes "a b".
  bool gap = false;
  for (char c : t->second) {
    if (isSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  if (runeCount(out) <= 200) return out;
  // 199 code points plus the ellipsis keep the limit of 200: a text of 200 is returned whole, one
  // of 201 is cut.
  std::string cut(firstRunes(out, 199));
  while (!cut.empty() && isSpace(cut.back())) cut.pop_back();
  return cut + "…";
}

statics::PageMeta PageMetaOf(const establishment::Public& e, std::string_view origin) {
  std::string locale = e.DefaultLocale;
  auto row = localeRows().find(locale);
  if (row == localeRows().end()) {
    // The locale itself is replaced, not just the row, so that title, intro and Lang agree: with a
    // default of "es" the intro is looked up under "it" too.
    locale = "it";
    row = localeRows().find(locale);
  }
  statics::PageMeta m;
  m.Title = e.Name + " – " + std::string(row->second.Title);
  m.Description = introText(e, locale);
  if (m.Description.empty()) m.Description = row->second.Description;
  m.SiteName = e.Name;
  m.URL = std::string(origin) + "/b/" + escapeSegment(e.Slug);
  m.Locale = row->second.OpenGraph;
  m.Lang = locale;
  m.Image = absoluteLogo(e.Theme.LogoURL, origin);
  if (m.Image.empty()) {
    m.Image = std::string(origin) + "/b/og-image.png";
    // The size is stated for the default image only; nothing here measures a logo.
    m.ImageWidth = 1200;
    m.ImageHeight = 630;
  }
  return m;
}

// The base address is reduced once, here, and the returned function shares ownership of the
// services, so they live as long as it does. It answers nullopt instead of throwing for standard
// exceptions.
statics::MetaSource BookingPageMeta(std::shared_ptr<establishment::Service> profiles,
                                    std::shared_ptr<ext::TenantResolver> resolver, std::string base_url,
                                    std::shared_ptr<Logger> log) {
  const auto base = trimOrigin(base_url);
  return [profiles, resolver, base, log](const api::Request& r, const std::string& slug) -> std::optional<statics::PageMeta> {
    if (!profiles) return std::nullopt;
    std::string origin = base;
    try {
      if (resolver) {
        const auto designated = resolver->ResolveSlug(r.ctx, r.View(0));
        // A host designated for another establishment gets no meta for this slug. A host that
        // designates none still does, under the base address.
        if (designated && *designated != slug) return std::nullopt;
        // Only a host the resolver knows may name the page's address.
        if (designated) origin = requestOrigin(r);
      }
      return PageMetaOf(profiles->GetPublic(r.ctx, slug), origin);
    } catch (const std::exception& e) {
      // An unknown establishment or a request already over is an ordinary outcome and is not
      // logged; other failures leave a warning, and the page goes without its meta either way.
      if (log && !r.ctx.Done() && !errors::Is(std::current_exception(), establishment::ErrNoEstablishment)) {
        log->Warn("public page meta unavailable", {{"error", e.what()}});
      }
      return std::nullopt;
    }
  };
}

// ---- the profile ----

namespace {

api::PublicOnlineConfig onlineConfigOf(const checkout::Profile& p, const store::Theme& theme) {
  const auto& pe = p.Establishment;
  api::PublicOnlineConfig out;
  out.formulas = admin::Enums<api::Formula>(p.Formulas);
  out.slots = admin::Enums<api::Slots>(p.Slots);
  out.hold_minutes = p.HoldMinutes;
  out.min_date = p.MinDate;
  out.max_date = p.MaxDate;
  out.promo_codes_enabled = pe.Flow.PromoCodesEnabled;
  out.show_rate_periods = pe.Flow.ShowRatePeriods;
  // A theme that says nothing about it shows the prices.
  out.show_prices_on_map = theme.ShowPricesOnMap.value_or(true);
  out.require_phone = false;  // the public flow never asks for a phone
  for (const auto& m : p.Maps) out.maps.push_back({m.ID, m.Name});
  for (const auto& z : p.Zones) {
    // Filled by position: the order of the values has to follow the members of the API type.
    out.zones.push_back({api::AssignmentMode(z.AssignmentMode), z.Code, z.ID, z.MapID, z.Name, z.SortOrder});
  }
  out.payment.provider = pe.Provider.empty() ? "manual" : pe.Provider;
  out.payment.online = pe.Online;
  out.payment.embedded = pe.Embedded;
  out.payment.test_mode = pe.TestMode;
  out.payment.publishable_key = admin::NonEmpty(pe.PublishableKey);
  // Set only when true; otherwise the member is left as it was created.
  if (pe.LivePaymentsBlocked) out.payment.live_payments_blocked = true;
  if (pe.Terms) {
    api::PublicTerms t;
    t.version = pe.Terms->Version;
    for (const auto& [locale, texts] : pe.Terms->Texts) {
      api::TermsTexts tt;
      tt.terms = texts.Terms;
      tt.privacy = admin::NonEmpty(texts.Privacy);
      tt.marketing = admin::NonEmpty(texts.Marketing);
      t.texts.emplace(locale, std::move(tt));
    }
    out.terms = std::move(t);
  }
  return out;
}

}  // namespace

void Handlers::GetPublicEstablishment(ResponseWriter& w, Request& r, std::string slug,
                                      api::GetPublicEstablishmentParams params) {
  if (!Establishments) return notImplemented(w, r);
  run(w, r, [&] {
    if (TenantResolver) {
      const auto designated = TenantResolver->ResolveSlug(r.ctx, r.View(0));
      // The same rule as in BookingPageMeta, but here the mismatch is raised as not found, before
      // the profile is read.
      if (designated && *designated != slug) throw store::ErrNotFound;
    }
    const auto e = Establishments->GetPublic(r.ctx, slug);
    api::PublicEstablishment out;
    out.slug = e.Slug;
    out.name = e.Name;
    out.timezone = e.Timezone;
    out.currency = e.Currency;
    out.default_locale = e.DefaultLocale;
    out.enabled_locales = e.EnabledLocales;
    out.booking_enabled = e.BookingEnabled;
    out.theme = admin::ThemeToAPI(e.Theme);
    out.contact_email = admin::NonEmpty(e.ContactEmail);
    out.contact_phone = admin::NonEmpty(e.ContactPhone);
    const auto& a = e.Address;
    // One filled field is enough for an address; with all five empty the member stays unset.
    if (!a.Street.empty() || !a.City.empty() || !a.Province.empty() || !a.PostalCode.empty() || !a.Country.empty()) {
      out.address = api::Address{.city = admin::NonEmpty(a.City),
                                 .country = admin::NonEmpty(a.Country),
                                 .postal_code = admin::NonEmpty(a.PostalCode),
                                 .province = admin::NonEmpty(a.Province),
                                 .street = admin::NonEmpty(a.Street)};
    }
    if (e.Season) out.season = api::PublicSeason{e.Season->ClosesOn, e.Season->OpensOn, e.Season->Year};
    // The online part needs a second read, through the checkout, and is tried only when the first
    // read says booking is enabled and a checkout is wired in.
    if (e.BookingEnabled && Checkout) {
      try {
        out.online = onlineConfigOf(Checkout->Profile(r.ctx, slug), e.Theme);
      } catch (...) {
        // Switched off between the two reads: the profile goes without its online part.
        if (!errors::Is(std::current_exception(), configerr::ErrConfigNotFound) &&
            !errors::Is(std::current_exception(), establishment::ErrNoEstablishment)) {
          throw;
        }
      }
    }
    if (TestMode && TestMode->Public(r.ctx, slug, boundedHeader(r, "X-Velmora-Preview", kMaxPreviewHeader)).Active) {
      out.test_mode = true;
    }
    writeTagged(w, r, Log.get(), params.IfNoneMatch, kProfileCacheControl, kProfileVary, out);
  });
}

}  // namespace velmora::http::public_site
