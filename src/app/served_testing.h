#pragma once
// For tests of the assembly: a configuration in a private folder, an app served on loopback,
// and plain HTTP requests to it, one connection each.
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/uuid.h"
#include "http/middleware/testing.h"
#include "http/server/testing.h"
#include "store/testing.h"

namespace velmora::app::testing {

// The environment of a development server on a free loopback port with its data in dir and a first
// owner; extra adds to or replaces it.
inline std::map<std::string, std::string> ServedEnv(const std::filesystem::path& dir,
                                                    const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env{
      {"VELMORA_ADDR", "127.0.0.1:0"},
      {"VELMORA_DATA_DIR", dir.string()},
      {"VELMORA_DEV", "true"},
      {"VELMORA_SECRET_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.com"},
      {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"},
      {"VELMORA_BOOTSTRAP_OWNER_ORG", "Lidi"},
      {"VELMORA_ADMIN_PASSWORD", "a very long password"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

inline config::Config ServedConfig(const std::filesystem::path& dir, const std::map<std::string, std::string>& extra = {}) {
  return config::Parse(config::MapLookup(ServedEnv(dir, extra)));
}

struct Answer {
  int status = 0;
  std::string head, body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request on a connection of its own. A live stream is read to its head only; a refused one
// is read whole, problem included.
inline Answer Send(const std::string& addr, const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& content_type = "", const std::string& body = "") {
  http::server::testing::Client c(addr);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n" + headers;
  if (!content_type.empty()) {
    req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  c.Send(req + "\r\n" + body);
  std::string whole;
  if (target.find("/stream") != std::string::npos) {
    whole = c.ReadHead();
    if (!whole.empty() && whole.rfind("HTTP/1.1 200", 0) != 0) whole += c.ReadBody(whole);
  } else {
    whole = c.ReadAnswer(method == "HEAD");
  }
  Answer a;
  if (whole.size() < 12) return a;
  a.status = std::stoi(whole.substr(9, 3));
  const auto cut = whole.find("\r\n\r\n");
  a.head = whole.substr(0, cut + 4);
  a.body = cut == std::string::npos ? "" : whole.substr(cut + 4);
  return a;
}

inline Answer SendJSON(const std::string& addr, const std::string& method, const std::string& target,
                       const std::string& headers, const std::string& body) {
  return Send(addr, method, target, headers, "application/json", body);
}

// The session and CSRF header lines of the bootstrap owner, or of the user given.
inline std::string SignIn(const std::string& addr, const std::string& email = "owner@example.com",
                          const std::string& password = "a very long password") {
  auto a = SendJSON(addr, "POST", "/api/admin/v1/auth/login", "",
                    nlohmann::json{{"email", email}, {"password", password}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  std::string session, csrf;
  for (auto at = a.head.find("Set-Cookie: "); at != std::string::npos; at = a.head.find("Set-Cookie: ", at + 1)) {
    auto line = a.head.substr(at + 12, a.head.find(';', at) - at - 12);
    (line.starts_with("velmora_session=") ? session : csrf) = line.substr(line.find('=') + 1);
  }
  return http::testing::SignedInHeaders(session, csrf);
}

// The id of a new establishment "Bagno Sole" (slug "sole" unless given); empty when it was refused.
inline std::string CreateEstablishment(const std::string& addr, const std::string& staff,
                                       const std::string& slug = "sole") {
  auto a = SendJSON(addr, "POST", "/api/admin/v1/establishments", staff,
                    nlohmann::json{{"slug", slug}, {"name", "Bagno Sole"}}.dump());
  EXPECT_EQ(a.status, 201) << a.body;
  return a.status == 201 ? a.json().value("id", "") : "";
}

// Serves the app until it goes out of scope.
class Served {
 public:
  explicit Served(App& a) : a_(a) {
    auto [ctx, stop] = WithCancel(Context::Background());
    stop_ = stop;
    run_ = std::thread([&a, ctx = ctx] { a.Run(ctx); });
    ready_ = a.WaitReady(WithTimeout(Context::Background(), std::chrono::seconds(10)).first);
  }
  ~Served() {
    stop_();
    run_.join();
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return a_.Addr(); }

 private:
  App& a_;
  CancelFunc stop_;
  std::thread run_;
  bool ready_ = false;
};

// A data folder of the test's own.
class TempFolder {
 public:
  TempFolder() : path_(std::filesystem::temp_directory_path() / ("velmora-app-" + NewUUIDv7())) {}
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The assembled server on a database of the dialect, SQLite in dir or a PostgreSQL test database
// of its own, served with the development configuration until it goes out of scope.
class ServedOn {
 public:
  ServedOn(const std::string& dialect, const std::filesystem::path& dir) {
    std::map<std::string, std::string> extra;
    if (dialect == "postgres") {
      db_ = std::make_unique<store::TestDB>("postgres");
      extra["DATABASE_URL"] = db_->url;
    }
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    app_ = App::New(ServedConfig(dir, extra), opts);
    served_ = std::make_unique<Served>(*app_);
  }
  bool Ready() const { return served_->Ready(); }
  std::string Addr() const { return app_->Addr(); }

 private:
  std::unique_ptr<store::TestDB> db_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Served> served_;
};

}  // namespace velmora::app::testing
