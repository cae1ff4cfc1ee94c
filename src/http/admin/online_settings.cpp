// Online booking settings, terms versions and the customer's access link.
#include <string>
#include <string_view>

#include "domain/online/service.h"
#include "http/admin/establishments.h"
#include "http/admin/passes_handlers.h"
#include "http/api/contract/bookings_types.h"
#include "http/api/contract/passes_types.h"

namespace velmora::http::admin {

namespace {

// The slots come from EffectiveSlots() and not from the stored field. A client that reads the flow
// and sends it back therefore passes this list to onlineFlowFromAPI as its own choice.
api::OnlineFlowConfig onlineFlowToAPI(const online::Config& c) {
  api::OnlineFlowConfig out;
  out.formulas = Enums<api::Formula>(c.Formulas);
  out.slots = Enums<api::Slots>(c.EffectiveSlots());
  // Zero means no limit is set and leaves the member out; 30 is sent as 30.
  if (c.MaxDaysAhead > 0) out.max_days_ahead = c.MaxDaysAhead;
  out.promo_codes_enabled = c.PromoCodesEnabled;
  out.require_phone = c.RequirePhone;
  out.show_rate_periods = c.ShowRatePeriods;
  return out;
}

online::Config onlineFlowFromAPI(const api::OnlineFlowConfig& f) {
  online::Config out;
  out.Formulas = Texts(f.formulas);
  out.Slots = Texts(f.slots);
  // The reverse of onlineFlowToAPI: an absent limit becomes 0, so leaving the member out removes
  // the limit.
  out.MaxDaysAhead = f.max_days_ahead.value_or(0);
  out.PromoCodesEnabled = f.promo_codes_enabled;
  out.RequirePhone = f.require_phone;
  out.ShowRatePeriods = f.show_rate_periods;
  return out;
}

// The page address, and the two ways of embedding it in another site.
api::EmbedSnippets embedSnippets(const std::string& page_url, const std::string& slug) {
  api::EmbedSnippets out;
  out.page_url = page_url;
  out.iframe = "<iframe src=\"" + page_url +
               "?embed=1\" style=\"width:100%;border:0\" allow=\"payment\" loading=\"lazy\" "
               "title=\"Prenota il tuo posto\"></iframe>";
  // The script is served from the root of the site, so the page path is cut off. For the slug
  // "sole" the suffix is "/b/sole", and its 7 characters are dropped from the end.
  const std::string suffix = "/b/" + slug;
  std::string origin = page_url;
  // The check keeps resize from cutting into an address that ends in some other way; such an
  // address is kept whole.
  if (origin.ends_with(suffix)) origin.resize(origin.size() - suffix.size());
  out.script = "<div data-velmora=\"" + slug + "\" data-lang=\"it\"></div>\n<script src=\"" + origin +
               "/embed.js\" async></script>";
  return out;
}

}  // namespace

// The version does not say whether it is the one in force, so each caller passes that in.
api::TermsVersion TermsVersionToAPI(const store::TermsVersion& v, bool current) {
  api::TermsVersion out;
  out.id = v.ID;
  out.version = v.Version;
  out.published_at = v.PublishedAt;
  for (const auto& [locale, t] : v.Texts) {
    // Privacy and marketing texts are optional in the contract and go through NonEmpty, while the
    // terms are copied as they are.
    out.texts.emplace(locale, api::TermsTexts{.marketing = NonEmpty(t.Marketing),
                                              .privacy = NonEmpty(t.Privacy),
                                              .terms = t.Terms});
  }
  out.current = current;
  return out;
}

// Both reading and updating answer through this function, so a client gets the same shape from
// either.
api::OnlineSettings OnlineSettingsToAPI(const online::Settings& s) {
  api::OnlineSettings out;
  out.allowed_embed_origins = s.AllowedEmbedOrigins;
  out.booking_enabled = s.BookingEnabled;
  out.theme = ThemeToAPI(s.Theme);
  out.flow = onlineFlowToAPI(s.Flow);
  out.embed = embedSnippets(s.PageURL, s.Slug);
  // Without current terms the member is left out; when there are some they are current by
  // definition, hence the fixed true.
  if (s.CurrentTerms) out.current_terms = TermsVersionToAPI(*s.CurrentTerms, true);
  out.version = s.Version;
  return out;
}

void PassesHandlers::GetOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Online->Get(r.ctx, principalOf(r).get(), establishmentId);
    // The version is given to writeVersioned as well as to the body; an update states the version
    // it expects through If-Match.
    writeVersioned(w, 200, s.Version, OnlineSettingsToAPI(s));
  });
}

void PassesHandlers::UpdateOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::UpdateOnlineSettingsParams params) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body is read, so a header that is refused is reported ahead of any fault
    // in the body.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::OnlineSettingsInput body;
    // decode is given w to answer a bad body itself, so nothing more may be written here.
    if (!decode(w, r, body)) return;
    online::Input in;
    in.BookingEnabled = body.booking_enabled;
    in.AllowedEmbedOrigins = body.allowed_embed_origins;
    in.Theme = ThemeFromAPI(body.theme);
    in.Flow = onlineFlowFromAPI(body.flow);
    // The expected version goes in with the change, and the answer carries the version that the
    // service returns, ready for the next edit.
    auto s = Online->Update(r.ctx, principalOf(r).get(), establishmentId, expected, in);
    writeVersioned(w, 200, s.Version, OnlineSettingsToAPI(s));
  });
}

void PassesHandlers::ListTermsVersions(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    auto list = Online->ListTerms(r.ctx, principalOf(r).get(), establishmentId);
    api::TermsVersionList out;
    out.items.reserve(list.Items.size());
    // The current version is found by comparing ids; if no id equals CurrentID, none is marked.
    for (const auto& v : list.Items) out.items.push_back(TermsVersionToAPI(v, v.ID == list.CurrentID));
    writeJSON(w, 200, out);
  });
}

void PassesHandlers::PublishTermsVersion(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::PublishTermsVersionParams) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    api::TermsVersionInput body;
    if (!decode(w, r, body)) return;
    online::TermsInput in;
    in.Version = body.version;
    for (const auto& [locale, t] : body.texts) {
      // Filled by position as terms, privacy, marketing. The members are all text, so a swapped
      // pair would still compile; the API type above names them in a different order.
      in.Texts.emplace(locale, store::TermsTexts{t.terms, t.privacy.value_or(""), t.marketing.value_or("")});
    }
    // A new version takes effect unless the caller sends make_current as false.
    in.MakeCurrent = body.make_current.value_or(true);
    auto v = Online->PublishTerms(r.ctx, principalOf(r).get(), establishmentId, in);
    // The flag in the answer repeats the request's choice and is not read back from the settings.
    writeJSON(w, 201, TermsVersionToAPI(v, in.MakeCurrent));
  });
}

}  // namespace velmora::http::admin
