/*
 * Builds an in-test world by inserting rows straight through a Querier, so that no business rule
 * runs and totals, statuses and links are stored as the test gives them. A test sets the querier
 * on World, calls Establishment for a scope, and hands that scope to each later insert. Most
 * inserts answer the new row's id, and those ids feed the next calls: a map for a zone, both for a
 * spot, a customer for a booking, a booking for its lines. Parents therefore come first. The
 * timestamps come from one fixed instant unless a booking brings its own.
 */
#pragma once
// Plain-INSERT seeding of the rows the waitlist, printing and report tests and benchmarks read
// (customers, the beach map, bookings, allocations, payments, partners). Only the columns those
// queries look at are set; the rest take their defaults.
#include <string>

#include <memory>

#include "calendar/date.h"
#include "migrations/runner.h"
#include "store/date.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/scope.h"
#include "store/testing.h"

namespace velmora::store::seed {

// One fixed instant keeps results repeatable. Rows seeded with it tie on created_at, so a test of
// creation order must set Booking::created or rely on another sort key.
inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// A fresh test database of the dialect with the whole schema.
inline std::unique_ptr<TestDB> MigratedTestDB(const std::string& dialect) {
  // The migration set follows the dialect the opened database reports, not the string passed in,
  // and Up has finished before the caller receives the database.
  auto t = std::make_unique<TestDB>(dialect);
  migrations::Runner(*t->db, migrations::Embedded(t->db->Dialect())).Up(Context::Background());
  return t;
}

// Carries what the inserts share. It opens no transaction and owns no connection, so each insert
// takes effect in whatever q points to.
struct World {
  Context ctx = Context::Background();
  // Not owned. It must be set before the first insert and must outlive the World, because Exec
  // dereferences it unchecked.
  Querier* q = nullptr;
  // Empty until the first Establishment call. A test that fills it beforehand gets no organization
  // row from here and must have one already.
  std::string org;

  std::int64_t Exec(std::string_view sql, const Args& args) { return q->Exec(ctx, sql, args); }

  // The first call also inserts the organization; later calls reuse it, so two establishments of
  // one World are siblings under the same organization. Use a second World for separate
  // organizations.
  EstablishmentScope Establishment(std::string slug) {
    if (org.empty()) {
      org = NewID();
      InsertOrganization(ctx, *q, Organization{org, "Lidi", std::nullopt, std::nullopt, JSON(), kT0, kT0});
    }
    auto e = NewEstablishmentDefaults(org, std::move(slug), "Bagno", kT0);
    InsertEstablishment(ctx, *q, e);
    return EstablishmentScope(e.ID, org);
  }

  // An empty email is stored as NULL, while an empty search_text stays an empty string. The search
  // text is not derived from the names, so a search test must pass it.
  std::string Customer(const EstablishmentScope& s, std::string last, std::string email = {},
                       std::string search_text = {}) {
    auto id = NewID();
    Exec("INSERT INTO customers (id, establishment_id, first_name, last_name, email, search_text, created_at, "
         "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
         {id, s.ID(), "Anna", last, email.empty() ? Value() : Value(email), search_text, kT0});
    return id;
  }

  std::string Map(const EstablishmentScope& s) {
    auto id = NewID();
    Exec("INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) "
         "VALUES ($1, $2, 100, 100, $3, $3)",
         {id, s.ID(), kT0});
    return id;
  }

  // The name is JSON put together by concatenation: code A gives {"it":"Zona A"}. The code is not
  // escaped, so it must hold no quotes or backslashes.
  std::string Zone(const EstablishmentScope& s, const std::string& map, std::string code, int order = 0) {
    auto id = NewID();
    Exec("INSERT INTO zones (id, establishment_id, map_id, code, name, assignment_mode, sort_order, created_at, "
         "updated_at) VALUES ($1, $2, $3, $4, $5, 'seat', $6, $7, $7)",
         {id, s.ID(), map, code, R"({"it":"Zona )" + code + R"("})", order, kT0});
    return id;
  }

  // The map and the zone are passed separately and not compared here; pass the map that the zone
  // was created on.
  std::string Spot(const EstablishmentScope& s, const std::string& map, const std::string& zone, std::string label,
                   std::string row = "A", bool active = true) {
    auto id = NewID();
    Exec("INSERT INTO spots (id, establishment_id, map_id, zone_id, label, row_label, active, created_at, "
         "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)",
         {id, s.ID(), map, zone, label, row, active, kT0});
    return id;
  }

  std::string Pack(const EstablishmentScope& s, std::string code, std::optional<int> vat = std::nullopt) {
    auto id = NewID();
    Exec("INSERT INTO packs (id, establishment_id, code, name, vat_rate_bp, created_at, updated_at) "
         "VALUES ($1, $2, $3, '{}', $4, $5, $5)",
         {id, s.ID(), code, vat, kT0});
    return id;
  }

  std::string Extra(const EstablishmentScope& s, std::string code, std::optional<int> vat = std::nullopt) {
    auto id = NewID();
    Exec("INSERT INTO extras (id, establishment_id, code, name, pricing_unit, vat_rate_bp, created_at, "
         "updated_at) VALUES ($1, $2, $3, '{}', 'per_booking', $4, $5, $5)",
         {id, s.ID(), code, vat, kT0});
    return id;
  }

  // The values of one booking row. The customer, starts and ends have no useful default and must
  // be filled in; the other fields may stay as they are.
  struct Booking {
    std::string customer;
    std::string status = "confirmed";
    calendar::Date starts, ends;
    std::int64_t total = 0, paid = 0;
    bool test = false;
    // Fills both created_at and updated_at.
    Instant created = kT0;
    // Independent of status: a booking left at the default "confirmed" still has no confirmation
    // time unless this is set.
    std::optional<Instant> confirmed;
    std::optional<std::string> partner, agreement;
    std::int64_t partner_amount = 0;
    // When empty, the booking's own id is stored as its code, which keeps codes distinct without
    // effort from the test.
    std::string code;
    std::optional<std::string> price_current;
  };

  // The total and paid amounts are written as given. Adding lines, extras or payments afterwards
  // does not change them, so a test that compares them must keep them consistent itself. The price
  // snapshot is a constant with total 1, whatever b.total says.
  std::string AddBooking(const EstablishmentScope& s, const Booking& b) {
    auto id = NewID();
    Exec("INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
         "slots, formula, total_amount, paid_amount, test, created_at, updated_at, confirmed_at, partner_id, "
         "agreement_id, partner_amount, price_snapshot, price_current) VALUES ($1, $2, $3, $4, 'desk', $5, $6, "
         "$7, 'FULL', 'day', $8, $9, $10, $11, $11, $12, $13, $14, $15, '{\"total\":1}', $16)",
         {id, s.ID(), b.code.empty() ? id : b.code, b.customer, b.status, b.starts, b.ends, b.total, b.paid, b.test,
          b.created, b.confirmed, b.partner, b.agreement, b.partner_amount, b.price_current});
    return id;
  }

  // Mind the order: total comes before quantity. Passing 3000 and 2 at the end stores a quantity
  // of 2 and a line total of 3000; the total is not multiplied.
  std::string Line(const EstablishmentScope& s, const std::string& booking, const std::string& pack,
                   const std::string& zone, std::int64_t total = 0, int quantity = 1) {
    auto id = NewID();
    Exec("INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
         "quantity, line_total, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', $6, $7, "
         "$8, $8)",
         {id, s.ID(), booking, pack, zone, quantity, total, kT0});
    return id;
  }

  // Without a line the extra belongs to the booking as a whole. The total is for the full
  // quantity, as given.
  void LineExtra(const EstablishmentScope& s, const std::string& booking, std::optional<std::string> line,
                 const std::string& extra, int quantity, std::int64_t total) {
    Exec("INSERT INTO booking_line_extras (id, establishment_id, booking_id, booking_line_id, extra_id, quantity, "
         "total, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)",
         {NewID(), s.ID(), booking, line, extra, quantity, total, kT0});
  }

  // Covers a single day, and expires at kT0, the moment it is created: a query whose clock stands
  // later sees an expired hold.
  std::string Hold(const EstablishmentScope& s, calendar::Date day) {
    auto id = NewID();
    Exec("INSERT INTO holds (id, establishment_id, starts_on, ends_on, slots, expires_at, created_at, updated_at) "
         "VALUES ($1, $2, $3, $3, 'FULL', $4, $4, $4)",
         {id, s.ID(), day, kT0});
    return id;
  }

  std::string Block(const EstablishmentScope& s, const std::string& spot, calendar::Date day) {
    auto id = NewID();
    Exec("INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, slots, reason, created_at, "
         "updated_at) VALUES ($1, $2, $3, $4, $4, 'FULL', '', $5, $5)",
         {id, s.ID(), spot, day, kT0});
    return id;
  }

  // kind "booking" or "season" with a line; "hold" with a hold id; "block" with a block id.
  void Allocation(const EstablishmentScope& s, const std::string& spot, calendar::Date day, std::string slot,
                  std::string kind, std::optional<std::string> booking, std::optional<std::string> line,
                  std::optional<std::string> hold = std::nullopt, std::optional<std::string> block = std::nullopt) {
    // Only a hold allocation gets an expiry, again kT0. The kind is not checked against the ids
    // passed, so a mismatched pair is sent as it stands.
    Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
         "booking_line_id, hold_id, block_id, expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
         "$10, $11, $12)",
         {NewID(), s.ID(), spot, day, slot, kind, booking, line, hold, block,
          kind == "hold" ? Value(kT0) : Value(), kT0});
  }

  // A revoked release keeps its row and its credit; only revoked_at tells it apart from a live
  // one.
  std::string Release(const EstablishmentScope& s, const std::string& booking, const std::string& line,
                      const std::string& spot, calendar::Date day, std::string slot, std::int64_t credit = 0,
                      bool revoked = false) {
    auto id = NewID();
    Exec("INSERT INTO season_releases (id, establishment_id, booking_id, booking_line_id, spot_id, date, slot, "
         "credit_amount, revoked_at, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10)",
         {id, s.ID(), booking, line, spot, day, slot, credit, revoked ? Value(kT0) : Value(), kT0});
    return id;
  }

  // Does not touch the booking's paid_amount. The day is the business date reports may group by,
  // separate from created_at, which stays kT0.
  void Payment(const EstablishmentScope& s, std::optional<std::string> booking, std::string direction,
               std::int64_t amount, std::string status, calendar::Date day, bool test = false,
               std::string method = "cash") {
    Exec("INSERT INTO payments (id, establishment_id, booking_id, provider, method, direction, amount, status, "
         "business_date, test, vat_breakdown, created_at, updated_at) VALUES ($1, $2, $3, 'manual', $4, $5, $6, "
         "$7, $8, $9, '[]', $10, $10)",
         {NewID(), s.ID(), booking, method, direction, amount, status, day, test, kT0});
  }

  std::string Partner(const EstablishmentScope& s, std::string name, bool active = true) {
    auto id = NewID();
    Exec("INSERT INTO partners (id, establishment_id, name, kind, active, created_at, updated_at) "
         "VALUES ($1, $2, $3, 'altro', $4, $5, $5)",
         {id, s.ID(), name, active, kT0});
    return id;
  }

  void PartnerPayment(const EstablishmentScope& s, const std::string& partner, std::int64_t amount,
                      calendar::Date on, bool voided = false) {
    // Voiding sets the time and the reason together; a payment that stands has NULL in both.
    Exec("INSERT INTO partner_payments (id, establishment_id, partner_id, amount, received_on, method, voided_at, "
         "void_reason, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'cash', $6, $7, $8, $8)",
         {NewID(), s.ID(), partner, amount, on, voided ? Value(kT0) : Value(), voided ? Value("errore") : Value(),
          kT0});
  }

  // Inserts the agreement alone, with an empty action and no row in agreement_versions. The id can
  // go into Booking::agreement.
  std::string Agreement(const EstablishmentScope& s, std::string name) {
    auto id = NewID();
    Exec("INSERT INTO agreements (id, establishment_id, name, action, created_at, updated_at) "
         "VALUES ($1, $2, $3, '{}', $4, $4)",
         {id, s.ID(), name, kT0});
    return id;
  }

  std::string CashRegister(const EstablishmentScope& s, std::string code, std::string name) {
    auto id = NewID();
    Exec("INSERT INTO cash_registers (id, establishment_id, code, name, created_at, updated_at) "
         "VALUES ($1, $2, $3, $4, $5, $5)",
         {id, s.ID(), code, name, kT0});
    return id;
  }
};

}  // namespace velmora::store::seed
