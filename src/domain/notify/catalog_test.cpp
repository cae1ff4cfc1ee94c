/*
 * Checks locale handling, catalog lookup, template parsing and the built-in mail texts, mostly
 * against the real embedded files. Italian is the reference: the other languages must have its
 * keys, placeholders and template structure, while their wording may differ. The helpers
 * placeholders and shape reduce a text or a template to the parts that must agree, and the tests
 * compare those results. Several tests pin exact counts and Italian sentences, so a change to the
 * embedded files has to be repeated here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>

#include "domain/notify/embedded.h"
#include "domain/notify/texts.h"

namespace velmora::notify {
namespace {

// Covers upper case, surrounding blanks and both separators. The empty results come from an
// unsupported language, from a full word like "english", which is not shortened to "en", and from
// "-it", where nothing stands before the hyphen.
TEST(NormalizeLocale, Tags) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"it-IT", "it"}, {"  EN ", "en"}, {"fr_CA", "fr"}, {"de", "de"}, {"de_CH-x", "de"},
      {"pt-BR", ""},   {"", ""},        {"english", ""}, {"-it", ""},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(NormalizeLocale(tag), want) << tag;
}

TEST(Catalog, UnknownLocalesFallBackToItalian) {
  for (std::string_view tag : {"pt-BR", "", "english"}) {
    auto [lang, c] = catalogFor(tag);
    EXPECT_EQ(lang, "it");
    EXPECT_EQ(c.Lang(), "it");
    EXPECT_EQ(c.t("label_code"), "Codice");
  }
  // A region without its own catalog uses its language. The weekday check also pins the numbering,
  // in which Sunday is 7.
  auto [lang, c] = catalogFor("de-AT");
  EXPECT_EQ(lang, "de");
  EXPECT_EQ(c.month(3), "März");
  EXPECT_EQ(c.weekday(7), "Sonntag");
}

TEST(Catalog, Lookup) {
  auto [lang, it] = catalogFor("it");
  EXPECT_EQ(it.t("period_range", {{"from", "lunedì 3 agosto 2026"}, {"to", "sabato 8 agosto 2026"}}),
            "dal lunedì 3 agosto 2026 al sabato 8 agosto 2026");
  // The key comes back unchanged even when variables are passed, and the next check shows that a
  // variable the text does not use is ignored.
  EXPECT_EQ(it.t("no_such_key", {{"x", "y"}}), "no_such_key");
  EXPECT_EQ(it.t("policy_title", {{"unused", "x"}}), "Condizioni di cancellazione");
  // A placeholder without a value stays; a value that looks like a placeholder is not filled again.
  EXPECT_EQ(it.t("period_range", {{"from", "{to}"}}), "dal {to} al {to}");
  // The name contains a placeholder that does have a value. Replacing the variables one after
  // another over the whole text could turn it into "Lido AB12"; a single pass leaves it alone.
  EXPECT_EQ(it.t("ics_summary", {{"name", "Lido {code}"}, {"code", "AB12"}}), "Lido {code} – prenotazione AB12");
}

// Uses catalogs built by hand, since the embedded ones all have the same keys and would never
// reach the Italian fallback.
TEST(Catalog, MissingKeyShowsItalian) {
  auto de = std::make_shared<const Entries>(Entries{{"label_code", "Buchungscode"}});
  auto it = std::make_shared<const Entries>(Entries{{"label_code", "Codice"}, {"label_zone", "Zona"}});
  catalog c("de", de, it);
  EXPECT_EQ(c.t("label_code"), "Buchungscode");
  EXPECT_EQ(c.t("label_zone"), "Zona");
  // A default catalog has no entries at all, so the lookup must skip both null pointers and return
  // the key.
  EXPECT_EQ(catalog().t("label_zone"), "label_zone");
}

// Returns a set, so a translation may reorder or repeat placeholders. Names are lower-case letters
// and underscores only: "{codice}" is found, while "{{booking.code}}" is not because of its dot.
// Variables of that second form are compared by shape.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  std::string_view in = text;
  std::string name;
  static const RE2 pattern(R"(\{([a-z_]+)\})");
  // FindAndConsume moves this view past each match, which is what ends the loop.
  re2::StringPiece input(in.data(), in.size());
  while (RE2::FindAndConsume(&input, pattern, &name)) out.insert(name);
  return out;
}

TEST(Catalog, EveryLanguageHasTheItalianKeysAndPlaceholders) {
  const auto& all = loadCatalogs();
  ASSERT_EQ(all.size(), 4u);
  const Entries& it = all.at("it");
  // Exact on purpose: a new key needs a higher number here and an entry in every language.
  EXPECT_EQ(it.size(), 82u);
  for (const auto& [lang, entries] : all) {
    // Equal size together with every Italian key being found means that the key sets are the same,
    // so a surplus key in a translation fails too.
    ASSERT_EQ(entries.size(), it.size()) << lang;
    for (const auto& [key, text] : it) {
      auto found = entries.find(key);
      // Has to stop the test, because the iterator is dereferenced right after.
      ASSERT_NE(found, entries.end()) << lang << " " << key;
      EXPECT_EQ(placeholders(found->second), placeholders(text)) << lang << " " << key;
      EXPECT_FALSE(found->second.empty()) << lang << " " << key;
    }
  }
}

// One case for each way to fail: no opening line, no closing separator, a subject left blank and a
// subject that is absent. The full text is compared, so both the sentinel's wording and the detail
// behind it are pinned.
TEST(Template, ParseErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"subject: x\n---\nbody", "notify: unknown template: missing front matter"},
      {"---\nsubject: x\nbody", "notify: unknown template: unterminated front matter"},
      {"---\nsubject:\n---\nbody", "notify: unknown template: empty subject"},
      {"---\npreheader: only\n---\nbody", "notify: unknown template: empty subject"},
  };
  for (auto [text, want] : cases) {
    try {
      parseTemplate(text);
      // Reached only when parsing did not throw.
      ADD_FAILURE() << text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), want);
      EXPECT_TRUE(errors::Is(e, ErrUnknownTemplate));
    }
  }
}

// The input has Windows line endings, a subject with a second colon, a line without a colon and an
// unknown key. The doubled backslash puts a backslash and an "n" into the template, which the
// parser turns into the line break expected in Opening.
TEST(Template, ParsesFrontMatterAndBody) {
  auto t = parseTemplate(
      "---\r\nsubject:  Hi {{a}}: b \r\nno colon line\r\nother: ignored\r\n"
      "opening:  One.\\nTwo. \r\nclosing:\r\n---\r\n\r\n# Title\r\n\r\nText\r\n\r\n");
  EXPECT_EQ(t.Subject, "Hi {{a}}: b");
  EXPECT_EQ(t.Opening, "One.\nTwo.");
  EXPECT_EQ(t.Closing, "");
  EXPECT_EQ(t.Body, "# Title\n\nText");
}

TEST(Template, BuiltinFallbackAndUnknownKind) {
  // "es" is not a supported language and gets the Italian file; "en-GB" is cut to "en" and gets
  // its own.
  EXPECT_EQ(builtinTemplate("booking_confirmed", "es").Subject, "Prenotazione {codice} confermata – {stabilimento}");
  EXPECT_EQ(builtinTemplate("booking_confirmed", "en-GB").Subject, "Booking {codice} confirmed – {stabilimento}");
  try {
    builtinTemplate("no_such", "it");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "notify: unknown template: template \"no_such\"");
    EXPECT_TRUE(errors::Is(e, ErrUnknownTemplate));
  }
}

// Kept by hand: a template whose kind is not listed here is not compared between languages.
// "template_test" has no entry because compose replaces it with the kind named in the payload.
inline constexpr std::string_view kKinds[] = {"booking_confirmed",
                                              "booking_modified",
                                              "booking_cancelled",
                                              "booking_rejected",
                                              "booking_approval_pending",
                                              "refund_issued",
                                              "manage_link",
                                              "balance_reminder",
                                              "day_before_reminder",
                                              "renewal_proposal",
                                              "renewal_reminder",
                                              "waitlist_joined",
                                              "waitlist_offer",
                                              "manager_new_booking",
                                              "manager_approval_requested",
                                              "manager_payment_failed",
                                              "manager_delivery_failed",
                                              "manager_webhook_disabled",
                                              "test"};

// The partials and variables of a template, in order, plus the position of its heading.
std::vector<std::string> shape(const mailTemplate& t) {
  std::vector<std::string> out;
  // A letter must follow the braces and optional blanks, so a partial such as "{{>name}}" does not
  // match and is recorded separately as a whole line.
  static const RE2 var(R"(\{\{\s*([a-z][a-z0-9_.]*)\s*\}\})");
  // Keeps order and repeats, unlike placeholders. The subject "Nuova prenotazione online
  // {{booking.code}}" adds "var booking.code".
  auto vars = [&](const std::string& text) {
    re2::StringPiece in(text);
    std::string name;
    while (RE2::FindAndConsume(&in, var, &name)) out.push_back("var " + name);
  };
  vars(t.Subject);
  vars(t.Preheader);
  for (const auto& b : parseBlocks(t.Body)) {
    // Every block adds its kind before the contents of its lines, so a translation with one block
    // more or less fails even if its variables agree.
    out.push_back(b.Kind);
    for (const auto& l : b.Lines) {
      if (l.starts_with("{{>")) out.push_back(l);
      vars(l);
    }
  }
  return out;
}

TEST(Template, EveryKindInEveryLanguageHasTheItalianShape) {
  for (auto kind : kKinds) {
    auto it = builtinTemplate(kind, "it");
    auto it_shape = shape(it);
    for (std::string_view lang : kSupportedLocales) {
      SCOPED_TRACE(std::string(lang) + "/" + std::string(kind));
      // Needed because builtinTemplate falls back to Italian without a sign: a missing translation
      // would otherwise be compared with the Italian template itself and match.
      ASSERT_TRUE(embedded::Find("templates/" + std::string(lang) + "/" + std::string(kind) + ".md"));
      auto t = builtinTemplate(kind, lang);
      EXPECT_EQ(shape(t), it_shape);
      EXPECT_EQ(parseBlocks(t.Body).front().Kind, "h1");
      EXPECT_FALSE(t.Preheader.empty());
      // Shape sees only names in double braces, so the single-brace placeholders of the subject
      // are compared here.
      EXPECT_EQ(placeholders(t.Subject), placeholders(it.Subject));
      const bool editable =
          std::find(std::begin(kEditableKinds), std::end(kEditableKinds), kind) != std::end(kEditableKinds);
      // Holds in both directions: an editable kind must have an opening, and any other kind must
      // not have one.
      EXPECT_EQ(!t.Opening.empty(), editable);
      EXPECT_EQ(t.Signature, "");
      EXPECT_TRUE(UnknownPlaceholders(t.Subject + t.Opening + t.Closing).empty());
      // Catches a file copied from Italian and left untranslated.
      if (lang != "it") {
        EXPECT_NE(t.Subject, it.Subject);
        EXPECT_NE(t.Body, it.Body);
      }
    }
  }
}

// Pins the Italian wording, so an edit to these templates must be repeated here. The first table
// goes through defaultTexts and uses single-brace placeholders.
TEST(Template, ItalianDefaultTexts) {
  struct want {
    std::string_view kind, subject, opening, closing;
  };
  const want cases[] = {
      {"booking_confirmed", "Prenotazione {codice} confermata – {stabilimento}",
       "Ciao {nome}, grazie per aver scelto {stabilimento}. Ecco il riepilogo della prenotazione.",
       "A presto in spiaggia!"},
      {"booking_modified", "Prenotazione {codice} modificata – {stabilimento}",
       "Ciao {nome}, abbiamo aggiornato la prenotazione {codice}. Ecco il nuovo riepilogo.", ""},
      {"booking_cancelled", "Prenotazione {codice} cancellata – {stabilimento}",
       "Ciao {nome}, la prenotazione {codice} ({data}) è stata cancellata.",
       "Se ti spetta un rimborso o un credito, riceverai una comunicazione separata con l'importo. Per qualsiasi "
       "domanda rispondi a questa email o contatta lo stabilimento."},
      {"booking_rejected", "Richiesta di prenotazione non accettata – {stabilimento}",
       "Ciao {nome}, purtroppo {stabilimento} non può confermare la richiesta {codice} ({data}).",
       "Gli eventuali importi pagati ti saranno restituiti. Se vuoi, puoi scegliere altre date sulla pagina di "
       "prenotazione o contattare lo stabilimento."},
      {"booking_approval_pending", "Abbiamo ricevuto la tua richiesta {codice} – {stabilimento}",
       "Ciao {nome}, la tua richiesta {codice} è in attesa di approvazione da parte di {stabilimento}. Riceverai "
       "un'email appena sarà confermata.",
       ""},
      {"refund_issued", "Rimborso per la prenotazione {codice} – {stabilimento}",
       "Ciao {nome}, abbiamo disposto un rimborso di {importo} per la prenotazione {codice}.", ""},
      {"manage_link", "Il tuo link per gestire la prenotazione {codice}",
       "Ciao {nome}, ecco il link per gestire la prenotazione {codice} presso {stabilimento}.", ""},
      {"balance_reminder", "Promemoria: saldo della prenotazione {codice} – {stabilimento}",
       "Ciao {nome}, ti ricordiamo che per la prenotazione {codice} presso {stabilimento} resta da pagare il saldo.",
       "Puoi pagare online dall'area di gestione o in cassa. Se hai già pagato, ignora questo messaggio."},
      {"day_before_reminder", "Ci vediamo domani – {stabilimento}",
       "Ciao {nome}, ti aspettiamo domani da {stabilimento}. Ecco il riepilogo della prenotazione {codice}.",
       "A domani in spiaggia!"},
  };
  for (const auto& w : cases) {
    auto t = defaultTexts(w.kind, "it");
    // Compares the whole Texts value, which also requires an empty signature.
    EXPECT_EQ(t, (Texts{std::string(w.subject), std::string(w.opening), std::string(w.closing), ""})) << w.kind;
  }
  // The subjects of the remaining kinds are read straight from the built-in template and, where
  // they have variables, use the double-brace form.
  const std::pair<std::string_view, std::string_view> subjects[] = {
      {"renewal_proposal", "Rinnova il tuo abbonamento – {{establishment.name}}"},
      {"renewal_reminder", "Promemoria: rinnova il tuo abbonamento entro {{renewal.deadline}}"},
      {"waitlist_joined", "Sei in lista d'attesa presso {{establishment.name}}"},
      {"waitlist_offer", "Si è liberato un posto presso {{establishment.name}}"},
      {"manager_new_booking", "Nuova prenotazione online {{booking.code}}"},
      {"manager_approval_requested", "Richiesta da approvare {{booking.code}}"},
      {"manager_payment_failed", "Pagamento non riuscito per {{booking.code}}"},
      {"manager_delivery_failed", "Un'email non è stata consegnata"},
      {"manager_webhook_disabled", "Webhook disattivato: {{webhook.host}}"},
      {"test", "Email di prova da {{establishment.name}}"},
  };
  for (auto [kind, subject] : subjects) EXPECT_EQ(builtinTemplate(kind, "it").Subject, subject);
  EXPECT_EQ(builtinTemplate("booking_confirmed", "it").Preheader, "Ti aspettiamo {{booking.period}}.");
  EXPECT_EQ(builtinTemplate("balance_reminder", "it").Preheader, "Saldo da pagare: {{booking.balance}}.");
  EXPECT_TRUE(builtinTemplate("booking_confirmed", "it").Body.starts_with("# La tua prenotazione è confermata\n"));
  EXPECT_TRUE(builtinTemplate("balance_reminder", "it").Body.starts_with("# Promemoria del saldo\n"));
}

}  // namespace
}  // namespace velmora::notify
