// Price rules: a season's base prices, modifiers and discounts.
#include <fmt/format.h>

#include "core/time.h"
#include "domain/pricing/validate.h"
#include "domain/pricingcfg/service.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

// Season, version and timestamps stay behind. A new field that should affect prices must be copied
// here too, or the engine never sees it.
pricing::Rule PriceRule::Engine() const {
  pricing::Rule r;
  r.ID = ID;
  r.Name = Name;
  r.TargetType = TargetType;
  r.TargetIDs = TargetIDs;
  r.Conditions = Conditions;
  r.Action = Action;
  r.Priority = Priority;
  r.Stage = Stage;
  r.Stackable = Stackable;
  r.Active = Active;
  r.Seq = Seq;
  return r;
}

// Plain columns are copied, while conditions and action are decoded from stored JSON. A row that
// can't be decoded throws instead of yielding a half-filled rule, and the message names the rule
// and the column at fault.
PriceRule RuleFromRow(const store::PriceRule& row) {
  PriceRule r;
  r.ID = row.ID;
  r.SeasonID = row.SeasonID;
  r.Name = row.Name;
  r.TargetType = row.TargetType;
  r.TargetIDs = row.TargetIDs;
  r.Priority = row.Priority;
  r.Stage = row.Stage;
  r.Stackable = row.Stackable;
  r.Active = row.Active;
  r.Seq = row.Seq;
  r.Version = row.Version;
  r.CreatedAt = row.CreatedAt;
  r.UpdatedAt = row.UpdatedAt;
  try {
    row.Conditions.Unmarshal(r.Conditions);
  } catch (...) {
    throw errors::Wrap(std::current_exception(), fmt::format("pricingconfig: rule {} conditions: {}", row.ID,
                                                             errors::Text(std::current_exception())));
  }
  try {
    row.Action.Unmarshal(r.Action);
  } catch (...) {
    throw errors::Wrap(std::current_exception(),
                       fmt::format("pricingconfig: rule {} action: {}", row.ID, errors::Text(std::current_exception())));
  }
  return r;
}

// The audit form of a rule, written whole on creation and deletion and twice, as before and after,
// on an update. The outer members carry the field names, while the nested action has its own
// lower-case ones, such as "type".
json RecordJSON(const PriceRule& r) {
  return json{{"ID", r.ID},
              {"SeasonID", r.SeasonID},
              {"Name", r.Name},
              {"TargetType", r.TargetType},
              {"TargetIDs", r.TargetIDs},
              {"Conditions", r.Conditions},
              {"Action", r.Action},
              {"Priority", r.Priority},
              {"Stage", r.Stage},
              {"Stackable", r.Stackable},
              {"Active", r.Active},
              {"Seq", r.Seq},
              {"Version", r.Version},
              {"CreatedAt", FormatRFC3339(r.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(r.UpdatedAt)}};
}

namespace {

// Sets what a request may change. ID, Seq, Version and the timestamps remain the caller's job.
// Both JSON values are built before the row is touched, so a failure there leaves it as it was.
void ApplyRuleInput(store::PriceRule& row, const RuleInput& in) {
  auto conditions = JSONOf(json(in.Conditions));
  auto action = JSONOf(json(in.Action));
  row.SeasonID = in.SeasonID;
  row.Name = in.Name;
  row.TargetType = in.TargetType;
  row.TargetIDs = in.TargetIDs;
  row.Conditions = std::move(conditions);
  row.Action = std::move(action);
  row.Priority = in.Priority;
  row.Stage = in.Stage;
  row.Stackable = in.Stackable;
  row.Active = in.Active;
}

// Cleans the input in place as well as checking it, so callers must run it before ApplyRuleInput
// or the raw name and ids would be stored. The checks go in steps, each throwing before the next:
// name, season, the engine's own rules, then the targets.
void ValidateRule(const Context& ctx, const WriteCtx& w, RuleInput& in, std::string_view id) {
  ValidationError errs;
  in.Name = TrimName(errs, "name", in.Name, true);
  in.TargetIDs = CleanIDs(in.TargetIDs);
  // A bad name is reported alone, before any read. It also leaves errs empty for the target errors
  // below.
  errs.ThrowIfAny();
  SeasonOf(ctx, w.tx, w.es, in.SeasonID);
  try {
    // A throwaway engine rule without a Seq, built so that the engine itself judges whether stage,
    // action and conditions fit together; its errors come back as field errors such as
    // action.type.
    pricing::Rule r;
    r.ID = std::string(id);
    r.Name = in.Name;
    r.TargetType = in.TargetType;
    r.TargetIDs = in.TargetIDs;
    r.Conditions = in.Conditions;
    r.Action = in.Action;
    r.Priority = in.Priority;
    r.Stage = in.Stage;
    r.Stackable = in.Stackable;
    r.Active = in.Active;
    pricing::ValidateRule(r);
  } catch (...) {
    FromEngine(std::current_exception(), "");
  }
  if (in.TargetIDs.empty()) return;
  // The target type decides where the ids are looked up, so the id of an existing pack counts as
  // missing in a rule for extras.
  auto table = in.TargetType == pricing::TargetPack ? "packs" : "extras";
  auto found = Wrapped([&] { return store::CatalogExistingIDs(ctx, w.tx, w.es, table, in.TargetIDs, "rule targets"); });
  // One read fetches all the ids that exist, then each position is compared. For "a", " ", a real
  // pack, "b", "a" the cleaned list is "a", the pack, "b", and the errors fall on indexes 0 and 2.
  for (std::size_t i = 0; i < in.TargetIDs.size(); ++i)
    if (std::ranges::find(found, in.TargetIDs[i]) == found.end())
      errs.Add(fmt::format("target_ids[{}]", i), "Elemento del catalogo inesistente.");
  errs.ThrowIfAny();
}

// Reads a rule about to be changed, inside the write's transaction. An expected version that
// differs from the stored one is refused; without one, any version is accepted.
store::PriceRule ReadRule(const Context& ctx, const WriteCtx& w, std::string_view id,
                          std::optional<std::int64_t> expected) {
  auto row = Stored([&] { return store::GetPriceRule(ctx, w.tx, w.es, id); });
  configerr::CheckVersion(expected, row.Version);
  return row;
}

}  // namespace

store::Page<PriceRule> Service::ListRules(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                          std::string_view cursor, int limit, const RuleListFilter& filter) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto page = Wrapped([&] {
    return store::ListPriceRules(ctx, *deps_.DB, es, filter.SeasonID, filter.Stage, filter.TargetType, cursor, limit);
  });
  store::Page<PriceRule> out;
  out.NextCursor = page.NextCursor;
  out.Items.reserve(page.Items.size());
  // One row that can't be decoded fails the whole page.
  for (const auto& row : page.Items) out.Items.push_back(RuleFromRow(row));
  return out;
}

PriceRule Service::GetRule(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return RuleFromRow(Stored([&] { return store::GetPriceRule(ctx, *deps_.DB, es, id); }));
}

// Shared by CreateRule and ReplaceRules. The input is taken by value because validation rewrites
// it, and the id is made first because the engine's check receives it.
PriceRule Service::CreateRuleTx(const Context& ctx, const WriteCtx& w, RuleInput in) const {
  store::PriceRule row;
  row.ID = store::NewID();
  ValidateRule(ctx, w, in, row.ID);
  row.Seq = Wrapped([&] { return store::NextPriceRuleSeq(ctx, w.tx, w.es); });
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = Now();
  ApplyRuleInput(row, in);
  Stored([&] { store::InsertPriceRule(ctx, w.tx, w.es, row); });
  // The result is decoded from the row just inserted, so the caller and the audit see what a later
  // read would decode.
  auto rule = RuleFromRow(row);
  Change(ctx, w, "price_rule", rule.ID, "created", rule.SeasonID, RecordJSON(rule));
  return rule;
}

PriceRule Service::CreateRule(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, RuleInput in) const {
  PriceRule out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    out = CreateRuleTx(ctx, w, in);
    // Recorded in the same transaction as the rule, and here rather than in CreateRuleTx, so rules
    // made by ReplaceRules are not recorded this way.
    store::RecordCreatedResource(ctx, w.tx, store::effect::kPriceRules, out.ID);
  });
  return out;
}

PriceRule Service::UpdateRule(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id,
                              std::optional<std::int64_t> expected, RuleInput in) const {
  PriceRule out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    auto row = ReadRule(ctx, w, id, expected);
    // Taken now because ApplyRuleInput overwrites the row, and the audit needs the old values.
    auto before = RuleFromRow(row);
    ValidateRule(ctx, w, in, row.ID);
    // An update takes a new sequence number, which makes the edited rule the newest: with 42 as
    // the highest, it gets 43.
    auto seq = Wrapped([&] { return store::NextPriceRuleSeq(ctx, w.tx, w.es); });
    auto read = row.Version;
    ApplyRuleInput(row, in);
    row.Seq = seq;
    row.Version = read + 1;
    row.UpdatedAt = Now();
    // ReadRule compared the caller's version; this guards the time since that read. The update
    // applies only if the stored version is still the one read, say 1, and then stores 2.
    if (!Stored([&] { return store::UpdatePriceRule(ctx, w.tx, w.es, row, read); }))
      throw configerr::VersionConflictError(read);
    out = RuleFromRow(row);
    Change(ctx, w, "price_rule", out.ID, "updated", out.SeasonID, UpdateDiff(before, out));
  });
  return out;
}

void Service::DeleteRule(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::string_view id,
                         std::optional<std::int64_t> expected) const {
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Read in full before deletion, since the audit row keeps the whole rule.
    auto before = RuleFromRow(ReadRule(ctx, w, id, expected));
    Stored([&] { store::DeletePriceRule(ctx, w.tx, w.es, before.ID); });
    Change(ctx, w, "price_rule", before.ID, "deleted", before.SeasonID, RecordJSON(before));
  });
}

ReplaceRulesResult Service::ReplaceRules(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                         std::string_view establishment, std::string_view season_id,
                                         const std::vector<std::string>& ids, std::vector<RuleInput> inputs) const {
  ReplaceRulesResult out;
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // Cleaning also removes repeated ids; a repeat would look for a rule that this loop has
    // already deleted and fail.
    for (const auto& id : CleanIDs(ids)) {
      auto before = RuleFromRow(ReadRule(ctx, w, id, std::nullopt));
      // Rules listed earlier may already be deleted at this point; the throw leaves Write, and its
      // transaction undoes them.
      if (before.SeasonID != season_id)
        throw configerr::Invalid("replace_ids", "La regola appartiene a un'altra stagione.");
      Stored([&] { store::DeletePriceRule(ctx, w.tx, w.es, before.ID); });
      Change(ctx, w, "price_rule", before.ID, "deleted", season_id, RecordJSON(before));
      ++out.Replaced;
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // The season of the call replaces whatever the input names.
      inputs[i].SeasonID = std::string(season_id);
      try {
        // Each creation takes the next sequence number, so the new rules keep the order of the
        // inputs.
        out.Rules.push_back(CreateRuleTx(ctx, w, inputs[i]));
      } catch (const ValidationError& e) {
        // Puts the input's index before the field, so "name" in the fourth input becomes
        // "rules[3].name"; an error without a field becomes plain "rules[3]". Other exceptions
        // pass through unchanged.
        auto prefix = fmt::format("rules[{}]", i);
        ValidationError prefixed;
        for (const auto& f : e.Fields()) prefixed.Add(f.Field.empty() ? prefix : prefix + "." + f.Field, f.Message);
        throw prefixed;
      }
    }
  });
  return out;
}

}  // namespace velmora::pricingcfg
