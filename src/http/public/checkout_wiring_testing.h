#pragma once
// The checkout over a panel's own booking services, as the assembly wires it; the caller adds its
// payments, notifier and limits.
#include <memory>

#include "domain/checkout/adapters.h"
#include "domain/checkout/service.h"
#include "http/httpserver/httpserver.h"

namespace velmora::http::public_site::testing {

inline checkout::Deps PanelCheckout(store::DB& db, const httpserver::Deps& panel,
                                    std::shared_ptr<const checkout::Settings> settings) {
  checkout::Deps c;
  c.DB = &db;
  c.Clock = panel.Clock;
  c.Settings = std::move(settings);
  c.Inventory = checkout::InventoryFrom(panel.Inventory);
  c.Pricer = checkout::PricerFrom(panel.Pricing);
  c.Bookings = checkout::BookingsFrom(panel.Bookings);
  return c;
}

}  // namespace velmora::http::public_site::testing
