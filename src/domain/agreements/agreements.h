#pragma once
// Agreements of the pricing configuration: the record and its stored form, validation, the
// writes (one transaction each with its version snapshot, audit row and "config.pricing_changed"
// event), the history and quota views, and the public lookup by code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/pricing/types.h"
#include "domain/pricingcfg/frame.h"
#include "store/agreements.h"
#include "store/page.h"

namespace velmora::agreements {

// The pricing configuration's errors: agreements are one of its kinds.
using pricingcfg::ErrAgreementNotApplicable;
using pricingcfg::ErrDuplicateAgreementCode;
using pricingcfg::ErrPricingNotFound;
inline const errors::Sentinel ErrAgreementCodeUnknown("pricingconfig: agreement code unknown");

struct AgreementQuota {
  std::optional<std::int64_t> MaxPerDay;
  std::optional<std::int64_t> ReservedPerDay;
  std::optional<std::int64_t> ReleaseDaysBefore;
  std::vector<std::string> ZoneIDs;

  std::int64_t ReleaseDays() const { return ReleaseDaysBefore.value_or(3); }
  std::int64_t Reserved() const { return ReservedPerDay.value_or(0); }
  calendar::Date ReleaseOn(calendar::Date day) const { return day.AddDays(-ReleaseDays()); }
  bool operator==(const AgreementQuota&) const = default;
};

struct PartnerRef {
  std::string ID, Name, Kind;
  bool operator==(const PartnerRef&) const = default;
};

struct AgreementTerms {
  std::string Target;
  std::optional<std::string> PartnerID;
  std::optional<std::string> CustomerCategoryID;
  std::vector<pricing::AgreementPackPrice> PackPrices;
  std::optional<pricing::AgreementScope> Scope;
  std::vector<std::string> SeasonIDs;
  std::optional<AgreementQuota> Quota;
  std::string Requirement;
  std::vector<std::string> Channels;
  std::optional<std::string> RegisterCategory;
  std::optional<PartnerRef> Partner;  // output only
  std::string PublicLink;             // output only

  // No channel at all means the desk only.
  bool HasChannel(std::string_view channel) const;
  bool OnlineChannel() const;
  bool operator==(const AgreementTerms&) const = default;
};

struct AgreementInput {
  std::optional<std::string> Code;
  std::string Name;
  std::string PartnerName;
  std::string Notes;
  pricing::Action Action;
  pricing::Conditions Conditions;
  std::optional<calendar::Date> ValidFrom, ValidTo;
  bool Stackable = false;
  bool Active = true;
  AgreementTerms Terms;
  bool operator==(const AgreementInput&) const = default;
};

struct Agreement {
  std::string ID;
  std::optional<std::string> Code;
  std::string Name;
  std::string PartnerName;
  std::string Notes;
  pricing::Action Action;
  pricing::Conditions Conditions;
  std::optional<calendar::Date> ValidFrom, ValidTo;
  bool Stackable = false;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{}, UpdatedAt{};
  AgreementTerms Terms;

  bool ValidOn(calendar::Date day) const;
  // Throws ErrAgreementNotApplicable; an empty season id skips the season test.
  void ApplicableTo(calendar::Date day, std::string_view season_id, std::string_view channel) const;
  pricing::Agreement Engine() const;
};

struct AgreementVersionView {
  std::int64_t Version = 0;
  Instant ChangedAt{};
  std::optional<std::string> ChangedByUserID;
  std::string ChangedByName;
  AgreementInput Input;
};

struct QuotaDay {
  calendar::Date Date;
  std::string Slot;
  std::int64_t Reserved = 0;
  std::int64_t Used = 0;
  std::optional<std::int64_t> Max;
  calendar::Date ReleaseOn;
  bool Released = false;
};

struct QuotaUsage {
  std::optional<AgreementQuota> Quota;
  std::vector<QuotaDay> Days;
};

struct PublicAgreement {
  agreements::Agreement Agreement;
  std::string PartnerName;  // the linked partner's, else the agreement's own
  std::string Summary;
};

// What a public page may show of an agreement: no ids, notes or internal settings.
struct PublicView {
  std::string Code, Name, PartnerName, Requirement, Summary;
  std::optional<calendar::Date> ValidFrom, ValidTo;
};
PublicView PublicOf(const PublicAgreement& a);
nlohmann::ordered_json PublicJSON(const PublicView& v);

// Row, record and input conversions.
Agreement AgreementFromRow(const store::Agreement& row);
void ApplyAgreement(store::Agreement& row, const AgreementInput& in);
void DecodeAgreementTerms(const store::Agreement& row, AgreementTerms& terms);
void EncodeAgreementTerms(store::Agreement& row, const AgreementTerms& terms);

// Field rules then the engine's; normalises in. Needs no store.
void ValidateAgreement(std::string_view id, AgreementInput& in);
void ValidateAgreementTerms(configerr::ValidationError& errs, AgreementInput& in);
void CheckAgreementRefs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const AgreementTerms& terms);

// The snapshot of a saved version and its reading back.
nlohmann::ordered_json Snapshot(const Agreement& a);
AgreementInput InputFromSnapshot(const nlohmann::json& j);
// The audit form: field names as members.
nlohmann::json AuditJSON(const Agreement& a);

std::string ShortCondition(const Agreement& a);

using Deps = pricingcfg::Deps;

// Fills Partner and PublicLink of every agreement; one partner read and at most one establishment read.
void FillAgreementOutput(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::vector<Agreement>& list);

// The agreement sold online under code. ErrAgreementCodeUnknown for a code that is unknown or not
// sold online; a found agreement not valid on day is thrown as ErrAgreementNotApplicable after
// being written to *found (when given).
PublicAgreement OnlineAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view code, calendar::Date day, PublicAgreement* found = nullptr);

// On the pricing configuration's frame: its permission check, transaction and change step.
class Service : public pricingcfg::Base {
 public:
  using Base::Base;

  store::Page<Agreement> ListAgreements(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::optional<bool> active, std::string_view cursor, int limit) const;
  Agreement GetAgreement(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id) const;
  Agreement CreateAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, AgreementInput in) const;
  Agreement UpdateAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, std::string_view id,
                            std::optional<std::int64_t> expected, AgreementInput in) const;
  void DeleteAgreement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::string_view id,
                       std::optional<std::int64_t> expected) const;
  std::vector<AgreementVersionView> ListAgreementVersions(const Context& ctx, const auth::Principal* p,
                                                          std::string_view establishment, std::string_view id) const;
  QuotaUsage AgreementQuotaUsage(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view id, calendar::Date from, calendar::Date to) const;

 private:
  void RecordVersion(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                     const auth::Principal* p, const Agreement& a, Instant at) const;
};

}  // namespace velmora::agreements
