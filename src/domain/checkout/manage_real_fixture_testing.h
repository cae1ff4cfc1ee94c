#pragma once
// The manage area over the real booking service: the booking world of the booking tests sold
// online, manage links of the stand-in notifier, payment starts recorded, settings the test shapes.
#include <gtest/gtest.h>

#include "domain/booking/status_fixture_testing.h"
#include "domain/checkout/manage_fixture_testing.h"
#include "domain/checkout/settings_double_testing.h"

namespace velmora::checkout::testing {

// Terms that come only from the settings read, or fail to.
class TermsSettings : public FixedSettings {
 public:
  std::optional<online::TermsVersion> CurrentTerms(const Context&, store::Querier&,
                                                   const store::EstablishmentScope&) const override {
    if (Fail) throw std::runtime_error("terms unreadable");
    return Current;
  }
  std::optional<online::TermsVersion> Current;
  bool Fail = false;
};

class RealManage : public booking::testing::StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    if (IsSkipped()) return;
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]' WHERE id = $1)", {pack_.ID});
    settings_ = std::make_shared<TermsSettings>();
    settings_->pe.Scope = a_;
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), a_);
    settings_->pe.Online = true;
    Build({});
  }

  void Build(Deps extra) {
    extra.DB = &db();
    extra.Clock = clock_;
    extra.BaseURL = "https://spiaggia.example";
    extra.Settings = settings_;
    extra.Notifier = notifier_;
    extra.Payments = payments_;
    extra.Pricer = PricerFrom(pricing_);
    extra.Inventory = InventoryFrom(inventory_);
    extra.Bookings = BookingsFrom(std::shared_ptr<const booking::Service>(bookings_.get(), [](const auto*) {}));
    checkout_ = std::make_unique<Service>(std::move(extra));
  }

  // The booking behind the link token, valid for a month.
  void LinkTo(const std::string& booking_id, std::string_view token) {
    notifier_->Links[std::string(token)] = {"link-1", est(), booking_id, "", clock_->Now() + std::chrono::days(30),
                                            {}};
  }

  std::string slug() const { return settings_->pe.Establishment.Slug; }

  std::shared_ptr<TermsSettings> settings_;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakePayments> payments_ = std::make_shared<FakePayments>();
  std::unique_ptr<Service> checkout_;
};

}  // namespace velmora::checkout::testing
