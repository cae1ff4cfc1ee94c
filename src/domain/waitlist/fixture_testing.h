/*
 * Builds one waitlist service per test on top of the booking fixture, replacing two of its ports
 * with doubles. SetUp adjusts the seeded rows, builds the services in the order they need each
 * other and creates svc_ last; the helpers then act through svc_ as the owner or read the tables
 * directly. Tests steer failures through holds_ and read e-mails from notifier_, both kept as
 * members for that purpose.
 */
#pragma once
// For waitlist service tests: the booking tests' priced 2026 season (seat zone "front", spots
// A1..A3, pack "std" also sold online; clock at 1 June 2026) with the real inventory, booking,
// customer, online settings and checkout services behind the waitlist's ports. E-mails are caught
// by a recording notifier; the holds port can be told to fail releasing one hold.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "domain/checkout/adapters.h"
#include "domain/checkout/service.h"
#include "domain/online/service.h"
#include "domain/waitlist/adapters.h"
#include "domain/waitlist/service.h"
#include "store/waitlist.h"

namespace velmora::waitlist::testing {

using booking::testing::D;

// The interface's methods are const, so the recorded state is mutable; the lock allows calls from
// more than one thread.
class RecordingNotifier : public Notifier {
 public:
  void EnqueueWaitlist(const Context&, store::Querier&, const store::EstablishmentScope&,
                       const notify::WaitlistMessage& m) const override {
    std::lock_guard lock(mu_);
    sent_.push_back(m);
  }
  void Wake() const override {
    std::lock_guard lock(mu_);
    // Keeps the count, not just the fact: with two messages queued, a wake and then a third
    // message, WokenAfter gives 2 while Sent holds 3, which shows that no wake followed the last
    // one.
    woken_after_ = sent_.size();
  }
  std::vector<notify::WaitlistMessage> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // How many messages were queued when delivery was last woken.
  size_t WokenAfter() const {
    std::lock_guard lock(mu_);
    return woken_after_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<notify::WaitlistMessage> sent_;
  mutable size_t woken_after_ = 0;
};

// The inventory, except that releasing a hold named in FailRelease fails.
class FlakyHolds : public Holds {
 public:
  explicit FlakyHolds(std::shared_ptr<const Holds> real) : real_(std::move(real)) {}
  inventory::HoldView CreateHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     inventory::HoldInput in) const override {
    return real_->CreateHoldInTx(ctx, q, scope, std::move(in));
  }
  inventory::AvailabilityResult OfferAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                                  inventory::AvailabilityQuery q) const override {
    return real_->OfferAvailability(ctx, scope, std::move(q));
  }
  void ReleaseHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view hold_id) const override {
    // Thrown before the real service is called, so the hold stays as it was.
    if (FailRelease.contains(std::string(hold_id))) throw errors::Error("inventory: release refused");
    real_->ReleaseHoldInTx(ctx, q, scope, hold_id);
  }
  // Read without a lock, so fill it before calls that may run on other threads.
  std::set<std::string> FailRelease;

 private:
  std::shared_ptr<const Holds> real_;
};

class WaitlistTest : public booking::testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    // A skip in the base's SetUp returns only from that method, so this one has to stop by itself.
    if (IsSkipped()) return;
    db().Exec(ctx_, "UPDATE packs SET channels = $1 WHERE id = $2", {std::string(R"(["desk","online","api"])"), pack_.ID});
    db().Exec(ctx_, "UPDATE customers SET email = 'anna.rossi@example.com' WHERE id = $1", {customer_});
    db().Exec(ctx_, "UPDATE customers SET search_text = LOWER(search_text)");
    // This instance serves checkout, while Take books through the base's bookings_; both work on
    // the same database.
    shared_bookings_ = std::make_shared<booking::Service>(NewDeps());
    online_ = std::make_shared<online::Service>(online::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr,
                                                             nullptr, "https://spiaggia.example", {}});
    checkout::Deps cd;
    cd.DB = &db();
    cd.Clock = clock_;
    cd.Settings = checkout::SettingsFrom(online_);
    cd.Inventory = checkout::InventoryFrom(inventory_);
    cd.Pricer = checkout::PricerFrom(pricing_);
    cd.Bookings = checkout::BookingsFrom(shared_bookings_);
    checkout_ = std::make_shared<checkout::Service>(std::move(cd));
    notifier_ = std::make_shared<RecordingNotifier>();
    holds_ = std::make_shared<FlakyHolds>(HoldsFrom(inventory_));
    // Has to come last, because WaitlistDeps copies the pointers set above.
    svc_ = NewService(WaitlistDeps());
  }

  // Returns a new value on each call, so a test can change one dependency and build a second
  // service from it.
  Deps WaitlistDeps() {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Holds = holds_;
    d.Checkout = CheckoutFrom(checkout_);
    d.Notify = notifier_;
    d.Customers = CustomersFrom(customers_);
    d.Terms = TermsFrom(online_);
    d.BaseURL = "https://spiaggia.example/";
    return d;
  }

  // A desk request of the customer for the pack in the seat zone.
  Input Request(const char* from = "2026-07-10", const char* to = "2026-07-12", std::string customer = "") const {
    Input in;
    // An empty text means the fixture's own customer.
    in.CustomerID = customer.empty() ? customer_ : std::move(customer);
    in.StartsOn = D(from);
    in.EndsOn = D(to);
    in.PackID = pack_.ID;
    in.ZoneID = zone_.ID;
    in.IP = "10.0.0.2";
    return in;
  }
  Entry Add(Input in) { return svc_->Create(ctx_, &owner_, est(), std::move(in)); }
  Entry Add() { return Add(Request()); }

  store::WaitlistEntry Row(const std::string& id) { return store::GetWaitlistEntry(ctx_, db(), a_, id); }
  store::Hold HoldOf(const std::string& id) { return store::GetHold(ctx_, db(), a_, id); }
  // Looks at release and conversion only: a hold whose time has run out but which is not marked
  // released still counts as open.
  bool HoldOpen(const std::string& id) {
    auto h = HoldOf(id);
    return !h.ReleasedAt && !h.ConvertedBookingID;
  }
  void Settings(bool enabled, bool public_join, bool auto_offer, int minutes = 120) {
    svc_->UpdateSettings(ctx_, &owner_, est(), std::nullopt, "", {enabled, public_join, auto_offer, minutes, 0});
  }
  // The spot taken by a confirmed desk booking over the days.
  void Take(const std::string& spot, const char* from = "2026-07-10", const char* to = "2026-07-12") {
    // Named in full because this class's own Request hides the base's, which takes a spot.
    auto in = BookingTest::Request(spot, from, to);
    bookings_->Create(ctx_, &owner_, est(), in);
  }
  std::vector<std::string> WaitlistEvents() {
    std::vector<std::string> out;
    // Sorted by id so that tests can compare the whole list in a fixed order.
    auto rs = db().Query(ctx_, "SELECT type FROM outbox_events WHERE type LIKE 'waitlist.%' ORDER BY id");
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }
  std::int64_t AuditCount(const std::string& action) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = $1", {action}).Get<std::int64_t>(0);
  }
  // The token in the last e-mail's link.
  std::string LastToken() {
    auto sent = notifier_->Sent();
    if (sent.empty()) return {};
    const auto& url = sent.back().URL;
    // Takes what follows the last slash, so a link ending in "/abc" gives "abc". Without a slash,
    // npos + 1 wraps to 0 and the whole text comes back.
    return url.substr(url.rfind('/') + 1);
  }

  std::shared_ptr<booking::Service> shared_bookings_;
  std::shared_ptr<online::Service> online_;
  std::shared_ptr<checkout::Service> checkout_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<FlakyHolds> holds_;
  std::shared_ptr<Service> svc_;
};

// Catches only ValidationError, so any other exception leaves through the caller and fails the
// test there.
template <class F>
std::vector<configerr::FieldError> FieldsOf(F&& f) {
  try {
    f();
  } catch (const configerr::ValidationError& e) {
    return e.Fields();
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot be used in a
  // function that returns one; the caller goes on with an empty list.
  ADD_FAILURE() << "no validation error";
  return {};
}

}  // namespace velmora::waitlist::testing
