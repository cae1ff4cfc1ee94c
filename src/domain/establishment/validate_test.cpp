/*
 * Pins down the exact messages, their order and the normalised values of the establishment checks.
 * Functions that throw are run through ErrorText or a try block and compared by text; field checks
 * collect into a ValidationError whose list is compared as a whole. Many cases sit right on a
 * limit and just past it. The wording and the order of calls are thus part of what is tested, and
 * changing a message or the sequence of checks means changing the tables here.
 */
#include "domain/establishment/validate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::establishment {
namespace {

using configerr::FieldError;
using configerr::ValidationError;

// Gives the text of the exception, or an empty string when nothing was thrown, so comparing with
// "" asserts success. Something thrown that is not a std::exception passes through and fails the
// test.
std::string ErrorText(auto f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Slug, PatternAndReservedWords) {
  // 64 characters is the longest slug allowed, and the list below begins with 65. The doubled
  // hyphen shows that repeats inside a slug are accepted.
  for (std::string ok : std::vector<std::string>{"a", "7", std::string(64, 'a'), "lido-del--sole"}) EXPECT_EQ(ErrorText([&] { ValidateSlug(ok); }), "") << ok;
  for (std::string bad : std::vector<std::string>{std::string(65, 'a'), "-a", "a-", "a_b", "A", ""}) {
    EXPECT_EQ(ErrorText([&] { ValidateSlug(bad); }), "establishment: invalid slug") << bad;
  }
  // ErrorText would lose the exception object, and errors::Is needs it to show that the
  // reserved-word error still counts as ErrInvalidSlug.
  try {
    ValidateSlug("api");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "establishment: invalid slug: \"api\" is reserved");
    EXPECT_TRUE(errors::Is(e, ErrInvalidSlug));
  }
  ValidationError errs;
  EXPECT_EQ(ValidateSlugField(errs, "  Lido-Sole "), "lido-sole");
  EXPECT_TRUE(errs.Empty());
}

TEST(Timezone, OwnDatabaseAndRefusals) {
  EXPECT_EQ(ErrorText([] { ValidateTimezone("UTC"); }), "");
  EXPECT_EQ(ErrorText([] { ValidateTimezone("Europe/Rome"); }), "");
  // Blanks around a name are refused by the strict check, while the field check further down trims
  // "Europe/Rome " and accepts it.
  for (const char* bad : {"", "Local", "Europe/Rome ", " UTC"}) {
    EXPECT_EQ(ErrorText([&] { ValidateTimezone(bad); }), "empty or invalid time zone") << bad;
  }
  EXPECT_EQ(ErrorText([] { ValidateTimezone("Mars/Olympus"); }), "unknown time zone \"Mars/Olympus\"");
  ValidationError errs;
  EXPECT_EQ(ValidateTimezoneField(errs, "Europe/Rome "), "Europe/Rome");
  // Adds the one expected message; the call before it must have added none for the comparison to
  // hold.
  ValidateTimezoneField(errs, "Local");
  EXPECT_EQ(errs.Fields(), (std::vector<FieldError>{{"timezone", "Fuso orario sconosciuto (es. Europe/Rome)."}}));
}

TEST(EmbedOrigin, Normalisation) {
  struct Case {
    const char* in;
    const char* want;  // or the error text
  };
  // The upper part of the table normalises, the rest is refused. Each refused origin breaks a
  // single rule, so a wrong result points to the rule concerned.
  const Case cases[] = {
      {"https://WWW.Example.COM:443", "https://www.example.com"},
      {" https://www.example.com/ ", "https://www.example.com"},
      {"https://shop.example.com:8443", "https://shop.example.com:8443"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://app.localhost", "http://app.localhost"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://example.com", "not an https origin"},
      {"https://example.com/path", "not an https origin"},
      {"https://example.com?", "not an https origin"},
      {"https://example.com#x", "not an https origin"},
      {"https://user@example.com", "not an https origin"},
      {"ftp://example.com", "not an https origin"},
      {"https://*.example.com", "invalid host"},
      {"https://a_b.example.com", "invalid host"},
      {"https://-a.example.com", "invalid host"},
      {"https://a..b", "invalid host"},
      {"", "empty origin"},
      {"   ", "empty origin"},
      {"example.com", "malformed origin"},
  };
  // One string holds either the origin or the error text. They cannot be confused, because an
  // origin contains "://" and these error texts do not.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = NormalizeEmbedOrigin(c.in);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  ValidationError errs;
  // The first three entries normalise to the same origin and leave one. The fourth is plain http
  // on a host that is not loopback, hence index 3 in the message.
  auto out = ValidateEmbedOrigins(errs, {"https://WWW.Example.COM:443", "https://www.example.com", "https://www.example.com/", "http://x.com"});
  EXPECT_EQ(out, std::vector<std::string>{"https://www.example.com"});
  ASSERT_EQ(errs.Fields().size(), 1u);
  EXPECT_EQ(errs.Fields()[0].Field, "allowed_embed_origins[3]");
  ValidationError many;
  // Each "bad" would be malformed by itself, but 21 entries exceed the limit of 20, so the single
  // message about the count is all that is added.
  EXPECT_TRUE(ValidateEmbedOrigins(many, std::vector<std::string>(21, "bad")).empty());
  EXPECT_EQ(many.Fields(), (std::vector<FieldError>{{"allowed_embed_origins", "Al massimo 20 domini."}}));
}

TEST(Fields, MessageTableInOrder) {
  // One error list is shared by the calls below, so want must name the messages in the order of
  // the calls.
  ValidationError errs;
  ValidateName(errs, "   ");
  ValidateName(errs, std::string(201, 'x'));
  ValidateName(errs, "Lido\nSole");
  ValidateCurrency(errs, "EU");
  ValidateCurrency(errs, "XYZ");
  // "es" is unsupported and so is the second enabled entry. No message says that the default is
  // missing from the list, since that is skipped for an unsupported default.
  ValidateLocales(errs, "es", {"it", "xx"});
  ValidateLocales(errs, "de", {"it", "en"});
  ValidateLocales(errs, "it", {});
  ValidateContacts(errs, "Lido <info@lido.it>", "123");
  ValidateAddress(errs, store::Address{std::string(201, 'a'), "", "", "", ""});
  // The latitude is just over its bound, and the longitude lies exactly on its own and adds
  // nothing.
  ValidateGeo(errs, store::Geo{90.0001, -180});
  ValidateConcessionRef(errs, std::string(201, 'c'));
  std::vector<FieldError> want = {
      {"name", "Obbligatorio."},
      {"name", "Al massimo 200 caratteri."},
      {"name", "Il testo contiene caratteri non ammessi."},
      {"currency", "Codice valuta ISO 4217 di tre lettere (es. EUR)."},
      {"currency", "Valuta sconosciuta: usa un codice dell'elenco ISO 4217 (es. EUR)."},
      {"default_locale", "Lingua non supportata (it, en, de, fr)."},
      {"enabled_locales[1]", "Lingua non supportata (it, en, de, fr)."},
      {"enabled_locales", "Deve includere la lingua predefinita."},
      {"enabled_locales", "Abilita almeno una lingua."},
      {"contact_email", "Indirizzo email non valido."},
      {"contact_phone", "Numero di telefono non valido."},
      {"address.street", "Al massimo 200 caratteri."},
      {"geo.lat", "Valore tra -90 e 90."},
      {"concession_ref", "Al massimo 200 caratteri."},
  };
  EXPECT_EQ(errs.Fields(), want);

  // A second list gathers the accepted inputs and must still be empty at the end of the test.
  ValidationError ok;
  std::string accented;
  // 100 rounds of two letters make 200 characters but 400 bytes in UTF-8. The name sits exactly at
  // the limit and would fail if bytes were counted.
  for (int i = 0; i < 100; ++i) accented += "àè";
  EXPECT_EQ(ValidateName(ok, " " + accented + " "), accented);
  EXPECT_EQ(ValidateCurrency(ok, " eur "), "EUR");
  EXPECT_EQ(ValidateCurrency(ok, "chf"), "CHF");
  EXPECT_EQ(ValidateLocales(ok, "it", {"it", "it", "en"}).Enabled, (std::vector<std::string>{"it", "en"}));
  auto c = ValidateContacts(ok, " Info@Lido.it ", " +39 0541123456 ");
  EXPECT_EQ(c.Email, "Info@Lido.it");
  EXPECT_EQ(c.Phone, "+39 0541123456");
  ValidateGeo(ok, store::Geo{90, -180});
  EXPECT_FALSE(ValidateConcessionRef(ok, "   ").has_value());
  EXPECT_TRUE(ok.Empty()) << ok.what();
}

TEST(Settings, ReadDefaultsAndFaults) {
  // Three documents that say nothing: no text, an object without members, and a JSON null.
  for (const char* doc : {"", "{}", "null"}) {
    auto s = ParseSettings(store::JSON(doc), "EUR");
    EXPECT_EQ(s.Pricing.HalfDayFactor.String(), "0.5") << doc;
    EXPECT_EQ(s.Pricing.Rounding, "none");
    EXPECT_EQ(s.Pricing.DefaultVATRateBP, 0);
    EXPECT_EQ(s.Pricing.Currency, "EUR");
    EXPECT_EQ(s.DefaultPolicy, policy::DefaultRules());
  }
  // A factor of 0 falls back to 0.5 when read, while 1.5 stays, although ValidateSettings would
  // refuse it on a write.
  EXPECT_EQ(ParseSettings(store::JSON(R"({"pricing":{"half_day_factor":0}})"), "EUR").Pricing.HalfDayFactor.String(), "0.5");
  EXPECT_EQ(ParseSettings(store::JSON(R"({"pricing":{"half_day_factor":1.5}})"), "EUR").Pricing.HalfDayFactor.String(), "1.5");
  // Stored rules are read member by member over the defaults.
  auto partial = ParseSettings(store::JSON(R"({"default_policy":{"max_spots_per_booking":2,"payment":{"mode":"none"}}})"), "EUR");
  // The first two values come from the document, the next two from the defaults. "on_arrival"
  // shows that the merge also reaches inside the nested payment object.
  EXPECT_EQ(partial.DefaultPolicy.MaxSpotsPerBooking, 2);
  EXPECT_EQ(partial.DefaultPolicy.Payment->Mode, "none");
  EXPECT_EQ(partial.DefaultPolicy.Payment->BalanceDue, "on_arrival");
  EXPECT_EQ(partial.DefaultPolicy.MaxLeadTimeDays, 120);
  try {
    ParseSettings(store::JSON("not json"), "EUR");
    ADD_FAILURE();
  } catch (const SettingsReadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("establishment: settings: ")) << e.what();
    EXPECT_EQ(e.Defaults(), DefaultSettings());
  }
  // Ten decimals are too many for the factor; the validation test below accepts one with nine.
  EXPECT_THROW(ParseSettings(store::JSON(R"({"pricing":{"half_day_factor":0.0000000001}})"), "EUR"), SettingsReadError);
  EXPECT_THROW(ParseSettings(store::JSON(R"({"default_policy":{"max_lead_time_days":"x"}})"), "EUR"), SettingsReadError);
  // The default record has no fiscal driver, so the member is left out of the JSON and reads back
  // as empty.
  EXPECT_EQ(nlohmann::json(DefaultSettings()).get<Settings>(), DefaultSettings());

  // The factor goes in as the text "0.50" and must come out as the number 0.5, so that equal
  // amounts are stored alike.
  auto written = SettingsJSON(ParseSettings(store::JSON(R"({"pricing":{"half_day_factor":"0.50"}})"), "EUR"));
  auto j = nlohmann::json::parse(written.Text());
  EXPECT_EQ(j["pricing"]["half_day_factor"].dump(), "0.5");
  EXPECT_EQ(j["pricing"]["currency"], "");
  EXPECT_FALSE(j["pricing"].contains("local_holidays"));
  // Members in their fixed order, so equal settings always give equal text.
  EXPECT_TRUE(written.Text().starts_with(
      R"({"pricing":{"currency":"","half_day_factor":0.5,"rounding":"none","default_vat_rate_bp":0},)"
      R"("default_policy":{"min_lead_time":{"days":0,"cutoff_time":"20:00"},"max_lead_time_days":120,)"))
      << written.Text();
  EXPECT_TRUE(written.Text().ends_with(R"("season_release_credit":{"enabled":false,"percent":50}}})")) << written.Text();
}

TEST(Settings, ValidationMessagesAndNormalisation) {
  auto D = [](const char* s) { return calendar::Date::Parse(s); };
  struct Case {
    const char* factor;
    bool ok;
  };
  // The lower bound is excluded and the upper one included: 0 and 1.01 fail, 1 and the smallest
  // positive value tried here pass.
  for (auto [factor, ok] : {Case{"0", false}, Case{"1.01", false}, Case{"1", true}, Case{"0.000000001", true}}) {
    ValidationError errs;
    auto s = DefaultSettings();
    s.Pricing.HalfDayFactor = pricing::ParseDecimal(factor);
    ValidateSettings(errs, s);
    EXPECT_EQ(errs.Empty(), ok) << factor;
  }
  ValidationError errs;
  auto s = DefaultSettings();
  s.Pricing.Currency = "EUR";
  s.Pricing.HalfDayFactor = pricing::ParseDecimal("0");
  s.Pricing.Rounding = "EURO";
  s.Pricing.DefaultVATRateBP = 10001;
  // Sorted and without the repeat this is the zero date, the 15th and the 16th. The zero date
  // comes last in the input but is reported at index 0.
  s.Pricing.LocalHolidays = {D("2026-08-16"), D("2026-08-15"), D("2026-08-16"), calendar::Date()};
  // After sorting and removing the repeat, 12-25 is at index 0 and 13-01 at index 1, where the
  // message points.
  s.Pricing.RecurringLocalHolidays = {calendar::MonthDay{12, 25}, calendar::MonthDay{13, 1}, calendar::MonthDay{12, 25}};
  s.DefaultPolicy.MaxSpotsPerBooking = 0;
  auto out = ValidateSettings(errs, s);
  std::vector<FieldError> want = {
      {"settings.pricing.half_day_factor", "Deve essere maggiore di 0 e al massimo 1."},
      {"settings.pricing.rounding", "Valori ammessi: none, euro, fifty_cents."},
      {"settings.pricing.default_vat_rate_bp", "Aliquota in punti base tra 0 e 10000."},
      {"settings.pricing.local_holidays[0]", "Data non valida."},
      {"settings.pricing.recurring_local_holidays[1]", "Ricorrenza non valida (MM-GG)."},
      {"settings.default_policy", "Policy non valida: policy: invalid rules: max_spots_per_booking must be >= 1"},
  };
  EXPECT_EQ(errs.Fields(), want);
  EXPECT_EQ(out.Pricing.Currency, "");
  EXPECT_EQ(out.Pricing.LocalHolidays, (std::vector<calendar::Date>{calendar::Date(), D("2026-08-15"), D("2026-08-16")}));
  EXPECT_EQ(out.Pricing.RecurringLocalHolidays.size(), 2u);
  EXPECT_EQ(s.Pricing.LocalHolidays.size(), 4u);  // the caller's list is not reordered

  ValidationError count;
  auto many = DefaultSettings();
  // Consecutive days are all different and valid, so 367 of them trip the limit of 366 and nothing
  // else.
  for (int i = 0; i < 367; ++i) many.Pricing.LocalHolidays.push_back(D("2026-01-01").AddDays(i));
  ValidateSettings(count, many);
  EXPECT_EQ(count.Fields(), (std::vector<FieldError>{{"settings.pricing.local_holidays", "Al massimo 366 date."}}));
  ValidationError empty_rounding;
  auto r = DefaultSettings();
  r.Pricing.Rounding = "";
  EXPECT_EQ(ValidateSettings(empty_rounding, r).Pricing.Rounding, "none");
}

TEST(Theme, Rules) {
  ValidationError errs;
  store::Theme t;
  // Trimmed first, this starts with "//" and would load from another host, so it does not pass as
  // a path.
  t.LogoURL = "  //cdn.example.com/logo.png ";
  t.PrimaryColor = " #0D79AC ";
  t.AccentColor = "#12345";
  t.FontFamily = "inter";
  t.Radius = "xl";
  t.MapKit = "retro";
  t.CustomTexts["es"]["intro"] = "Hola";
  // The keys k0 to k30 are 31 valid ones, one over the limit, so the locale gets one message about
  // the number of texts.
  for (int i = 0; i < 31; ++i) t.CustomTexts["it"]["k" + std::to_string(i)] = "x";
  t.CustomTexts["en"]["Bad-Key"] = "x";
  t.CustomTexts["en"]["intro"] = std::string(5001, 'a');
  auto out = ValidateTheme(errs, t);
  EXPECT_EQ(out.PrimaryColor, "#0d79ac");
  // The custom text messages come in the order en, es, it, not in the order the locales were
  // filled in above.
  std::vector<FieldError> want = {
      {"theme.logo_url", "Usa un indirizzo https:// oppure un percorso che inizia con /."},
      {"theme.accent_color", "Colore esadecimale non valido (es. #0d79ac)."},
      {"theme.font_family", "Valori ammessi: Inter, system, serif."},
      {"theme.radius", "Valori ammessi: none, sm, md, lg."},
      {"theme.map_kit", "Valori ammessi: modern, classic."},
      {"theme.custom_texts.en.Bad-Key", "Chiave non valida (lettere minuscole, cifre e _)."},
      {"theme.custom_texts.en.intro", "Al massimo 5000 caratteri."},
      {"theme.custom_texts.es", "Lingua non supportata (it, en, de, fr)."},
      {"theme.custom_texts.it", "Al massimo 30 testi per lingua."},
  };
  EXPECT_EQ(errs.Fields(), want);

  for (const char* logo : {"/logo.png", "https://cdn.example.com/l.png", "HTTPS://cdn.example.com/l.png"}) {
    ValidationError e;
    store::Theme ok;
    ok.LogoURL = logo;
    ValidateTheme(e, ok);
    EXPECT_TRUE(e.Empty()) << logo;
  }
  // Each address fails for its own reason: plain http, user information, no host, a blank in a
  // path, and a scheme without an authority.
  for (const char* logo : {"http://cdn.example.com/l.png", "https://u:p@cdn.example.com/l.png", "https://", "/a b", "javascript:alert(1)"}) {
    ValidationError e;
    store::Theme bad;
    bad.LogoURL = logo;
    ValidateTheme(e, bad);
    EXPECT_FALSE(e.Empty()) << logo;
  }
  ValidationError e;
  store::Theme plain;
  plain.FontFamily = "Inter";
  // Indexing the map creates the locale with no texts, which must be accepted without a message.
  plain.CustomTexts["it"];  // a locale without texts
  EXPECT_TRUE(ValidateTheme(e, plain).CustomTexts.size() <= 1);
  EXPECT_TRUE(e.Empty());
}

}  // namespace
}  // namespace velmora::establishment
