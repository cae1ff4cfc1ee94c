/*
 * Prepares a complete server for each test and gives tests a short way to call it. SetUp creates
 * two organisations with one establishment each, signs the callers in, fills deps_ with services
 * that work on the same database and clock_, and starts srv_ last. Tests pass a caller's header
 * lines to Do and read the answer through JSON, Fields or TypeOf. A fixture that changes deps_
 * afterwards has to build srv_ again.
 */
#pragma once
// The whole assembled server on a loopback port over the real services of a migrated test
// database, and signed-in callers of every kind: an organisation owner, an establishment
// manager, a viewer (reads only) and the owner of another organisation.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/auth/testing.h"
#include "domain/beachmap/service.h"
#include "domain/catalog/service.h"
#include "domain/agreements/agreements.h"
#include "domain/credit/service.h"
#include "domain/customer/service.h"
#include "domain/partner/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/findspot/service.h"
#include "domain/establishment/service.h"
#include "domain/inventory/service.h"
#include "domain/event/bus.h"
#include "domain/event/dispatcher.h"
#include "domain/event/outbox.h"
#include "domain/season/service.h"
#include "domain/setup/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "http/sse/sse.h"

namespace velmora::http::admin::paneltest {

using nlohmann::json;

// The parentheses matter: they give 32 times the letter c, where braces would make a string of two
// characters.
inline const std::string kCSRF(32, 'c');

class Panel : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // World::SetUp may have skipped the test, which ends only that call; nothing below can work
    // without its database.
    if (IsSkipped()) return;
    identity_ = std::make_shared<auth::Service>(db(), clock_, nullptr, audit_, nullptr,
                                                auth::Options{.Argon2 = auth::testing::kCheapArgon2});
    outbox_ = std::make_shared<event::Outbox>(clock_);
    bus_ = std::make_shared<sse::ReplayBus>(std::make_shared<event::Broker>());
    org_ = Org();
    sole_ = Est(org_, "sole");
    auto other = Org("Altri Lidi");
    far_ = Est(other, "lontano");

    // Without an establishment the membership covers the organisation as a whole; manager_ below
    // is tied to sole_ alone.
    owner_ = SignIn("owner@example.com", org_.ID, std::nullopt, "owner");
    manager_ = SignIn("manager@example.com", org_.ID, sole_.ID(), "manager");
    viewer_ = SignIn("viewer@example.com", org_.ID, std::nullopt, "viewer");
    // The same role as owner_ but in the other organisation, so a different answer for the two
    // comes from where they belong and not from the role.
    stranger_ = SignIn("stranger@example.com", other.ID, std::nullopt, "owner");

    deps_.DB = &db();
    deps_.Clock = clock_;
    deps_.Auth = identity_;
    deps_.Establishments = std::make_shared<establishment::Service>(
        db(), establishment::WriteDeps{clock_, audit_, outbox_, nullptr});
    deps_.Seasons = std::make_shared<season::Service>(season::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Catalog = std::make_shared<catalog::Service>(catalog::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Inventory = std::make_shared<inventory::Service>(inventory::Deps{&db(), clock_, audit_, outbox_, nullptr, {}});
    // Takes deps_.Inventory, so it has to be built after it.
    deps_.Mapping = std::make_shared<beachmap::Service>(
        beachmap::Deps{&db(), clock_, audit_, outbox_, nullptr, deps_.Inventory});
    deps_.Agreements = std::make_shared<agreements::Service>(agreements::Deps{&db(), clock_, audit_, outbox_});
    deps_.Customers = std::make_shared<customer::Service>(customer::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Credits = std::make_shared<credit::Service>(credit::Deps{&db(), clock_, audit_, outbox_, nullptr});
    // The customer service is built before the credit service exists, so the ledger is attached in
    // a separate step.
    deps_.Customers->UseCreditLedger(deps_.Credits);
    deps_.Partners = std::make_shared<partner::Service>(partner::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Pricing = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Policies = std::make_shared<pricingcfg::PolicyService>(pricingcfg::Deps{&db(), clock_, audit_, outbox_, nullptr});
    // Seasons, Mapping, Catalog and Pricing must be set by now; built any earlier, Setup would
    // receive null pointers.
    deps_.Setup = std::make_shared<setup::Service>(setup::Deps{&db(), clock_, audit_, outbox_, nullptr, deps_.Seasons,
                                                               deps_.Mapping, deps_.Catalog, deps_.Pricing});
    // No booker is provided here, so booking a proposal answers "not_implemented" on this server.
    deps_.SpotFinder = std::make_shared<findspot::Service>(findspot::Deps{&db(), clock_, nullptr, nullptr, nullptr, nullptr});
    deps_.Bus = bus_;
    // Comes after the last assignment to deps_. Online is not among them: a fixture that needs it
    // sets it and replaces srv_.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // The session and CSRF header lines of a new user with one membership.
  std::string SignIn(const std::string& email, const std::string& org, std::optional<std::string> est,
                     const std::string& role) {
    Grant(AddUser(email), org, std::move(est), role);
    return Session(email);
  }

  // The header lines of a new session of an existing user.
  std::string Session(const std::string& email) {
    // The password has to be the one AddUser gives its users, as no password is passed between the
    // two calls.
    auto login = identity_->Login(ctx_, {email, "correct horse battery", "", "127.0.0.1", "test", ""});
    return http::testing::SignedInHeaders(login.Token, kCSRF);
  }

  // One request as the caller (header lines from SignIn, or empty for nobody).
  http::testing::Answer Do(const std::string& method, const std::string& target, const std::string& who,
                           const std::string& body = "", const std::string& headers = "") {
    // The parts are joined as raw header lines, so each must end with its own line break, or the
    // next header would run into it.
    std::string h = who + headers;
    // These methods declare JSON even when the body is empty, as in a POST without content; a GET
    // or DELETE does so only if it has a body.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      h += "Content-Type: application/json\r\n";
    }
    return srv_->Do(method, target, h, body);
  }

  // Throws when the body is not JSON, which fails the test; Fields and TypeOf take such a body
  // quietly.
  static json JSON(const http::testing::Answer& a) { return json::parse(a.body); }

  // The problem's field errors as "field: message" lines, in order.
  static std::vector<std::string> Fields(const http::testing::Answer& a) {
    std::vector<std::string> out;
    // With false as the third argument a bad body yields a discarded value instead of an
    // exception. The result is then an empty list, the same as for an answer without field errors.
    auto j = json::parse(a.body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& e : j.value("errors", json::array())) {
      out.push_back(e["field"].get<std::string>() + ": " + e["message"].get<std::string>());
    }
    return out;
  }

  static std::string TypeOf(const http::testing::Answer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("type", "") : "";
  }

  // The value is not quoted here: a caller that wants a proper entity tag passes the quotes
  // itself.
  static std::string IfMatch(const std::string& value) { return "If-Match: " + value + "\r\n"; }

  std::shared_ptr<auth::Service> identity_;
  std::shared_ptr<event::Outbox> outbox_;
  std::shared_ptr<sse::ReplayBus> bus_;
  store::Organization org_;
  store::EstablishmentScope sole_{"", ""}, far_{"", ""};
  std::string owner_, manager_, viewer_, stranger_;
  httpserver::Deps deps_;
  // Declared last so that it is destroyed first: the server stops before deps_ and the services it
  // uses go away.
  std::unique_ptr<http::testing::TestServer> srv_;
};

}  // namespace velmora::http::admin::paneltest
