#include "http/httpserver/created.h"

#include <algorithm>
#include <set>
#include <string>

#include "http/api/contract/server.h"

namespace velmora::http::httpserver {
namespace {

namespace effect = store::effect;

constexpr std::string_view kConfigure = "establishment.configure";
constexpr std::string_view kRead = "bookings.read";

}  // namespace

// Each with the permission of its creation and the one its read asks for.
const std::array<middleware::CreatedCollection, 22> kCreatedCollections = {{
    {"agreements", effect::kAgreements, kConfigure, kRead},
    {"cash-registers", effect::kCashRegisters, kConfigure, kConfigure},
    {"closure-days", effect::kClosureDays, kConfigure, kRead},
    {"components", effect::kComponents, kConfigure, kRead},
    {"customer-categories", effect::kCustomerCategories, kConfigure, kRead},
    {"entry-ticket-types", effect::kEntryTicketTypes, kConfigure, kRead},
    {"establishments", effect::kEstablishments, "users.manage", kRead},
    {"extras", effect::kExtras, kConfigure, kRead},
    {"fixed-prices", effect::kFixedPrices, kConfigure, kRead},
    {"holds", effect::kHolds, "bookings.write", kRead},
    {"imports", effect::kImports, kConfigure, kConfigure},
    {"maps", effect::kMaps, kConfigure, kRead},
    {"packs", effect::kPacks, kConfigure, kRead},
    {"partners", effect::kPartners, kConfigure, kRead},
    {"policies", effect::kPolicies, kConfigure, kRead},
    {"pools", effect::kPools, kConfigure, kRead},
    {"price-rules", effect::kPriceRules, kConfigure, kRead},
    {"printers", effect::kPrinters, kConfigure, "cash.operate"},
    {"promo-codes", effect::kPromoCodes, kConfigure, kRead},
    {"rate-periods", effect::kRatePeriods, kConfigure, kRead},
    {"seasons", effect::kSeasons, kConfigure, kRead},
    {"zones", effect::kZones, kConfigure, kRead},
}};

bool TakesIdempotencyKey(std::string_view pattern) {
  static const auto keyed = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& op : api::kOperations) {
      const auto takes = [](const api::ParamInfo& p) { return p.in == "header" && p.name == "Idempotency-Key"; };
      if (op.method == "POST" && std::ranges::any_of(op.params, takes)) out.emplace(op.path);
    }
    return out;
  }();
  return keyed.contains(pattern);
}

}  // namespace velmora::http::httpserver
