#pragma once
// For the outbox, dispatcher and deliverer tests: a migrated database per dialect with one
// organisation and two establishments, a fake clock and an in-memory log; a subscriber's reading.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/event/bus.h"
#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/webhooks.h"

namespace velmora::event::testing {

inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// The ids of the first n events of sub, taken one at a time with a pause after each, as a
// subscriber slower than its publisher; fewer when the subscription ends or 30 s pass first.
inline std::vector<std::string> Take(Subscription& sub, std::size_t n,
                                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::vector<std::string> got;
  auto until = WithTimeout(Context::Background(), std::chrono::seconds(30)).first;
  while (got.size() < n) {
    auto e = sub.Events()->Receive(until);
    if (!e) break;
    got.push_back(e->ID);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

class DBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    store::Organization o{store::NewID(), "Org", std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, db(), o);
    org_ = o.ID;
    est_ = Establishment("sole");
    other_ = Establishment("luna");
  }

  std::string Establishment(const std::string& slug) {
    auto e = store::NewEstablishmentDefaults(org_, slug, slug, kT0);
    store::InsertEstablishment(ctx_, db(), e);
    return e.ID;
  }

  // An endpoint whose secret is the given text sealed as the deliverer expects, or a dummy.
  store::WebhookEndpoint Endpoint(const std::string& est, std::vector<std::string> filters, bool active = true,
                                  std::string url = "https://hooks.example/in") {
    store::WebhookEndpoint e;
    e.ID = store::NewID();
    e.URL = std::move(url);
    e.Secret = "v1:sealed";
    e.Events = std::move(filters);
    e.Active = active;
    e.CreatedAt = e.UpdatedAt = kT0;
    store::InsertWebhookEndpoint(ctx_, db(), store::EstablishmentScope(est, org_), e);
    return e;
  }

  store::DB& db() { return *t_->db; }

  Context ctx_ = Context::Background();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(kT0);
  std::shared_ptr<MemorySink> log_sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(log_sink_, LogLevel::Debug);
  std::unique_ptr<store::TestDB> t_;
  std::string org_, est_, other_;
};

}  // namespace velmora::event::testing
