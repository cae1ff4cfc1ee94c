/*
 * Gives each ticketing test a fresh database and service. SetUp migrates first and then inserts
 * rows in the order they refer to each other: organization, establishment, user, zone, customer.
 * The helpers form a chain: Booking returns the id that Entry puts into an issue input, and
 * IssueNow turns that input into a stored ticket.
 */
#pragma once
// A migrated database with one establishment in Europe/Rome, its people, a zone and desk
// bookings seeded with plain statements, and the ticket service on a fake clock.
#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/establishment/testing.h"
#include "domain/ticketing/service.h"
#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/users.h"

namespace velmora::ticketing {

using establishment::ExpectIs;

// 08:00 UTC is 10:00 in Rome in July, so the local day is 2026-07-15, the default day of Booking
// and Entry.
inline const Instant kT0 = *ParseRFC3339("2026-07-15T08:00:00Z");

class TicketTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    clock_ = std::make_shared<clock::FakeClock>(kT0);
    // Service and audit writer share the fake clock, so both see the same time.
    svc_ = std::make_unique<Service>(Deps{t_->db.get(), clock_, std::make_shared<audit::Writer>(clock_)});
    org_ = store::Organization{store::NewID(), "Lidi", std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, db(), org_);
    auto e = store::NewEstablishmentDefaults(org_.ID, "sole", "Bagno Sole", kT0);
    e.Timezone = "Europe/Rome";
    store::InsertEstablishment(ctx_, db(), e);
    scope_ = store::EstablishmentScope(e.ID, org_.ID);
    cashier_ = Person("cassa@example.com", "cashier");
    zone_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
              "'Z1', 'seat', $3, $3)",
              {zone_, scope_.ID(), kT0});
    customer_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, created_at, updated_at) VALUES ($1, "
              "$2, 'Cliente', 'Banco', $3, $3)",
              {customer_, scope_.ID(), kT0});
  }

  store::DB& db() { return *t_->db; }

  // Inserts a user and returns the matching principal. Its grant refers to org_, so org_ must be
  // set before the call.
  auth::Principal Person(std::string email, std::string role) {
    store::User u{.ID = store::NewID(), .Email = std::move(email), .PasswordHash = "x", .Name = "Carla",
                  .Locale = "it", .CreatedAt = kT0, .UpdatedAt = kT0};
    store::InsertUser(ctx_, db(), u);
    auth::Principal p;
    p.Kind = std::string(auth::KindUser);
    p.UserID = u.ID;
    p.Grants = {{org_.ID, "", std::move(role)}};
    return p;
  }

  // A confirmed desk booking of the day, written on q.
  std::string Booking(store::Querier& q, const char* day = "2026-07-15", const char* status = "confirmed") {
    auto id = store::NewID();
    // The "BK" prefix keeps the code from parsing as a ticket number, so a manual gate looks it up
    // as a booking code. An id shorter than 28 characters would make substr throw.
    auto code = "BK" + id.substr(28);
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The day is bound to both starts_on and ends_on, making a one-day booking.
    q.Exec(ctx_,
           "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, "
           "formula, total_amount, created_at, updated_at) VALUES ($1, $2, $3, $4, 'desk', $5, $6, $6, 'FULL', "
           "'day', 1200, $7, $7)",
           {id, scope_.ID(), code, customer_, std::string(status), std::string(day), kT0});
    return id;
  }

  IssueInput Entry(std::string booking, const char* day = "2026-07-15") {
    return IssueInput{.BookingID = std::move(booking), .Date = calendar::Date::Parse(day), .Kind = "entry",
                      .ZoneID = zone_, .TotalAmount = 1200, .PaymentMethod = "cash"};
  }

  // Issue works in the caller's transaction; this one is committed on return, so later check-ins,
  // also from other threads, can find the ticket.
  Ticket IssueNow(IssueInput in) {
    Ticket t;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { t = svc_->Issue(ctx_, tx, &cashier_, "10.0.0.1", scope_, in); });
    return t;
  }

  Context ctx_ = Context::Background();
  // Declared before svc_, which holds a plain pointer to this database: members are destroyed in
  // reverse order, so the service goes first.
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  store::Organization org_;
  store::EstablishmentScope scope_;
  auth::Principal cashier_;
  std::string zone_, customer_;
};

}  // namespace velmora::ticketing
