/*
 * Fills two maps from code to implementation, one for payments and one for fiscal drivers, and
 * answers lookups from them. The constructor copies the other extension points as they are, then
 * sends built-ins and extensions through the same two Register methods. Those methods hold the
 * rules on null, empty and repeated codes, so the order of the calls decides which entry wins.
 */
#include "app/registry.h"

#include "app/builtin/builtin.h"
#include "domain/stripe/driver.h"

namespace velmora::app {

Registry::Registry(std::shared_ptr<clock::Clock> clock, std::string card_api_url, const ext::Extensions& x)
    : Notifiers(x.Notifiers),
      AuthProviders(x.AuthProviders),
      ConcessionData(x.ConcessionData),
      BotProtection(x.BotProtection),
      TenantResolver(x.TenantResolver),
      UIPlugins(x.AdminUIPlugins),
      card_api_url_(std::move(card_api_url)) {
  // From here on the address must be read from card_api_url_, because the parameter was moved from
  // above.
  RegisterPaymentProvider(std::make_shared<builtin::Manual>());
  // card payments: one driver for every establishment; the keys come with each call
  RegisterPaymentProvider(stripe::Driver::New(stripe::Options{.BaseURL = card_api_url_, .Clock = clock}));
  RegisterFiscalDriver(std::make_shared<builtin::NoneFiscal>(clock));
  for (const auto& p : x.PaymentProviders) RegisterPaymentProvider(p);
  for (const auto& d : x.FiscalDrivers) RegisterFiscalDriver(d);
}

void Registry::RegisterPaymentProvider(std::shared_ptr<ext::PaymentProvider> p) {
  if (!p) return;
  auto code = p->Code();
  // The code is read before the move, which leaves p null.
  if (!code.empty()) payments_[code] = std::move(p);
}

void Registry::RegisterFiscalDriver(std::shared_ptr<ext::FiscalDriver> d) {
  if (!d) return;
  auto code = d->Code();
  if (!code.empty()) fiscal_[code] = std::move(d);
}

std::shared_ptr<ext::PaymentProvider> Registry::PaymentProvider(std::string_view code) const {
  // An exact, case-sensitive match; the map's std::less<> lets it search by string_view without
  // building a string.
  auto it = payments_.find(code);
  return it == payments_.end() ? nullptr : it->second;
}

std::shared_ptr<ext::FiscalDriver> Registry::FiscalDriver(std::string_view code) const {
  auto it = fiscal_.find(code);
  return it == fiscal_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::PaymentProviderCodes() const {
  std::vector<std::string> out;
  for (const auto& [code, _] : payments_) out.push_back(code);  // the map keeps byte order
  return out;
}

std::vector<std::string> Registry::FiscalDriverCodes() const {
  std::vector<std::string> out;
  for (const auto& [code, _] : fiscal_) out.push_back(code);
  return out;
}

}  // namespace velmora::app
