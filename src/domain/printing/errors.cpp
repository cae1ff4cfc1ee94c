#include "domain/printing/errors.h"

#include <array>
#include <utility>

namespace velmora::printing {

errors::Error ErrPrinterNameTaken() {
  return errors::Suffix(std::make_exception_ptr(configerr::ErrConfigConflict),
                        "a printer with this name already exists");
}

std::string PanelError(std::string_view technical) {
  // The fixed words of the network driver, by the step that failed.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTexts{{
      {"printing: connect: timeout", "La stampante non risponde: controlla che sia accesa e collegata alla rete."},
      {"printing: connect: connection refused",
       "La stampante rifiuta la connessione: controlla indirizzo e porta (di solito 9100)."},
      {"printing: connect: host unreachable", "Stampante non raggiungibile: controlla l'indirizzo e la rete."},
      {"printing: connect: connection reset", "La stampante ha chiuso la connessione."},
      {"printing: status: connection reset",
       "La stampante ha chiuso la connessione senza rispondere: controlla indirizzo e porta (di solito 9100)."},
      {"printing: write: timeout", "La stampante non ha ricevuto i dati in tempo: controlla carta e coperchio."},
      {"printing: write: connection refused", "La stampante ha interrotto la ricezione dei dati."},
      {"printing: write: host unreachable", "La stampante non è più raggiungibile durante l'invio."},
      {"printing: write: connection reset", "La stampante ha interrotto la ricezione dei dati."},
      {"address not allowed (not a private network address)",
       "Indirizzo non ammesso: la stampante deve stare nella rete locale."},
      {"printer deleted", "La stampante è stata eliminata."},
      {"printer inactive", "La stampante è disattivata."},
      {"no driver ", "Nessun driver per questa stampante."},
  }};
  for (const auto& [tech, text] : kTexts) {
    if (tech.ends_with(' ') ? technical.starts_with(tech) : technical == tech) return std::string(text);
  }
  return "Errore di stampa (" + std::string(technical) + ").";
}

}  // namespace velmora::printing
