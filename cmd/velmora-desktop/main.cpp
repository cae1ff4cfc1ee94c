// velmora-desktop: the desktop program of the local edition, headless on this platform.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "desktop/files.h"
#include "desktop/messages.h"
#include "desktop/open.h"
#include "desktop/ui.h"
#include "desktop/window_ui.h"
#include "errors/errors.h"
#include "launcher.h"
#include "remote.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "dev"
#endif

namespace {

using namespace velmora;
namespace fs = std::filesystem;

// The interface this build has: no window and no tray icon.
constexpr const char* kFlavour = "headless";

// An option with text set needs a value; the others are switches.
struct Option {
  const char* name;
  bool text;
  const char* help;
};

// Usage and Parse both read this table, so a new option is known to both once it is added here.
// Run and RunPair look values up by these names, without dashes.
constexpr Option kOptions[] = {
    {"data-dir", true, "cartella dati (default: cartella utente del sistema operativo)"},
    {"no-browser", false, "non aprire il browser all'avvio"},
    {"no-tray", false, "nessuna icona nella barra di sistema (solo con la build tray)"},
    {"browser", false, "apri il pannello nel browser predefinito invece che nella finestra dell'app"},
    {"version", false, "mostra la versione"},
    {"pair", true,
     "abbina questo PC a un'istanza (modalità remota): testo del QR velmora://pair?d=... oppure URL dell'istanza"},
    {"pair-code", true, "codice di abbinamento mostrato in Configurazione → Dispositivi (con -pair URL)"},
    {"pair-fingerprint", true, "impronta SHA-256 TLS dell'istanza (solo istanze HTTPS autofirmate)"},
    {"device-name", true, "nome del dispositivo mostrato nel pannello (default: nome del computer)"},
};

void Usage(std::FILE* out) {
  std::fprintf(out, "Usage of velmora-desktop:\n");
  for (const auto& o : kOptions) {
    std::fprintf(out, "  -%s%s\n    \t%s\n", o.name, o.text ? " string" : "", o.help);
  }
}

enum class Parsed { Ok, Help, Bad };

// Help asked for is an answer, on out; a bad command line is an error, on err.
Parsed Parse(const std::vector<std::string>& args, std::map<std::string, std::string>& values, std::FILE* out,
             std::FILE* err) {
  // An index is used because a text option may also consume the next argument. A repeated option
  // overwrites its earlier value, so the last one wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') {
      std::fprintf(err, "velmora-desktop: unexpected argument %s\n", a.c_str());
      Usage(err);
      return Parsed::Bad;
    }
    // One dash and two mean the same: "-data-dir" and "--data-dir" both become "data-dir".
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--data-dir=/a=b" gives the value "/a=b". With "--data-dir="
    // the value is present but empty, and the next argument is not consumed.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "h" || a == "help") {
      Usage(out);
      return Parsed::Help;
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions) {
      if (a == o.name) opt = &o;
    }
    if (opt == nullptr) {
      std::fprintf(err, "flag provided but not defined: -%s\n", a.c_str());
      Usage(err);
      return Parsed::Bad;
    }
    if (opt->text) {
      if (!value) {
        if (i + 1 >= args.size()) {
          std::fprintf(err, "flag needs an argument: -%s\n", a.c_str());
          Usage(err);
          return Parsed::Bad;
        }
        // Taken whatever it looks like: in "--pair --version" the second word is the text of pair,
        // not a switch.
        value = args[++i];
      }
      values[a] = *value;
    } else {
      // A switch takes a value only through "=". In "--no-tray false" the second word is an
      // argument of its own and is refused as unexpected.
      if (value && *value != "true" && *value != "false" && *value != "1" && *value != "0") {
        std::fprintf(err, "invalid boolean value \"%s\" for -%s\n", value->c_str(), a.c_str());
        Usage(err);
        return Parsed::Bad;
      }
      // Off is stored as empty text, so Run tests switches and text options alike by asking
      // whether the entry is empty.
      values[a] = (!value || *value == "true" || *value == "1") ? "true" : "";
    }
  }
  return Parsed::Ok;
}

desktop::EnvLookup Env() {
  return [](std::string_view k) -> std::optional<std::string> {
    // A variable that is set but empty gives an empty string, while an unset one gives nullopt.
    if (const char* v = std::getenv(std::string(k).c_str())) return std::string(v);
    return std::nullopt;
  };
}

// Global because a signal handler receives only the signal number. The byte 's' asks for a stop;
// 'q' merely ends the reading thread.
int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  // The interrupted code may be about to read errno after a failed call, so the write must not
  // change it.
  const int saved = errno;
  char c = 's';
  (void)!::write(signal_pipe[1], &c, 1);
  errno = saved;
}

std::string HostName() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even when it is
  // cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// One pairing on the console: no lock, no log file, no window.
int RunPair(const Context& ctx, std::map<std::string, std::string>& o, std::FILE* err) {
  desktopapp::remote::PairInput in;
  const std::string& text = o["pair"];
  if (text.size() >= 10 && text.starts_with("velmora://")) {
    in.QR = text;
  } else {
    in.URL = text;
  }
  in.Code = o["pair-code"];
  in.Fingerprint = o["pair-fingerprint"];
  in.DeviceName = o["device-name"].empty() ? HostName() : o["device-name"];
  try {
    // Input that cannot pair makes no data folder.
    (void)desktopapp::remote::ParseInput(in);
  } catch (const std::exception& e) {
    std::fprintf(err, "velmora-desktop: abbinamento non riuscito: %s\n", e.what());
    return 1;
  }
  std::string dir;
  fs::path made;  // the outermost folder this pairing created, empty when the folder existed
  try {
    dir = desktopapp::ResolveDataDir(o["data-dir"], Env());
    // Climbs until something exists. If only /home/a exists and dir is /home/a/x/y, made becomes
    // /home/a/x/y and then /home/a/x. A dangling link counts as existing, and the break stops at
    // the root, which is its own parent.
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
      made = p;
      if (p == p.parent_path()) break;
    }
    desktop::MakePrivateDir(dir);
  } catch (const std::exception& e) {
    std::fprintf(err, "velmora-desktop: cartella dati: %s\n", desktopapp::remote::Printable(e.what()).c_str());
    return 1;
  }
  desktopapp::remote::Pairer pairer;
  pairer.Version = VELMORA_VERSION;
  try {
    auto c = desktopapp::remote::PairAndSave(ctx, pairer, dir, in);
    std::fprintf(err, "velmora-desktop: abbinato a %s; al prossimo avvio si apre il pannello remoto\n",
                 desktopapp::remote::Printable(c.InstanceURL).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(err, "velmora-desktop: abbinamento non riuscito: %s\n", desktopapp::remote::Printable(e.what()).c_str());
    // A refused pairing leaves no folder of its own behind; one still holding a file stays.
    std::error_code ec;
    // Removes from the innermost folder outwards and stops after made. fs::remove deletes a folder
    // only when it is empty, so the first one still holding something ends the loop. Nothing is
    // touched when the folder existed before.
    for (fs::path p = dir; !made.empty() && fs::remove(p, ec) && p != made; p = p.parent_path()) {
    }
    return 1;
  }
}

// Returns the exit status: 0 for an orderly end, help or version, 1 for a failure, 2 for a bad
// command line.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::map<std::string, std::string> o;
  switch (Parse(args, o, out, err)) {
    case Parsed::Help: return 0;
    case Parsed::Bad: return 2;
    case Parsed::Ok: break;
  }
  auto flag = [&](const char* k) { return !o[k].empty(); };
  // Answered before any pipe, thread or folder is made, and it wins over the other options, pair
  // included.
  if (flag("version")) {
    std::fprintf(out, "velmora-desktop %s (%s)\n", VELMORA_VERSION, kFlavour);
    return 0;
  }
  desktop::SetLocale(desktop::DetectLocale(Env()) == "en" ? "en" : "it");
  auto console = NewTextLogger(LogLevel::Info, err);

  // A handler that only writes to a pipe, so the signal lands safely on whichever thread the
  // kernel picks (some threads exist before main); one thread turns it into the stop context.
  auto [stop_ctx, stop] = WithCancel(Context::Background());
  // The pipe has to exist before the handlers that write to it are installed. O_CLOEXEC keeps it
  // out of programs started later, such as a browser.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    std::fprintf(err, "velmora-desktop: signals: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
  // Acts on the first byte only, so a second signal during shutdown changes nothing. SA_RESTART is
  // not set, so a signal landing on this thread interrupts the read, hence the retry on EINTR.
  std::thread signals([stop = stop] {
    char c = 0;
    while (::read(signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c == 's') stop();
  });
  // Every return from here on must call this first, since destroying a thread that was not joined
  // terminates the program. If a signal already ended the thread, the 'q' stays unread and the
  // join returns at once.
  auto release_signals = [&] {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    char c = 'q';
    (void)!::write(signal_pipe[1], &c, 1);
    signals.join();
  };

  // Comes after the signal setup so that Ctrl+C cancels a pairing through stop_ctx.
  if (!o["pair"].empty()) {
    const int code = RunPair(stop_ctx, o, err);
    release_signals();
    return code;
  }

  std::string data_dir;
  try {
    data_dir = desktopapp::ResolveDataDir(o["data-dir"], Env());
  } catch (const std::exception& e) {
    // Not fatal here: this path serves only the interface, and the launcher is given the option as
    // typed.
    console->Warn("velmora desktop: data folder not resolved, window state not saved", {{"error", e.what()}});
  }
  auto ui = desktop::NewUI(console, {!flag("no-browser"), flag("no-tray"), flag("browser"), data_dir, VELMORA_VERSION});
  desktopapp::LauncherOptions lo;
  lo.Version = VELMORA_VERSION;
  lo.DataDir = o["data-dir"];
  lo.Console = err;
  lo.NewLAN = [](desktop::LANDeps d) -> std::shared_ptr<desktop::LANMode> { return desktop::lan::New(std::move(d)); };
  desktopapp::remote::Options ro;
  ro.Version = VELMORA_VERSION;
  ro.DataDirFlag = o["data-dir"];
  ro.OpenExternal = [](const std::string& url) { desktop::OpenURL("linux", url); };
  ro.NoBrowser = flag("no-browser");
  lo.Remote = std::make_shared<desktopapp::remote::Mode>(std::move(ro));
  int code = 0;
  try {
    // The launcher lives inside the try block, so it is destroyed before the signal handlers are
    // released and before ui, which it was given by reference.
    desktopapp::Launcher launcher(std::move(lo));
    launcher.Run(stop_ctx, *ui);
  } catch (const std::exception& e) {
    std::fprintf(err, "velmora-desktop: %s\n", e.what());
    code = 1;
  }
  release_signals();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // The database, its backups, the key and the log are the owner's alone, in any folder.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args, stdout, stderr);
}
