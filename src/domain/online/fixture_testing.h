#pragma once
// The online settings tests' world: one establishment with an owner, a manager and a viewer, and
// the service over a base URL given with a trailing slash.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "domain/event/outbox.h"
#include "domain/online/service.h"

namespace velmora::online::testing {

class Fixture : public auth::testing::EstablishmentWorld {
 protected:
  Fixture() : EstablishmentWorld("lido") {}

  void SetUp() override {
    EstablishmentWorld::SetUp();
    if (IsSkipped()) return;
    svc_ = std::make_unique<Service>(NewDeps());
  }

  Deps NewDeps() {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = std::make_shared<event::Outbox>(clock_);
    d.BaseURL = "https://spiaggia.example/";
    d.Transport = Transport{"log", false, "noreply@spiaggia.example"};
    return d;
  }

  // The version a call that must lose its version check reports.
  template <class F>
  static std::int64_t ConflictVersion(F&& f) {
    try {
      f();
    } catch (const configerr::VersionConflictError& e) {
      return e.Current();
    }
    ADD_FAILURE() << "no version conflict";
    return 0;
  }

  struct Recorded {
    std::string Action;
    std::string EntityType;
    std::string EntityID;
    nlohmann::json Diff;
  };
  std::vector<Recorded> AuditRows() {
    std::vector<Recorded> out;
    auto rows = db().Query(ctx_, "SELECT action, entity_type, entity_id, diff FROM audit_log ORDER BY id");
    while (auto r = rows.Next()) {
      out.push_back({r->Get<std::string>(0), r->Get<std::string>(1), r->Get<std::string>(2),
                     nlohmann::json::parse(r->Get<std::string>(3))});
    }
    return out;
  }
  // The payloads of the "config.online_changed" events, oldest first.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    auto rows = db().Query(ctx_, "SELECT payload FROM outbox_events WHERE type = $1 ORDER BY id",
                           {std::string(kEventOnlineChanged)});
    while (auto r = rows.Next()) out.push_back(nlohmann::json::parse(r->Get<std::string>(0)));
    return out;
  }

  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::online::testing
