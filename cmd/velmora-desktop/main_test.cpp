// The desktop program itself, run as a user runs it: its own process, data folder, home,
// environment and signals, with stand-ins for the browser opener and the notifier in PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/program_testing.h"
#include "core/uuid.h"
#include "http/server/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "velmora-desktop"; }

// One run of the desktop program.
class Program : public velmora::testing::Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& cwd)
      : velmora::testing::Program(ProgramPath(), args, env, cwd) {}
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }
constexpr fs::perms kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

// A user's world: a home, a data folder, and PATH stand-ins that record how they were called
// (arguments, and the descriptors they inherited above standard error).
class Desk {
 public:
  Desk() : root_(fs::temp_directory_path() / ("velmora-desk-" + velmora::NewUUIDv7())) {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    for (const char* tool : {"xdg-open", "notify-send"}) AddTool(tool);
  }
  // A stand-in in PATH that records its arguments and the descriptors it inherited, then ends
  // with status (xdg-open without a display ends with 3).
  void AddTool(const std::string& tool, int status = 0) const {
    const auto script = root_ / "bin" / tool;
    std::ofstream(script) << "#!/bin/sh\n"
                             "fds=$(for f in /proc/$$/fd/*; do readlink $f; done | tr '\\n' ' ')\n"
                             "printf '%s|fds=%s\\n' \"$*\" \"$fds\" >> " << (root_ / (tool + ".calls")).string() << "\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~Desk() { fs::remove_all(root_); }

  fs::path Data() const { return root_ / "data"; }
  fs::path Home() const { return root_ / "home"; }
  std::string Calls(const std::string& tool) const { return Slurp(root_ / (tool + ".calls")); }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env{{"HOME", Home().string()},
                                           {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                           {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                           {"VELMORA_UPDATE_CHECK", "off"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  std::unique_ptr<Program> Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), {"--data-dir", Data().string()});
    return std::make_unique<Program>(args, Env(std::move(env)), root_);
  }

 private:
  fs::path root_;
};

struct Answer {
  int status = 0;
  std::string head, body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

Answer Call(const std::string& base, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& headers = "") {
  velmora::http::server::testing::Client c(base.substr(std::string("http://").size()));
  std::string extra = headers;
  if (!body.empty()) extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: " + base.substr(7) + "\r\n" + extra + "\r\n" + body);
  auto a = c.ReadAnswer();
  auto cut = a.find("\r\n\r\n");
  Answer out;
  out.head = a.substr(0, cut + 4);
  out.body = cut == std::string::npos ? "" : a.substr(cut + 4);
  out.status = std::stoi(a.substr(9, 3));
  return out;
}

std::string Cookie(const std::string& head, const std::string& name) {
  std::smatch m;
  if (std::regex_search(head, m, std::regex("Set-Cookie: " + name + "=([^;]*)", std::regex::icase))) return m[1];
  return "";
}

// Waits until the instance file names a base address.
nlohmann::json WaitInstance(const Desk& d, Program& p) {
  for (int i = 0; i < 600; ++i) {
    try {
      auto j = nlohmann::json::parse(Slurp(d.Data() / "instance.json"));
      if (j.contains("base_url")) return j;
    } catch (...) {
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no instance file; stderr:\n" << p.Err();
  return {};
}

// Asked for, the version and the help are the answer on standard output; a bad command line is
// an error on standard error.
TEST(DesktopProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {{"--version"}, 0, "velmora-desktop " VELMORA_VERSION " (headless)\n"},
      {{"-version", "--no-tray", "--pair", "velmora://x"}, 0, "velmora-desktop " VELMORA_VERSION " (headless)\n"},
      {{"-h"}, 0, "-data-dir string"},
      {{"--help"}, 0, "mostra la versione"},
      {{"--unknown"}, 2, "flag provided but not defined: -unknown"},
      {{"--data-dir"}, 2, "flag needs an argument: -data-dir"},
      {{"--no-browser=maybe"}, 2, "invalid boolean value"},
      {{"--pair", "https://instance.example"}, 1, "abbinamento non riuscito"},
      // refused by no instance at all, after the data folder was made for it
      {{"--pair", "http://127.0.0.1:1", "--pair-code", "ABCD-2345"}, 1, "abbinamento non riuscito"},
  };
  for (const auto& c : cases) {
    Desk d;
    Program p(c.args, d.Env(), d.Home());
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    if (c.code == 0) {
      EXPECT_EQ(p.Err(), "") << c.args[0];
      if (c.args[0].find("version") != std::string::npos) {
        EXPECT_EQ(p.Out(), c.said);
      } else {
        EXPECT_TRUE(p.Out().starts_with("Usage of velmora-desktop:\n")) << p.Out();
        EXPECT_NE(p.Out().find(c.said), std::string::npos) << p.Out();
      }
    } else {
      EXPECT_EQ(p.Out(), "") << c.args[0];
      EXPECT_NE(p.Err().find(c.said), std::string::npos) << p.Err();
    }
    // Nothing is made: no data folder, no log.
    EXPECT_TRUE(fs::is_empty(d.Home())) << c.args[0];
  }
}

TEST(DesktopProgram, FirstStartRunsTheCoreOnLoopbackAndHandsASecondStartOver) {
  Desk d;
  // What the user's environment says never reaches the core.
  auto p = d.Start({}, {{"DATABASE_URL", "postgres://nobody@192.0.2.1/x"}, {"VELMORA_ADDR", "0.0.0.0:1"},
                       {"VELMORA_BASE_URL", "https://evil.example"}});
  auto info = WaitInstance(d, *p);
  const std::string base = info.value("base_url", "");
  const int port = nlohmann::json::parse(Slurp(d.Data() / "state.json")).at("port");
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Mode(d.Data()), fs::perms::owner_all);
  for (const char* f : {"velmora.db", "secret.key", "state.json", "instance.json", "velmora.lock",
                        "logs/velmora-desktop.log"}) {
    EXPECT_EQ(Mode(d.Data() / f), kOwnerRW) << f;
  }
  EXPECT_EQ(Mode(d.Data() / "logs"), fs::perms::owner_all);
  EXPECT_EQ(Slurp(d.Data() / "secret.key").size(), 45u);

  // The first-run link: logged without its token, handed to the browser as a private page.
  const std::string open = info.value("open_url", "");
  ASSERT_TRUE(open.starts_with(base + "/admin/first-run#token=")) << open;
  const auto token = open.substr(open.find("#token=") + 7);
  EXPECT_TRUE(p->WaitForErr("url=" + base + "/admin/first-run\n"));
  EXPECT_EQ(p->Err().find(token), std::string::npos);
  for (int i = 0; i < 100 && d.Calls("xdg-open").empty(); ++i) std::this_thread::sleep_for(50ms);
  const auto calls = d.Calls("xdg-open");
  EXPECT_TRUE(calls.starts_with((d.Data() / "open-panel.html").string() + "|")) << calls;
  // Nothing of ours beyond standard error: no socket (the core's port, the activation
  // listener) and no data file (the instance lock, the database).
  for (const char* held : {"socket:", "velmora.lock", "velmora.db", "velmora-desktop.log"}) {
    EXPECT_EQ(calls.find(held), std::string::npos) << held << " in " << calls;
  }
  EXPECT_EQ(calls.find(token), std::string::npos);
  EXPECT_EQ(Mode(d.Data() / "open-panel.html"), kOwnerRW);
  EXPECT_NE(Slurp(d.Data() / "open-panel.html").find(open), std::string::npos);

  auto m = Call(base, "GET", "/api/admin/v1/meta");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json().value("/edition"_json_pointer, ""), "desktop") << m.body;
  EXPECT_EQ(m.json().value("/desktop/mode"_json_pointer, ""), "local") << m.body;

  // A second start hands over through activation: the first one shows its panel again.
  {
    auto second = d.Start({"--no-browser"});
    EXPECT_EQ(second->Wait(), 0) << second->Err();
  }
  auto opened = [&] {
    const auto c = d.Calls("xdg-open");
    return std::count(c.begin(), c.end(), '\n');
  };
  for (int i = 0; i < 100 && opened() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened(), 2) << d.Calls("xdg-open");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
  // Neither file carrying the token outlives the program.
  EXPECT_FALSE(fs::exists(d.Data() / "instance.json"));
  EXPECT_FALSE(fs::exists(d.Data() / "open-panel.html"));
  EXPECT_TRUE(fs::exists(d.Data() / "velmora.lock"));
  // The exit backup is taken after the core closed the database.
  bool exit_backup = false;
  for (const auto& e : fs::directory_iterator(d.Data() / "backups")) {
    exit_backup |= e.path().filename().string().ends_with("-exit.db");
    EXPECT_EQ(Mode(e.path()), kOwnerRW);
  }
  EXPECT_TRUE(exit_backup);

  // The next start keeps its port.
  auto again = d.Start({"--no-browser"});
  EXPECT_EQ(WaitInstance(d, *again).value("base_url", ""), base);
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 0);
}

// An opener that finds no browser (xdg-open without a display) counts as no browser: the program
// says where the token is and which call finishes the first run, as with --no-browser.
TEST(DesktopProgram, AnOpenerThatFailsLeavesTheFirstRunHint) {
  Desk d;
  d.AddTool("xdg-open", 3);
  auto p = d.Start();
  auto info = WaitInstance(d, *p);
  const std::string base = info.value("base_url", "");
  const std::string open = info.value("open_url", "");
  EXPECT_TRUE(p->WaitForErr("instance_file=" + (d.Data() / "instance.json").string()));
  EXPECT_TRUE(p->WaitForErr("POST " + base + "/api/desktop/v1/first-run"));
  EXPECT_NE(p->Err().find("exited with status 3"), std::string::npos) << p->Err();
  EXPECT_TRUE(d.Calls("xdg-open").starts_with((d.Data() / "open-panel.html").string() + "|")) << d.Calls("xdg-open");
  EXPECT_EQ(p->Err().find(open.substr(open.find("#token=") + 7)), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
  EXPECT_FALSE(fs::exists(d.Data() / "open-panel.html"));
}

TEST(DesktopProgram, DesktopEndpointsOnTheRealRuntime) {
  Desk d;
  auto p = d.Start({"--no-browser"});
  auto info = WaitInstance(d, *p);
  const std::string base = info.value("base_url", "");
  const std::string open = info.value("open_url", "");
  const auto token = open.substr(open.find("#token=") + 7);
  const std::string owner = R"({"email":"owner@example.com","name":"Owner","organization_name":"Lido","password":"correct horse battery","setup_token":")";
  // Without a browser the program says where the token is and which call finishes the first run,
  // but never shows the token.
  EXPECT_TRUE(p->WaitForErr((d.Data() / "instance.json").string()));
  EXPECT_TRUE(p->WaitForErr("POST " + base + "/api/desktop/v1/first-run"));
  EXPECT_EQ(p->Err().find(token), std::string::npos);

  EXPECT_EQ(Call(base, "POST", "/api/desktop/v1/first-run", owner + "wrong\"}").status, 403);
  auto first = Call(base, "POST", "/api/desktop/v1/first-run", owner + token + "\"}");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_NE(first.head.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(first.head.find("Secure"), std::string::npos);  // plain loopback HTTP
  EXPECT_NE(Call(base, "POST", "/api/desktop/v1/first-run", owner + token + "\"}").status, 201);
  // The instance file leads to the panel now.
  for (int i = 0; i < 50 && nlohmann::json::parse(Slurp(d.Data() / "instance.json")).value("open_url", "") != base + "/admin/"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(nlohmann::json::parse(Slurp(d.Data() / "instance.json")).value("open_url", ""), base + "/admin/");

  const auto session = Cookie(first.head, "velmora_session");
  const auto csrf = Cookie(first.head, "velmora_csrf");
  const std::string auth = "Cookie: velmora_session=" + session + "; velmora_csrf=" + csrf + "\r\nX-CSRF-Token: " + csrf + "\r\n";

  auto s = Call(base, "GET", "/api/desktop/v1/settings", "", auth);
  ASSERT_EQ(s.status, 200) << s.body;
  auto settings = s.json();
  EXPECT_EQ(settings.value("backup_dir", ""), (d.Data() / "backups").string());
  struct Rule {
    const char* member;
    nlohmann::json value;
    const char* detail;
  } rules[] = {
      {"backup_retention", 0, "backup_retention must be between 1 and 365"},
      {"backup_dir", "relative", "backup_dir must be an absolute path"},
      {"lan_port", 80, "lan_port must be between 1024 and 65535"},
  };
  for (const auto& r : rules) {
    auto bad = settings;
    bad[r.member] = r.value;
    auto a = Call(base, "PUT", "/api/desktop/v1/settings", bad.dump(), auth);
    EXPECT_EQ(a.status, 400) << r.member << a.body;
    EXPECT_EQ(a.json().value("detail", ""), std::string("desktop: invalid settings: ") + r.detail) << a.body;
  }
  // Start at login on and off: the XDG entry comes and goes.
  settings["autostart"] = true;
  settings["backup_retention"] = 2;
  auto on = Call(base, "PUT", "/api/desktop/v1/settings", settings.dump(), auth);
  ASSERT_EQ(on.status, 200) << on.body;
  const auto entry = d.Data().parent_path() / "config" / "autostart" / "velmora.desktop";
  EXPECT_NE(Slurp(entry).find("\"-data-dir\" \"" + d.Data().string() + "\""), std::string::npos) << Slurp(entry);
  settings["autostart"] = false;
  EXPECT_EQ(Call(base, "PUT", "/api/desktop/v1/settings", settings.dump(), auth).status, 200);
  EXPECT_FALSE(fs::exists(entry));

  // Backups: named by time and reason, listed newest first.
  auto b1 = Call(base, "POST", "/api/desktop/v1/backups", "", auth);
  ASSERT_EQ(b1.status, 201) << b1.body;
  const std::string name = b1.json().value("name", "");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(velmora-\d{8}T\d{6}Z-manual(-\d+)?\.db)"))) << name;
  auto list = Call(base, "GET", "/api/desktop/v1/backups", "", auth);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(name), std::string::npos);

  // A backup made by a newer version (migrations this program does not know) is refused.
  {
    const auto newer = d.Data() / "backups" / "velmora-20990101T000000Z-manual.db";
    fs::copy_file(d.Data() / "backups" / name, newer);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (99999, '2099-01-01 00:00:00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto refused = Call(base, "POST", "/api/desktop/v1/backups/" + newer.filename().string() + "/restore", "", auth);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("the backup file is damaged or is not an Velmora backup"), std::string::npos);
    fs::remove(newer);
  }

  // A restore keeps a copy of the current data and brings the core back on its port.
  EXPECT_EQ(Call(base, "POST", "/api/desktop/v1/backups/..%2Fvelmora.db/restore", "", auth).status, 404);
  auto r = Call(base, "POST", "/api/desktop/v1/backups/" + name + "/restore", "", auth);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(p->WaitForErr("desktop backup restored"));
  bool pre_restore = false;
  for (int i = 0; i < 200 && !pre_restore; ++i) {
    for (const auto& e : fs::directory_iterator(d.Data() / "backups")) pre_restore |= e.path().string().ends_with("-pre_restore.db");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(pre_restore);
  for (int i = 0; i < 200; ++i) {
    try {
      if (Call(base, "GET", "/api/desktop/v1/settings", "", auth).status == 200) break;
    } catch (...) {
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Call(base, "GET", "/api/desktop/v1/settings", "", auth).status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
}

TEST(DesktopProgram, ALockHeldElsewhereEndsInAlreadyRunning) {
  Desk d;
  fs::create_directories(d.Data());
  int fd = ::open((d.Data() / "velmora.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = d.Start({"--no-browser"});
  EXPECT_EQ(p->Wait(40s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(p->Err().find("velmora-desktop: desktop: Velmora is already running"), std::string::npos) << p->Err();
  ::close(fd);
}

TEST(DesktopProgram, ADatabaseWithoutItsKeyIsRefusedInTheUsersLanguage) {
  Desk d;
  {
    auto p = d.Start({"--no-browser"});
    WaitInstance(d, *p);
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(), 0);
  }
  fs::remove(d.Data() / "secret.key");
  struct Case {
    std::map<std::string, std::string> env;
    const char* notice;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "Secret key of the database not found"},
      {{{"LANG", "en_GB.UTF-8"}}, "Secret key of the database not found"},
      {{{"LC_ALL", "it_IT.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "Chiave segreta dell'archivio non trovata"},
      {{{"LANG", "C"}, {"LANGUAGE", "fr:en"}}, "Secret key of the database not found"},
  };
  for (const auto& c : cases) {
    auto p = d.Start({"--no-browser"}, c.env);
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_NE(p->Err().find("the secret key of the existing database was not found"), std::string::npos) << p->Err();
    EXPECT_NE(p->Err().find(c.notice), std::string::npos) << p->Err();
    EXPECT_FALSE(fs::exists(d.Data() / "secret.key"));
  }
}

}  // namespace

namespace {

// What a shell command prints on its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// A port that a listening socket of the test holds (*hold).
int HeldPort(int* hold) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(fd, 1);
  *hold = fd;
  return ntohs(sa.sin_port);
}

std::string HTTPSStatus(int port) {
  return Shell("curl -k -s --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
               std::to_string(port) + "/healthz");
}

nlohmann::json WaitMeta(const std::string& base, const std::string& mode) {
  nlohmann::json m;
  for (int i = 0; i < 200; ++i) {
    m = Call(base, "GET", "/api/admin/v1/meta").json();
    if (m.value("/desktop/mode"_json_pointer, "") == mode) break;
    std::this_thread::sleep_for(50ms);
  }
  return m;
}

// The owner made by the first run of the open link's token: the header lines of their session.
std::string FirstRun(const std::string& base, const std::string& open) {
  const auto token = open.substr(open.find("#token=") + 7);
  auto first = Call(base, "POST", "/api/desktop/v1/first-run",
                    R"({"email":"owner@example.com","name":"Owner","organization_name":"Lido","password":"correct horse battery","setup_token":")" +
                        token + "\"}");
  EXPECT_EQ(first.status, 201) << first.body;
  if (first.status != 201) return "";
  const auto csrf = Cookie(first.head, "velmora_csrf");
  return "Cookie: velmora_session=" + Cookie(first.head, "velmora_session") + "; velmora_csrf=" + csrf +
         "\r\nX-CSRF-Token: " + csrf + "\r\n";
}

TEST(DesktopProgram, LocalNetworkModeServesHTTPSOnOneDualStackPort) {
  Desk d;
  const int port = velmora::http::server::testing::UnusedPort();
  fs::create_directories(d.Data());
  fs::permissions(d.Data(), fs::perms::owner_all);
  std::ofstream(d.Data() / "desktop.json") << nlohmann::json{{"lan_enabled", true}, {"lan_port", port}}.dump();
  const std::string url = "127.0.0.1:" + std::to_string(port);

  std::string fingerprint;
  {
    auto p = d.Start({"--no-browser"});
    const std::string base = WaitInstance(d, *p).value("base_url", "");
    auto m = WaitMeta(base, "lan");
    ASSERT_EQ(m.value("/desktop/mode"_json_pointer, ""), "lan") << m.dump() << p->Err();
    EXPECT_TRUE(m.value("/desktop/lan_url"_json_pointer, "").ends_with(":" + std::to_string(port))) << m.dump();
    fingerprint = m.value("/desktop/lan_cert_fingerprint"_json_pointer, "");
    EXPECT_EQ(fingerprint.size(), 95u) << m.dump();
    EXPECT_EQ(Mode(d.Data() / "lan"), fs::perms::owner_all);
    EXPECT_EQ(Mode(d.Data() / "lan" / "key.pem"), kOwnerRW);
    EXPECT_EQ(Mode(d.Data() / "lan" / "cert.pem"), kOwnerRW);

    // IPv4 through the dual-stack socket, HTTP/2 preferred in the handshake and HTTP/1.1 for a
    // client that offers only it, and the certificate the metadata names.
    EXPECT_EQ(HTTPSStatus(port), "200");
    for (const auto& [offer, chosen] : {std::pair{"h2,http/1.1", "h2"}, std::pair{"http/1.1", "http/1.1"}}) {
      const auto hello = Shell("openssl s_client -connect " + url + " -alpn " + offer + " </dev/null 2>&1");
      EXPECT_NE(hello.find(std::string("ALPN protocol: ") + chosen), std::string::npos) << hello;
    }
    const auto served = Shell("openssl s_client -connect " + url +
                              " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    EXPECT_NE(served.find("=" + fingerprint), std::string::npos) << served << fingerprint;
    // The loopback panel stays plain HTTP.
    EXPECT_EQ(Call(base, "GET", "/healthz").status, 200);

    // Another PC pairs through the local-network address, pinned to the certificate: another
    // fingerprint ends the handshake; the right one (any case) reaches the instance, which
    // refuses a code it never gave.
    std::string lower = fingerprint;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Pairing {
      std::string fingerprint;
      std::string err;
    } pairings[] = {
        {std::string(fingerprint.size(), '0'), "abbinamento non riuscito: remote: instance not reachable: desktop: certificate fingerprint mismatch"},
        {lower, "abbinamento non riuscito: codice di abbinamento non valido, scaduto o già usato"},
    };
    for (const auto& c : pairings) {
      Desk other;
      auto pair = other.Start({"--pair", "https://" + url, "--pair-code", "ABCD-2345", "--pair-fingerprint", c.fingerprint});
      EXPECT_EQ(pair->Wait(), 1);
      EXPECT_NE(pair->Err().find(c.err), std::string::npos) << pair->Err();
      EXPECT_FALSE(fs::exists(other.Data() / "remote.json"));
      EXPECT_FALSE(fs::exists(other.Data() / "remote-token"));
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  EXPECT_NE(HTTPSStatus(port), "200");  // the port is closed with the program

  auto p = d.Start({"--no-browser"});
  auto info = WaitInstance(d, *p);
  const std::string base = info.value("base_url", "");
  const std::string open = info.value("open_url", "");
  auto m = WaitMeta(base, "lan");
  // The same certificate across starts, and the start finds nothing of its own to narrow.
  EXPECT_EQ(m.value("/desktop/lan_cert_fingerprint"_json_pointer, ""), fingerprint) << m.dump();
  EXPECT_EQ(p->Err().find("data files made private"), std::string::npos) << p->Err();
  EXPECT_EQ(HTTPSStatus(port), "200");

  const std::string auth = FirstRun(base, open);
  ASSERT_FALSE(auth.empty());
  auto settings = Call(base, "GET", "/api/desktop/v1/settings", "", auth).json();

  // A pairing code names the local-network address and certificate; a second PC pairs with it
  // at 127.0.0.1 over the pinned client.
  auto est = Call(base, "POST", "/api/admin/v1/establishments", R"({"slug":"sole","name":"Bagno Sole"})", auth);
  ASSERT_EQ(est.status, 201) << est.body;
  auto code = Call(base, "POST", "/api/admin/v1/establishments/" + est.json().value("id", "") + "/devices/pairing-codes",
                   R"({"kind":"desktop"})", auth);
  ASSERT_EQ(code.status, 201) << code.body;
  EXPECT_EQ(code.json().value("/qr_payload/url"_json_pointer, ""), m.value("/desktop/lan_url"_json_pointer, ""));
  EXPECT_EQ(code.json().value("/qr_payload/fingerprint"_json_pointer, ""), fingerprint);
  {
    Desk b;
    auto pair = b.Start({"--pair", "https://" + url, "--pair-code", code.json().value("code", ""), "--pair-fingerprint",
                         fingerprint, "--device-name", "Cassa 2"});
    ASSERT_EQ(pair->Wait(), 0) << pair->Err();
    EXPECT_NE(pair->Err().find("abbinato a https://" + url), std::string::npos) << pair->Err();
    auto remote = nlohmann::json::parse(Slurp(b.Data() / "remote.json"));
    EXPECT_EQ(remote.value("mode", ""), "remote");
    EXPECT_EQ(remote.value("instance_url", ""), "https://" + url);
    EXPECT_EQ(remote.value("fingerprint", ""), fingerprint);
    EXPECT_EQ(remote.value("device_name", ""), "Cassa 2");
    EXPECT_FALSE(remote.value("device_id", "").empty());
    EXPECT_EQ(Mode(b.Data() / "remote.json"), kOwnerRW);
    EXPECT_EQ(Mode(b.Data() / "remote-token"), kOwnerRW);
  }

  // A port another program holds: refused, nothing saved, the old port still served.
  int holder = -1;
  const int busy = HeldPort(&holder);
  const auto saved = Slurp(d.Data() / "desktop.json");
  auto moved = settings;
  moved["lan_port"] = busy;
  auto refused = Call(base, "PUT", "/api/desktop/v1/settings", moved.dump(), auth);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("lan_port " + std::to_string(busy) + " is already in use"), std::string::npos) << refused.body;
  EXPECT_EQ(Slurp(d.Data() / "desktop.json"), saved);
  EXPECT_EQ(HTTPSStatus(port), "200");
  ::close(holder);

  // Off: the port closes and the metadata says local again.
  auto off = settings;
  off["lan_enabled"] = false;
  auto a = Call(base, "PUT", "/api/desktop/v1/settings", off.dump(), auth);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(HTTPSStatus(port), "000");
  m = Call(base, "GET", "/api/admin/v1/meta").json();
  EXPECT_EQ(m.value("/desktop/mode"_json_pointer, ""), "local") << m.dump();
  EXPECT_FALSE(m.contains("/desktop/lan_url"_json_pointer)) << m.dump();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
}


// Desktop A serves the local network; desktop B, paired to it, shows A's panel through its
// loopback proxy in a browser of its own profile, and ends unpaired when A revokes it.
TEST(DesktopProgram, RemoteModeShowsAPairedDesktopThroughItsProxy) {
  Desk a;
  const int port = velmora::http::server::testing::UnusedPort();
  fs::create_directories(a.Data());
  fs::permissions(a.Data(), fs::perms::owner_all);
  std::ofstream(a.Data() / "desktop.json") << nlohmann::json{{"lan_enabled", true}, {"lan_port", port}}.dump();
  const std::string lan = "127.0.0.1:" + std::to_string(port);
  auto pa = a.Start({"--no-browser"});
  auto info = WaitInstance(a, *pa);
  const std::string base = info.value("base_url", "");
  const std::string open = info.value("open_url", "");
  const auto fingerprint = WaitMeta(base, "lan").value("/desktop/lan_cert_fingerprint"_json_pointer, "");
  ASSERT_FALSE(fingerprint.empty()) << pa->Err();
  const std::string auth = FirstRun(base, open);
  ASSERT_FALSE(auth.empty());
  auto est = Call(base, "POST", "/api/admin/v1/establishments", R"({"slug":"sole","name":"Bagno Sole"})", auth);
  ASSERT_EQ(est.status, 201) << est.body;
  const auto est_id = est.json().value("id", "");
  auto code = Call(base, "POST", "/api/admin/v1/establishments/" + est_id + "/devices/pairing-codes", R"({"kind":"desktop"})", auth);
  ASSERT_EQ(code.status, 201) << code.body;

  Desk b;
  b.AddTool("google-chrome");
  {
    auto pair = b.Start({"--pair", "https://" + lan, "--pair-code", code.json().value("code", ""), "--pair-fingerprint",
                         fingerprint, "--device-name", "Cassa 2"});
    ASSERT_EQ(pair->Wait(), 0) << pair->Err();
  }
  auto remote = nlohmann::json::parse(Slurp(b.Data() / "remote.json"));
  const auto device_id = remote.value("device_id", "");
  remote["fiscal_bridge"] = true;  // the agent is how a revocation is noticed
  std::ofstream(b.Data() / "remote.json") << remote.dump(2);

  auto pb = b.Start();
  std::string panel;
  for (int i = 0; i < 600 && panel.empty(); ++i) {
    const auto calls = b.Calls("google-chrome");
    if (auto at = calls.find("--app="); at != std::string::npos) panel = calls.substr(at + 6, calls.find(' ', at) - at - 6);
    if (panel.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(panel.starts_with("http://127.0.0.1:") && panel.ends_with("/admin/")) << panel << pb->Err();
  const auto browser = b.Calls("google-chrome");
  EXPECT_NE(browser.find("--user-data-dir=" + (b.Data() / "kiosk-profile").string()), std::string::npos) << browser;
  EXPECT_EQ(browser.find("--kiosk"), std::string::npos) << browser;
  EXPECT_EQ(browser.find("socket:"), std::string::npos) << "the browser holds a socket: " << browser;
  const std::string proxy = panel.substr(0, panel.size() - std::string("/admin/").size());

  // Through the proxy to A: its metadata, and a sign-in whose cookies the plain-HTTP page keeps.
  auto meta = Call(proxy, "GET", "/api/admin/v1/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.json().value("product", ""), "velmora");
  auto login = Call(proxy, "POST", "/api/admin/v1/auth/login", R"({"email":"owner@example.com","password":"correct horse battery"})",
                    "Origin: " + proxy + "\r\n");
  ASSERT_EQ(login.status, 200) << login.body;
  const auto session = Cookie(login.head, "velmora_session");
  ASSERT_FALSE(session.empty()) << login.head;
  EXPECT_EQ(login.head.find("Secure"), std::string::npos) << login.head;
  EXPECT_EQ(Call(proxy, "GET", "/api/admin/v1/auth/me", "", "Cookie: velmora_session=" + session + "\r\n").status, 200);
  {
    velmora::http::server::testing::Client c(proxy.substr(7));
    c.Send("GET /api/admin/v1/meta HTTP/1.1\r\nHost: localhost" + proxy.substr(proxy.rfind(':')) + "\r\n\r\n");
    const auto refused = c.ReadAnswer();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 421")) << refused;
    EXPECT_NE(refused.find("host non valido"), std::string::npos) << refused;
  }

  // A stops: the panel says the instance cannot be reached; A comes back on the same port.
  pa->Signal(SIGTERM);
  ASSERT_EQ(pa->Wait(), 0) << pa->Err();
  auto down = Call(proxy, "GET", "/admin/");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "Istanza Velmora non raggiungibile: controlla la connessione.\n");
  pa = a.Start({"--no-browser"});
  const std::string base2 = WaitInstance(a, *pa).value("base_url", "");
  WaitMeta(base2, "lan");

  // A revokes B: B forgets its pairing and ends.
  auto revoked = Call(base2, "DELETE", "/api/admin/v1/establishments/" + est_id + "/devices/" + device_id, "", auth);
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(pb->Wait(90s), 0) << pb->Err();
  EXPECT_NE(pb->Err().find("device token refused, pairing removed"), std::string::npos) << pb->Err();
  EXPECT_NE(b.Calls("notify-send").find("Questo PC è stato scollegato"), std::string::npos) << b.Calls("notify-send");
  EXPECT_FALSE(fs::exists(b.Data() / "remote-token"));
  auto after = nlohmann::json::parse(Slurp(b.Data() / "remote.json"));
  EXPECT_EQ(after.value("mode", ""), "remote");
  EXPECT_EQ(after.value("device_id", "x"), "");
  pa->Signal(SIGTERM);
  EXPECT_EQ(pa->Wait(), 0) << pa->Err();
}

}  // namespace
