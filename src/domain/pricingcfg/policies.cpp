// Booking policies: a season's named booking rules with the requests they cover.
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "domain/pricingcfg/service.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/idempotency.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

// Only the id, scope, rules and priority go across. The season and the active flag stay behind, so
// a caller that needs them must look at this record before converting it.
policy::Policy Policy::Engine() const {
  policy::Policy p;
  p.ID = ID;
  p.Scope = Scope;
  p.Rules = policy::Clone(Rules);
  p.Priority = Priority;
  return p;
}

// Scalar columns are copied first, then the two JSON columns are decoded one at a time, so that a
// decoding failure names both the policy and the column at fault. Create and Update also build
// their result here from the row they have just written, so their callers get the same shape as a
// later Get.
Policy PolicyFromRow(const store::BookingPolicy& row) {
  Policy p;
  p.ID = row.ID;
  p.SeasonID = row.SeasonID;
  p.Name = row.Name;
  p.Priority = row.Priority;
  p.Active = row.Active;
  p.Version = row.Version;
  p.CreatedAt = row.CreatedAt;
  p.UpdatedAt = row.UpdatedAt;
  try {
    row.Scope.Unmarshal(p.Scope);
  } catch (...) {
    throw errors::Wrap(std::current_exception(),
                       fmt::format("pricingconfig: policy {} scope: {}", row.ID, errors::Text(std::current_exception())));
  }
  try {
    // A stored JSON null is accepted and leaves the default Rules, which set nothing.
    row.Rules.Unmarshal(p.Rules);
  } catch (...) {
    throw errors::Wrap(std::current_exception(),
                       fmt::format("pricingconfig: policy {} rules: {}", row.ID, errors::Text(std::current_exception())));
  }
  return p;
}

// The full snapshot that Create and Delete hand to Change as their diff. Keys follow the member
// names, not the lower-case field names used in validation errors, and both instants are written
// as RFC 3339 text.
json RecordJSON(const Policy& p) {
  return json{{"ID", p.ID},
              {"SeasonID", p.SeasonID},
              {"Name", p.Name},
              {"Scope", p.Scope},
              {"Rules", p.Rules},
              {"Priority", p.Priority},
              {"Active", p.Active},
              {"Version", p.Version},
              {"CreatedAt", FormatRFC3339(p.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(p.UpdatedAt)}};
}

namespace {

// Each entry of the rules check, without the sentinel's "policy: invalid rules: " before it.
void RuleErrors(ValidationError& errs, const policy::Rules& rules) {
  // CheckConfig reports by throwing, and the text of that one error may hold several lines. Each
  // line becomes its own entry under "rules": a negative min_lead_time.days together with a
  // negative max_lead_time_days gives two entries, not one joined message.
  try {
    policy::CheckConfig(rules);
  } catch (...) {
    auto e = std::current_exception();
    // Only a refusal of the rules is the caller's input error; anything else goes on unchanged
    // instead of being shown as a bad field.
    if (!errors::Is(e, policy::ErrInvalidRules)) throw;
    const std::string lead = policy::ErrInvalidRules.Text() + ": ";
    std::istringstream lines(errors::Text(e));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(lead)) line.erase(0, lead.size());
      if (!line.empty()) errs.Add("rules", line);
    }
  }
}

// A scope entry may be a row's id or its code. The comparison is exact, so the entry must already
// be trimmed and its case must match.
template <class Row>
bool NamedBy(const std::vector<Row>& rows, std::string_view entry) {
  return std::ranges::any_of(rows, [&](const Row& r) { return r.ID == entry || r.Code == entry; });
}

// Reads the zones page by page, 200 at a time. The empty cursor both starts the listing and marks
// its end, which is why the test comes after the first fetch: tested before, the loop would never
// run.
std::vector<store::Zone> AllZones(const Context& ctx, const WriteCtx& w) {
  std::vector<store::Zone> zones;
  std::string cursor;
  do {
    auto page = store::ListZones(ctx, w.tx, w.es, std::nullopt, cursor, 200);
    for (auto& z : page.Items) zones.push_back(std::move(z));
    cursor = page.NextCursor;
  } while (!cursor.empty());
  return zones;
}

// Checks in three steps, each throwing before the next begins: the form itself, then the season,
// then the zones, packs and rate periods the scope names. It also rewrites the input with the
// trimmed name and cleaned lists, so it must run before ApplyPolicy, which stores the input as it
// finds it.
void ValidatePolicy(const Context& ctx, const WriteCtx& w, PolicyInput& in) {
  ValidationError errs;
  in.Name = TrimName(errs, "name", in.Name, true);
  for (std::size_t i = 0; i < in.Scope.Channels.size(); ++i) {
    const auto& c = in.Scope.Channels[i];
    if (c != "desk" && c != "online" && c != "api") errs.Add(fmt::format("scope.channels[{}]", i), "Canale sconosciuto.");
  }
  // Cleaning comes before the lookups, so the index in an error is a position in the cleaned list:
  // "front", " ", "nowhere" becomes two entries and the unknown one is reported as scope.zones[1].
  // Channels are not cleaned and keep the positions they were sent with.
  in.Scope.Zones = CleanIDs(in.Scope.Zones);
  in.Scope.Packs = CleanIDs(in.Scope.Packs);
  in.Scope.RatePeriods = CleanIDs(in.Scope.RatePeriods);
  RuleErrors(errs, in.Rules);
  // Stops here so that no season or reference is looked up for a form already known to be wrong.
  errs.ThrowIfAny();
  auto season = SeasonOf(ctx, w.tx, w.es, in.SeasonID);
  // An empty list needs no lookup. Otherwise the rows are loaded once and each entry is compared
  // in memory, so all unknown entries are reported together with those of the packs and rate
  // periods below.
  if (!in.Scope.Zones.empty()) {
    auto zones = Wrapped([&] { return AllZones(ctx, w); });
    for (std::size_t i = 0; i < in.Scope.Zones.size(); ++i)
      if (!NamedBy(zones, in.Scope.Zones[i])) errs.Add(fmt::format("scope.zones[{}]", i), "Zona inesistente.");
  }
  if (!in.Scope.Packs.empty()) {
    auto packs = Wrapped([&] { return store::ListAllPacks(ctx, w.tx, w.es); });
    for (std::size_t i = 0; i < in.Scope.Packs.size(); ++i)
      if (!NamedBy(packs, in.Scope.Packs[i])) errs.Add(fmt::format("scope.packs[{}]", i), "Pack inesistente.");
  }
  // Rate periods are looked up within the chosen season and match by code alone, case included:
  // with "alta" in the season, both "Alta" and the period's id are refused.
  if (!in.Scope.RatePeriods.empty()) {
    auto periods = Wrapped([&] { return store::PricingListRatePeriods(ctx, w.tx, w.es, season.ID); });
    for (std::size_t i = 0; i < in.Scope.RatePeriods.size(); ++i)
      if (std::ranges::none_of(periods, [&](const store::RatePeriod& rp) { return rp.Code == in.Scope.RatePeriods[i]; }))
        errs.Add(fmt::format("scope.rate_periods[{}]", i), "Periodo tariffario inesistente nella stagione.");
  }
  errs.ThrowIfAny();
}

// Both JSON values are built before the first assignment, so a failure to encode leaves the row as
// it was. The input replaces the stored scope and rules whole: what it leaves empty is cleared.
// Id, version and timestamps are the caller's to set.
void ApplyPolicy(store::BookingPolicy& row, const PolicyInput& in) {
  auto scope = JSONOf(json(in.Scope));
  auto rules = JSONOf(json(in.Rules));
  row.SeasonID = in.SeasonID;
  row.Name = in.Name;
  row.Scope = std::move(scope);
  row.Rules = std::move(rules);
  row.Priority = in.Priority;
  row.Active = in.Active;
}

// Loads the row to be changed on the write's transaction and compares its version with the one the
// caller expects; without an expected version the change goes ahead on whatever version is stored.
store::BookingPolicy ReadPolicy(const Context& ctx, const WriteCtx& w, std::string_view id,
                                std::optional<std::int64_t> expected) {
  auto row = Stored([&] { return store::GetBookingPolicy(ctx, w.tx, w.es, id); });
  configerr::CheckVersion(expected, row.Version);
  return row;
}

}  // namespace

// Needs "bookings.read" only, and reads straight from the database without opening a transaction.
// Since each row goes through PolicyFromRow, one row that cannot be decoded fails the whole page.
store::Page<Policy> PolicyService::List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::string_view season_id, int limit, std::string_view cursor) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto page = Wrapped([&] { return store::ListBookingPolicies(ctx, *deps_.DB, es, season_id, cursor, limit); });
  store::Page<Policy> out;
  out.NextCursor = page.NextCursor;
  out.Items.reserve(page.Items.size());
  for (const auto& row : page.Items) out.Items.push_back(PolicyFromRow(row));
  return out;
}

// An id with no row in this establishment ends as ErrPricingNotFound through Stored.
Policy PolicyService::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return PolicyFromRow(Stored([&] { return store::GetBookingPolicy(ctx, *deps_.DB, es, id); }));
}

Policy PolicyService::Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                             std::string_view establishment, PolicyInput in) const {
  Policy out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Validation may change the input, so it precedes the copy into the row.
    ValidatePolicy(ctx, w, in);
    store::BookingPolicy row;
    row.ID = store::NewID();
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = Now();
    ApplyPolicy(row, in);
    Stored([&] { store::InsertBookingPolicy(ctx, w.tx, w.es, row); });
    out = PolicyFromRow(row);
    Change(ctx, w, "booking_policy", out.ID, "created", out.SeasonID, RecordJSON(out));
    // Recorded on the same transaction as the insert, so the noted id and the policy are committed
    // or dropped together.
    store::RecordCreatedResource(ctx, w.tx, store::effect::kPolicies, out.ID);
  });
  return out;
}

Policy PolicyService::Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                             std::string_view establishment, std::string_view id,
                             std::optional<std::int64_t> expected, PolicyInput in) const {
  Policy out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // The version is checked before the input, so a caller holding a stale copy hears of the
    // conflict first and not of its field errors.
    auto row = ReadPolicy(ctx, w, id, expected);
    // Taken now because ApplyPolicy overwrites the same row, and the diff needs the old values.
    auto before = PolicyFromRow(row);
    ValidatePolicy(ctx, w, in);
    auto read = row.Version;
    ApplyPolicy(row, in);
    row.Version = read + 1;
    row.UpdatedAt = Now();
    // The store gets the version that was read as well as the new one. Having read 1, the row is
    // written as 2; a false result means it was no longer at 1, and the exception ends the write
    // before any audit row or event.
    if (!Stored([&] { return store::UpdateBookingPolicy(ctx, w.tx, w.es, row, read); }))
      throw configerr::VersionConflictError(read);
    out = PolicyFromRow(row);
    Change(ctx, w, "booking_policy", out.ID, "updated", out.SeasonID, UpdateDiff(before, out));
  });
  return out;
}

void PolicyService::Delete(const Context& ctx, const auth::Principal* p, std::string_view ip,
                           std::string_view establishment, std::string_view id,
                           std::optional<std::int64_t> expected) const {
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // The record is kept before the row goes: its id, its season and the audit snapshot are all
    // needed after the delete.
    auto before = PolicyFromRow(ReadPolicy(ctx, w, id, expected));
    Stored([&] { store::DeleteBookingPolicy(ctx, w.tx, w.es, before.ID); });
    Change(ctx, w, "booking_policy", before.ID, "deleted", before.SeasonID, RecordJSON(before));
  });
}

}  // namespace velmora::pricingcfg
