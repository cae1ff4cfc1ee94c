/*
 * Reads and changes the online booking settings of one establishment. Stored flow text goes
 * through ParseConfig, which falls back to defaults, while caller input goes through
 * ValidateInput, which collects errors and throws them together. Get authorizes and builds a view.
 * Update authorizes and validates, then in one transaction checks the version, writes the
 * establishment and the settings row, records the change and builds the same view. Reads may work
 * from a settings row that does not exist yet; writes start from lockedSettings, which ensures it
 * does.
 */
#include "domain/online/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::online {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <std::size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Changes a to z and leaves other bytes alone, so the result does not depend on the locale.
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The groups a change alters, in the panel's order.
std::vector<std::string> changedSettings(const store::Establishment& before, const Config& old_flow, const Input& in) {
  std::vector<std::string> out;
  if (before.BookingEnabled != in.BookingEnabled) out.emplace_back("booking_enabled");
  if (before.AllowedEmbedOrigins != in.AllowedEmbedOrigins) out.emplace_back("allowed_embed_origins");
  if (nlohmann::json(before.Theme) != nlohmann::json(in.Theme)) out.emplace_back("theme");
  // Compared as JSON, where list order counts: going from AM, PM to PM, AM is reported as a
  // change.
  if (nlohmann::json(old_flow) != nlohmann::json(in.Flow)) out.emplace_back("flow");
  return out;
}

}  // namespace

// ---- the flow configuration ----

std::vector<std::string> Config::EffectiveSlots() const {
  // An empty list means no restriction was chosen, so the three slots are offered.
  if (!Slots.empty()) return Slots;
  return {"FULL", "AM", "PM"};
}

bool Config::AllowsSlots(std::string_view slot) const { return contains(EffectiveSlots(), slot); }

// An empty list lets through whatever formula is asked for, whereas empty Slots still refuses a
// slot outside the three defaults.
bool Config::AllowsFormula(std::string_view formula) const { return Formulas.empty() || contains(Formulas, formula); }

// Empty lists and a zero day limit are left out, while the flags are written even when false.
void to_json(nlohmann::json& j, const Config& c) {
  j = nlohmann::json::object();
  if (!c.Formulas.empty()) j["formulas"] = c.Formulas;
  if (!c.Slots.empty()) j["slots"] = c.Slots;
  j["show_rate_periods"] = c.ShowRatePeriods;
  if (c.MaxDaysAhead != 0) j["max_days_ahead"] = c.MaxDaysAhead;
  j["promo_codes_enabled"] = c.PromoCodesEnabled;
  j["require_phone"] = c.RequirePhone;
}

// A missing key leaves the field of c as it was, so c must start as a fresh Config for the
// defaults to apply. A value of the wrong type throws, possibly with c half filled.
void from_json(const nlohmann::json& j, Config& c) {
  // A null list reads as empty; a null flag or number keeps the default.
  auto list = [&](const char* name, std::vector<std::string>& into) {
    if (auto it = j.find(name); it != j.end()) {
      into = it->is_null() ? std::vector<std::string>{} : it->get<std::vector<std::string>>();
    }
  };
  auto scalar = [&](const char* name, auto& into) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(into);
  };
  list("formulas", c.Formulas);
  list("slots", c.Slots);
  scalar("show_rate_periods", c.ShowRatePeriods);
  scalar("max_days_ahead", c.MaxDaysAhead);
  scalar("promo_codes_enabled", c.PromoCodesEnabled);
  scalar("require_phone", c.RequirePhone);
}

// Does not throw on bad text, and does not keep part of it: with slots ["AM"] and max_days_ahead
// "x", the slots are dropped too and the plain defaults come back.
Config ParseConfig(std::string_view json) {
  if (json.empty()) return Config{};
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Config{};
    Config c;
    from_json(j, c);
    return c;
  } catch (const std::exception&) {
    // stored text of another shape reads as the defaults
    return Config{};
  }
}

// Adds problems to errs and goes on, so the result may be used only once errs is known to be
// empty; a day limit out of range, for one, is still in it.
Config ValidateConfig(const Config& c, configerr::ValidationError& errs) {
  Config out = c;
  out.Formulas.clear();
  for (std::size_t i = 0; i < c.Formulas.size(); ++i) {
    std::string f(TrimSpace(c.Formulas[i]));
    if (!oneOf(kFormulas, f)) {
      // The index is the position in the caller's list, not in the shortened result, so the
      // message points at the entry that was sent.
      errs.Add(fmt::format("flow.formulas[{}]", i), "Formula sconosciuta.");
    } else if (!contains(out.Formulas, f)) {
      out.Formulas.push_back(std::move(f));
    }
  }
  out.Slots.clear();
  for (std::size_t i = 0; i < c.Slots.size(); ++i) {
    // Normalised before the duplicate test, so " am " and "AM" end up as one "AM".
    auto s = toUpperASCII(TrimSpace(c.Slots[i]));
    if (!oneOf(kSlots, s)) {
      errs.Add(fmt::format("flow.slots[{}]", i), "Usa AM, PM o FULL.");
    } else if (!contains(out.Slots, s)) {
      out.Slots.push_back(std::move(s));
    }
  }
  // Both ends are allowed: 0 and kMaxDaysAhead itself pass.
  if (c.MaxDaysAhead < 0 || c.MaxDaysAhead > kMaxDaysAhead) {
    errs.Add("flow.max_days_ahead", fmt::format("Valore tra 0 e {} giorni.", kMaxDaysAhead));
  }
  return out;
}

Config ValidateConfig(const Config& c) {
  configerr::ValidationError errs;
  auto out = ValidateConfig(c, errs);
  errs.ThrowIfAny();
  return out;
}

std::vector<std::string> ValidateOrigins(const std::vector<std::string>& origins, configerr::ValidationError& errs) {
  return establishment::ValidateEmbedOrigins(errs, origins);
}

// The parts share one error list and the throw comes last, so a caller learns of the bad origins,
// theme and flow in a single answer.
Input ValidateInput(const Input& in) {
  configerr::ValidationError errs;
  Input out;
  out.BookingEnabled = in.BookingEnabled;
  out.AllowedEmbedOrigins = ValidateOrigins(in.AllowedEmbedOrigins, errs);
  out.Theme = establishment::ValidateTheme(errs, in.Theme);
  out.Flow = ValidateConfig(in.Flow, errs);
  errs.ThrowIfAny();
  return out;
}

// ---- the service's shared steps ----

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Replaced once here, so later code can log without testing for a missing logger.
  if (!deps_.Log) deps_.Log = DiscardLogger();
  while (!deps_.BaseURL.empty() && deps_.BaseURL.back() == '/') deps_.BaseURL.pop_back();
}

// The copy shares the other dependencies and merely points at db, which must outlive it.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

// The constructor has stripped trailing slashes from BaseURL, so slug lido adds exactly /b/lido.
std::string Service::PageURL(std::string_view slug) const { return deps_.BaseURL + "/b/" + std::string(slug); }

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
}

// A missing row is no error and is not created: the caller gets one built in memory, with version
// 1 and no stored flow, which ParseConfig reads as defaults.
store::OnlineSettings Service::settingsRow(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope) const {
  if (auto found = errors::Prefixed(
          "online", [&] { return store::IfFound([&] { return store::GetOnlineSettings(ctx, q, scope); }); })) {
    return std::move(*found);
  }
  store::OnlineSettings row;
  row.EstablishmentID = scope.ID();
  row.Version = 1;
  return row;
}

// Makes sure the row exists, with default flow and email settings for a new one, then compares
// versions before the caller writes its own values.
store::OnlineSettings Service::lockedSettings(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                              std::optional<std::int64_t> expected) const {
  store::OnlineSettings row = errors::Prefixed("online", [&] {
    return store::EnsureOnlineSettings(ctx, tx, scope, store::MarshalJSONValue(nlohmann::json(Config{})),
                                       store::MarshalJSONValue(nlohmann::json(EmailConfig{})), deps_.Clock->Now());
  });
  configerr::CheckVersion(expected, row.Version);
  return row;
}

void Service::saveSettings(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           store::OnlineSettings& row) const {
  row.UpdatedAt = deps_.Clock->Now();
  // The version the row was loaded with guards the update. If the row has moved on, nothing is
  // saved and the version now stored is fetched for the error.
  const auto read = row.Version;
  bool saved = false;
  std::int64_t current = 0;
  errors::Prefixed("online", [&] {
    saved = store::UpdateOnlineSettingsVersioned(ctx, tx, scope, row, read);
    if (!saved) current = store::GetOnlineSettings(ctx, tx, scope).Version;
  });
  // Thrown outside the Prefixed block, so the conflict reaches the caller without the added
  // prefix.
  if (!saved) throw configerr::VersionConflictError(current);
}

// Audit and outbox are both optional. They write through the caller's transaction, so the trail
// stands or falls with the change it describes.
void Service::record(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view action,
                     std::int64_t version, const store::EstablishmentScope& scope, std::string_view entity_type,
                     std::string_view entity_id, const nlohmann::json& diff) const {
  errors::Prefixed("online", [&] {
    if (deps_.Audit) {
      // Without request data in the context, the entry gets an empty client address.
      auto info = reqctx::From(ctx);
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), auth::AuditActor(p, info ? std::string_view(info->ClientIP) : ""),
                                       std::string(action), std::string(entity_type), std::string(entity_id), diff});
    }
    if (deps_.Outbox) {
      event::ConfigChange change;
      change.Entity = entity_type;
      change.EntityID = entity_id;
      change.Change = "updated";
      change.Version = version;
      deps_.Outbox->Write(ctx, tx, kEventOnlineChanged, scope.ID(), 1, change);
    }
  });
}

// Reads through q, so Update can pass its open transaction and see values not yet committed.
Settings Service::view(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  store::Establishment est = errors::Prefixed("online", [&] { return store::GetEstablishment(ctx, q, scope); });
  const auto row = settingsRow(ctx, q, scope);
  Settings s;
  s.EstablishmentID = est.ID;
  s.Slug = est.Slug;
  s.BookingEnabled = est.BookingEnabled;
  s.AllowedEmbedOrigins = est.AllowedEmbedOrigins;
  s.Theme = est.Theme;
  s.Flow = ParseConfig(row.Config.Text());
  s.PageURL = PageURL(est.Slug);
  s.Version = row.Version;
  s.CurrentTerms = currentOf(ctx, q, scope, row);
  return s;
}

// ---- online booking settings ----

Settings Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  return view(ctx, *deps_.DB, scope);
}

Settings Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::optional<std::int64_t> expected, const Input& in) const {
  // Comes before validation, so a caller without the permission gets no field errors.
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  auto next = ValidateInput(in);
  Settings out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = lockedSettings(ctx, tx, scope, expected);
    // Read before the update below, since the list of changed groups needs the old values.
    store::Establishment before = errors::Prefixed("online", [&] { return store::GetEstablishment(ctx, tx, scope); });
    const auto old_flow = ParseConfig(row.Config.Text());
    // An empty MapKit means keep the stored one. This has to precede both the write and the
    // comparison, or the value would be erased and the theme reported as changed.
    if (next.Theme.MapKit.empty()) next.Theme.MapKit = before.Theme.MapKit;
    row.Config = store::MarshalJSONValue(nlohmann::json(next.Flow));
    errors::Prefixed("online", [&] {
      store::UpdateEstablishmentOnline(ctx, tx, scope, next.BookingEnabled, next.AllowedEmbedOrigins, next.Theme,
                                       deps_.Clock->Now());
    });
    saveSettings(ctx, tx, scope, row);
    record(ctx, tx, p, "online.settings_updated", row.Version, scope, "online_settings", scope.ID(),
           nlohmann::json{{"changed", changedSettings(before, old_flow, next)}, {"version", row.Version}});
    out = view(ctx, tx, scope);
  });
  return out;
}

}  // namespace velmora::online
