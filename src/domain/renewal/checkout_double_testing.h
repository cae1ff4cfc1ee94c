#pragma once
// A stand-in for the renewal service's checkout port: it resolves the manage links it is given
// and records the payments it is asked to start.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "domain/renewal/service.h"

namespace velmora::renewal::testing {

inline constexpr std::string_view kToken = "tok-renewal";

class FakeCheckout final : public Checkout {
 public:
  ManageRef ResolveManage(const Context&, std::string_view slug, std::string_view token) const override {
    std::lock_guard lock(mu);
    const auto it = links.find(std::string(token));
    if (slug != "sole" || it == links.end()) throw checkout::ErrLinkNotFound;
    return it->second;
  }
  PayOutcome PayManagedAmount(const Context&, std::string_view, std::string_view token, Cents amount,
                              std::string_view key) const override {
    std::lock_guard lock(mu);
    pays.push_back({std::string(token), amount, std::string(key)});
    PayOutcome o;
    o.Mode = "redirect";
    o.Status = "pending_payment";
    o.RedirectURL = "https://pay.example/session";
    o.Amount = amount;
    return o;
  }
  struct Pay {
    std::string Token;
    Cents Amount = 0;
    std::string Key;
    bool operator==(const Pay&) const = default;
  };
  std::map<std::string, ManageRef> links;
  mutable std::vector<Pay> pays;
  mutable std::mutex mu;
};

}  // namespace velmora::renewal::testing
