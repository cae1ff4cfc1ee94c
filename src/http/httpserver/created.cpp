/*
 * Answers, from the generated operation table, whether a route takes an idempotency key and
 * whether the caller may run its creation now, and lists the collections whose created rows can be
 * read back. Both questions start from a route pattern and consider POST operations only. The
 * permission check finds the operation, takes the establishment out of the request path and weighs
 * the caller's grants; a pattern that matches no operation gives false in both.
 */
#include "http/httpserver/created.h"

#include <algorithm>
#include <set>
#include <string>

#include "domain/auth/authorize.h"
#include "http/api/contract/server.h"
#include "store/establishments.h"
#include "store/found.h"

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

namespace {

// Compares the pattern as exact text, parameter names included, and returns a pointer into the
// static operation table, or null when no POST operation has it.
const api::OperationInfo* CreationAt(std::string_view pattern) {
  const auto found = std::ranges::find_if(
      api::kOperations, [&](const api::OperationInfo& op) { return op.method == "POST" && op.path == pattern; });
  return found == api::kOperations.end() ? nullptr : &*found;
}

// The segment of path at the place of "{name}" in pattern; empty when the pattern has none.
std::string_view Segment(std::string_view pattern, std::string_view path, std::string_view name) {
  const std::string param = "{" + std::string(name) + "}";
  // Walks both strings one segment at a time. With pattern "/e/{id}/zones", path "/e/42/zones" and
  // name "id", the empty segments before the first slash go, then "e", and "{id}" then lines up
  // with "42". The result is a view into path, so it lives no longer than path does, and it is not
  // decoded.
  while (!pattern.empty() && !path.empty()) {
    const auto p_end = pattern.find('/'), q_end = path.find('/');
    if (pattern.substr(0, p_end) == param) return path.substr(0, q_end);
    if (p_end == std::string_view::npos || q_end == std::string_view::npos) break;
    pattern.remove_prefix(p_end + 1);
    path.remove_prefix(q_end + 1);
  }
  return {};
}

}  // namespace

bool MayMake(const Context& ctx, store::Querier& db, std::string_view pattern, std::string_view path) {
  const auto* op = CreationAt(pattern);
  if (op == nullptr) return false;
  // Comes before the principal is looked up, so an operation without permissions is open to a
  // caller without one too.
  if (op->permissions.empty()) return true;
  const auto p = auth::PrincipalFrom(ctx);
  if (!p || p->TOTPEnrolmentRequired) return false;
  const auto holds = [&](auto&& can) {
    return op->permissions_any ? std::ranges::any_of(op->permissions, can) : std::ranges::all_of(op->permissions, can);
  };
  const auto establishment = Segment(pattern, path, "establishmentId");
  if (establishment.empty()) {
    if (p->Kind != auth::KindUser) return false;
    return holds([&](std::string_view permission) {
      // Only grants not tied to an establishment count here. Where all permissions are needed,
      // different grants may each supply one of them.
      return std::ranges::any_of(p->Grants, [&](const auth::Grant& g) {
        return g.EstablishmentID.empty() && auth::RoleHas(g.Role, permission);
      });
    });
  }
  const auto scope = store::IfFound(
      [&] { return store::ResolveEstablishment(ctx, db, establishment, auth::Scope(p.get())); });
  if (!scope) return false;
  // Checks against the IDs of the establishment that was resolved, not the text in the path.
  return holds([&](std::string_view permission) {
    return auth::Can(p.get(), scope->ID(), scope->OrganizationID(), permission);
  });
}

bool TakesIdempotencyKey(std::string_view pattern) {
  // Built once, on the first call, and only read afterwards, so concurrent requests can share it.
  // The transparent comparison lets a string_view be looked up without making a string.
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
