#include "domain/partner/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/text.h"
#include "core/time.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/records.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::partner {

using nlohmann::json;

namespace {

constexpr std::size_t kCategoryNameMax = 200;
constexpr std::size_t kCategoryDescriptionMax = 2000;
constexpr std::size_t kRequirementMax = 200;

template <class F>
auto Wrapped(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw errors::Prefix(prefix, std::current_exception());
  }
}

template <class F>
auto notFound(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw ErrNotFound;
    throw errors::Prefix("partner", e);
  }
}

// The store's conflict on a category write is the taken code.
template <class F>
auto CategoryWrite(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrConflict)) throw ErrCategoryCodeTaken;
    throw errors::Prefix(prefix, e);
  }
}

json RowJSON(const store::CustomerCategory& c) {
  return json{{"ID", c.ID},
              {"EstablishmentID", c.EstablishmentID},
              {"Code", c.Code},
              {"Name", c.Name},
              {"Description", c.Description},
              {"Requirement", c.Requirement},
              {"RegisterCategory", c.RegisterCategory},
              {"Active", c.Active},
              {"Version", c.Version},
              {"CreatedAt", FormatRFC3339(c.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(c.UpdatedAt)}};
}

std::string MaxChars(std::size_t n) { return fmt::format("Massimo {} caratteri.", n); }

void CopyInput(store::CustomerCategory& row, const CategoryInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.Description = in.Description;
  row.Requirement = in.Requirement;
  row.RegisterCategory = in.RegisterCategory;
  row.Active = in.Active;
}

}  // namespace

void validateCategory(CategoryInput& in) {
  static const RE2 code_pattern("^[a-z0-9][a-z0-9_-]{0,39}$");
  configerr::ValidationError errs;
  in.Code = ToLowerASCII(TrimSpace(in.Code));
  if (!RE2::FullMatch(in.Code, code_pattern))
    errs.Add("code", "Da 1 a 40 caratteri tra lettere minuscole, cifre, trattino e trattino basso.");
  in.Name = std::string(TrimSpace(in.Name));
  if (in.Name.empty())
    errs.Add("name", "Campo obbligatorio.");
  else if (RuneCount(in.Name) > kCategoryNameMax)
    errs.Add("name", MaxChars(kCategoryNameMax));
  in.Description = std::string(TrimSpace(in.Description));
  in.Requirement = std::string(TrimSpace(in.Requirement));
  if (RuneCount(in.Description) > kCategoryDescriptionMax) errs.Add("description", MaxChars(kCategoryDescriptionMax));
  if (RuneCount(in.Requirement) > kRequirementMax) errs.Add("requirement", MaxChars(kRequirementMax));
  if (in.RegisterCategory.empty()) in.RegisterCategory = "other";
  if (std::ranges::find(kRegisterCategories, in.RegisterCategory) == std::end(kRegisterCategories))
    errs.Add("register_category", "Categoria del registro sconosciuta.");
  errs.ThrowIfAny();
}

Service::Service(Deps deps) : d_(std::move(deps)) {
  if (!d_.Log) d_.Log = DiscardLogger();
  if (!d_.Audit) d_.Audit = std::make_shared<audit::Writer>(d_.Clock);
  if (!d_.Outbox) d_.Outbox = std::make_shared<event::Outbox>(d_.Clock);
}

Instant Service::now() const { return d_.Clock->Now(); }

store::EstablishmentScope Service::authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  return Wrapped("partner", [&] { return auth::Authorize(ctx, q, p, establishment, permission); });
}

void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::EstablishmentScope& scope, std::string_view entity, std::string_view change,
                     const std::string& id, json diff) const {
  Wrapped("partner", [&] {
    d_.Audit->Record(ctx, q,
                     audit::Entry{scope.ID(), auth::AuditActor(p, ip), fmt::format("{}.{}", entity, change),
                                  std::string(entity), id, std::move(diff)});
    event::ConfigChange data;
    data.Entity = std::string(entity);
    data.EntityID = id;
    data.Change = std::string(change);
    d_.Outbox->Write(ctx, q, establishment::EventPricingChanged, scope.ID(), 1, data);
  });
}

std::vector<CategoryView> Service::categoryViews(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope,
                                                 std::vector<store::CustomerCategory> rows) const {
  std::vector<CategoryView> out;
  if (rows.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  auto counts = Wrapped("partner", [&] { return store::CountBy(ctx, q, scope, store::CountKey::MembersByCategory, ids); });
  for (auto& r : rows) {
    auto it = counts.find(r.ID);
    out.push_back({std::move(r), it == counts.end() ? 0 : it->second});
  }
  return out;
}

std::vector<CategoryView> Service::ListCategories(const Context& ctx, const auth::Principal* p,
                                                  std::string_view establishment, std::optional<bool> active) const {
  auto scope = authorize(ctx, *d_.DB, p, establishment, "bookings.read");
  auto rows = Wrapped("partner", [&] { return store::ListCustomerCategories(ctx, *d_.DB, scope, active); });
  return categoryViews(ctx, *d_.DB, scope, std::move(rows));
}

CategoryView Service::GetCategory(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const {
  auto scope = authorize(ctx, *d_.DB, p, establishment, "bookings.read");
  auto row = notFound([&] { return store::GetCustomerCategory(ctx, *d_.DB, scope, id); });
  return categoryViews(ctx, *d_.DB, scope, {std::move(row)}).front();
}

CategoryView Service::CreateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, CategoryInput in) const {
  CategoryView view;
  store::RunInTx(ctx, *d_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    validateCategory(in);
    auto at = now();
    store::CustomerCategory row{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                                .UpdatedAt = at};
    CopyInput(row, in);
    CategoryWrite("partner: create category", [&] { store::InsertCustomerCategory(ctx, tx, scope, row); });
    record(ctx, tx, p, ip, scope, "customer_category", "created", row.ID, RowJSON(row));
    view = {std::move(row), 0};
  });
  return view;
}

CategoryView Service::UpdateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, std::string_view id,
                                     std::optional<std::int64_t> expected, CategoryInput in) const {
  CategoryView view;
  store::RunInTx(ctx, *d_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored = notFound([&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
    configerr::CheckVersion(expected, stored.Version);
    validateCategory(in);
    auto next = stored;
    CopyInput(next, in);
    next.Version = stored.Version + 1;
    next.UpdatedAt = now();
    bool ok = CategoryWrite("partner: update category",
                            [&] { return store::UpdateCustomerCategoryIfVersion(ctx, tx, scope, next, stored.Version); });
    if (!ok) {
      auto again = notFound([&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
      throw configerr::VersionConflictError(again.Version);
    }
    view = categoryViews(ctx, tx, scope, {next}).front();
    record(ctx, tx, p, ip, scope, "customer_category", "updated", next.ID,
           json{{"before", RowJSON(stored)}, {"after", RowJSON(next)}});
  });
  return view;
}

void Service::DeleteCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                             std::string_view establishment, std::string_view id,
                             std::optional<std::int64_t> expected) const {
  store::RunInTx(ctx, *d_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored = notFound([&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
    configerr::CheckVersion(expected, stored.Version);
    if (Wrapped("partner: delete category", [&] { return store::CustomerCategoryInUse(ctx, tx, scope, stored.ID); }))
      throw ErrCategoryInUse;
    notFound([&] { store::DeleteCustomerCategory(ctx, tx, scope, stored.ID); });
    record(ctx, tx, p, ip, scope, "customer_category", "deleted", stored.ID, RowJSON(stored));
  });
}

}  // namespace velmora::partner
