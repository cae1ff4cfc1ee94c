// Agreements from the panel: list, read, write, history and quota use.
#include "http/admin/agreements.h"

#include <optional>
#include <string>
#include <vector>

#include "http/admin/pricing_handlers.h"
#include "http/admin/pricing.h"

namespace velmora::http::admin {

namespace {

// The engine reads the same JSON members the API writes; decimals travel as text.
template <class T>
T EngineOf(const Json& j, const char* field) {
  // Only the conversion itself sits in the try block. Whatever std::exception the JSON code raises
  // on a wrong type or a missing member leaves as a validation error on the outer field, so an
  // unreadable "percent" inside the action is reported under "action".
  try {
    return j.get<T>();
  } catch (const std::exception&) {
    throw configerr::Invalid(field, "Valore non valido.");
  }
}

// ReleaseDays() gives the number in force, not the stored one, so the answer has a release value
// even when the agreement sets none: a quota saved with only max_per_day 4 comes back with
// release_days_before 3. The two limits stay absent when unset, which keeps "no limit given" apart
// from 0.
api::AgreementQuota QuotaToAPI(const agreements::AgreementQuota& q) {
  api::AgreementQuota out;
  if (q.MaxPerDay) out.max_per_day = static_cast<int>(*q.MaxPerDay);
  if (q.ReservedPerDay) out.reserved_per_day = static_cast<int>(*q.ReservedPerDay);
  out.release_days_before = static_cast<int>(q.ReleaseDays());
  out.zone_ids = UnlessEmpty(q.ZoneIDs);
  return out;
}

// The members an answer and a version share.
template <class Out>
void TermsToAPI(const agreements::AgreementTerms& m, Out& out) {
  // An empty target means none was chosen and is left out, since the API member is an enum-like
  // value and not free text.
  if (!m.Target.empty()) out.target = api::AgreementTarget(m.Target);
  out.partner_id = m.PartnerID;
  out.customer_category_id = m.CustomerCategoryID;
  // An empty list is answered as an absent member, so clients must read a missing "channels" as no
  // channels.
  if (!m.Channels.empty()) {
    out.channels.emplace();
    for (const auto& c : m.Channels) out.channels->emplace_back(c);
  }
  if (!m.PackPrices.empty()) {
    out.pack_prices.emplace();
    for (const auto& p : m.PackPrices) {
      // The API struct takes the amount first and the pack second, while the service's struct
      // takes the pack first. Keep this order when a member is added to either one.
      api::AgreementPackPrice x{p.Amount, p.PackID, std::nullopt};
      if (!p.Per.empty()) x.per = api::AmountPer(p.Per);
      out.pack_prices->push_back(std::move(x));
    }
  }
  // A scope that is set is answered even when both its lists are empty: {"pack_ids":[]} comes back
  // as {"apply_to_extras":false}.
  if (m.Scope) {
    api::AgreementScope s;
    s.apply_to_extras = m.Scope->ApplyToExtras;
    s.pack_ids = UnlessEmpty(m.Scope->PackIDs);
    s.extra_ids = UnlessEmpty(m.Scope->ExtraIDs);
    out.scope = std::move(s);
  }
  if (m.Quota) out.quota = QuotaToAPI(*m.Quota);
  out.season_ids = UnlessEmpty(m.SeasonIDs);
  if (m.RegisterCategory) out.register_category = api::RegisterCategory(*m.RegisterCategory);
  out.requirement = NonEmpty(m.Requirement);
}

}  // namespace

// Absent members become the service's plain values: empty lists, empty text, not stackable,
// active. Updates pass through here too, so a PUT body that leaves out "active" asks for an active
// agreement and does not keep the former state.
agreements::AgreementInput AgreementInputFromAPI(const api::AgreementInput& b) {
  agreements::AgreementInput in;
  // Conditions are read before the action and the first failure ends the conversion, so a body
  // with both unreadable is refused for "conditions" alone. Without conditions the default-built
  // value stands.
  if (b.conditions) in.Conditions = EngineOf<pricing::Conditions>(api::WriteJSON(*b.conditions), "conditions");
  in.Action = EngineOf<pricing::Action>(api::WriteJSON(b.action), "action");
  auto& m = in.Terms;
  // A missing target and an empty one both become "" here, so the check below treats them alike.
  m.Target = b.target ? b.target->Value() : "";
  m.PartnerID = b.partner_id;
  m.CustomerCategoryID = b.customer_category_id;
  // Runs on the merged target: a partner_id with no target, or with "target":"", is refused before
  // the service sees the input.
  if (m.Target.empty() && (m.PartnerID || m.CustomerCategoryID))
    throw configerr::Invalid("target", "Indica il tipo di destinatari.");
  if (b.channels) m.Channels = Texts(*b.channels);
  if (b.pack_prices)
    for (const auto& p : *b.pack_prices) m.PackPrices.push_back({p.pack_id, p.amount, p.per ? p.per->Value() : ""});
  if (b.scope) {
    pricing::AgreementScope s;
    s.PackIDs = b.scope->pack_ids.value_or(std::vector<std::string>{});
    s.ExtraIDs = b.scope->extra_ids.value_or(std::vector<std::string>{});
    s.ApplyToExtras = b.scope->apply_to_extras.value_or(false);
    m.Scope = std::move(s);
  }
  m.SeasonIDs = b.season_ids.value_or(std::vector<std::string>{});
  if (b.quota) {
    agreements::AgreementQuota q;
    // The limits and the release days are passed on as they came, with no default filled in here;
    // QuotaToAPI shows the default on the way out.
    q.MaxPerDay = b.quota->max_per_day;
    q.ReservedPerDay = b.quota->reserved_per_day;
    q.ReleaseDaysBefore = b.quota->release_days_before;
    q.ZoneIDs = b.quota->zone_ids.value_or(std::vector<std::string>{});
    m.Quota = std::move(q);
  }
  m.Requirement = b.requirement.value_or("");
  if (b.register_category) m.RegisterCategory = b.register_category->Value();
  in.Code = b.code;
  in.Name = b.name;
  in.PartnerName = b.partner_name.value_or("");
  in.Notes = b.notes.value_or("");
  in.ValidFrom = b.valid_from;
  in.ValidTo = b.valid_to;
  in.Stackable = b.stackable.value_or(false);
  in.Active = b.active.value_or(true);
  return in;
}

// Turns a stored input back into the request shape, for the version history. Empty partner name
// and notes are left out here, whereas AgreementToAPI answers them as "".
api::AgreementInput AgreementInputToAPI(const agreements::AgreementInput& in) {
  api::AgreementInput out;
  out.action = pcActionToAPI(in.Action);
  out.conditions = pcConditionsToAPI(in.Conditions);
  out.name = in.Name;
  out.code = in.Code;
  out.partner_name = NonEmpty(in.PartnerName);
  out.notes = NonEmpty(in.Notes);
  out.valid_from = in.ValidFrom;
  out.valid_to = in.ValidTo;
  out.active = in.Active;
  out.stackable = in.Stackable;
  TermsToAPI(in.Terms, out);
  return out;
}

// Builds the full answer for list, read, create and update. TermsToAPI fills the part shared with
// versions; the identity, version and timestamps are set here.
api::Agreement AgreementToAPI(const agreements::Agreement& a) {
  api::Agreement out;
  out.id = a.ID;
  out.code = a.Code;
  out.name = a.Name;
  out.partner_name = a.PartnerName;
  out.notes = a.Notes;
  out.action = pcActionToAPI(a.Action);
  out.conditions = pcConditionsToAPI(a.Conditions);
  out.valid_from = a.ValidFrom;
  out.valid_to = a.ValidTo;
  out.stackable = a.Stackable;
  out.active = a.Active;
  out.version = a.Version;
  out.created_at = a.CreatedAt;
  out.updated_at = a.UpdatedAt;
  TermsToAPI(a.Terms, out);
  // The partner's details and the public link belong to the current agreement only, so they are
  // added here and not in TermsToAPI, which also serves versions.
  if (a.Terms.Partner) out.partner = api::PartnerRef{a.Terms.Partner->ID, api::PartnerKind(a.Terms.Partner->Kind), a.Terms.Partner->Name};
  out.public_link = NonEmpty(a.Terms.PublicLink);
  return out;
}

// One entry is written per date and slot, in the order the service gives them. With nothing to
// report, days stays an empty array and quota is left out.
api::AgreementQuotaUsage QuotaUsageToAPI(std::string_view agreement_id, const agreements::QuotaUsage& u) {
  api::AgreementQuotaUsage out;
  out.agreement_id = std::string(agreement_id);
  if (u.Quota) out.quota = QuotaToAPI(*u.Quota);
  for (const auto& d : u.Days) {
    api::AgreementQuotaDay x;
    x.date = d.Date;
    x.slot = api::Slot(d.Slot);
    x.reserved = static_cast<int>(d.Reserved);
    x.used = static_cast<int>(d.Used);
    if (d.Max) x.max = static_cast<int>(*d.Max);
    x.released = d.Released;
    // A default-built date marks a day without a release date; it is left out so that no
    // meaningless date reaches the client.
    if (d.ReleaseOn != calendar::Date{}) x.release_on = d.ReleaseOn;
    out.days.push_back(std::move(x));
  }
  return out;
}

void PricingHandlers::ListAgreements(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListAgreementsParams params) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    // Read inside run, which turns the refusal of a limit outside 1 to 200 into a 400. Having its
    // own statement also puts it before the cursor, as C++ fixes no order among the arguments of
    // one call.
    const int limit = listLimit(params.Limit);
    auto page = Agreements->ListAgreements(r.ctx, principalOf(r).get(), establishmentId, params.Active,
                                           listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::AgreementList>(page, AgreementToAPI));
  });
}

void PricingHandlers::CreateAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreateAgreementParams) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    api::AgreementInput body;
    // When decode returns false it has already answered, so the handler must return without
    // writing anything more.
    if (!decode(w, r, body)) return;
    auto a = Agreements->CreateAgreement(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                         AgreementInputFromAPI(body));
    // The version goes out with the body as the ETag, "1" for a new agreement, and is what a later
    // If-Match is compared with.
    writeVersioned(w, 201, a.Version, AgreementToAPI(a));
  });
}

void PricingHandlers::GetAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string agreementId) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    auto a = Agreements->GetAgreement(r.ctx, principalOf(r).get(), establishmentId, agreementId);
    writeVersioned(w, 200, a.Version, AgreementToAPI(a));
  });
}

void PricingHandlers::UpdateAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string agreementId, api::UpdateAgreementParams params) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body, so a malformed If-Match is refused without decoding anything. The
    // header is optional: without it, or with "*", the update goes ahead on whatever version is
    // current.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::AgreementInput body;
    if (!decode(w, r, body)) return;
    auto a = Agreements->UpdateAgreement(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                         agreementId, if_match, AgreementInputFromAPI(body));
    writeVersioned(w, 200, a.Version, AgreementToAPI(a));
  });
}

void PricingHandlers::DeleteAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string agreementId, api::DeleteAgreementParams params) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    // Same rule as in the update: an outdated version stops the deletion with 412, and no header
    // means no version check.
    auto if_match = ParseIfMatch(params.IfMatch);
    Agreements->DeleteAgreement(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, agreementId,
                                if_match);
    w.WriteHeader(204);
  });
}

void PricingHandlers::ListAgreementVersions(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string agreementId) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    auto versions = Agreements->ListAgreementVersions(r.ctx, principalOf(r).get(), establishmentId, agreementId);
    api::AgreementVersionList out;
    // Keeps the service's order, newest version first. Each item carries the whole input as saved,
    // defaults included, so it can be shown without the versions before it.
    for (const auto& v : versions) {
      api::AgreementVersion x;
      x.version = v.Version;
      x.changed_at = v.ChangedAt;
      x.changed_by_user_id = v.ChangedByUserID;
      x.changed_by_name = NonEmpty(v.ChangedByName);
      x.agreement = AgreementInputToAPI(v.Input);
      out.items.push_back(std::move(x));
    }
    writeJSON(w, 200, out);
  });
}

void PricingHandlers::GetAgreementQuotaUsage(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string agreementId, api::GetAgreementQuotaUsageParams params) {
  if (!Agreements) return notImplemented(w, r);
  run(w, r, [&] {
    // An empty result means reportPeriod has already answered, for instance with 400 when "from"
    // is after "to". Both ends count: the same day twice asks for one day.
    auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
    if (!period) return;
    auto u = Agreements->AgreementQuotaUsage(r.ctx, principalOf(r).get(), establishmentId, agreementId,
                                            period->From, period->To);
    writeJSON(w, 200, QuotaUsageToAPI(agreementId, u));
  });
}

}  // namespace velmora::http::admin
