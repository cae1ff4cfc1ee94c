#pragma once
// Every payment provider and fiscal driver under its code, built once during the wiring and
// only read afterwards (no lock needed).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "domain/fiscal/drivers.h"
#include "ext/ext.h"

namespace velmora::app {

// It answers the fiscal service's Drivers port.
class Registry : public fiscal::Drivers {
 public:
  // Built-ins first ("manual", "stripe"; "none"), then the extensions' providers and drivers in their
  // order: a later registration of a code replaces an earlier one; empty codes are ignored.
  Registry(std::shared_ptr<clock::Clock> clock, std::string card_api_url, const ext::Extensions& extensions);

  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const;
  std::vector<std::string> PaymentProviderCodes() const;
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override;
  std::vector<std::string> FiscalDriverCodes() const;

  // During the wiring only.
  void RegisterPaymentProvider(std::shared_ptr<ext::PaymentProvider> p);
  void RegisterFiscalDriver(std::shared_ptr<ext::FiscalDriver> d);

  std::vector<std::shared_ptr<ext::Notifier>> Notifiers;
  std::vector<std::shared_ptr<ext::AuthProvider>> AuthProviders;
  std::shared_ptr<ext::ConcessionDataProvider> ConcessionData;
  std::shared_ptr<ext::BotProtection> BotProtection;
  std::shared_ptr<ext::TenantResolver> TenantResolver;
  std::vector<ext::UIPluginManifest> UIPlugins;

  // The base address the card-payment driver will use (empty: the provider's public endpoint).
  const std::string& CardAPIURL() const { return card_api_url_; }

 private:
  std::map<std::string, std::shared_ptr<ext::PaymentProvider>, std::less<>> payments_;
  std::map<std::string, std::shared_ptr<ext::FiscalDriver>, std::less<>> fiscal_;
  std::string card_api_url_;
};

}  // namespace velmora::app
