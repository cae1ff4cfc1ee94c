/*
 * Pins down the normalising rules mostly through tables of inputs and expected results, with the
 * edges of each limit next to each other. The phone, e-mail, folding and tag helpers are tested
 * directly first, then validate as a whole, then the search terms and the comparison of two
 * customers. Times derive from one constant, so no result depends on the clock. Expected errors
 * are compared as ordered lists with their exact texts, so rewording a message or moving a check
 * in validate breaks a test here.
 */
#include "domain/customer/normalize.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::customer {
namespace {

using namespace std::chrono_literals;

// A whole second, which the consent key test needs: adding 999 ms must stay within the same
// second.
const Instant kNow = FromUnixSeconds(1'780'000'000);

// Flattens the result to a plain list, with no errors as an empty one, so that good and bad inputs
// fit the same table.
std::vector<configerr::FieldError> Errors(const Input& in, std::string_view def = "it") {
  auto [n, err] = validate(in, def, kNow);
  return err ? err->Fields() : std::vector<configerr::FieldError>{};
}

// n counts copies, not bytes: fifty of "è" make 100 bytes of UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizeTest, Phone) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  // Refused inputs come back in two shapes. Text with a foreign character, such as "int.", a tab
  // or a second plus, returns trimmed but otherwise untouched, while a number of the wrong length
  // returns in its built form, as "12345" does with "+3912345". The zero in "(0)" is kept as a
  // digit. The last two rows sit on either side of the limit of 15 digits.
  for (const auto& c : std::vector<Case>{
           {"333 123 4567", "+393331234567", true},
           {"0039 333 1234567", "+393331234567", true},
           {"06 1234567", "+39061234567", true},
           {"+41 (0)44 123 45 67", "+410441234567", true},
           {"12345", "+3912345", false},
           {"+0 333 1234567", "+03331234567", false},
           {"  333 1234567 int. 12 ", "333 1234567 int. 12", false},
           {"333\t1234567", "333\t1234567", false},
           {"+39 333+1234567", "+39 333+1234567", false},
           {"()", "+39", false},
           {"+", "+", false},
           {"333\u00a01234567", "+393331234567", true},
           {"+1234567890123456", "+1234567890123456", false},
           {"+123456789012345", "+123456789012345", true},
       }) {
    auto [got, ok] = NormalizePhone(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(NormalizeTest, Email) {
  EXPECT_EQ(NormalizeEmail("  Mario.Rossi@Example.IT \n"), "mario.rossi@example.it");
  // Exactly the longest local part allowed; one more letter in the table below must fail.
  std::string local64 = Repeat("a", 64);
  struct Case {
    std::string in;
    bool ok;
  };
  // The long rows add up to the byte limit: 2 for "a@", 249 letters and 3 for ".it" make 254.
  // "a@b." fails already because its domain has two characters, and dots at the ends of the local
  // part are accepted.
  for (const auto& c : std::vector<Case>{
           {"a@b.it", true},
           {".mario.@example.it", true},
           {local64 + "@example.it", true},
           {local64 + "a@example.it", false},
           {"a@" + Repeat("b", 250) + ".it", false},  // 255 bytes
           {"a@" + Repeat("b", 249) + ".it", true},   // 254 bytes
           {"@example.it", false},
           {"a@b.", false},
           {"a@.it", false},
           {"a@it", false},
           {"a@ex..it", false},
           {"a@b@c.it", false},
           {"a@i.", false},
           {"ab.it", false},
           {"a b@c.it", false},
           {"a;b@c.it", false},
           {"<a@c.it>", false},
           {"\"a\"@c.it", false},
       }) {
    EXPECT_EQ(ValidEmail(c.in), c.ok) << c.in;
  }
}

TEST(NormalizeTest, FoldAndCollapse) {
  // The run before "Cruz" mixes a line break with a blank, and an em space stands inside "de la",
  // so both ASCII and Unicode blanks must shrink to one.
  EXPECT_EQ(collapseSpaces("  Maria \t  de\u2003la\n Cruz  "), "Maria de la Cruz");
  EXPECT_EQ(collapseSpaces(" \u00a0 "), "");
  struct Case {
    std::string in, want;
  };
  // The two Turkish letters reach "i" by different ways: the dotted capital through Lower, the
  // dotless small one through the table. Ĳ is lowered but has no table entry, so it stays one
  // letter, and the Greek accent stays for the same reason.
  for (const auto& c : std::vector<Case>{
           {"  Niccolò   ÀLVAREZ ", "niccolo alvarez"},
           {"Straße", "strasse"},
           {"ÆSØ Œuvre", "aeso oeuvre"},
           {"Łódź Đurić", "lodz duric"},
           {"İstanbul ı", "istanbul i"},
           {"ŸVES Ĳ", "yves ĳ"},
           {"ĽUBOŠ Ňeme", "lubos neme"},
           {"Ξένια", "ξένια"},
           {"ЖАННА", "жанна"},
           {"水 x", "水 x"},
       }) {
    EXPECT_EQ(Fold(c.in), c.want) << c.in;
  }
}

TEST(NormalizeTest, Tags) {
  // "Città" keeps its accent here, as accents are removed from tags only when the search text is
  // built.
  auto [tags, msg] = normalizeTags({"VIP", "vip ", "", "  Estate   Lunga ", "Città"});
  EXPECT_EQ(tags, (std::vector<std::string>{"vip", "estate lunga", "città"}));
  EXPECT_EQ(msg, "");

  std::vector<std::string> many;
  // The 21 tags are all different, since duplicates would be dropped before they are counted.
  for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
  auto [cut, too_many] = normalizeTags(many);
  EXPECT_EQ(cut.size(), 20U);
  EXPECT_EQ(too_many, "Al massimo 20 etichette per cliente.");

  // The tag after the bad one is missing from the result because the loop stops there.
  auto [bar_tags, bar] = normalizeTags({"a", "x|y", "b"});
  EXPECT_EQ(bar_tags, std::vector<std::string>{"a"});
  EXPECT_EQ(bar, "Le etichette non possono contenere il carattere |.");
  // 50 of these letters take 100 bytes, so the pair shows that characters are counted.
  EXPECT_EQ(normalizeTags({Repeat("è", 50)}).second, "");
  EXPECT_EQ(normalizeTags({Repeat("è", 51)}).second, "Ogni etichetta può avere al massimo 50 caratteri.");
}

TEST(NormalizeTest, ValidateNormalises) {
  // Covers the optional parts that change shape: an agreement of blanks becomes unset, and a
  // consent without a time receives the time passed to validate.
  Input in{.FirstName = "  Anna   Maria ",
           .LastName = " De  Luca ",
           .Email = " Anna@Example.IT ",
           .Phone = "333 123 4567",
           .Locale = "EN ",
           .Notes = "  riga uno\n  riga due  ",
           .Tags = {"VIP", "Città"},
           .AgreementID = "  ",
           .MarketingConsent = MarketingConsent{{}, " cassa ", " v2 "}};
  auto [n, err] = validate(in, "it", kNow);
  ASSERT_FALSE(err);
  EXPECT_EQ(n.FirstName, "Anna Maria");
  EXPECT_EQ(n.LastName, "De Luca");
  EXPECT_EQ(n.Email, "anna@example.it");
  EXPECT_EQ(n.Phone, "+393331234567");
  EXPECT_EQ(n.Locale, "en");
  // Notes are trimmed at the ends only, so the indent of the second line survives.
  EXPECT_EQ(n.Notes, "riga uno\n  riga due");
  EXPECT_EQ(n.AgreementID, std::nullopt);
  ASSERT_TRUE(n.MarketingConsent);
  EXPECT_EQ(n.MarketingConsent->GivenAt, kNow);
  EXPECT_EQ(n.MarketingConsent->Source, "cassa");
  EXPECT_EQ(n.MarketingConsent->TextVersion, "v2");
  // The last name comes first, the Italian number appears in three forms, and the tag has lost its
  // accent.
  EXPECT_EQ(searchText(n), "de luca anna maria anna@example.it +393331234567 393331234567 3331234567 |vip|citta|");

  // Without e-mail and phone, no stray blanks may be left between the parts.
  normalized bare{.FirstName = "Ugo", .LastName = "Bassi", .Tags = {"vip", "estate"}};
  EXPECT_EQ(searchText(bare), "bassi ugo |vip|estate|");
  // A number outside +39 gets two forms, since no shorter national form is added for it.
  EXPECT_EQ(searchText(normalized{.LastName = "Bassi", .Phone = "+41441234567"}), "bassi +41441234567 41441234567");
}

TEST(NormalizeTest, ValidateErrors) {
  using FE = configerr::FieldError;
  struct Case {
    const char* name;
    Input in;
    std::string def;
    std::vector<FE> want;
  };
  // Wraps the consent in the optional that Input holds, which keeps the table rows short.
  auto consent = [](Instant at, std::string src, std::string ver) {
    return std::optional<MarketingConsent>(MarketingConsent{at, std::move(src), std::move(ver)});
  };
  // The row with every field at once proves that one failure does not hide the next, and that
  // last_name is reported before first_name. Its consent lies six minutes ahead, past the five
  // allowed, while a later row with four passes. The string with the embedded null is built with
  // an explicit length, because a plain literal would end at the null.
  for (const auto& c : std::vector<Case>{
           {"blank last name", {.LastName = "   "}, "it", {{"last_name", "Il cognome è obbligatorio."}}},
           {"100 accented letters", {.LastName = Repeat("à", 100)}, "it", {}},
           {"101 letters", {.LastName = Repeat("a", 101)}, "it",
            {{"last_name", "Il cognome può avere al massimo 100 caratteri."}}},
           {"every field at once",
            {.FirstName = Repeat("a", 101),
             .LastName = "",
             .Email = "x@y",
             .Phone = "12345",
             .Locale = "es",
             .Notes = Repeat("n", 4001),
             .Tags = {"a|b"},
             .MarketingConsent = consent(kNow + 6min, " ", "")},
            "it",
            {{"last_name", "Il cognome è obbligatorio."},
             {"first_name", "Il nome può avere al massimo 100 caratteri."},
             {"notes", "Le note possono avere al massimo 4000 caratteri."},
             {"email", "Indirizzo email non valido."},
             {"phone", "Numero di telefono non valido: usa il formato internazionale, es. +39 333 1234567."},
             {"locale", "Lingua non supportata (it, en, de, fr)."},
             {"tags", "Le etichette non possono contenere il carattere |."},
             {"marketing_consent.source", "Indica la fonte del consenso (es. cassa, modulo)."},
             {"marketing_consent.text_version", "Indica la versione del testo dell'informativa accettata."},
             {"marketing_consent.given_at", "La data del consenso non può essere nel futuro."}}},
           {"consent 4 minutes ahead", {.LastName = "R", .MarketingConsent = consent(kNow + 4min, "cassa", "v1")}, "it",
            {}},
           {"blank locale as typed", {.LastName = "R", .Locale = " "}, "xx",
            {{"locale", "Lingua non supportata (it, en, de, fr)."}}},
           {"empty locale, unsupported default", {.LastName = "R"}, "xx", {}},
           {"zero-width last name", {.LastName = "\u200b\u200d\ufeff"}, "it",
            {{"last_name", "Il cognome è obbligatorio."}}},
           {"controls in names and notes",
            {.FirstName = "Ma\x1b[2Jrio", .LastName = std::string("Ros\0si", 6), .Notes = "a\u202eb"},
            "it",
            {{"last_name", "Il testo contiene caratteri non ammessi."},
             {"first_name", "Il testo contiene caratteri non ammessi."},
             {"notes", "Il testo contiene caratteri non ammessi."}}},
           {"bell and C1 in a name", {.FirstName = "A\x07", .LastName = "B\u0090"}, "it",
            {{"last_name", "Il testo contiene caratteri non ammessi."},
             {"first_name", "Il testo contiene caratteri non ammessi."}}},
           {"line breaks fold in names and stay in notes",
            {.FirstName = "Anna\r\nMaria", .LastName = "De\tLuca", .Notes = "riga\r\nriga\tdue"}, "it", {}},
       }) {
    EXPECT_EQ(Errors(c.in, c.def), c.want) << c.name;
  }
  // An invisible first name is no error, as the field is optional, but it must be stored as empty.
  EXPECT_EQ(validate({.FirstName = "\u200b", .LastName = "R"}, "it", kNow).first.FirstName, "");
  EXPECT_EQ(validate({.FirstName = "Anna\r\nMaria", .LastName = "R"}, "it", kNow).first.FirstName, "Anna Maria");
  EXPECT_EQ(validate({.LastName = "R"}, "de", kNow).first.Locale, "de");
  // An unsupported default ends as "it", and the row above with the same default shows that this
  // raises no error.
  EXPECT_EQ(validate({.LastName = "R"}, "xx", kNow).first.Locale, "it");
}

TEST(NormalizeTest, SearchTerms) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // "12" is too short to count as a phone number and arrives as an ordinary word. "via 12" is
  // split into words because its letters rule out the phone path. Ten letters go in and eight come
  // out, the most that are kept.
  for (const auto& c : std::vector<Case>{
           {"   ", {}},
           {"12", {"12"}},
           {"333 12", {"33312"}},
           {"+39 333 12", {"3933312"}},
           {"(06) 12-34", {"061234"}},
           {"  Niccolò   Rossi ", {"niccolo", "rossi"}},
           {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
           {"via 12", {"via", "12"}},
       }) {
    EXPECT_EQ(SearchTerms(c.in), c.want) << c.in;
  }
}

TEST(NormalizeTest, ChangedFieldsAndConsentKey) {
  store::Customer empty;
  store::Customer full{.FirstName = "Ugo", .LastName = "Bassi", .Email = "u@b.it", .Phone = "+39333",
                       .Locale = "it", .Notes = "n", .Tags = {"a", "b"}, .AgreementID = "ag",
                       .MarketingConsent = store::MarketingConsent{kNow, "cassa", "v1"}};
  // Any field added to the comparison belongs in this list, which also fixes the order of the
  // names.
  EXPECT_EQ(changedFields(empty, full),
            (std::vector<std::string>{"first_name", "last_name", "email", "phone", "locale", "notes", "tags",
                                      "agreement_id", "marketing_consent"}));
  // Three things change at once but two are reported: the 300 ms on the consent vanish when its
  // time is cut to seconds.
  auto reordered = full;
  reordered.Tags = {"b", "a"};
  reordered.Email = std::nullopt;
  reordered.MarketingConsent->GivenAt += 300ms;  // below the second: the same consent
  EXPECT_EQ(changedFields(full, reordered), (std::vector<std::string>{"email", "tags"}));
  auto blank = full;
  // An empty e-mail against a missing one must not count, so the order of the tags is the sole
  // difference left.
  blank.Email = "";
  EXPECT_EQ(changedFields(reordered, blank), std::vector<std::string>{"tags"});

  EXPECT_EQ(consentKey(std::nullopt), "");
  // 999 ms are cut off rather than rounded up, so the key shows the same second as kNow.
  EXPECT_EQ(consentKey(store::MarketingConsent{kNow + 999ms, "cassa", "v1"}),
            FormatRFC3339(kNow) + "|cassa|v1");
}

}  // namespace
}  // namespace velmora::customer
