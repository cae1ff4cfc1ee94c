/*
 * Manages price agreements of an establishment: it cleans and checks input, converts between typed
 * records, store rows and JSON, and offers the authorised reads and writes. A create or update
 * validates the input, checks the records it refers to, fills the row, stores it, adds a version
 * snapshot and then logs the change, all on one transaction. Reads decode the rows and let
 * FillAgreementOutput add the partner and public link, which are computed and not stored. Snapshot
 * and InputFromSnapshot are a pair: a key changed in one has to change in the other, and older
 * stored versions must stay readable.
 */
#include "domain/agreements/agreements.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/freetext.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "domain/pricing/validate.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/establishments.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/partners.h"
#include "store/users.h"
#include "store/idempotency.h"

namespace velmora::agreements {

using configerr::ValidationError;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kTextMax = 2000;
constexpr std::size_t kRequirementMax = 200;
constexpr std::size_t kPackPricesMax = 100;
constexpr std::int64_t kQuotaMax = 10000;
constexpr std::int64_t kReleaseMax = 120;
// The channels an agreement may list. ApplicableTo is asked with the plain word online instead,
// which stands for either of the two online ones.
const std::vector<std::string_view> kChannels{"desk", "online_code", "online_link"};
const std::vector<std::string_view> kRegister{"residents",    "accommodation", "protected",
                                              "companies",    "associations",  "other"};

bool In(const std::vector<std::string_view>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }


// Trims and turns blank text into no value, so later checks need only test for presence: "  "
// gives nothing and " A1 " gives A1.
std::optional<std::string> Blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

using pricingcfg::CleanIDs;
using pricingcfg::CodeMatches;
using pricingcfg::TrimName;

// For store calls whose failures have a meaning to the caller. Insert and update pass
// ErrDuplicateAgreementCode as the conflict; the reads and the delete pass none.
template <class F>
auto Mapped(F&& fn, const pricingcfg::WrappingError* conflict = nullptr) -> decltype(fn()) {
  return pricingcfg::Stored(std::forward<F>(fn), conflict);
}

// For store calls with no particular error to translate, such as lists and lookups by many ids.
template <class F>
auto Prefixed(F&& fn) -> decltype(fn()) {
  return pricingcfg::Wrapped(std::forward<F>(fn));
}

// Shared by the quota column, the snapshot and the audit entry, and read back by QuotaOf, so the
// keys must agree in all of them. Missing limits are left out, which keeps "no limit" apart from a
// limit of 0.
json QuotaJSON(const AgreementQuota& q) {
  json j = json::object();
  if (q.MaxPerDay) j["max_per_day"] = *q.MaxPerDay;
  if (q.ReservedPerDay) j["reserved_per_day"] = *q.ReservedPerDay;
  if (q.ReleaseDaysBefore) j["release_days_before"] = *q.ReleaseDaysBefore;
  if (!q.ZoneIDs.empty()) j["zone_ids"] = q.ZoneIDs;
  return j;
}

// A missing key and a null both mean no value; a value of another type, such as a text, throws.
std::optional<std::int64_t> OptInt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

AgreementQuota QuotaOf(const json& j) {
  // Refused here because a list or a text would otherwise pass for a quota with no limits.
  if (!j.is_object()) throw std::invalid_argument("quota: not an object");
  AgreementQuota q;
  q.MaxPerDay = OptInt(j, "max_per_day");
  q.ReservedPerDay = OptInt(j, "reserved_per_day");
  q.ReleaseDaysBefore = OptInt(j, "release_days_before");
  if (auto it = j.find("zone_ids"); it != j.end() && !it->is_null()) q.ZoneIDs = it->get<std::vector<std::string>>();
  return q;
}

// A JSON column read when it holds something other than nothing or null.
std::optional<json> Column(const store::JSON& col) {
  if (col.Empty()) return std::nullopt;
  // Text that is not JSON throws; the callers wrap this in a prefix naming the agreement.
  json j = json::parse(col.Text());
  if (j.is_null()) return std::nullopt;
  return j;
}

store::JSON ColumnOf(const json& j) { return Prefixed([&] { return store::MarshalJSONValue(j); }); }

json DateJSON(const std::optional<calendar::Date>& d) { return d ? json(d->String()) : json(nullptr); }
json TextJSON(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// ---- records ----

bool AgreementTerms::HasChannel(std::string_view channel) const {
  // No channels listed means desk only: an empty list accepts desk and refuses online_link, while
  // a list holding just online_code refuses desk.
  if (Channels.empty()) return channel == "desk";
  return std::ranges::find(Channels, channel) != Channels.end();
}

bool AgreementTerms::OnlineChannel() const { return HasChannel("online_code") || HasChannel("online_link"); }

// Both ends count as valid days and a missing end is open. From 1 June to 30 June, 30 June passes
// and 1 July does not; an inactive agreement fails on any day.
bool Agreement::ValidOn(calendar::Date day) const {
  if (!Active) return false;
  if (ValidFrom && day < *ValidFrom) return false;
  if (ValidTo && day > *ValidTo) return false;
  return true;
}

// Throws the same error whichever condition fails: day, season or channel.
void Agreement::ApplicableTo(calendar::Date day, std::string_view season_id, std::string_view channel) const {
  if (!ValidOn(day)) throw ErrAgreementNotApplicable;
  // The season is compared only when both sides name one; an agreement without seasons holds for
  // all of them, and a caller without a season skips the check.
  if (!Terms.SeasonIDs.empty() && !season_id.empty() &&
      std::ranges::find(Terms.SeasonIDs, season_id) == Terms.SeasonIDs.end())
    throw ErrAgreementNotApplicable;
  // Online is met by either online channel. Any other word is treated as desk, so an agreement
  // sold only by online_code is refused there.
  bool ok = channel == "online" ? Terms.OnlineChannel() : Terms.HasChannel("desk");
  if (!ok) throw ErrAgreementNotApplicable;
}

// The part of the record the pricing engine works with. Validity dates, seasons, channels and
// quota do not go along, so they have to be checked apart, the first three by ApplicableTo.
pricing::Agreement Agreement::Engine() const {
  pricing::Agreement e;
  e.ID = ID;
  e.Code = Code.value_or("");
  e.Action = Action;
  e.Conditions = Conditions;
  e.Stackable = Stackable;
  e.Active = Active;
  e.PackPrices = Terms.PackPrices;
  e.Scope = Terms.Scope;
  return e;
}

// Empty columns leave the JSON-backed members of terms untouched, so terms should be freshly made;
// values from an earlier row would otherwise remain.
void DecodeAgreementTerms(const store::Agreement& row, AgreementTerms& terms) {
  errors::Prefixed(fmt::format("pricingconfig: agreement {}", row.ID), [&] {
    terms.Target = row.Target.value_or("");
    terms.PartnerID = row.PartnerID;
    terms.CustomerCategoryID = row.CustomerCategoryID;
    terms.Requirement = row.Requirement;
    terms.RegisterCategory = row.RegisterCategory;
    if (auto j = Column(row.PackPrices)) terms.PackPrices = j->get<std::vector<pricing::AgreementPackPrice>>();
    if (auto j = Column(row.Scope)) terms.Scope = j->get<pricing::AgreementScope>();
    if (auto j = Column(row.SeasonIDs)) terms.SeasonIDs = j->get<std::vector<std::string>>();
    if (auto j = Column(row.Quota)) terms.Quota = QuotaOf(*j);
    if (auto j = Column(row.Channels)) terms.Channels = j->get<std::vector<std::string>>();
  });
}

// Sets every terms column, so an update also clears what the new input no longer has. Empty lists
// become empty columns and not "[]", and Column reads those back as nothing. The partner details
// and the public link have no column here.
void EncodeAgreementTerms(store::Agreement& row, const AgreementTerms& terms) {
  row.Target = terms.Target.empty() ? std::nullopt : std::optional(terms.Target);
  row.PartnerID = terms.PartnerID;
  row.CustomerCategoryID = terms.CustomerCategoryID;
  row.PackPrices = terms.PackPrices.empty() ? store::JSON() : ColumnOf(json(terms.PackPrices));
  row.Scope = terms.Scope ? ColumnOf(json(*terms.Scope)) : store::JSON();
  row.SeasonIDs = terms.SeasonIDs.empty() ? store::JSON() : ColumnOf(json(terms.SeasonIDs));
  row.Quota = terms.Quota ? ColumnOf(QuotaJSON(*terms.Quota)) : store::JSON();
  row.Requirement = terms.Requirement;
  row.Channels = terms.Channels.empty() ? store::JSON() : ColumnOf(json(terms.Channels));
  row.RegisterCategory = terms.RegisterCategory;
}

Agreement AgreementFromRow(const store::Agreement& row) {
  Agreement a;
  a.ID = row.ID;
  a.Code = row.Code;
  a.Name = row.Name;
  a.PartnerName = row.PartnerName;
  a.Notes = row.Notes;
  a.ValidFrom = row.ValidFrom;
  a.ValidTo = row.ValidTo;
  a.Stackable = row.Stackable;
  a.Active = row.Active;
  a.Version = row.Version;
  a.CreatedAt = row.CreatedAt;
  a.UpdatedAt = row.UpdatedAt;
  // Reads one JSON column into the member passed, taking the type to convert to from that member.
  // An empty column keeps the member's default, and an error names both the agreement and the
  // column.
  auto decode = [&](const store::JSON& col, auto& target, std::string_view what) {
    errors::Prefixed(fmt::format("pricingconfig: agreement {} {}", row.ID, what), [&] {
      if (auto j = Column(col)) target = j->get<std::remove_reference_t<decltype(target)>>();
    });
  };
  decode(row.Action, a.Action, "action");
  decode(row.Conditions, a.Conditions, "conditions");
  DecodeAgreementTerms(row, a.Terms);
  return a;
}

// Copies the whole input over the row. The id, establishment, version and timestamps are not
// touched and must be set by the caller, and the input should have been through ValidateAgreement,
// as nothing is checked here.
void ApplyAgreement(store::Agreement& row, const AgreementInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.PartnerName = in.PartnerName;
  row.Notes = in.Notes;
  row.Action = ColumnOf(json(in.Action));
  row.Conditions = ColumnOf(json(in.Conditions));
  row.ValidFrom = in.ValidFrom;
  row.ValidTo = in.ValidTo;
  row.Stackable = in.Stackable;
  row.Active = in.Active;
  EncodeAgreementTerms(row, in.Terms);
}

// ---- validation ----

void ValidateAgreementTerms(ValidationError& errs, AgreementInput& in) {
  // Cleans the terms in place while checking them, and collects the errors in errs instead of
  // stopping at the first. The code has to be trimmed already, because a blank one must count as
  // missing in the online check below.
  auto& m = in.Terms;
  m.PartnerID = Blank(m.PartnerID);
  m.CustomerCategoryID = Blank(m.CustomerCategoryID);
  auto partner_forbidden = [&] {
    if (m.PartnerID) errs.Add("partner_id", "Solo per le convenzioni con un partner.");
  };
  auto category_forbidden = [&] {
    if (m.CustomerCategoryID)
      errs.Add("customer_category_id", "Solo per le convenzioni di una categoria di clienti.");
  };
  if (m.Target == "partner") {
    if (!m.PartnerID) errs.Add("partner_id", "Indica il partner della convenzione.");
    category_forbidden();
  } else if (m.Target == "customer_category") {
    if (!m.CustomerCategoryID) errs.Add("customer_category_id", "Indica la categoria di clienti.");
    partner_forbidden();
  } else if (m.Target == "individual_customers") {
    partner_forbidden();
    category_forbidden();
  } else if (m.Target.empty()) {
    // Without a target a partner may still be given, but a customer category may not.
    category_forbidden();
  } else {
    errs.Add("target", "Usa partner, customer_category o individual_customers.");
  }
  m.Requirement = std::string(TrimSpace(m.Requirement));
  // Measured after trimming, so surrounding spaces do not use up the limit; exactly 200 characters
  // pass.
  if (establishment::CountChars(m.Requirement) > kRequirementMax)
    errs.Add("requirement", fmt::format("Massimo {} caratteri.", kRequirementMax));
  else if (HasControlChars(m.Requirement, true))
    errs.Add("requirement", kControlCharsMessage);
  m.Channels = CleanIDs(m.Channels);
  for (const auto& c : m.Channels)
    if (!In(kChannels, c)) errs.Add("channels", "Usa desk, online_code o online_link.");
  // Online sales find the agreement by its code, and the public link carries it too, so an online
  // channel without a code could not be used.
  if (m.OnlineChannel() && !in.Code)
    errs.Add("code", "Il codice è obbligatorio per la vendita online della convenzione.");
  m.RegisterCategory = Blank(m.RegisterCategory);
  if (m.RegisterCategory && !In(kRegister, *m.RegisterCategory))
    errs.Add("register_category", "Categoria del registro sconosciuta.");
  m.SeasonIDs = CleanIDs(m.SeasonIDs);
  // Only the number is limited here. The prices go to the engine's validation in
  // ValidateAgreement, and whether the packs exist is seen by CheckAgreementRefs.
  if (m.PackPrices.size() > kPackPricesMax)
    errs.Add("pack_prices", fmt::format("Al massimo {} prezzi.", kPackPricesMax));
  if (m.Scope) {
    m.Scope->PackIDs = CleanIDs(m.Scope->PackIDs);
    m.Scope->ExtraIDs = CleanIDs(m.Scope->ExtraIDs);
  }
  if (m.Quota) {
    auto& q = *m.Quota;
    q.ZoneIDs = CleanIDs(q.ZoneIDs);
    auto range = fmt::format("Tra {} e {}.", 0, kQuotaMax);
    // Both limits are allowed values: 0 and 10000 pass, -1 and 10001 do not.
    if (q.MaxPerDay && (*q.MaxPerDay < 0 || *q.MaxPerDay > kQuotaMax)) errs.Add("quota.max_per_day", range);
    if (q.ReservedPerDay && (*q.ReservedPerDay < 0 || *q.ReservedPerDay > kQuotaMax))
      errs.Add("quota.reserved_per_day", range);
    if (q.ReleaseDaysBefore && (*q.ReleaseDaysBefore < 0 || *q.ReleaseDaysBefore > kReleaseMax))
      errs.Add("quota.release_days_before", fmt::format("Tra 0 e {}.", kReleaseMax));
    // Reserved places are part of the daily maximum: with a maximum of 20, reserving 20 is
    // accepted and 25 is an error.
    if (q.MaxPerDay && q.ReservedPerDay && *q.ReservedPerDay > *q.MaxPerDay)
      errs.Add("quota.reserved_per_day", "Non può superare max_per_day.");
    // A quota that neither limits nor reserves anything is dropped together with its zones and
    // release days. Given just release_days_before 5 the quota disappears; max_per_day 0 keeps it,
    // since zero is a real limit.
    if (!q.MaxPerDay && q.Reserved() == 0) m.Quota.reset();
  }
}

// Normalises the input in place and checks it in two stages: the field errors are gathered and
// thrown together, and only input that passes them reaches the pricing engine's own rules. Callers
// must go on with the changed input, not with a copy made before.
void ValidateAgreement(std::string_view id, AgreementInput& in) {
  ValidationError errs;
  in.Name = TrimName(errs, "name", in.Name, true);
  in.PartnerName = TrimName(errs, "partner_name", in.PartnerName, false);
  in.Notes = std::string(TrimSpace(in.Notes));
  if (establishment::CountChars(in.Notes) > kTextMax)
    errs.Add("notes", fmt::format("Massimo {} caratteri.", kTextMax));
  else if (HasControlChars(in.Notes, true))
    errs.Add("notes", kControlCharsMessage);
  in.Code = Blank(in.Code);
  if (in.Code && !CodeMatches(*in.Code))
    errs.Add("code", "Da 2 a 40 caratteri tra lettere, cifre, trattino e trattino basso.");
  // Equal dates pass and give an agreement valid for a single day.
  if (in.ValidFrom && in.ValidTo && *in.ValidTo < *in.ValidFrom)
    errs.Add("valid_to", "Deve essere successiva o uguale a valid_from.");
  // These two are output, computed by FillAgreementOutput; whatever the caller sent in them is
  // discarded.
  in.Terms.Partner.reset();
  in.Terms.PublicLink.clear();
  ValidateAgreementTerms(errs, in);
  errs.ThrowIfAny();
  // The engine wants its own record type, so one is built from the cleaned input, under the id the
  // agreement has or is about to get.
  pricing::Agreement e;
  e.ID = std::string(id);
  e.Code = in.Code.value_or("");
  e.Action = in.Action;
  e.Conditions = in.Conditions;
  e.Active = in.Active;
  e.PackPrices = in.Terms.PackPrices;
  e.Scope = in.Terms.Scope;
  try {
    pricing::ValidateAgreement(e);
  } catch (...) {
    pricingcfg::FromEngine(std::current_exception(), "");
  }
}

// Checks that the ids in the terms point to existing records of this establishment, in two rounds.
// Malformed ids are reported first and end the check before any query, so the store is asked only
// about well-formed ones; the second round then gathers what is missing.
void CheckAgreementRefs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const AgreementTerms& terms) {
  ValidationError errs;
  auto bad_list = [](const std::vector<std::string>& ids) {
    return std::ranges::any_of(ids, [](const std::string& s) { return !IsUUID(s); });
  };
  if (terms.PartnerID && !IsUUID(*terms.PartnerID)) errs.Add("partner_id", "Identificativo non valido.");
  if (terms.CustomerCategoryID && !IsUUID(*terms.CustomerCategoryID))
    errs.Add("customer_category_id", "Identificativo non valido.");
  if (bad_list(terms.SeasonIDs)) errs.Add("season_ids", "Identificativo non valido.");
  if (terms.Quota && bad_list(terms.Quota->ZoneIDs)) errs.Add("quota.zone_ids", "Identificativo non valido.");
  errs.ThrowIfAny();

  // Missing is a field error; any other failure stops the check.
  auto exists = [](auto&& read) {
    return errors::Prefixed("pricingconfig", [&] { return store::IfFound(read).has_value(); });
  };
  if (terms.PartnerID && !exists([&] { return store::GetPartner(ctx, q, scope, *terms.PartnerID); }))
    errs.Add("partner_id", "Partner inesistente.");
  if (terms.CustomerCategoryID &&
      !exists([&] { return store::GetCustomerCategory(ctx, q, scope, *terms.CustomerCategoryID); }))
    errs.Add("customer_category_id", "Categoria inesistente.");
  // Prices and scope both name packs, so the pack list is read once for the two, and not at all
  // when neither is used.
  bool scope_packs = terms.Scope && !terms.Scope->PackIDs.empty();
  if (!terms.PackPrices.empty() || scope_packs) {
    std::set<std::string> packs;
    for (const auto& p : Prefixed([&] { return store::ListAllPacks(ctx, q, scope); })) packs.insert(p.ID);
    // Prices are reported by position, so an unknown pack in the third entry gives
    // pack_prices[2].pack_id; the scope's list gets one error however many are unknown.
    for (std::size_t i = 0; i < terms.PackPrices.size(); ++i)
      if (!packs.contains(terms.PackPrices[i].PackID))
        errs.Add(fmt::format("pack_prices[{}].pack_id", i), "Pack inesistente.");
    if (scope_packs &&
        std::ranges::any_of(terms.Scope->PackIDs, [&](const std::string& id) { return !packs.contains(id); }))
      errs.Add("scope.pack_ids", "Pack inesistente.");
  }
  if (terms.Scope && !terms.Scope->ExtraIDs.empty()) {
    std::set<std::string> extras;
    for (const auto& x : Prefixed([&] { return store::ListAllExtras(ctx, q, scope); })) extras.insert(x.ID);
    if (std::ranges::any_of(terms.Scope->ExtraIDs, [&](const std::string& id) { return !extras.contains(id); }))
      errs.Add("scope.extra_ids", "Extra inesistente.");
  }
  for (const auto& id : terms.SeasonIDs) {
    if (!exists([&] { return store::PricingGetSeason(ctx, q, scope, id); })) {
      errs.Add("season_ids", "Stagione inesistente.");
      // One message covers the whole season list, so the first missing season ends the lookups.
      break;
    }
  }
  if (terms.Quota && !terms.Quota->ZoneIDs.empty()) {
    auto zones = Prefixed([&] { return store::ListZonesByIDs(ctx, q, scope, terms.Quota->ZoneIDs); });
    // Detects a missing zone by count: three ids and two zones found mean one does not exist. The
    // list must be free of repeats for the counts to match.
    if (zones.size() < terms.Quota->ZoneIDs.size()) errs.Add("quota.zone_ids", "Zona inesistente.");
  }
  errs.ThrowIfAny();
}

// ---- snapshots, audit and summary ----

ordered_json Snapshot(const Agreement& a) {
  // The content of a version as InputFromSnapshot can read it back. Absent values are left out,
  // not written as null, and the id, version, timestamps, partner details and public link are not
  // part of it.
  ordered_json j = ordered_json::object();
  const auto& m = a.Terms;
  if (a.Code) j["code"] = *a.Code;
  j["name"] = a.Name;
  if (!a.PartnerName.empty()) j["partner_name"] = a.PartnerName;
  if (!a.Notes.empty()) j["notes"] = a.Notes;
  // json and ordered_json are different types, so the nested value passes through its text. Its
  // own keys come out sorted, while the outer ones keep the order written here.
  j["action"] = ordered_json::parse(json(a.Action).dump());
  j["conditions"] = ordered_json::parse(json(a.Conditions).dump());
  if (a.ValidFrom) j["valid_from"] = a.ValidFrom->String();
  if (a.ValidTo) j["valid_to"] = a.ValidTo->String();
  j["stackable"] = a.Stackable;
  j["active"] = a.Active;
  if (!m.Target.empty()) j["target"] = m.Target;
  if (m.PartnerID) j["partner_id"] = *m.PartnerID;
  if (m.CustomerCategoryID) j["customer_category_id"] = *m.CustomerCategoryID;
  if (!m.PackPrices.empty()) j["pack_prices"] = ordered_json::parse(json(m.PackPrices).dump());
  if (m.Scope) j["scope"] = ordered_json::parse(json(*m.Scope).dump());
  if (!m.SeasonIDs.empty()) j["season_ids"] = m.SeasonIDs;
  if (m.Quota) j["quota"] = ordered_json::parse(QuotaJSON(*m.Quota).dump());
  if (!m.Requirement.empty()) j["requirement"] = m.Requirement;
  if (!m.Channels.empty()) j["channels"] = m.Channels;
  if (m.RegisterCategory) j["register_category"] = *m.RegisterCategory;
  return j;
}

// Rebuilds the input a version was saved from. Keys that are missing fall back to defaults, so a
// snapshot written before a field existed still reads; a value of the wrong type or a malformed
// date throws.
AgreementInput InputFromSnapshot(const json& j) {
  AgreementInput in;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  auto date = [&](const char* key) -> std::optional<calendar::Date> {
    auto t = text(key);
    if (!t) return std::nullopt;
    return calendar::Date::Parse(*t);
  };
  in.Code = text("code");
  in.Name = text("name").value_or("");
  in.PartnerName = text("partner_name").value_or("");
  in.Notes = text("notes").value_or("");
  if (j.contains("action")) in.Action = j.at("action").get<pricing::Action>();
  if (j.contains("conditions")) in.Conditions = j.at("conditions").get<pricing::Conditions>();
  in.ValidFrom = date("valid_from");
  in.ValidTo = date("valid_to");
  // The two defaults differ on purpose of meaning: without the keys an agreement reads as not
  // stackable, but active.
  in.Stackable = j.value("stackable", false);
  in.Active = j.value("active", true);
  auto& m = in.Terms;
  m.Target = text("target").value_or("");
  m.PartnerID = text("partner_id");
  m.CustomerCategoryID = text("customer_category_id");
  if (j.contains("pack_prices")) m.PackPrices = j.at("pack_prices").get<std::vector<pricing::AgreementPackPrice>>();
  if (j.contains("scope")) m.Scope = j.at("scope").get<pricing::AgreementScope>();
  if (j.contains("season_ids")) m.SeasonIDs = j.at("season_ids").get<std::vector<std::string>>();
  // Snapshot omits the key when there is no quota; a null here would be refused by QuotaOf as not
  // an object.
  if (j.contains("quota")) m.Quota = QuotaOf(j.at("quota"));
  m.Requirement = text("requirement").value_or("");
  if (j.contains("channels")) m.Channels = j.at("channels").get<std::vector<std::string>>();
  m.RegisterCategory = text("register_category");
  return in;
}

// Unlike Snapshot, this writes every key, with null for absent values, and includes the id,
// version and timestamps. The partner and link are empty unless FillAgreementOutput has run, as
// with the record taken before an update or a delete.
json AuditJSON(const Agreement& a) {
  const auto& m = a.Terms;
  json partner = nullptr;
  if (m.Partner) partner = json{{"ID", m.Partner->ID}, {"Name", m.Partner->Name}, {"Kind", m.Partner->Kind}};
  json terms{{"Target", m.Target},
          {"PartnerID", TextJSON(m.PartnerID)},
          {"CustomerCategoryID", TextJSON(m.CustomerCategoryID)},
          {"PackPrices", m.PackPrices},
          {"Scope", m.Scope ? json(*m.Scope) : json(nullptr)},
          {"SeasonIDs", m.SeasonIDs},
          {"Quota", m.Quota ? QuotaJSON(*m.Quota) : json(nullptr)},
          {"Requirement", m.Requirement},
          {"Channels", m.Channels},
          {"RegisterCategory", TextJSON(m.RegisterCategory)},
          {"Partner", partner},
          {"PublicLink", m.PublicLink}};
  return json{{"ID", a.ID},
              {"Code", TextJSON(a.Code)},
              {"Name", a.Name},
              {"PartnerName", a.PartnerName},
              {"Notes", a.Notes},
              {"Action", a.Action},
              {"Conditions", a.Conditions},
              {"ValidFrom", DateJSON(a.ValidFrom)},
              {"ValidTo", DateJSON(a.ValidTo)},
              {"Stackable", a.Stackable},
              {"Active", a.Active},
              {"Version", a.Version},
              {"CreatedAt", FormatRFC3339(a.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(a.UpdatedAt)},
              // The key the stored audit rows already carry for the terms.
              {"M8", terms}};
}

// A short label for a simple discount, with the Italian decimal comma. The amount is in cents:
// 1250 gives "-12,50 €" and 5 gives "-0,05 €". A percentage written 12.5 gives "-12,5%". Other
// action types, and discounts of zero or less, give an empty text.
std::string ShortCondition(const Agreement& a) {
  const auto& act = a.Action;
  if (act.Type == "amount_off" && act.Amount > 0)
    return fmt::format("-{},{:02} €", act.Amount / 100, act.Amount % 100);
  if (act.Type == "percent_off" && act.Percent) {
    auto [bp, ok] = act.Percent->BasisPoints();
    if (!ok || bp <= 0) return "";
    auto text = act.Percent->String();
    std::ranges::replace(text, '.', ',');
    return "-" + text + "%";
  }
  return "";
}

// ---- output and lookup ----

void FillAgreementOutput(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::vector<Agreement>& list) {
  // Collects the partner ids first so that one query serves the whole list; with no partners there
  // is no query.
  std::vector<std::string> ids;
  for (const auto& a : list)
    if (a.Terms.PartnerID) ids.push_back(*a.Terms.PartnerID);
  std::map<std::string, store::Partner> partners;
  if (!ids.empty()) partners = Prefixed([&] { return store::PartnersByIDs(ctx, q, scope, ids); });
  // Read at the first agreement that needs a link and then reused, so a list without links never
  // loads the establishment.
  std::optional<std::string> slug;
  for (auto& a : list) {
    // Cleared first, so filling a record again leaves no stale partner or link when its terms have
    // changed.
    a.Terms.Partner.reset();
    a.Terms.PublicLink.clear();
    if (a.Terms.PartnerID) {
      // A partner that is not found leaves the details empty instead of failing the whole list.
      if (auto it = partners.find(*a.Terms.PartnerID); it != partners.end())
        a.Terms.Partner = PartnerRef{it->second.ID, it->second.Name, it->second.Kind};
    }
    // The link needs online_link itself; online_code alone gives none. With slug lido and code
    // EST10 the result is /b/lido?c=EST10.
    if (a.Code && std::ranges::find(a.Terms.Channels, "online_link") != a.Terms.Channels.end()) {
      if (!slug) slug = Prefixed([&] { return store::GetEstablishment(ctx, q, scope).Slug; });
      a.Terms.PublicLink = "/b/" + *slug + "?c=" + *a.Code;
    }
  }
}

// Finds an agreement by the code a customer typed. An empty or malformed code, one not on record
// and one of a desk-only agreement all give ErrAgreementCodeUnknown, so the caller cannot tell
// them apart. An agreement that is inactive or outside its dates gives ErrAgreementNotApplicable
// instead.
PublicAgreement OnlineAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view code, calendar::Date day, PublicAgreement* found) {
  auto trimmed = TrimSpace(code);
  if (trimmed.empty() || !CodeMatches(trimmed)) throw ErrAgreementCodeUnknown;
  store::Agreement row = store::NotFoundAs(ErrAgreementCodeUnknown, "pricingconfig",
                                           [&] { return store::GetAgreementByCode(ctx, q, scope, trimmed); });
  // FillAgreementOutput works on lists, hence the list of one, here and in the service methods.
  std::vector<Agreement> one{AgreementFromRow(row)};
  if (!one[0].Terms.OnlineChannel()) throw ErrAgreementCodeUnknown;
  FillAgreementOutput(ctx, q, scope, one);
  PublicAgreement pa{std::move(one[0]), "", ""};
  // The linked partner's current name goes before the free-text name stored with the agreement.
  pa.PartnerName = pa.Agreement.Terms.Partner ? pa.Agreement.Terms.Partner->Name : pa.Agreement.PartnerName;
  pa.Summary = ShortCondition(pa.Agreement);
  if (!pa.Agreement.ValidOn(day)) {
    // Handed out before the throw, so the caller can still say which agreement is not valid on
    // that day.
    if (found) *found = pa;
    throw ErrAgreementNotApplicable;
  }
  return pa;
}

// Picks the fields meant for customers; notes, ids, quota and the rest of the terms stay behind. A
// field added to Agreement does not become public unless it is added here.
PublicView PublicOf(const PublicAgreement& a) {
  return PublicView{a.Agreement.Code.value_or(""), a.Agreement.Name,     a.PartnerName,
                    a.Agreement.Terms.Requirement,   a.Summary,             a.Agreement.ValidFrom,
                    a.Agreement.ValidTo};
}

// Code, name and partner name are always written, even when empty; the other keys appear only with
// a value.
ordered_json PublicJSON(const PublicView& v) {
  ordered_json j{{"code", v.Code}, {"name", v.Name}, {"partner_name", v.PartnerName}};
  if (!v.Requirement.empty()) j["requirement"] = v.Requirement;
  if (!v.Summary.empty()) j["summary"] = v.Summary;
  if (v.ValidFrom) j["valid_from"] = v.ValidFrom->String();
  if (v.ValidTo) j["valid_to"] = v.ValidTo->String();
  return j;
}

// ---- service ----

void Service::RecordVersion(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                            const auth::Principal* p, const Agreement& a, Instant at) const {
  // Runs on the caller's transaction, beside the write it describes, and uses the version already
  // set on the agreement. The row must therefore carry its new number before this is called.
  errors::Prefixed("pricingconfig: agreement version", [&] {
    store::AgreementVersion v;
    v.ID = store::NewID();
    v.EstablishmentID = es.ID();
    v.AgreementID = a.ID;
    v.Version = a.Version;
    v.Snapshot = store::JSON(Snapshot(a).dump());
    // Only a user principal is named as the author. Other kinds, and calls without a principal,
    // leave the field empty.
    if (p && p->Kind == "user" && !p->UserID.empty()) v.ChangedByUserID = store::ExistingUser(ctx, tx, p->UserID);
    v.ChangedAt = at;
    store::InsertAgreementVersion(ctx, tx, es, v);
  });
}

store::Page<Agreement> Service::ListAgreements(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment, std::optional<bool> active,
                                               std::string_view cursor, int limit) const {
  // The scope that authorisation returns is what the queries below are limited by, so nothing can
  // be read before it.
  auto scope = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto page = [&] {
    try {
      return store::ListAgreements(ctx, *deps_.DB, scope, active, cursor, limit);
    } catch (...) {
      auto e = std::current_exception();
      // An invalid cursor is the caller's mistake and passes through unchanged so it can be
      // recognised; other failures get the prefix.
      if (errors::Is(e, store::ErrInvalidCursor)) throw;
      throw errors::Prefix("pricingconfig", e);
    }
  }();
  store::Page<Agreement> out;
  out.NextCursor = page.NextCursor;
  for (const auto& row : page.Items) out.Items.push_back(AgreementFromRow(row));
  FillAgreementOutput(ctx, *deps_.DB, scope, out.Items);
  return out;
}

Agreement Service::GetAgreement(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view id) const {
  auto scope = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  std::vector<Agreement> one{
      AgreementFromRow(Mapped([&] { return store::GetAgreement(ctx, *deps_.DB, scope, id); }))};
  FillAgreementOutput(ctx, *deps_.DB, scope, one);
  return one[0];
}

Agreement Service::CreateAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, AgreementInput in) const {
  Agreement out;
  Write(ctx, p, ip, establishment, [&](pricingcfg::WriteCtx& w) {
    auto& tx = w.tx;
    const auto& es = w.es;
    store::Agreement row;
    // The id is made before validation because the engine's check takes it.
    row.ID = store::NewID();
    // Validation rewrites in, so the reference check and the row below both work on the cleaned
    // values.
    ValidateAgreement(row.ID, in);
    CheckAgreementRefs(ctx, tx, es, in.Terms);
    auto now = deps_.Clock->Now();
    row.EstablishmentID = es.ID();
    // Versions start at 1, and the same instant serves as creation, update and version time.
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = now;
    ApplyAgreement(row, in);
    Mapped([&] { store::InsertAgreement(ctx, tx, es, row); }, &ErrDuplicateAgreementCode);
    // Decoded back from the row, so the caller gets what was stored and not what was sent.
    std::vector<Agreement> one{AgreementFromRow(row)};
    RecordVersion(ctx, tx, es, p, one[0], now);
    FillAgreementOutput(ctx, tx, es, one);
    out = std::move(one[0]);
    Change(ctx, w, "agreement", out.ID, "created", "", AuditJSON(out));
    // Done for creations only, on the same transaction as the insert, so the new id and the
    // agreement are recorded together.
    store::RecordCreatedResource(ctx, tx, store::effect::kAgreements, out.ID);
  });
  return out;
}

// Replaces the whole agreement: a value missing from the input is cleared, not kept. On success
// the version goes up by one and a snapshot of the new state is added.
Agreement Service::UpdateAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, std::string_view id,
                                   std::optional<std::int64_t> expected, AgreementInput in) const {
  Agreement out;
  Write(ctx, p, ip, establishment, [&](pricingcfg::WriteCtx& w) {
    auto& tx = w.tx;
    const auto& es = w.es;
    auto row = Mapped([&] { return store::GetAgreement(ctx, tx, es, id); });
    // Compares the version the caller last saw with the stored one before any work is done.
    configerr::CheckVersion(expected, row.Version);
    auto before = AgreementFromRow(row);
    ValidateAgreement(row.ID, in);
    CheckAgreementRefs(ctx, tx, es, in.Terms);
    auto stored = row.Version;
    ApplyAgreement(row, in);
    row.Version = stored + 1;
    row.UpdatedAt = deps_.Clock->Now();
    // The version read above goes along as a condition, since another writer may have come in
    // between. With 4 stored, the row is written as 5 only while it is still 4; otherwise the
    // result is false and becomes a version conflict.
    bool ok = Mapped([&] { return store::UpdateAgreement(ctx, tx, es, row, stored); }, &ErrDuplicateAgreementCode);
    if (!ok) throw configerr::VersionConflictError(stored);
    std::vector<Agreement> one{AgreementFromRow(row)};
    RecordVersion(ctx, tx, es, p, one[0], row.UpdatedAt);
    FillAgreementOutput(ctx, tx, es, one);
    out = std::move(one[0]);
    Change(ctx, w, "agreement", out.ID, "updated", "", json{{"before", AuditJSON(before)}, {"after", AuditJSON(out)}});
  });
  return out;
}

// Deletes after the same version check as an update. No version snapshot is added; the audit entry
// holds the full state the agreement had, so it has to be decoded before the row goes.
void Service::DeleteAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id,
                              std::optional<std::int64_t> expected) const {
  Write(ctx, p, ip, establishment, [&](pricingcfg::WriteCtx& w) {
    auto& tx = w.tx;
    const auto& es = w.es;
    auto row = Mapped([&] { return store::GetAgreement(ctx, tx, es, id); });
    configerr::CheckVersion(expected, row.Version);
    auto before = AgreementFromRow(row);
    Mapped([&] { store::DeleteAgreement(ctx, tx, es, id); });
    Change(ctx, w, "agreement", before.ID, "deleted", "", AuditJSON(before));
  });
}

std::vector<AgreementVersionView> Service::ListAgreementVersions(const Context& ctx, const auth::Principal* p,
                                                                 std::string_view establishment,
                                                                 std::string_view id) const {
  auto scope = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  // The result is not used: the read makes an unknown id fail, where the version query might just
  // give an empty list.
  Mapped([&] { store::GetAgreement(ctx, *deps_.DB, scope, id); });
  auto rows = Prefixed([&] { return store::ListAgreementVersions(ctx, *deps_.DB, scope, id); });
  std::vector<std::string> users;
  for (const auto& r : rows)
    if (r.ChangedByUserID) users.push_back(*r.ChangedByUserID);
  std::map<std::string, std::string> names;
  // One query for all authors. A user whose name is not found keeps the id and an empty name.
  if (!users.empty()) names = Prefixed([&] { return store::UserNames(ctx, *deps_.DB, users); });
  std::vector<AgreementVersionView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    AgreementVersionView v;
    v.Version = r.Version;
    v.ChangedAt = r.ChangedAt;
    v.ChangedByUserID = r.ChangedByUserID;
    if (r.ChangedByUserID) {
      if (auto it = names.find(*r.ChangedByUserID); it != names.end()) v.ChangedByName = it->second;
    }
    // A snapshot that cannot be read fails the whole list, with the version's id in the error.
    v.Input = errors::Prefixed(fmt::format("pricingconfig: agreement version {}", r.ID),
                               [&] { return InputFromSnapshot(json::parse(r.Snapshot.Text())); });
    out.push_back(std::move(v));
  }
  return out;
}

// Gives the quota use for each half day from one date to another, both included. Used always comes
// from the stored rows; the limits come from the agreement's present quota or, when it has none
// now, from the rows themselves.
QuotaUsage Service::AgreementQuotaUsage(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::string_view id, calendar::Date from, calendar::Date to) const {
  auto scope = Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto a = AgreementFromRow(Mapped([&] { return store::GetAgreement(ctx, *deps_.DB, scope, id); }));
  auto est = Prefixed([&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  // The day is taken in the establishment's zone: at 22:30 UTC in summer it is already tomorrow in
  // Italy, which matters for the release below.
  calendar::Date today = errors::Prefixed(
      "pricingconfig: timezone", [&] { return calendar::In(deps_.Clock->Now(), calendar::RequireZone(est.Timezone)); });
  // Keyed by day and slot so the loop can find a row directly and notice where there is none.
  std::map<std::pair<calendar::Date, std::string>, store::AgreementQuotaUsage> rows;
  for (auto& r : Prefixed([&] { return store::AgreementQuotaUsageRange(ctx, *deps_.DB, scope, id, from, to); }))
    rows.emplace(std::pair{r.Date, r.Slot}, r);
  QuotaUsage out;
  out.Quota = a.Terms.Quota;
  for (auto d = from; d <= to; d = d.AddDays(1)) {
    for (const char* slot : {"AM", "PM"}) {
      auto it = rows.find({d, slot});
      bool has_row = it != rows.end();
      // With a quota every half day is listed, used or not, so three days give six entries;
      // without one only those with a stored row appear.
      if (!out.Quota && !has_row) continue;
      QuotaDay day;
      day.Date = d;
      day.Slot = slot;
      day.Used = has_row ? it->second.Used : 0;
      // The present quota overrides the limits kept in the row, so a changed quota shows at once
      // for the whole range.
      if (out.Quota) {
        day.Reserved = out.Quota->Reserved();
        day.Max = out.Quota->MaxPerDay;
        day.ReleaseOn = out.Quota->ReleaseOn(d);
      } else {
        day.Reserved = it->second.Reserved;
        day.Max = it->second.MaxUnits;
        day.ReleaseOn = it->second.ReleaseOn;
      }
      // The release day itself counts as released: with release on 10 July, the 9th gives false
      // and the 10th true.
      day.Released = today >= day.ReleaseOn;
      out.Days.push_back(std::move(day));
    }
  }
  return out;
}

}  // namespace velmora::agreements
