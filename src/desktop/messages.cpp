#include "desktop/messages.h"

#include <atomic>
#include <mutex>

#include "core/text.h"

namespace velmora::desktop {

namespace {

struct Entry {
  std::string_view key, it, en;
};

constexpr Entry kCatalogue[] = {
    {"menu.open", "Apri pannello", "Open panel"},
    {"menu.backup", "Backup ora", "Back up now"},
    {"menu.data_dir", "Apri cartella dati", "Open data folder"},
    {"menu.autostart", "Avvio automatico all'accensione", "Start at login"},
    {"menu.lan", "Modalità rete locale", "Local network mode"},
    {"menu.lan_renewal", " — certificato in rinnovo il %s", " — certificate renewal on %s"},
    {"menu.lan_qr", "Mostra QR rete locale", "Show local network QR"},
    {"menu.restore", "Ripristina un backup…", "Restore a backup…"},
    {"menu.check_updates", "Verifica aggiornamenti", "Check for updates"},
    {"menu.about", "Informazioni su Velmora", "About Velmora"},
    {"menu.quit", "Esci", "Quit"},
    {"menu.bridge_off", "Ponte fiscale: disattivato", "Fiscal bridge: off"},
    {"menu.bridge_on", "Ponte fiscale: attivo (%s)", "Fiscal bridge: on (%s)"},
    {"menu.switch_local", "Passa alla modalità locale (al prossimo avvio)", "Switch to local mode (at the next start)"},
    {"menu.unpair", "Scollega questo PC dall'istanza", "Unpair this PC from the instance"},
    {"menu.window_title", "Velmora — %s", "Velmora — %s"},
    {"menu.pairing_title", "Velmora — collega questo PC a un'istanza", "Velmora — pair this PC with an instance"},
    {"menu.open_browser", "Apri nel browser", "Open in the browser"},
    {"app.about", "Informazioni su Velmora", "About Velmora"},
    {"app.updates", "Verifica aggiornamenti…", "Check for Updates…"},
    {"app.settings", "Impostazioni…", "Settings…"},
    {"app.hide", "Nascondi Velmora", "Hide Velmora"},
    {"app.hide_others", "Nascondi altre", "Hide Others"},
    {"app.show_all", "Mostra tutte", "Show All"},
    {"app.quit", "Esci da Velmora", "Quit Velmora"},
    {"app.edit", "Modifica", "Edit"},
    {"app.undo", "Annulla", "Undo"},
    {"app.redo", "Ripeti", "Redo"},
    {"app.cut", "Taglia", "Cut"},
    {"app.copy", "Copia", "Copy"},
    {"app.paste", "Incolla", "Paste"},
    {"app.select_all", "Seleziona tutto", "Select All"},
    {"app.view", "Vista", "View"},
    {"app.reload", "Ricarica", "Reload"},
    {"app.zoom_reset", "Dimensioni reali", "Actual Size"},
    {"app.zoom_in", "Ingrandisci", "Zoom In"},
    {"app.zoom_out", "Rimpicciolisci", "Zoom Out"},
    {"app.full_screen", "Schermo intero", "Enter Full Screen"},
    {"app.window", "Finestra", "Window"},
    {"app.minimize", "Riduci", "Minimize"},
    {"app.window_zoom", "Zoom", "Zoom"},
    {"app.close", "Chiudi finestra", "Close Window"},
    {"app.front", "Porta tutto in primo piano", "Bring All to Front"},
    {"notify.lan_not_started", "Modalità rete locale non avviata: controlla le impostazioni.", "Local network mode not started: check the settings."},
    {"notify.daily_backup_fail", "Backup giornaliero non riuscito: controlla la cartella dei backup.", "Daily backup failed: check the backup folder."},
    {"notify.update", "È disponibile la versione %s: apri il pannello per scaricarla.", "Version %s is available: open the panel to download it."},
    {"notify.update_none", "Velmora è aggiornato (versione %s).", "Velmora is up to date (version %s)."},
    {"notify.update_unavailable", "Impossibile cercare automaticamente gli aggiornamenti.", "Unable to check for updates automatically."},
    {"notify.update_disabled", "Il controllo degli aggiornamenti è disattivato: attivalo nelle impostazioni dell'app desktop.", "The update check is off: turn it on in the desktop app settings."},
    {"notify.update_dev", "Versione di sviluppo (%s): nessun controllo degli aggiornamenti.", "Development version (%s): no update check."},
    {"notify.fatal", "Velmora si è fermato per un errore: riaprilo. Dettagli nella cartella dati (logs).", "Velmora stopped because of an error: open it again. Details in the data folder (logs)."},
    {"notify.restore_fail", "Ripristino non riuscito: i dati attuali non sono stati modificati.", "Restore failed: the current data was not changed."},
    {"notify.restore_ok", "Ripristino completato: ricarica la pagina del pannello.", "Restore completed: reload the panel page."},
    {"notify.backup_fail", "Backup non riuscito: controlla la cartella dei backup.", "Backup failed: check the backup folder."},
    {"notify.backup_ok", "Backup completato: %s", "Backup completed: %s"},
    {"notify.setting_fail", "Impostazione non modificata: %s", "Setting not changed: %s"},
    {"notify.keyring_locked", "Portachiavi del sistema non disponibile o bloccato: sbloccalo (o consenti l'accesso) e riapri Velmora. I dati non sono stati toccati.", "System keychain unavailable or locked: unlock it (or allow the access) and open Velmora again. The data was not touched."},
    {"notify.key_missing", "Chiave segreta dell'archivio non trovata: Velmora non riparte con una chiave nuova. Dettagli nella cartella dati (logs).", "Secret key of the database not found: Velmora does not start with a new key. Details in the data folder (logs)."},
    {"notify.cert_renewal", "Il certificato della rete locale sarà rinnovato il %s: dopo quel giorno riabbina le app e riaccetta il certificato nei browser.", "The local network certificate will be renewed on %s: after that day pair the apps again and accept the certificate in the browsers."},
    {"notify.bridge_fail", "Ponte fiscale non avviato: %s", "Fiscal bridge not started: %s"},
    {"notify.revoked", "Questo PC è stato scollegato dal pannello dell'istanza: abbinalo di nuovo.", "This PC was unpaired from the instance panel: pair it again."},
    {"notify.switch_local", "Al prossimo avvio Velmora userà il server interno di questo PC.", "At the next start Velmora will use the internal server of this PC."},
    {"notify.unpair_fail", "Scollegamento non riuscito: %s", "Unpairing failed: %s"},
    {"notify.unpaired", "PC scollegato dall'istanza.", "PC unpaired from the instance."},
    {"notify.download_ok", "Scaricato nella cartella Download: %s", "Saved to the Downloads folder: %s"},
    {"notify.download_fail", "Download non riuscito: %s", "Download failed: %s"},
    {"notify.pair_needed", "Modalità remota: abbina questo PC con il codice del pannello (Configurazione → Dispositivi).", "Remote mode: pair this PC with the code from the panel (Settings → Devices)."},
    {"err.not_paired", "modalità remota: questo PC non è abbinato a un'istanza (avvia con -pair oppure usa la build con finestra)", "remote mode: this PC is not paired with an instance (start with -pair or use the build with the window)"},
    {"err.unreachable", "istanza non raggiungibile, revoca il dispositivo dal pannello: %v", "instance unreachable, revoke the device from the panel: %v"},
    {"err.unexpected_code", "risposta inattesa dell'istanza (%d)", "unexpected answer from the instance (%d)"},
    {"pair.title", "Collega questo PC", "Pair this PC"},
    {"pair.intro", "Nel pannello dell'istanza apri Configurazione → Dispositivi, crea un codice di abbinamento e inseriscilo qui insieme all'indirizzo dell'istanza (oppure incolla il testo del QR).", "In the instance panel open Settings → Devices, create a pairing code and enter it here with the instance address (or paste the QR text)."},
    {"pair.url", "Indirizzo dell'istanza", "Instance address"},
    {"pair.code", "Codice di abbinamento", "Pairing code"},
    {"pair.qr", "Oppure testo del QR", "Or the QR text"},
    {"pair.name", "Nome di questo PC", "Name of this PC"},
    {"pair.name_value", "PC cassa", "Cash desk PC"},
    {"pair.submit", "Collega", "Pair"},
    {"pair.in_progress", "Collegamento in corso…", "Pairing…"},
};

std::mutex locale_mu;
Locale current_locale = "it";

}  // namespace

void SetLocale(const Locale& l) {
  std::lock_guard lock(locale_mu);
  current_locale = l;
}

Locale CurrentLocale() {
  std::lock_guard lock(locale_mu);
  return current_locale;
}

std::string T(std::string_view key, std::initializer_list<std::string> args) {
  const Entry* e = nullptr;
  for (const auto& c : kCatalogue) {
    if (c.key == key) e = &c;
  }
  if (e == nullptr) return std::string(key);
  std::string_view text = CurrentLocale() == "en" && !e->en.empty() ? e->en : e->it;
  if (args.size() == 0) return std::string(text);
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      char v = text[i + 1];
      if (v == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (v == 's' || v == 'v' || v == 'd') {
        out += next != args.end() ? *next++ : std::string("%!") + v + "(MISSING)";
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<Locale> LocaleFromTag(std::string_view tag) {
  std::string t = ToLowerASCII(TrimSpace(tag));
  if (t.empty() || t == "c" || t == "posix") return std::nullopt;
  t = t.substr(0, t.find_first_of("_-.@"));
  if (t == "en" || t == "it") return t;
  return std::nullopt;
}

Locale DetectLocale(const EnvLookup& env, const std::vector<std::string>& platformTags) {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    auto v = env ? env(var) : std::nullopt;
    if (!v) continue;
    std::string_view rest = *v;
    while (true) {
      auto colon = rest.find(':');
      if (auto l = LocaleFromTag(rest.substr(0, colon))) return *l;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& t : platformTags) {
    if (auto l = LocaleFromTag(t)) return *l;
  }
  return "it";
}

}  // namespace velmora::desktop
