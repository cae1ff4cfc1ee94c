/*
 * Prepares a cash desk service and its data before each test, then offers helpers to act on it and
 * read the results. A test opens a session first, because its id is what Pay and Move need.
 * Opening and moving cash go through the service as the cashier, with its checks and records,
 * while Pay writes to the store directly. Audit, Events and Count read back what was stored.
 */
#pragma once
// A migrated database with one organisation, two establishments, the people who work there and
// a cash desk service on a fake clock; helpers that seed payment rows straight into the store.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/cash/service.h"
#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "migrations/runner.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/users.h"

namespace velmora::cash {

using configerr::FieldError;
using configerr::ValidationError;
using configerr::testing::FieldsOf;
using establishment::ExpectIs;
using nlohmann::json;

// In July this is 10:00 in Rome, so the UTC day and the establishment's local day are both
// 2026-07-15, the business date Pay writes.
inline const Instant kT0 = *ParseRFC3339("2026-07-15T08:00:00Z");

class CashTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes first so that a skipped dialect never tries to open a database.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    // The service, the audit writer and the outbox share this one clock, so advancing it moves
    // them together.
    clock_ = std::make_shared<clock::FakeClock>(kT0);
    svc_ = std::make_unique<Service>(Deps{t_->db.get(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_), nullptr});
    org_ = store::Organization{store::NewID(), "Lidi", std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, *t_->db, org_);
    auto e = store::NewEstablishmentDefaults(org_.ID, "sole", "Bagno Sole", kT0);
    e.Timezone = "Europe/Rome";
    store::InsertEstablishment(ctx_, *t_->db, e);
    est_ = e.ID;
    scope_ = store::EstablishmentScope(est_, org_.ID);
    owner_ = Person("owner@example.com", "Olga", "owner");
    cashier_ = Person("cassa@example.com", "Carlo", "cashier");
    viewer_ = Person("viewer@example.com", "Vera", "viewer");
    // Has the owner role, but in an organisation that does not exist here, and a user id without a
    // row. It serves to show that a role counts only where it was granted.
    stranger_ = owner_;
    stranger_.UserID = store::NewID();
    stranger_.Grants = {{store::NewID(), "", "owner"}};
  }

  auth::Principal Person(std::string email, std::string name, std::string role) {
    store::User u{.ID = store::NewID(), .Email = std::move(email), .PasswordHash = "x", .Name = std::move(name),
                  .Locale = "it", .CreatedAt = kT0, .UpdatedAt = kT0};
    store::InsertUser(ctx_, *t_->db, u);
    auth::Principal p;
    p.Kind = std::string(auth::KindUser);
    p.UserID = u.ID;
    p.Name = u.Name;
    p.Grants = {{org_.ID, "", std::move(role)}};
    return p;
  }

  store::CashSession OpenOn(std::string code, money::Cents opening_float = 0, std::string notes = "") {
    return svc_->Open(ctx_, &cashier_, "10.0.0.1", est_,
                      OpenInput{.Register = std::move(code), .OpeningFloat = opening_float, .Notes = std::move(notes)});
  }
  // Passes an empty register code and so leaves the register to the service.
  store::CashSession OpenMain(money::Cents opening_float = 0) { return OpenOn("", opening_float); }

  // A payment row of the session, written as the ledger would.
  store::Payment Pay(const std::string& session, std::string method, money::Cents amount, std::string direction = "in",
                     std::string status = "succeeded", std::vector<store::VATShare> vat = {}, bool test = false) {
    // Nothing here checks that the session is open, and no audit entry or event is written. The
    // business date is fixed, so it does not follow when a test advances the clock.
    store::Payment p{.ID = store::NewID(), .EstablishmentID = est_, .Provider = "manual", .Method = std::move(method),
                     .Direction = std::move(direction), .Amount = amount, .Status = std::move(status),
                     .CashSessionID = session, .VATBreakdown = std::move(vat),
                     .BusinessDate = calendar::Date::Parse("2026-07-15"), .Test = test, .CreatedAt = clock_->Now(),
                     .UpdatedAt = clock_->Now()};
    store::InsertPayment(ctx_, *t_->db, scope_, p);
    return p;
  }

  store::CashMovement Move(const std::string& session, std::string kind, money::Cents amount) {
    return svc_->AddMovement(ctx_, &cashier_, "10.0.0.1", est_, session,
                             MovementInput{.Kind = std::move(kind), .Amount = amount, .Reason = "fondo"});
  }

  // Reads the first column of the first row as an integer, so the statement has to return one, as
  // a COUNT does.
  std::int64_t Count(std::string_view sql, const store::Args& args = {}) {
    return t_->db->QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  std::vector<std::pair<std::string, json>> Audit(const std::string& entity) {
    std::vector<std::pair<std::string, json>> out;
    auto rs = t_->db->Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {entity});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), json::parse(r->Get<std::string>(1)));
    return out;
  }
  // Selects by establishment, so the events of every session opened in the test come back in one
  // list.
  std::vector<std::pair<std::string, json>> Events() {
    std::vector<std::pair<std::string, json>> out;
    auto rs = t_->db->Query(ctx_, "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id",
                            {est_});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), json::parse(r->Get<std::string>(1)));
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<clock::FakeClock> clock_;
  // Holds a plain pointer to the database of t_. Members are destroyed in reverse order, so it
  // must stay declared after t_.
  std::unique_ptr<Service> svc_;
  store::Organization org_;
  std::string est_;
  store::EstablishmentScope scope_;
  auth::Principal owner_, cashier_, viewer_, stranger_;
};

}  // namespace velmora::cash
