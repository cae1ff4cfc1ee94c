#pragma once
// For tests that drive assembled servers over loopback HTTP as the panel and the public site do:
// a client that keeps its sign-in, and a small beach sold at the desk and online.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_testing.h"
#include "http/server/testing.h"

namespace velmora::app::apptest {

// A day "YYYY-MM-DD" this many days from today (UTC; a week ahead is clear of any zone's edge).
inline std::string DayFromToday(int days) {
  const auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days);
  const std::chrono::year_month_day ymd{d};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

struct Reply {
  int status = 0;
  std::string head, body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const { return http::server::testing::Client::HeaderOf(head, name); }
};

// A client of the assembled server, a connection a request, with the header lines it sends on
// every request (a session, a checkout token).
class Caller {
 public:
  explicit Caller(std::string addr) : addr_(std::move(addr)) {}
  Reply Do(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
           const std::string& extra = "") {
    http::server::testing::Client c(addr_);
    const std::string text = body.is_null() ? "" : body.dump();
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers_ + extra;
    if (method != "GET") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
    }
    c.Send(req + "\r\n" + text);
    const auto answer = c.ReadAnswer(method == "HEAD");
    const auto cut = answer.find("\r\n\r\n");
    if (cut == std::string::npos || answer.size() < 12) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return {};
    }
    return Reply{std::stoi(answer.substr(9, 3)), answer.substr(0, cut + 4), answer.substr(cut + 4)};
  }
  // A change of something versioned: its current ETag read first.
  Reply Replace(const std::string& target, const nlohmann::json& body) {
    auto current = Do("GET", target);
    EXPECT_EQ(current.status, 200) << target << "\n" << current.body;
    return Do("PUT", target, body, "If-Match: " + current.Header("ETag") + "\r\n");
  }
  void SignIn() {
    http::server::testing::Client c(addr_);
    headers_ = SignInOwner(c);
  }
  void SignIn(const std::string& email, const std::string& password) {
    http::server::testing::Client c(addr_);
    headers_ = SignInAs(c, email, password);
  }
  // Header lines sent on every request instead of a sign-in (an API key's).
  void UseHeaders(std::string headers) { headers_ = std::move(headers); }
  const std::string& Headers() const { return headers_; }

 private:
  std::string addr_;
  std::string headers_;
};

#define EXPECT_STATUS(reply, code) EXPECT_EQ((reply).status, code) << (reply).head << (reply).body
#define ASSERT_STATUS(reply, code) ASSERT_EQ((reply).status, code) << (reply).head << (reply).body

// An establishment "aurora" with a season over the day, a map of one umbrella A1, the pack "std"
// sold at the desk and online for 25 euro a day.
struct Beach {
  std::string est, api, pack, spot, day;
};

inline Beach SetUpBeach(Caller& panel) {
  Beach b;
  b.day = DayFromToday(7);
  const auto year = std::stoi(b.day.substr(0, 4));
  auto est = panel.Do("POST", "/api/admin/v1/establishments", {{"name", "Lido Aurora"}, {"slug", "aurora"}});
  EXPECT_STATUS(est, 201);
  b.est = est.Json().value("id", "");
  b.api = "/api/admin/v1/establishments/" + b.est;
  auto season = panel.Do("POST", b.api + "/seasons",
                         {{"year", year},
                          {"opens_on", std::to_string(year) + "-01-01"},
                          {"closes_on", std::to_string(year) + "-12-31"},
                          {"status", "active"}});
  EXPECT_STATUS(season, 201);
  const nlohmann::json drawing = {{"name", {{"it", "Spiaggia"}}}, {"width", 800}, {"height", 400}, {"grid_size", 10},
                        {"sea_side", "top"}};
  auto map = panel.Do("POST", b.api + "/maps", drawing);
  EXPECT_STATUS(map, 201);
  const std::string map_id = map.Json()["map"].value("id", "");
  auto zone = panel.Do("POST", b.api + "/zones",
                       {{"map_id", map_id}, {"code", "front"}, {"name", {{"it", "Prima fila"}}},
                        {"assignment_mode", "seat"}, {"price_category", "std"}});
  EXPECT_STATUS(zone, 201);
  auto saved = panel.Replace(b.api + "/maps/" + map_id,
                             {{"map", drawing},
                              {"spots", {{{"zone_id", zone.Json().value("id", "")}, {"label", "A1"}, {"kind", "umbrella"},
                                          {"x", 10}, {"y", 10}, {"shape", {{"type", "circle"}, {"w", 20}, {"h", 20}}}}}},
                              {"decorations", nlohmann::json::array()}});
  EXPECT_STATUS(saved, 200);
  b.spot = saved.Json()["spots"][0].value("id", "");
  EXPECT_STATUS(panel.Do("POST", b.api + "/components",
                         {{"code", "ombrellone"}, {"name", {{"it", "Ombrellone"}}}, {"tracked", false}}),
                201);
  auto pack = panel.Do("POST", b.api + "/packs",
                       {{"code", "std"}, {"name", {{"it", "Ombrellone e due lettini"}}},
                        {"composition", {{"ombrellone", 1}}}, {"allowed_formulas", {"day"}},
                        {"channels", {"desk", "online"}}, {"vat_rate_bp", 2200}});
  EXPECT_STATUS(pack, 201);
  b.pack = pack.Json().value("id", "");
  EXPECT_STATUS(panel.Do("POST", b.api + "/price-rules",
                         {{"season_id", season.Json().value("id", "")}, {"name", "Base"}, {"target_type", "pack"},
                          {"target_ids", {b.pack}}, {"stage", "base"}, {"conditions", nlohmann::json::object()},
                          {"action", {{"type", "set"}, {"amount", 2500}}}}),
                201);
  return b;
}

// A confirmed desk booking of the beach's umbrella for its day.
inline nlohmann::json DeskBooking(const Beach& b, const std::string& last_name = "Rossi") {
  return {{"customer", {{"first_name", "Anna"}, {"last_name", last_name}}},
          {"starts_on", b.day},
          {"ends_on", b.day},
          {"slots", "FULL"},
          {"formula", "day"},
          {"lines", {{{"pack_id", b.pack}, {"spot_id", b.spot}}}},
          {"status", "confirmed"}};
}

}  // namespace velmora::app::apptest
