// The permissions the API description declares for its administrative operations, held to an
// assembled server: a caller missing any one of them is forbidden, one holding exactly them is not.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "app/app.h"
#include "app/routes_testing.h"
#include "app/served_testing.h"
#include "domain/auth/auth.h"
#include "http/api/contract/server.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using http::api::OperationInfo;
using nlohmann::json;
using Permissions = std::set<std::string>;

// Bodies for the operations that check their input before the caller's permission.
const std::string kSomeID = "01890000-0000-7000-8000-000000000001", kOtherID = "01890000-0000-7000-8000-000000000002";
const std::map<std::string_view, std::string> kBodies = {
    {"AddBookingNote", R"({"text":"Ombrellone vicino al bar"})"},
    {"AssignTicket", json{{"spot_id", kSomeID}}.dump()},
    {"BookFindSpotProposal", json{{"booking", {{"customer_id", kSomeID}, {"starts_on", "2026-07-01"},
                                               {"ends_on", "2026-07-01"}, {"slots", "FULL"}, {"formula", "day"},
                                               {"lines", {{{"pack_id", kSomeID}, {"spot_id", kSomeID}}}}}}}
                                 .dump()},
    {"CheckInEntryTicket", R"({"code":"SOLE-2026-000001"})"},
    {"FindSpot", R"({"starts_on":"2026-07-01","ends_on":"2026-07-01","slots":"FULL"})"},
    {"MoveBookingGroup", json{{"moves", {{{"booking_id", kSomeID}, {"line_id", kSomeID}, {"spot_id", kSomeID}}}}}.dump()},
    {"MoveBooking", json{{"line_id", kSomeID}, {"spot_id", kSomeID}}.dump()},
    {"MoveTicket", json{{"spot_id", kSomeID}}.dump()},
    {"SwapBookings", json{{"a", {{"booking_id", kSomeID}, {"line_id", kSomeID}}},
                          {"b", {{"booking_id", kOtherID}, {"line_id", kOtherID}}},
                          {"from", "2026-07-01"}}
                         .dump()},
    {"VoidTicket", R"({"reason":"Biglietto emesso per errore"})"},
};

// Managing users, keys and webhooks is never given to a key.
constexpr std::string_view kPersonsOnly = "users.manage";
// Below the 300 requests a key may make in a minute.
constexpr int kUsesPerKey = 250;

Permissions KeyPermissions() {
  Permissions out;
  for (auto p : auth::AllPermissions) {
    if (p != kPersonsOnly) out.emplace(p);
  }
  return out;
}

Permissions Without(Permissions all, const std::string& p) {
  all.erase(p);
  return all;
}

bool Forbidden(const testing::Answer& a) {
  const json j = a.json();
  return a.status == 403 && j.is_object() && j.value("type", "") == "forbidden";
}

// Whether the permissions held let the caller in, by the operation's declaration.
bool Admits(const OperationInfo& op, const Permissions& held) {
  auto holds = [&](std::string_view p) { return held.contains(std::string(p)); };
  return op.permissions_any ? std::ranges::any_of(op.permissions, holds) : std::ranges::all_of(op.permissions, holds);
}

Permissions RolePermissions(std::string_view role) {
  const auto list = auth::RolePermissions(role);
  return {list.begin(), list.end()};
}

class DeclaredPermissions : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    served_ = std::make_unique<testing::ServedOn>(GetParam(), dir_.path());
    ASSERT_TRUE(served_->Ready());
    addr_ = served_->Addr();
    persons_["owner"] = testing::SignIn(addr_);
    est_ = testing::CreateEstablishment(addr_, persons_["owner"]);
    ASSERT_FALSE(est_.empty());
  }

  // The walk's request, with a version wherever the operation reads one and a body that passes
  // the checks made before the permission's.
  testing::Answer Call(const OperationInfo& op, const std::string& caller) const {
    testing::Route r = testing::Build(
        op, {{"establishmentId", est_}, {"establishment", est_}, {"slug", "sole"}, {"provider", "stripe"}});
    const bool versioned = std::ranges::any_of(op.params, [](const auto& p) { return p.name == "If-Match"; });
    if (versioned && r.headers.find("If-Match:") == std::string::npos) r.headers += "If-Match: \"1\"\r\n";
    if (auto it = kBodies.find(op.name); it != kBodies.end()) r.body = it->second;
    return testing::Send(addr_, r.method, r.target, r.headers + caller, r.content_type, r.body);
  }

  // A person's call, signed in again when an earlier call ended the session.
  testing::Answer CallAs(const OperationInfo& op, const std::string& role) {
    auto a = Call(op, Person(role));
    if (a.status == 401) {
      persons_.erase(role);
      a = Call(op, Person(role));
    }
    return a;
  }

  // The header of a key holding exactly these permissions, replaced before it runs out of requests.
  std::string Key(const Permissions& scopes) {
    auto& [header, uses] = keys_[scopes];
    if (header.empty() || ++uses > kUsesPerKey) {
      const std::string body = json{{"name", "key " + std::to_string(++made_)}, {"scopes", scopes}}.dump();
      auto a = testing::SendJSON(addr_, "POST", At() + "/api-keys", Person("owner"), body);
      if (a.status == 401) {
        persons_.erase("owner");
        a = testing::SendJSON(addr_, "POST", At() + "/api-keys", Person("owner"), body);
      }
      EXPECT_EQ(a.status, 201) << a.body;
      header = "Authorization: Bearer " + a.json().value("secret", "") + "\r\n";
      uses = 1;
    }
    return header;
  }

  // The session headers of a user whose one role is this one in the establishment; the owner is
  // the first owner, whose role holds for the whole organisation.
  std::string Person(const std::string& role) {
    if (auto it = persons_.find(role); it != persons_.end()) return it->second;
    const std::string email = role + "@example.com", password = "a long password for " + role;
    if (role != "owner" && made_users_.insert(role).second) {
      auto a = testing::SendJSON(addr_, "POST", At() + "/team", Person("owner"),
                                 json{{"email", email}, {"name", role}, {"role", role}, {"scope", "establishment"},
                                      {"password", password}}
                                     .dump());
      EXPECT_EQ(a.status, 201) << a.body;
    }
    return persons_[role] = role == "owner" ? testing::SignIn(addr_) : testing::SignIn(addr_, email, password);
  }

  std::string At() const { return "/api/admin/v1/establishments/" + est_; }

  testing::TempFolder dir_;
  std::unique_ptr<testing::ServedOn> served_;
  std::string addr_, est_;
  std::map<std::string, std::string> persons_;
  std::set<std::string> made_users_;
  std::map<Permissions, std::pair<std::string, int>> keys_;
  int made_ = 0;
};

// Keys show each permission on its own: the largest keys that the declaration refuses are
// forbidden, the smallest it admits are not. Where no key can hold what is needed or the
// operation refuses keys, each role is held to the declaration instead.
TEST_P(DeclaredPermissions, ACallerMissingOneIsForbiddenAndOneHoldingThemIsNot) {
  int held = 0;
  for (const OperationInfo* op : testing::WalkOrder()) {
    if (op->permissions.empty()) continue;
    ++held;
    SCOPED_TRACE(std::string(op->name) + " " + std::string(op->method) + " " + std::string(op->path));
    const Permissions needed(op->permissions.begin(), op->permissions.end());
    if (!needed.contains(std::string(kPersonsOnly))) {
      std::vector<Permissions> refused, admitted;
      if (op->permissions_any) {
        refused.push_back(KeyPermissions());
        for (const std::string& p : needed) {
          refused.front().erase(p);
          admitted.push_back({p});
        }
      } else {
        for (const std::string& p : needed) refused.push_back(Without(KeyPermissions(), p));
        admitted.push_back(needed);
      }
      for (const Permissions& scopes : refused) {
        const auto a = Call(*op, Key(scopes));
        EXPECT_TRUE(Forbidden(a)) << "a key with " << json(scopes).dump() << ": " << a.status << " " << a.body;
      }
      bool keys_refused = false;
      for (const Permissions& scopes : admitted) {
        const auto a = Call(*op, Key(scopes));
        if (Forbidden(a) && Forbidden(Call(*op, Key(KeyPermissions())))) {
          keys_refused = true;
          break;
        }
        EXPECT_FALSE(Forbidden(a)) << "a key with " << json(scopes).dump() << ": " << a.body;
        EXPECT_NE(a.status, 401) << "a key with " << json(scopes).dump() << ": " << a.body;
      }
      if (!keys_refused) continue;
    }
    for (auto role : auth::AllRoles) {
      const auto a = CallAs(*op, std::string(role));
      EXPECT_EQ(Forbidden(a), !Admits(*op, RolePermissions(role))) << "the role " << role << ": " << a.status << " " << a.body;
      EXPECT_NE(a.status, 401) << "the role " << role << ": " << a.body;
    }
  }
  EXPECT_GT(held, 0) << "no operation declares the permissions it needs";
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeclaredPermissions, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
