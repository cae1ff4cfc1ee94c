// Establishment creation and change over HTTP through the assembled server, on every test
// dialect: bodies, versions, problems and who may do what.
#include <gtest/gtest.h>

#include <functional>

#include "domain/policy/rules.h"
#include "http/admin/panel_testing.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// The collection's path: creation and listing go here, while reads and changes of one record go
// through Path, which appends its id.
constexpr char kEstablishments[] = "/api/admin/v1/establishments";

// Panel supplies the sessions (owner_, manager_, viewer_, stranger_), the organisation org_ with
// its establishment sole_, and far_, which belongs to another organisation. The tests act through
// HTTP and then look at rows, recorded actions and events, so a refusal is checked by its answer
// and also by what it left untouched.
class EstablishmentsOverHTTP : public paneltest::Panel {
 protected:
  std::string Path(const std::string& id) { return std::string(kEstablishments) + "/" + id; }

  // Creates one as the owner and answers its record.
  json Created(const std::string& body) {
    // An EXPECT and not an ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A failed creation is reported and the test goes on with whatever body came
    // back.
    auto a = Do("POST", kEstablishments, owner_, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  std::int64_t Events() { return Count("outbox_events"); }
};

// Only slug and name are given here, so every other value checked in the first half is a default.
// The second half gives the optional members and expects them back instead of those defaults.
TEST_P(EstablishmentsOverHTTP, CreateWithDefaultsThenReadAndList) {
  // The slug is sent with outer spaces and capitals to show that it is normalised before it is
  // stored: " Lido-Azzurro " comes back as "lido-azzurro".
  auto a = Do("POST", kEstablishments, owner_, R"({"slug":" Lido-Azzurro ","name":"Lido Azzurro"})");
  ASSERT_EQ(a.status, 201) << a.body;
  // The tag is the record's version in double quotes, so version 1 gives "1" with the quotes as
  // part of the header value.
  EXPECT_EQ(a.Header("ETag"), "\"1\"");
  auto e = JSON(a);
  EXPECT_EQ(e["organization_id"], org_.ID);
  EXPECT_EQ(e["slug"], "lido-azzurro");
  EXPECT_EQ(e["timezone"], "Europe/Rome");
  EXPECT_EQ(e["currency"], "EUR");
  EXPECT_EQ(e["default_locale"], "it");
  // The enabled languages follow the default one when they are left out. The same filling explains
  // why CreateRefusals expects an error on enabled_locales[0] for a body that gives only
  // default_locale.
  EXPECT_EQ(e["enabled_locales"], json::array({"it"}));
  EXPECT_EQ(e["booking_enabled"], false);
  EXPECT_EQ(e["address"], json::object());
  EXPECT_EQ(e["theme"], json::object());
  EXPECT_EQ(e["version"], 1);
  // An exact instant can be expected only while the fixture's clock stands still at this time; the
  // archive test relies on the same instant.
  EXPECT_EQ(e["created_at"], "2026-06-01T08:00:00Z");
  // A record that is not archived lacks the member altogether; it is not sent as null.
  EXPECT_FALSE(e.contains("archived_at"));
  EXPECT_EQ(e["settings"]["pricing"], json::parse(R"({"default_vat_rate_bp":0,"half_day_factor":"0.5","rounding":"none"})"));
  // Every default booking rule, member for member.
  json rules = policy::DefaultRules();
  // The loop walks the defaults, not the answer: a rule added to DefaultRules is checked without
  // touching this test, while an extra member in the answer would pass.
  for (const auto& [k, v] : rules.items()) EXPECT_EQ(e["settings"]["default_policy"][k], v) << k;
  EXPECT_EQ(Actions().back(), "establishment.created");

  auto got = Do("GET", Path(e["id"]), owner_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // The whole record is compared, so the creation must answer exactly what a later read gives,
  // defaults included.
  EXPECT_EQ(JSON(got), e);
  auto list = JSON(Do("GET", kEstablishments, owner_));
  // Fatal, because the next line indexes both items and must not run on a shorter list.
  ASSERT_EQ(list["items"].size(), 2u);  // with the fixture's own
  EXPECT_TRUE(list["items"][0]["id"] == e["id"] || list["items"][1]["id"] == e["id"]);

  // The optional members given at creation. The currency is sent in lower case and comes back as
  // "CHF", and the languages keep the order in which they were given.
  auto full = Created(R"({"slug":"onda","name":"Onda","organization_id":")" + org_.ID +
                      R"(","timezone":"Europe/Berlin","currency":"chf","default_locale":"de",
                          "enabled_locales":["de","it"],"contact_email":"info@onda.example",
                          "address":{"city":"Rimini"}})");
  EXPECT_EQ(full["timezone"], "Europe/Berlin");
  EXPECT_EQ(full["currency"], "CHF");
  EXPECT_EQ(full["enabled_locales"], json::parse(R"(["de","it"])"));
  EXPECT_EQ(full["contact_email"], "info@onda.example");
  EXPECT_EQ(full["address"], json::parse(R"({"city":"Rimini"})"));
}

// Each refusal is matched on status, problem type and the full list of field errors. The row count
// taken first shows at the end that no refused creation left an establishment behind.
TEST_P(EstablishmentsOverHTTP, CreateRefusals) {
  const auto before = Count("establishments");
  struct Case {
    const char* name;
    // The session the request is sent with; the empty one stands for a caller who is not signed in
    // and gets 401.
    std::string who;
    std::string body;
    int status;
    const char* type;
    // The expected errors as "member: message", compared as a whole and in order. It is empty for
    // the refusals that name no member, such as 403 or 409.
    std::vector<std::string> fields;
  } cases[] = {
      {"viewer", viewer_, R"({"slug":"nuovo","name":"Nuovo"})", 403, "forbidden", {}},
      {"establishment manager", manager_, R"({"slug":"nuovo","name":"Nuovo"})", 403, "forbidden", {}},
      {"another organisation", owner_, R"({"slug":"nuovo","name":"Nuovo","organization_id":")" + far_.OrganizationID() + "\"}",
       403, "forbidden", {}},
      {"nobody", "", R"({"slug":"nuovo","name":"Nuovo"})", 401, "unauthorized", {}},
      {"not JSON", owner_, "slug=nuovo", 400, "bad_request", {}},
      {"slug taken", owner_, R"({"slug":"sole","name":"Altro sole"})", 409, "conflict", {}},
      {"every bad member, in order",
       owner_,
       R"({"slug":"-x","name":"","timezone":"Local","currency":"euro","default_locale":"es",
           "contact_email":"not-an-address","contact_phone":"call me"})",
       400,
       "validation_failed",
       {"slug: Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); alcune parole sono riservate.",
        "name: Obbligatorio.", "timezone: Fuso orario sconosciuto (es. Europe/Rome).",
        "currency: Codice valuta ISO 4217 di tre lettere (es. EUR).",
        "default_locale: Lingua non supportata (it, en, de, fr).",
        "enabled_locales[0]: Lingua non supportata (it, en, de, fr).", "contact_email: Indirizzo email non valido.",
        "contact_phone: Numero di telefono non valido."}},
      {"reserved slug", owner_, R"({"slug":"api","name":"Api"})", 400, "validation_failed",
       {"slug: Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); alcune parole sono riservate."}},
      {"unknown zone", owner_, R"({"slug":"nuovo","name":"Nuovo","timezone":"Mars/Olympus"})", 400,
       "validation_failed", {"timezone: Fuso orario sconosciuto (es. Europe/Rome)."}},
  };
  // The cases can share the slug "nuovo" because none of them creates anything; if one did, later
  // ones would run into a taken slug.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", kEstablishments, c.who, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(TypeOf(a), c.type) << a.body;
    EXPECT_EQ(Fields(a), c.fields);
  }
  // The slug conflict of the table once more, this time for the text of its detail.
  auto taken = JSON(Do("POST", kEstablishments, owner_, R"({"slug":"sole","name":"Altro sole"})"));
  EXPECT_EQ(taken["detail"], "config: conflict: lo slug è già usato da un altro stabilimento");
  // This count has to come before the creation further down that succeeds and adds a row.
  EXPECT_EQ(Count("establishments"), before);

  // An owner of two organisations says which one.
  auto both = AddUser("both@example.com");
  // No establishment is given, so the grant covers the whole organisation. The archive test signs
  // in a user whose owner grant names a single establishment instead.
  Grant(both, org_.ID, std::nullopt, "owner");
  Grant(both, far_.OrganizationID(), std::nullopt, "owner");
  const auto owner_of_two = Session("both@example.com");
  // With one owned organisation the member may be left out, as in the first test, where org_ is
  // taken. With two there is no single candidate, so the request is refused on organization_id.
  auto which = Do("POST", kEstablishments, owner_of_two, R"({"slug":"nuovo","name":"Nuovo"})");
  EXPECT_EQ(which.status, 400) << which.body;
  EXPECT_EQ(Fields(which),
            std::vector<std::string>{"organization_id: Indica l'organizzazione: sei proprietario di più organizzazioni."});
  // Naming the organisation resolves the choice. The slug is still free, since every earlier
  // request for it was refused.
  auto named = Do("POST", kEstablishments, owner_of_two,
                  R"({"slug":"nuovo","name":"Nuovo","organization_id":")" + far_.OrganizationID() + "\"}");
  EXPECT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(JSON(named)["organization_id"], far_.OrganizationID());
}

// The accepted forms come first and the refused ones after them, so the stale cases have an older
// version to refer to. Five accepted changes take the version from 1 to 6; the other five must
// leave it at 6.
TEST_P(EstablishmentsOverHTTP, UpdateVersions) {
  // Each step changes the name; the version it expects is read from the row before it.
  struct Case {
    // Also becomes part of the new name ("Bagno any"), so each accepted step really changes the
    // row.
    const char* name;
    std::string if_match;  // "{v}" is the current version, "{old}" the one before it
    int status;
    const char* type;
  } cases[] = {
      {"no header", "", 200, ""},
      {"any", "*", 200, ""},
      {"strong tag", "\"{v}\"", 200, ""},
      {"weak tag", "W/\"{v}\"", 200, ""},
      {"bare number", "{v}", 200, ""},
      {"stale", "\"{old}\"", 412, "version_conflict"},
      {"weak stale", "W/\"{old}\"", 412, "version_conflict"},
      {"zero", "\"0\"", 400, "validation_failed"},
      {"negative", "-3", 400, "validation_failed"},
      {"not a number", "abc", 400, "validation_failed"},
  };
  // Mirrors the stored version and assumes that sole_ starts at 1. It is raised only after an
  // accepted change, so a mismatch in one step carries over into the steps after it.
  std::int64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = c.if_match;
    // Fills in the placeholders at the time of the step. At version 4 the weak tag W/"{v}" is sent
    // as W/"4"; at version 6 the stale tag "{old}" is sent as "5".
    for (auto [key, value] : {std::pair{std::string("{v}"), version}, std::pair{std::string("{old}"), version - 1}}) {
      if (auto at = tag.find(key); at != std::string::npos) tag.replace(at, key.size(), std::to_string(value));
    }
    // An empty tag sends no If-Match at all, and the change is then accepted without a version
    // check.
    auto a = Do("PATCH", Path(sole_.ID()), owner_, R"({"name":"Bagno )" + std::string(c.name) + "\"}",
                tag.empty() ? "" : IfMatch(tag));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // Raised before the comparison, since the answer carries the version after the change in
      // both its ETag and its body.
      ++version;
      EXPECT_EQ(a.Header("ETag"), "\"" + std::to_string(version) + "\"");
      EXPECT_EQ(JSON(a)["version"], version);
      continue;
    }
    auto p = JSON(a);
    EXPECT_EQ(p["type"], c.type);
    // A well-formed but outdated version gets 412 together with the stored version, here 6. A
    // value that can't be a version, zero and negatives included, gets 400 with the header's name
    // in the place of a member.
    if (c.status == 412) {
      EXPECT_EQ(p["current_version"], version);
    } else {
      EXPECT_EQ(Fields(a), std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."});
    }
  }
  // Read back from the server, to show that the refused steps did not raise the version.
  EXPECT_EQ(JSON(Do("GET", Path(sole_.ID()), owner_))["version"], version);

  // The header is read before the body, and unconvertible settings are refused before the
  // service compares versions.
  auto bad_tag = Do("PATCH", Path(sole_.ID()), owner_, "not JSON", IfMatch("x"));
  // The body isn't JSON either, yet the one error reported is that of the header.
  EXPECT_EQ(Fields(bad_tag), std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."});
  // The settings are replaced whole: each member that is missing or does not convert is named
  // after the refusal of the whole, with what it takes.
  const std::string kSettingsRefused =
      "settings: Impostazioni non valide: controlla numeri decimali, date (AAAA-MM-GG) e ricorrenze (MM-GG).";
  // The texts for members that the settings can't do without. The cases below expect them for a
  // member left out and for one given as null alike.
  const std::string kNoVAT =
      "settings.pricing.default_vat_rate_bp: Obbligatorio: l'aliquota IVA predefinita in punti base (2200 per il 22 %).";
  const std::string kNoFactor =
      "settings.pricing.half_day_factor: Obbligatorio: la quota del prezzo del giorno per mezza giornata, come testo "
      "decimale (es. \"0.5\").";
  const std::string kNoRounding = "settings.pricing.rounding: Obbligatorio: none, euro o fifty_cents.";
  const std::string kNoRules =
      "settings.default_policy: Obbligatorio: le regole di prenotazione predefinite, come lette ({} per quelle di "
      "base).";
  // One settings value and the errors expected after the general refusal, which the loop puts in
  // front of them.
  struct Refused {
    const char* settings;
    std::vector<std::string> named;
  };
  // What counts as given: "ROUNDING" passes for rounding, so case doesn't matter; an empty
  // default_policy is enough, but null is not. A missing pricing yields one error for the whole
  // object instead of one for each of its members. The last case fixes the order: members missing
  // from pricing, then its values that do not convert, then default_policy.
  for (const Refused& c : {
           Refused{R"({"pricing":{"default_vat_rate_bp":2200}})", {kNoFactor, kNoRounding, kNoRules}},
           Refused{R"({"pricing":{"half_day_factor":"0.5","ROUNDING":"none"},"default_policy":{}})", {kNoVAT}},
           Refused{R"({"pricing":{"default_vat_rate_bp":0,"half_day_factor":null,"rounding":null},"default_policy":{}})",
                   {kNoFactor, kNoRounding}},
           Refused{R"({"pricing":{"half_day_factor":"0.5","rounding":"none","default_vat_rate_bp":0},"default_policy":null})",
                   {kNoRules}},
           Refused{R"({"default_policy":{}})",
                   {"settings.pricing: Obbligatorio, con default_vat_rate_bp, half_day_factor e rounding."}},
           Refused{R"({"pricing":{"half_day_factor":"mezzo","rounding":"none","default_vat_rate_bp":0},"default_policy":{}})",
                   {"settings.pricing.half_day_factor: Numero decimale non valido (es. \"0.5\")."}},
           Refused{R"({"pricing":{"half_day_factor":"0.5","rounding":"none","default_vat_rate_bp":0,"recurring_local_holidays":["08-15","8-15"]},"default_policy":{}})",
                   {"settings.pricing.recurring_local_holidays[1]: Ricorrenza non valida (MM-GG)."}},
           Refused{R"({"pricing":{"half_day_factor":"x","recurring_local_holidays":["1-1"]}})",
                   {kNoVAT, kNoRounding, "settings.pricing.half_day_factor: Numero decimale non valido (es. \"0.5\").",
                    "settings.pricing.recurring_local_holidays[0]: Ricorrenza non valida (MM-GG).", kNoRules}},
       }) {
    SCOPED_TRACE(c.settings);
    // By now the stored version is 6, so this tag is stale. The expected answer is still 400 and
    // not 412, which is what proves that conversion is checked first.
    auto a = Do("PATCH", Path(sole_.ID()), owner_, std::string(R"({"settings":)") + c.settings + "}", IfMatch("\"1\""));
    EXPECT_EQ(a.status, 400) << a.body;
    // A copy, because the case is const and the general refusal has to be inserted at the front.
    auto want = c.named;
    want.insert(want.begin(), kSettingsRefused);
    EXPECT_EQ(Fields(a), want);
  }
  EXPECT_EQ(JSON(Do("GET", Path(sole_.ID()), owner_))["version"], version);
}

// The steps build on one another on a single establishment: t is the state after the first change,
// and the later changes are compared with it. The settings and event checks further down depend on
// the rows those steps leave.
TEST_P(EstablishmentsOverHTTP, UpdateReplacesOnlyWhatItGives) {
  auto e = Created(R"({"slug":"onda","name":"Onda","contact_phone":"+39 0541 123456",
                       "address":{"street":"Lungomare 1","city":"Rimini","province":"RN","postal_code":"47921","country":"IT"}})");
  const std::string path = Path(e["id"]);
  auto themed = Do("PATCH", path, owner_,
                   R"({"theme":{"logo_url":"https://cdn.example.com/logo.png","primary_color":"#0077AA",
                                "show_prices_on_map":false,"font_family":"serif"},
                       "allowed_embed_origins":["HTTPS://WWW.Example.COM:443"," https://shop.example.com/ "],
                       "geo":{"lat":44.06,"lon":12.57},"booking_enabled":true,"concession_ref":"C-42"})");
  ASSERT_EQ(themed.status, 200) << themed.body;
  auto t = JSON(themed);
  EXPECT_EQ(t["theme"], json::parse(R"({"logo_url":"https://cdn.example.com/logo.png","primary_color":"#0077aa",
                                        "show_prices_on_map":false,"font_family":"serif"})"));
  EXPECT_EQ(t["allowed_embed_origins"], json::parse(R"(["https://www.example.com","https://shop.example.com"])"));
  EXPECT_EQ(t["geo"], json::parse(R"({"lat":44.06,"lon":12.57})"));

  auto named = JSON(Do("PATCH", path, owner_, R"({"name":"Onda Blu"})"));
  EXPECT_EQ(named["name"], "Onda Blu");
  // These members were not in the body, so they must equal the state before the change, values set
  // by the previous PATCH as much as those from creation.
  for (const char* kept : {"slug", "timezone", "address", "contact_phone", "theme", "allowed_embed_origins", "geo",
                           "booking_enabled", "concession_ref", "settings"}) {
    EXPECT_EQ(named[kept], t[kept]) << kept;
  }

  // A given address or theme replaces the stored one whole; a flag left out is unset.
  auto replaced = JSON(Do("PATCH", path, owner_, R"({"address":{"city":"Riccione"},"theme":{"accent_color":"#fff"}})"));
  // The street, province, postal code and country of the first address are gone, as nothing is
  // merged into the new one. In the theme, show_prices_on_map disappears even though it was stored
  // as false.
  EXPECT_EQ(replaced["address"], json::parse(R"({"city":"Riccione"})"));
  EXPECT_EQ(replaced["theme"], json::parse(R"({"accent_color":"#fff"})"));

  // Settings: replaced whole, audited, and announced as a pricing change.
  const auto events = Count("outbox_events");
  // half_day_factor travels as decimal text and default_vat_rate_bp in basis points, so 2200 means
  // 22 %.
  auto priced = Do("PATCH", path, owner_,
                   R"({"settings":{"pricing":{"half_day_factor":"0.75","rounding":"euro","default_vat_rate_bp":2200,
                                              "local_holidays":["2026-08-16"],"recurring_local_holidays":["08-15"]},
                                   "default_policy":{"max_spots_per_booking":4}}})");
  ASSERT_EQ(priced.status, 200) << priced.body;
  auto s = JSON(priced)["settings"];
  EXPECT_EQ(s["pricing"], json::parse(R"({"half_day_factor":"0.75","rounding":"euro","default_vat_rate_bp":2200,
                                          "local_holidays":["2026-08-16"],"recurring_local_holidays":["08-15"]})"));
  EXPECT_EQ(s["default_policy"]["max_spots_per_booking"], 4);
  // A booking rule that the given policy leaves out is answered with its default value, here next
  // to the one rule that was set.
  EXPECT_EQ(s["default_policy"]["approval_required"], json(policy::DefaultRules())["approval_required"]);
  // The events were counted just before this change, so exactly one new row belongs to it. The
  // query below then reads the newest row by id to check its type.
  EXPECT_EQ(Count("outbox_events"), events + 1);
  auto topic = db().QueryOne(ctx_, "SELECT type FROM outbox_events ORDER BY id DESC LIMIT 1").Get<std::string>(0);
  EXPECT_EQ(topic, "config.pricing_changed");
  EXPECT_EQ(Actions().back(), "establishment.updated");
  // Reads after the change answer the new settings, beside establishments still on the defaults.
  EXPECT_EQ(JSON(Do("GET", path, owner_))["settings"], s);
  // The list is read twice so that a repeated read has to agree with the first. Only the changed
  // establishment may show "euro"; the other stays at the default "none".
  for (int i = 0; i < 2; ++i) {
    auto items = JSON(Do("GET", kEstablishments, owner_))["items"];
    ASSERT_GE(items.size(), 2u);
    for (const auto& item : items) {
      EXPECT_EQ(item["settings"]["pricing"]["rounding"], item["id"] == JSON(priced)["id"] ? "euro" : "none") << item;
    }
  }

  // The service's field messages, all of them, in its order; nothing is written.
  const auto audits = Count("audit_log");
  // These settings are complete and convert, since "2" is a valid decimal and "up" a valid text.
  // So there is no general refusal on "settings": their values are judged along with the other
  // members, and all errors arrive in one answer.
  auto bad = Do("PATCH", path, owner_,
                R"({"slug":"Bad Slug","timezone":"Local","currency":"euro","geo":{"lat":91,"lon":0},
                    "allowed_embed_origins":["http://example.com"],"theme":{"primary_color":"red","radius":"xl"},
                    "settings":{"pricing":{"half_day_factor":"2","rounding":"up","default_vat_rate_bp":0},"default_policy":{}}})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Fields(bad), (std::vector<std::string>{
                             "slug: Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); alcune parole sono riservate.",
                             "timezone: Fuso orario sconosciuto (es. Europe/Rome).",
                             "currency: Codice valuta ISO 4217 di tre lettere (es. EUR).",
                             "geo.lat: Valore tra -90 e 90.",
                             "allowed_embed_origins[0]: Origine non valida: usa la forma https://www.example.com, senza percorso.",
                             "theme.primary_color: Colore esadecimale non valido (es. #0d79ac).",
                             "theme.radius: Valori ammessi: none, sm, md, lg.",
                             "settings.pricing.half_day_factor: Deve essere maggiore di 0 e al massimo 1.",
                             "settings.pricing.rounding: Valori ammessi: none, euro, fifty_cents.",
                         }));
  EXPECT_EQ(Count("audit_log"), audits);
  // Still the single event of the pricing change above; the refused request added none.
  EXPECT_EQ(Count("outbox_events"), events + 1);

  auto taken = Do("PATCH", path, owner_, R"({"slug":"sole"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSON(taken)["detail"], "config: conflict: lo slug è già usato da un altro stabilimento");
  // An establishment of another organisation is answered as not found, not as forbidden.
  EXPECT_EQ(Do("PATCH", Path(far_.ID()), owner_, R"({"name":"Mio"})").status, 404);

  // The fiscal driver is a member of the settings: only a registered code, and kept by a later
  // settings update that leaves it out.
  const std::string pricing =
      R"("pricing":{"half_day_factor":"0.5","rounding":"none","default_vat_rate_bp":0},"default_policy":{})";
  // The fragment holds pricing and default_policy without outer braces, so each request can append
  // a fiscal member or close the settings right after it.
  auto unknown = Do("PATCH", path, owner_, R"({"settings":{)" + pricing + R"(,"fiscal":{"driver":"epson"}}})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(Fields(unknown), std::vector<std::string>{"settings.fiscal.driver: Driver fiscale non registrato."});
  auto none = Do("PATCH", path, owner_, R"({"settings":{)" + pricing + R"(,"fiscal":{"driver":"none"}}})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(JSON(none)["settings"]["fiscal"]["driver"], "none");
  // The exception to replacing the settings whole: with fiscal left out, the driver stored by the
  // previous request stays.
  auto kept = Do("PATCH", path, owner_, R"({"settings":{)" + pricing + "}}");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JSON(kept)["settings"]["fiscal"]["driver"], "none");
}

// The currency is a code of the ISO 4217 list, and it is kept once the establishment holds an
// amount in it, whatever holds it; the same code again is no change.
TEST_P(EstablishmentsOverHTTP, CurrencyIsAnISOCodeKeptOnceAmountsAreHeld) {
  using World = store::seed::World;
  using Scope = store::EstablishmentScope;
  // Writes rows straight into the database the server reads, under org_, so that owner_ can change
  // the establishments it makes.
  store::seed::World seed;
  seed.q = &db();
  seed.org = org_.ID;
  const auto day = calendar::Date::Parse("2026-07-01");
  // Price rules and fixed prices refer to a season, so their cases insert one first and use the id
  // returned here.
  const auto season = [](World& w, const Scope& e) {
    auto id = store::NewID();
    w.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) "
           "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', $3, $3)",
           {id, e.ID(), store::seed::kT0});
    return id;
  };
  // One kind of row that holds an amount. The seed member hides the outer seed inside the struct
  // only; the functions get the world as a parameter.
  struct Case {
    const char* holds;
    std::function<void(World&, const Scope&)> seed;  // empty: nothing
  } const cases[] = {
      {"nothing", {}},
      {"a booking",
       [&](World& w, const Scope& e) {
         w.AddBooking(e, {.customer = w.Customer(e, "Rossi"), .starts = day, .ends = day, .total = 5000});
       }},
      {"a payment", [&](World& w, const Scope& e) { w.Payment(e, std::nullopt, "in", 5000, "succeeded", day); }},
      {"a card payment",
       [](World& w, const Scope& e) {
         // The intent is still pending: an amount that has not been collected yet already fixes
         // the currency.
         w.Exec("INSERT INTO payment_intents (id, establishment_id, provider, mode, kind, external_id, status, amount, "
                "created_at, updated_at) VALUES ($1, $2, 'stripe', 'test', 'payment', 'pi_1', 'pending', 5000, $3, $3)",
                {store::NewID(), e.ID(), store::seed::kT0});
       }},
      {"a cash session",
       [](World& w, const Scope& e) {
         // The opening float is an amount too, so a session without any takings is enough.
         w.Exec("INSERT INTO cash_sessions (id, establishment_id, register_id, opened_at, opening_float, created_at, "
                "updated_at) VALUES ($1, $2, $3, $4, 10000, $4, $4)",
                {store::NewID(), e.ID(), w.CashRegister(e, "main", "Cassa"), store::seed::kT0});
       }},
      {"a customer credit",
       [](World& w, const Scope& e) {
         w.Exec("INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, created_at) "
                "VALUES ($1, $2, $3, 5000, 'manual', $4)",
                {store::NewID(), e.ID(), w.Customer(e, "Bianchi"), store::seed::kT0});
       }},
      {"a partner's payment",
       [&](World& w, const Scope& e) { w.PartnerPayment(e, w.Partner(e, "Hotel Sole"), 5000, day); }},
      {"a price rule",
       [&](World& w, const Scope& e) {
         // The amount sits inside the JSON of the action, not in a column of its own, and must be
         // found there as well.
         w.Exec("INSERT INTO price_rules (id, establishment_id, season_id, name, target_type, action, stage, seq, "
                "created_at, updated_at) VALUES ($1, $2, $3, 'Base', 'pack', '{\"type\":\"set\",\"amount\":2000}', "
                "'base', 1, $4, $4)",
                {store::NewID(), e.ID(), season(w, e), store::seed::kT0});
       }},
      {"a fixed price",
       [&](World& w, const Scope& e) {
         w.Exec("INSERT INTO fixed_duration_prices (id, establishment_id, season_id, pack_id, formula, price_category, "
                "amount, created_at, updated_at) VALUES ($1, $2, $3, $4, 'season', 'A', 45000, $5, $5)",
                {store::NewID(), e.ID(), season(w, e), w.Pack(e, "base"), store::seed::kT0});
       }},
      {"a promo code",
       [](World& w, const Scope& e) {
         // As with the price rule, the amount is found in the action's JSON; an unused code is
         // enough to hold the currency.
         w.Exec("INSERT INTO promo_codes (id, establishment_id, code, action, created_at, updated_at) "
                "VALUES ($1, $2, 'ESTATE', '{\"type\":\"amount_off\",\"amount\":500}', $3, $3)",
                {store::NewID(), e.ID(), store::seed::kT0});
       }},
      {"an agreement", [](World& w, const Scope& e) { w.Agreement(e, "Circolo"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    // A fresh establishment for each case, with the counter keeping the slugs apart (valuta-0,
    // valuta-1 and so on), so the amounts of one case can't block another.
    const auto e = seed.Establishment("valuta-" + std::to_string(n++));
    if (c.seed) c.seed(seed, e);
    const std::string path = Path(e.ID());
    // Accepted even where amounts are held, because "eur" and the stored "EUR" are the same code.
    // It runs before the real change, which turns the currency of the empty establishment into
    // USD.
    auto same = Do("PATCH", path, owner_, R"({"currency":"eur"})");
    EXPECT_EQ(same.status, 200) << same.body;
    auto changed = Do("PATCH", path, owner_, R"({"currency":"usd"})");
    // The control case: without any amount the change goes through, which shows that the conflicts
    // in the other cases come from the seeded rows.
    if (!c.seed) {
      EXPECT_EQ(changed.status, 200) << changed.body;
      EXPECT_EQ(JSON(changed)["currency"], "USD");
      continue;
    }
    EXPECT_EQ(changed.status, 409) << changed.body;
    EXPECT_EQ(TypeOf(changed), "conflict");
    EXPECT_EQ(JSON(changed)["detail"],
              "La valuta non si può più cambiare: lo stabilimento ha già prezzi, prenotazioni, incassi o crediti "
              "registrati nella valuta attuale.");
    EXPECT_EQ(JSON(Do("GET", path, owner_))["currency"], "EUR");
  }

  // The text for three letters that are not a listed code. It differs from the one for "euro" in
  // CreateRefusals, which fails on its form.
  const std::vector<std::string> unknown{"currency: Valuta sconosciuta: usa un codice dell'elenco ISO 4217 (es. EUR)."};
  for (const char* code : {"XYZ", "xyz", "EUX"}) {
    SCOPED_TRACE(code);
    auto changed = Do("PATCH", Path(sole_.ID()), owner_, json{{"currency", code}}.dump());
    EXPECT_EQ(changed.status, 400) << changed.body;
    EXPECT_EQ(Fields(changed), unknown);
    // Creation refuses the code with the same single error as the change does, so the slug stays
    // free for the next round.
    auto created = Do("POST", kEstablishments, owner_, json{{"slug", "nuovo"}, {"name", "Nuovo"}, {"currency", code}}.dump());
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(Fields(created), unknown);
  }
  EXPECT_EQ(JSON(Do("GET", Path(sole_.ID()), owner_))["currency"], "EUR");
}

// The order matters: sole_ is archived halfway through, and the lines after that check what still
// works on an archived establishment before it is restored.
TEST_P(EstablishmentsOverHTTP, ArchiveAndRestoreByAnOwnerOnly) {
  const std::string path = Path(sole_.ID());
  // A manager changes the establishment but never its archived state, either way.
  EXPECT_EQ(Do("PATCH", path, manager_, R"({"name":"Sole del manager"})").status, 200);
  // Sending false is refused too, although the establishment isn't archived and nothing would
  // change: giving the member at all takes an owner.
  for (const char* body : {R"({"archived":true})", R"({"archived":false})"}) {
    SCOPED_TRACE(body);
    auto a = Do("PATCH", path, manager_, body);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(TypeOf(a), "forbidden");
  }
  // The viewer can see the establishment and is told that the change is forbidden; for the
  // stranger it does not exist, hence 404 on the next line.
  EXPECT_EQ(TypeOf(Do("PATCH", path, viewer_, R"({"name":"Sole del viewer"})")), "forbidden");
  EXPECT_EQ(Do("PATCH", path, stranger_, R"({"name":"Sole altrui"})").status, 404);

  auto archived = Do("PATCH", path, owner_, R"({"archived":true})");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(JSON(archived)["archived_at"], "2026-06-01T08:00:00Z");
  EXPECT_EQ(Actions().back(), "establishment.archived");
  // Archiving takes the establishment out of the list. It was the only one of org_, so the list is
  // empty.
  EXPECT_EQ(JSON(Do("GET", kEstablishments, owner_))["items"], json::array());
  EXPECT_EQ(Do("GET", path, owner_).status, 200);  // still readable
  // Now false would be a real restore, and the manager is refused just as before.
  EXPECT_EQ(TypeOf(Do("PATCH", path, manager_, R"({"archived":false})")), "forbidden");

  // An owner grant for this establishment alone is enough.
  auto local_owner = SignIn("local@example.com", org_.ID, sole_.ID(), "owner");
  auto restored = Do("PATCH", path, local_owner, R"({"archived":false})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Restoring removes the member again instead of answering it as null.
  EXPECT_FALSE(JSON(restored).contains("archived_at"));
  EXPECT_EQ(Actions().back(), "establishment.restored");
  EXPECT_EQ(JSON(Do("GET", kEstablishments, owner_))["items"].size(), 1u);
}

// Runs every test above once for each dialect that TestDialects returns; without an instantiation
// the TEST_P bodies would not run at all.
INSTANTIATE_TEST_SUITE_P(Dialects, EstablishmentsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
