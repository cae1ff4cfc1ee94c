/*
 * Checks the audit writer against a migrated database on each test dialect. The fixture stores an
 * organisation and an establishment for entries to refer to, and the tests pass either a
 * transaction or the plain database as querier. They cover commit and rollback, the refusal of
 * invalid entries and the text of each error.
 */
#include "domain/audit/audit.h"

#include <gtest/gtest.h>

#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/testing.h"

namespace velmora::audit {
namespace {

const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

class AuditWriter : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    // The organisation goes in before the establishment that carries its id.
    store::Organization o{store::NewID(), "Org", std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, *t_->db, o);
    auto e = store::NewEstablishmentDefaults(o.ID, "sole", "Sole", kT0);
    store::InsertEstablishment(ctx_, *t_->db, e);
    scope_ = store::EstablishmentScope(e.ID, o.ID);
  }

  Context ctx_ = Context::Background();
  // The clock stands at kT0, so the stored time can be compared exactly.
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(kT0);
  std::unique_ptr<store::TestDB> t_;
  store::EstablishmentScope scope_;
};

TEST_P(AuditWriter, RowExistsOnlyWhenTheTransactionCommits) {
  Writer w(clock_);
  Entry e{scope_.ID(), {"user", "u1", "10.0.0.9"}, "season.updated", "season", "s1", nlohmann::json{{"from", 1}}};
  store::RunInTx(ctx_, *t_->db, [&](store::Tx& tx) { w.Record(ctx_, tx, e); });
  try {
    // The second record is inserted and then undone, because the exception leaves the callback
    // before the commit. One row remains from two Record calls.
    store::RunInTx(ctx_, *t_->db, [&](store::Tx& tx) {
      w.Record(ctx_, tx, e);
      throw errors::Error("boom");
    });
  } catch (const errors::Error&) {
  }
  auto rows = store::ListEntityAudit(ctx_, *t_->db, scope_, "season", "s1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CreatedAt, kT0);
  EXPECT_EQ(rows[0].IP, "10.0.0.9");
  EXPECT_EQ(nlohmann::json::parse(rows[0].Diff.Text())["from"], 1);
}

TEST_P(AuditWriter, InvalidEntriesAreRefusedBeforeAnyWrite) {
  Writer w(clock_);
  struct Case {
    Entry entry;
    std::string text;
  } cases[] = {
      {{scope_.ID(), SystemActor(), "", "season", "", std::nullopt}, "audit: invalid entry"},
      {{scope_.ID(), SystemActor(), "a.b", "", "", std::nullopt}, "audit: invalid entry"},
      {{scope_.ID(), {"robot", "", ""}, "a.b", "season", "", std::nullopt}, "audit: invalid entry: actor type \"robot\""},
  };
  for (const auto& c : cases) {
    try {
      w.Record(ctx_, *t_->db, c.entry);
      ADD_FAILURE() << c.text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      // The added actor type changes the text but not the match, so callers can test for the
      // sentinel alone.
      EXPECT_TRUE(errors::Is(e, ErrInvalidEntry));
    }
  }
  // A store failure names the action.
  try {
    // The new id belongs to no establishment, so the entry passes validation and fails in the
    // insert. Only the start of the text is compared, as the rest comes from the store.
    w.Record(ctx_, *t_->db, {store::NewID(), SystemActor(), "a.b", "season", "", std::nullopt});
    ADD_FAILURE() << "unknown establishment accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("audit: record a.b: ", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, AuditWriter, ::testing::ValuesIn(store::TestDialects()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::audit
