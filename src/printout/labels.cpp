/*
 * Finds the words a printout needs in Italian, English, German or French. Both lookups work alike:
 * they scan a constant table for the key and, only on a match, turn the locale into a column of
 * that row. Neither reports a miss: a key that isn't in the table comes back as it was given, and
 * a locale outside the four languages gets Italian. The tables are constant, so calls share no
 * changing state.
 */
#include <array>
#include <string_view>

#include "printout/printout.h"

namespace velmora::printout {
namespace {

// One row of a table. The views point at string literals, which live as long as the program, so
// copying a row copies no text.
struct Entry {
  std::string_view Key;
  // A text's place is its language: the order must match kLanguages, or one language prints as
  // another.
  std::array<std::string_view, 4> Text;  // it, en, de, fr
};

// Rows may stand in any order, since the lookup goes from the top; with a key entered twice, the
// first wins. The count must follow the rows: too small doesn't compile, too large leaves rows
// with an empty key and empty texts. Accented letters take more than one byte in UTF-8, so a
// text's size() can exceed its printed width.
constexpr std::array<Entry, 60> kLabels{{
    {"ticket", {"BIGLIETTO", "TICKET", "TICKET", "BILLET"}},
    {"service_day", {"Giorno", "Day", "Tag", "Jour"}},
    {"issued", {"Emesso", "Issued", "Ausgestellt", "Émis"}},
    {"zone", {"Zona", "Zone", "Zone", "Zone"}},
    {"spot", {"Postazione", "Spot", "Platz", "Emplacement"}},
    {"holder", {"Nome", "Name", "Name", "Nom"}},
    {"to_assign", {"da assegnare", "to be assigned", "wird zugewiesen", "à attribuer"}},
    {"formula", {"Formula", "Option", "Option", "Formule"}},
    {"total", {"TOTALE", "TOTAL", "GESAMT", "TOTAL"}},
    {"vat", {"IVA", "VAT", "MwSt.", "TVA"}},
    {"vat_on", {"su", "on", "auf", "sur"}},
    {"payment", {"Pagamento", "Payment", "Zahlung", "Paiement"}},
    {"credited", {"Convertito in credito", "Turned into credit", "In Guthaben umgewandelt", "Converti en avoir"}},
    {"booking_code", {"Codice", "Code", "Code", "Code"}},
    {"non_fiscal", {"Documento non fiscale", "Not a fiscal document", "Kein Steuerbeleg", "Document non fiscal"}},
    {"receipt", {"RICEVUTA NON FISCALE", "NON-FISCAL RECEIPT", "QUITTUNG (KEIN STEUERBELEG)", "REÇU NON FISCAL"}},
    {"number", {"N.", "No.", "Nr.", "N°"}},
    {"date", {"Data", "Date", "Datum", "Date"}},
    {"operator", {"Operatore", "Operator", "Bediener", "Opérateur"}},
    {"z_title", {"CHIUSURA DI CASSA (Z)", "CASH CLOSING (Z)", "KASSENABSCHLUSS (Z)", "CLÔTURE DE CAISSE (Z)"}},
    {"z_draft", {"NON CHIUSA", "NOT CLOSED", "NICHT ABGESCHLOSSEN", "NON CLÔTURÉE"}},
    {"register", {"Cassa", "Register", "Kasse", "Caisse"}},
    {"session", {"Sessione", "Session", "Sitzung", "Session"}},
    {"opened", {"Apertura", "Opened", "Geöffnet", "Ouverture"}},
    {"closed", {"Chiusura", "Closed", "Geschlossen", "Clôture"}},
    {"operators", {"Operatori", "Operators", "Bediener", "Opérateurs"}},
    {"opening_float", {"Fondo cassa", "Opening float", "Wechselgeld", "Fond de caisse"}},
    {"takings", {"Incassi per metodo", "Takings by method", "Einnahmen pro Zahlungsart", "Encaissements par moyen"}},
    {"takings_total", {"Totale incassato", "Total takings", "Einnahmen gesamt", "Total encaissé"}},
    {"by_vat",
     {"Incassi per aliquota IVA", "Takings by VAT rate", "Einnahmen nach MwSt.-Satz", "Encaissements par taux de TVA"}},
    {"vat_total", {"Totale IVA inclusa", "Total incl. VAT", "Gesamt inkl. MwSt.", "Total TTC"}},
    {"taxable", {"Imponibile", "Taxable", "Netto", "Hors taxe"}},
    {"tax", {"Imposta", "Tax", "Steuer", "Taxe"}},
    {"by_method", {"Atteso per metodo", "Expected by method", "Soll pro Zahlungsart", "Attendu par moyen"}},
    {"movements", {"Movimenti", "Movements", "Bewegungen", "Mouvements"}},
    {"counted", {"Contato", "Counted", "Gezählt", "Compté"}},
    {"difference", {"DIFFERENZA", "DIFFERENCE", "DIFFERENZ", "ÉCART"}},
    {"expected_total", {"Totale atteso", "Expected total", "Soll gesamt", "Total attendu"}},
    {"counted_total", {"Totale contato", "Counted total", "Gezählt gesamt", "Total compté"}},
    {"test_title", {"STAMPA DI PROVA", "TEST PRINT", "TESTDRUCK", "PAGE DE TEST"}},
    {"printer", {"Stampante", "Printer", "Drucker", "Imprimante"}},
    {"address", {"Indirizzo", "Address", "Adresse", "Adresse"}},
    {"paper", {"Carta", "Paper", "Papier", "Papier"}},
    {"chars", {"caratteri", "characters", "Zeichen", "caractères"}},
    {"codepage", {"Codepage", "Codepage", "Codepage", "Codepage"}},
    {"charset", {"Caratteri", "Characters", "Zeichen", "Caractères"}},
    {"styles", {"Stili", "Styles", "Stile", "Styles"}},
    {"bold", {"Grassetto", "Bold", "Fett", "Gras"}},
    {"double", {"Doppia", "Double", "Doppelt", "Double"}},
    {"columns", {"Colonne", "Columns", "Spalten", "Colonnes"}},
    {"sample", {"Ombrellone A12", "Umbrella A12", "Schirm A12", "Parasol A12"}},
    {"test_ok",
     {"Se leggi questa pagina la stampante funziona.", "If you can read this page the printer works.",
      "Wenn Sie diese Seite lesen, funktioniert der Drucker.", "Si vous lisez cette page, l'imprimante fonctionne."}},
    {"phone", {"Tel.", "Tel.", "Tel.", "Tél."}},
    {"vat_number", {"P.IVA", "VAT no.", "USt-IdNr.", "N° TVA"}},
    {"none", {"nessuno", "none", "keine", "aucun"}},
    {"copy", {"COPIA", "COPY", "KOPIE", "COPIE"}},
    {"entry_ticket", {"INGRESSO", "ENTRY", "EINTRITT", "ENTRÉE"}},
    {"reprint", {"RISTAMPA", "REPRINT", "NACHDRUCK", "RÉIMPRESSION"}},
    {"voided", {"ANNULLATO", "VOIDED", "STORNIERT", "ANNULÉ"}},
    {"ticket_non_fiscal",
     {"Non valido ai fini fiscali", "Not valid for tax purposes", "Kein steuerlicher Beleg", "Sans valeur fiscale"}},
}};

// 0 it, 1 en, 2 de, 3 fr; the first two letters compared exactly.
std::size_t language(std::string_view locale) {
  // The positions here are the indices into Entry::Text.
  static constexpr std::array<std::string_view, 4> kLanguages{"it", "en", "de", "fr"};
  if (locale.size() < 2) return 0;
  // "en-GB" and "en_US" give 1 and "deu" gives 2, as what follows the two letters is not looked
  // at. "EN" matches nothing and ends as 0, like "es".
  for (std::size_t i = 0; i < kLanguages.size(); ++i)
    if (locale.substr(0, 2) == kLanguages[i]) return i;
  return 0;
}

// Being apart from kLabels keeps methods and labels from answering for each other: a method called
// "total" has no row here and stays "total" instead of becoming "TOTALE".
constexpr std::array<Entry, 6> kMethods{{
    {"cash", {"Contanti", "Cash", "Bar", "Espèces"}},
    {"card", {"Carta", "Card", "Karte", "Carte"}},
    {"bank_transfer", {"Bonifico", "Bank transfer", "Überweisung", "Virement"}},
    {"wallet", {"Wallet", "Wallet", "Wallet", "Wallet"}},
    {"credit", {"Credito", "Credit", "Guthaben", "Avoir"}},
    {"other", {"Altro", "Other", "Sonstiges", "Autre"}},
}};

}  // namespace

// MethodLabel("de-AT", "cash") gives "Bar". The result is a copy the caller owns, independent of
// the arguments.
std::string MethodLabel(std::string_view locale, std::string_view method) {
  for (const auto& e : kMethods)
    if (e.Key == method) return std::string(e.Text[language(locale)]);
  // A method without a row still prints, under its own code, so adding one elsewhere doesn't leave
  // a gap on paper before it has its texts.
  return std::string(method);
}

// Keys are compared exactly: in English "total" gives "TOTAL", but "Total" matches no row and
// comes back as "Total".
std::string Label(std::string_view locale, std::string_view key) {
  for (const auto& e : kLabels)
    if (e.Key == key) return std::string(e.Text[language(locale)]);
  // A mistyped key shows up in the printout as itself, which makes it easier to spot than an empty
  // space.
  return std::string(key);
}

}  // namespace velmora::printout
