// Start at login, the texts and language, the rotating log and the link rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "desktop/autostart.h"
#include "desktop/logfile.h"
#include "desktop/messages.h"
#include "desktop/open.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// The lookup owns a copy of the map, so these tests never depend on the environment they run in. A
// name missing from the map gives nullopt, which differs from a name set to "".
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Two layers of escaping show in the expected texts: the quoted argument puts a backslash before
// special characters, and the entry file then doubles each backslash. So a quote mark becomes \\"
// and a single backslash becomes four. A percent sign is doubled because Exec reads it as the
// start of a field code.
TEST(Autostart, DesktopEntryQuotingAndItsPlace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", R"("abc")"},
      {R"(a"b)", R"("a\\"b")"},
      {R"(\)", R"("\\\\")"},
      {"50%", R"("50%%")"},
      {"$HOME", R"("\\$HOME")"},
      {"`x`", R"("\\`x\\`")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecQuote(c.in), c.out) << c.in;

  TempDir d;
  // The relative XDG_CONFIG_HOME must be ignored in favour of .config under the home folder, and
  // APPIMAGE must replace the program path given here.
  auto a = NewAutostart("linux", d / "home", "/opt/velmora/velmora-desktop", {"-data-dir", "/data dir"},
                        MapEnv({{"XDG_CONFIG_HOME", "relative/config"}, {"APPIMAGE", "/apps/Velmora.AppImage"}}));
  EXPECT_FALSE(a->Enabled());
  a->SetEnabled(false);  // nothing to remove: no error
  a->SetEnabled(true);
  const auto entry = d.path() / "home" / ".config" / "autostart" / "velmora.desktop";
  EXPECT_TRUE(a->Enabled());
  // Arguments are quoted one by one, so "/data dir" with its space stays a single argument.
  EXPECT_EQ(Slurp(entry),
            "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Gestionale per stabilimenti balneari\n"
            "Exec=\"/apps/Velmora.AppImage\" \"-data-dir\" \"/data dir\"\nIcon=velmora\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  a->SetEnabled(false);
  EXPECT_FALSE(fs::exists(entry));

  // With neither a home nor XDG_CONFIG_HOME there is no place for the entry, and without a program
  // there is nothing to start. Both are refused when the object is made, not at the first
  // SetEnabled.
  EXPECT_THROW(NewAutostart("linux", "", "/x", {}, MapEnv({})), errors::Sentinel);
  EXPECT_THROW(NewAutostart("linux", "/h", "", {}, MapEnv({})), errors::Error);
  EXPECT_TRUE(AutostartArgs("").empty());
  // A relative data folder is made absolute because a start at login need not have today's working
  // directory.
  EXPECT_EQ(AutostartArgs("data"), (std::vector<std::string>{"-data-dir", (fs::current_path() / "data").string()}));
}

// Keeps the values in memory. Only Set obeys refuse, and it throws before storing, so a refused
// write leaves the old value.
class FakeRunKey : public RunKey {
 public:
  std::map<std::string, std::string> values;
  bool refuse = false;
  void Delete(const std::string& n) override { values.erase(n); }
  std::optional<std::string> Get(const std::string& n) override {
    auto it = values.find(n);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& n, const std::string& t) override {
    if (refuse) throw errors::Error("access denied");
    values[n] = t;
  }
};

TEST(Autostart, RunValueWriter) {
  EXPECT_EQ(WindowsRunValue("C:\\Program Files\\Velmora\\v.exe", {}), "\"C:\\Program Files\\Velmora\\v.exe\"");
  auto key = std::make_shared<FakeRunKey>();
  auto a = NewAutostart("windows", "", "C:\\v.exe", {"-data-dir", "D:\\dati"}, MapEnv({}), key);
  EXPECT_FALSE(a->Enabled());
  a->SetEnabled(true);
  EXPECT_EQ(key->values["Velmora"], "\"C:\\v.exe\" \"-data-dir\" \"D:\\dati\"");
  // An empty value counts as off, while other text counts as on even when it names another
  // program.
  key->values["Velmora"] = "";
  EXPECT_FALSE(a->Enabled());
  key->values["Velmora"] = "\"elsewhere.exe\"";
  EXPECT_TRUE(a->Enabled());
  a->SetEnabled(false);
  // Switching off twice must not fail, though the value is already gone.
  a->SetEnabled(false);
  EXPECT_FALSE(a->Enabled());
  key->refuse = true;
  try {
    a->SetEnabled(true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "desktop: autostart registry: access denied");
  }
}

// An unsupported language does not end the search: "fr:en" passes over fr and gives en, and a
// German LC_ALL still lets LC_MESSAGES decide. Among supported ones LC_ALL beats LANG. With an
// empty environment the platform's list is walked the same way, and Italian is the result when
// nothing matches.
TEST(Messages, LanguageFromTheEnvironmentAndTexts) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> platform;
    const char* want;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, {}, "en"},
      {{{"LANG", "it_IT@euro"}}, {}, "it"},
      {{{"LANG", "C"}, {"LANGUAGE", "fr:en"}}, {}, "en"},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_GB"}}, {}, "en"},
      {{{"LC_ALL", "en"}, {"LANG", "it_IT"}}, {}, "en"},
      {{}, {"de-DE", "en-US"}, "en"},
      {{}, {"de-DE"}, "it"},
      {{{"LANG", "POSIX"}}, {}, "it"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectLocale(MapEnv(c.env), c.platform), c.want);

  SetLocale("it");
  EXPECT_EQ(T("notify.backup_ok", {"x.db"}), "Backup completato: x.db");
  SetLocale("en");
  EXPECT_EQ(T("notify.backup_ok", {"x.db"}), "Backup completed: x.db");
  EXPECT_EQ(T("menu.quit"), "Quit");
  // An unknown key comes back as its own text, so a missing translation shows up instead of
  // throwing.
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  // The chosen language outlasts the test, so Italian is put back for whatever runs next.
  SetLocale("it");
}

TEST(RotatingFile, RotatesBetweenRecordsAndKeepsTheNewest) {
  TempDir d;
  const auto path = d / "logs/velmora-desktop.log";
  {
    // Zero for the size and the count selects the defaults, 5 MiB (5 * 1024 * 1024 bytes) and
    // three old files.
    auto f = RotatingFile::Open(path, 0, 0);
    EXPECT_EQ(f->MaxBytes(), 5242880);
    EXPECT_EQ(f->Keep(), 3);
    EXPECT_EQ(fs::status(d.path() / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The reopened log must count these 4 bytes already in the file, or the first rotation would
  // come too late.
  Put(path, std::string(4, 'p'));
  auto f = RotatingFile::Open(path, 10, 3);
  f->Write("123456");  // 4 + 6 = 10: fits
  f->Write("abcdef");  // would pass 10: rotate first
  EXPECT_EQ(Slurp(path + ".1"), "pppp123456");
  EXPECT_EQ(Slurp(path), "abcdef");
  f->Write(std::string(20, 'L'));  // rotate, then the long record whole
  EXPECT_EQ(Slurp(path), std::string(20, 'L'));
  // Only the first "x" rotates, because 20 + 1 passes 10; the next two fit beside it. That third
  // rotation moves "pppp123456" to .3, the last place kept.
  for (int i = 0; i < 3; ++i) f->Write("x");
  EXPECT_TRUE(fs::exists(path + ".3"));
  EXPECT_FALSE(fs::exists(path + ".4"));
  f->Close();
  // A second Close is harmless, but a Write after it throws.
  f->Close();
  EXPECT_THROW(f->Write("late"), errors::Error);

  auto one = RotatingFile::Open(d / "one.log", 3, 1);
  // A record of 3 bytes fills the file exactly, so the second, third and fourth writes each
  // rotate. Three rotations with one place still leave only .1.
  for (int i = 0; i < 4; ++i) one->Write("abc");
  EXPECT_TRUE(fs::exists(d / "one.log.1"));
  EXPECT_FALSE(fs::exists(d / "one.log.2"));
}

TEST(Links, WebLinksAndFolders) {
  struct Case {
    const char* text;
    bool link;
  } cases[] = {
      {"https://example.com/path", true}, {"http://user@example.com/", false}, {"http:///nohost", false},
      {"mailto:a@example.com", true},     {"mailto:", false},                  {"mailto://x", false},
      {"ftp://example.com", false},       {"file:///etc/passwd", false},       {"example.com", false},
      {"HTTP://EXAMPLE.COM:8080", true},  {"https://a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebLink(c.text), c.link) << c.text;
  EXPECT_THROW(OpenURL("linux", "file:///etc/passwd"), errors::Sentinel);
  TempDir d;
  Put(d.path() / "file", "x");
  // The last path is absolute and is refused for its "://" alone; the two under the temporary
  // folder fail because one is missing and the other is a plain file.
  for (const std::string& bad : std::vector<std::string>{"relative", "\\\\server\\share", d / "missing", d / "file", "/tmp/x://y"}) {
    EXPECT_THROW(CheckFolder(bad), errors::Sentinel) << bad;
  }
  CheckFolder(d.str());
  Command c;
  EXPECT_FALSE(NotifyCommand("windows", "t", "b", &c));
  // Without a command for this system the call returns before starting a process.
  Notify("windows", "t", "b");
  ASSERT_TRUE(NotifyCommand("linux", "Velmora", "body", &c));
  EXPECT_EQ(c.Program, "notify-send");
  // The "--" ends the options, so a title beginning with a dash is still read as text.
  EXPECT_EQ(c.Args, (std::vector<std::string>{"--app-name=Velmora", "--", "Velmora", "body"}));
  EXPECT_EQ(OpenCommand("windows", "https://x.it").Args[0], "url.dll,FileProtocolHandler");
  EXPECT_EQ(OpenCommand("linux", "/data").Program, "xdg-open");
}

}  // namespace
}  // namespace velmora::desktop
