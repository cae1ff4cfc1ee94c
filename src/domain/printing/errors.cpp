/*
 * Translates the technical text of a failed print into an Italian sentence for the panel, using
 * fixed tables. PanelError tries the service's own texts first, then the driver's step and word
 * together, then the word alone, and finally quotes the technical text.
 */
#include "domain/printing/errors.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

namespace velmora::printing {

errors::Error ErrPrinterNameTaken() {
  return errors::Suffix(std::make_exception_ptr(configerr::ErrConfigConflict),
                        "a printer with this name already exists");
}

namespace {

using Text = std::pair<std::string_view, std::string_view>;

// The network driver's failures read "printing: <step>: <word>", with a fixed set of words: a
// sentence of the step where it says more than the word's own.
constexpr std::array<Text, 5> kStepTexts{{
    {"status: connection reset",
     "La stampante ha chiuso la connessione senza rispondere: controlla indirizzo e porta (di solito 9100)."},
    {"write: timeout", "La stampante non ha ricevuto i dati in tempo: controlla carta e coperchio."},
    {"write: connection refused", "La stampante ha interrotto la ricezione dei dati."},
    {"write: host unreachable", "La stampante non è più raggiungibile durante l'invio."},
    {"write: connection reset", "La stampante ha interrotto la ricezione dei dati."},
}};
// Used when the step adds nothing. No step text exists for "connect: ", so its failures are worded
// here.
constexpr std::array<Text, 6> kWordTexts{{
    {"timeout", "La stampante non risponde: controlla che sia accesa e collegata alla rete."},
    {"connection refused", "La stampante rifiuta la connessione: controlla indirizzo e porta (di solito 9100)."},
    {"host unreachable", "Stampante non raggiungibile: controlla l'indirizzo e la rete."},
    {"connection reset", "La stampante ha chiuso la connessione."},
    {"host name not found", "Nome della stampante non trovato nella rete: usa il suo indirizzo IP."},
    {"network error", "Errore di rete verso la stampante: controlla il collegamento."},
}};
// The trailing blank belongs to the entry: cutting off its length leaves the bare word to look up.
constexpr std::array<std::string_view, 3> kSteps{"connect: ", "write: ", "status: "};

// The texts of the service itself; one ending in a blank is followed by a name.
constexpr std::array<Text, 5> kServiceTexts{{
    {"address not allowed (not a private network address)",
     "Indirizzo non ammesso: la stampante deve stare nella rete locale."},
    {"printer deleted", "La stampante è stata eliminata."},
    {"printer inactive", "La stampante è disattivata."},
    {"no driver ", "Nessun driver per questa stampante."},
    {"printing: no driver ", "Nessun driver per questa stampante."},
}};

// A key ending in a blank matches as a prefix, any other must be equal. "no driver " therefore
// covers "no driver abc". The first match wins.
std::optional<std::string_view> Find(std::span<const Text> texts, std::string_view key) {
  for (const auto& [tech, text] : texts) {
    if (tech.ends_with(' ') ? key.starts_with(tech) : key == tech) return text;
  }
  return std::nullopt;
}

}  // namespace

// "printing: write: timeout" has a sentence of its own about paper and cover, while "printing:
// connect: timeout" falls back to the one for "timeout".
std::string PanelError(std::string_view technical) {
  if (auto text = Find(kServiceTexts, technical)) return std::string(*text);
  constexpr std::string_view kDriver = "printing: ";
  if (technical.starts_with(kDriver)) {
    const auto failure = technical.substr(kDriver.size());
    for (auto step : kSteps) {
      if (!failure.starts_with(step)) continue;
      if (auto text = Find(kStepTexts, failure)) return std::string(*text);
      if (auto text = Find(kWordTexts, failure.substr(step.size()))) return std::string(*text);
    }
  }
  // A text the tables don't know is shown as it is, so a new driver message stays visible until it
  // gets an entry.
  return "Errore di stampa (" + std::string(technical) + ").";
}

}  // namespace velmora::printing
