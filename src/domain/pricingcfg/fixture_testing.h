/*
 * Gives the pricing tests a ready service, two users and helpers that insert seasons, periods,
 * packs and zones straight into the store. Because seeding bypasses the services, it writes no
 * audit entries or events, and what Actions, LastDiff and Events return comes from the calls under
 * test.
 */
#pragma once
// The pricing configuration services over a fresh schema, with seeding helpers.
#include <gtest/gtest.h>

#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "domain/pricingcfg/service.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/tables_fixture_testing.h"

namespace velmora::pricingcfg {

using configerr::FieldError;
using configerr::ValidationError;
using configerr::testing::FieldsOf;
using errors::ExpectIs;
using Fields = std::vector<FieldError>;

class PricingCfgTest : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    if (IsSkipped()) return;
    // One clock, started at the rows' creation time, is shared by the services, the audit writer
    // and the outbox, so they agree on the time.
    clock_ = std::make_shared<clock::FakeClock>(created_);
    Deps deps{&db(), clock_, std::make_shared<audit::Writer>(clock_), std::make_shared<event::Outbox>(clock_), nullptr};
    svc_ = std::make_unique<Service>(deps);
    policies_ = std::make_unique<PolicyService>(deps);
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    // Both principals have the same user ID and organisation and differ only in role, so a refusal
    // of viewer_ can only come from its grant.
    viewer_ = owner_;
    viewer_.Grants = {{org_.ID, "", "viewer"}};
  }

  std::string est() const { return a_.ID(); }

  // Runs from 1 May to 30 September of the given year, as a draft at version 1. Callers who need
  // other dates or another status must insert their own row.
  std::string Season(const store::EstablishmentScope& s, int year = 2026) {
    store::Season row{store::NewID(), "", year, calendar::Date::Parse(std::to_string(year) + "-05-01"),
                      calendar::Date::Parse(std::to_string(year) + "-09-30"), "draft", 1, created_, created_};
    store::PricingInsertSeason(ctx_, db(), s, row);
    return row.ID;
  }
  // Has no name and no date ranges: enough for checks that look up a period by its code, but it
  // covers no day.
  void RatePeriod(const std::string& season, std::string code) {
    store::RatePeriod r{store::NewID(), "", season, std::move(code), {}, "", {}, 0, 1, created_, created_};
    store::PricingInsertRatePeriod(ctx_, db(), a_, r);
  }
  store::Pack Pack(std::string code, bool active = true) {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = a_.ID();
    p.Code = std::move(code);
    p.Name = {{"it", "Pack"}};
    p.Composition = {{"umbrella", 1}};
    p.Active = active;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPack(ctx_, db(), a_, p);
    return p;
  }
  store::Zone Zone(std::string code) {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = std::move(code);
    z.AssignmentMode = "seat";
    z.CreatedAt = z.UpdatedAt = created_;
    store::InsertZone(ctx_, db(), a_, z);
    return z;
  }

  // Oldest first, so tests can compare the whole sequence of actions on one entity.
  std::vector<std::string> Actions(const std::string& entity) {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT action FROM audit_log WHERE entity_id = $1 ORDER BY id", {entity});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }
  nlohmann::json LastDiff(const std::string& entity) {
    auto r = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 ORDER BY id DESC LIMIT 1", {entity});
    return nlohmann::json::parse(r.Get<std::string>(0));
  }
  // Returns only events of establishment a_, oldest first; back() is therefore the latest one.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    auto rs = db().Query(ctx_, "SELECT payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {est()});
    while (auto r = rs.Next()) out.push_back(nlohmann::json::parse(r->Get<std::string>(0)));
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<PolicyService> policies_;
  auth::Principal owner_, viewer_;
};

}  // namespace velmora::pricingcfg
