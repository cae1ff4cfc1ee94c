#pragma once
// The setting of the service benchmarks on SQLite: a migrated database with one establishment,
// audit writer and outbox on a fake clock, and an owner of the establishment's organisation.
#include <memory>

#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/event/outbox.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::bench {

struct SeededSQLite {
  Context ctx = Context::Background();
  std::unique_ptr<store::TestDB> t = store::seed::MigratedTestDB("sqlite");
  store::DB& db = *t->db;
  store::seed::World w{ctx, &db, ""};
  store::EstablishmentScope es = w.Establishment("sole");
  std::shared_ptr<clock::FakeClock> clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  std::shared_ptr<audit::Writer> audit = std::make_shared<audit::Writer>(clock);
  std::shared_ptr<event::Outbox> outbox = std::make_shared<event::Outbox>(clock);
  auth::Principal owner = Owner(w.org);

  static auth::Principal Owner(const std::string& org) {
    auth::Principal p;
    p.Kind = std::string(auth::KindUser);
    p.UserID = store::NewID();
    p.Grants = {{org, "", "owner"}};
    return p;
  }
};

}  // namespace velmora::bench
