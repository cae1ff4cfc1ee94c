#pragma once
// For store tests: a fresh, fully migrated database of the dialect under test with one
// organisation and two establishments, a_ ("sole") and b_ ("mare"), so every suite can show that
// rows stay inside their establishment.
//
//   class MyTables : public store::TablesTest {};
//   TEST_P(MyTables, ...) { InsertX(ctx_, db(), a_, ...); }
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTables, ::testing::ValuesIn(store::TestDialects()));
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::store {

class TablesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    org_ = Organization{NewID(), "Lidi", std::nullopt, std::nullopt, JSON(), created_, created_};
    InsertOrganization(ctx_, db(), org_);
    a_ = AddEstablishment("sole");
    b_ = AddEstablishment("mare");
  }

  EstablishmentScope AddEstablishment(std::string slug) {
    auto e = NewEstablishmentDefaults(org_.ID, std::move(slug), "Bagno", created_);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, org_.ID);
  }

  DB& db() { return *t_->db; }

  Context ctx_ = Context::Background();
  Instant created_ = *ParseRFC3339("2026-06-01T08:00:00Z");
  std::unique_ptr<TestDB> t_;
  Organization org_;
  EstablishmentScope a_, b_;
};

}  // namespace velmora::store
