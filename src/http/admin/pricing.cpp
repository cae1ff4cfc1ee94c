// Price rules, fixed-duration prices, promo codes and booking policies from the panel.
#include "http/admin/pricing.h"

#include "domain/pricing/decimal.h"
#include "domain/pricingcfg/service.h"
#include "http/admin/pricing_handlers.h"

namespace velmora::http::admin {

namespace {

// The tests compare this text word for word, so a change here needs the same change there.
constexpr char kBadDecimal[] = "Numero decimale non valido (es. \"1.2\").";

// An absent value becomes the empty string: the list filters pass it on for a parameter that was
// not given, and pcActionToAPI leaves out an empty per.
template <class T>
std::string TextOf(const std::optional<T>& v) {
  return v ? std::string(v->Value()) : std::string();
}

// Carries a record into another of the same JSON shape; a failure is the given field error.
template <class Dst>
Dst Carried(const Json& source, const char* field, const char* message) {
  // The conversion signals a wrong shape or value by throwing, so it has to stay inside the try.
  // Without the catch the caller would get an exception that names no field.
  try {
    return source.get<Dst>();
  } catch (const std::exception&) {
    // The text of the caught exception is dropped; the client gets just the field and message the
    // caller chose.
    throw configerr::Invalid(field, message);
  }
}

// Stored values are shown as they are, also one the API would no longer take in a body.
template <class Dst>
Dst CarriedBack(const Json& source) {
  // Declared outside the try so that the members ReadJSON filled before it threw are still there
  // to return.
  Dst out;
  try {
    // MemberFaultsError is the one exception swallowed here; any other still leaves the function
    // and fails the request.
    api::ReadJSON(source, out);
  } catch (const api::MemberFaultsError&) {  // keep what was read
  }
  return out;
}

// Create and update share this converter, so a field left out of a PUT gets the default below and
// not the value stored before: a rule that was inactive is sent to the service as active unless
// the body says "active":false.
pricingcfg::RuleInput RuleInputFromAPI(const api::PriceRuleInput& b) {
  pricingcfg::RuleInput in;
  in.SeasonID = b.season_id;
  in.Name = b.name;
  in.TargetType = std::string(b.target_type.Value());
  in.Stage = std::string(b.stage.Value());
  // A missing list and an empty one become the same empty vector, and PriceRuleToAPI leaves
  // target_ids out for both.
  in.TargetIDs = b.target_ids.value_or(std::vector<std::string>{});
  // Conditions are converted before the action and each converter throws at its first fault, so a
  // body with both wrong reports the conditions alone.
  in.Conditions = pcConditionsFromAPI(b.conditions);
  in.Action = pcActionFromAPI(b.action);
  in.Priority = b.priority.value_or(0);
  in.Stackable = b.stackable.value_or(false);
  in.Active = b.active.value_or(true);
  return in;
}

pricingcfg::FixedPriceInput FixedInputFromAPI(const api::FixedPriceInput& b) {
  // The values are matched to the members by position, so their order must follow the declaration
  // of FixedPriceInput. Two neighbours of the same type could be swapped without a compile error.
  return pricingcfg::FixedPriceInput{b.season_id,        b.pack_id,        std::string(b.formula.Value()),
                                     b.price_category, b.rate_period_code, b.amount};
}

// Shared by create and update in the same way as the rule converter: absent optional fields are
// sent as defaults, not taken from the stored code.
pricingcfg::PromoCodeInput PromoInputFromAPI(const api::PromoCodeInput& b) {
  pricingcfg::PromoCodeInput in;
  in.Code = b.code;
  // An absent description turns into an empty text, and the answer then shows "" and not a missing
  // member.
  in.Description = b.description.value_or("");
  in.Conditions = pcConditionsFromAPI(b.conditions);
  in.Action = pcActionFromAPI(b.action);
  in.ValidFrom = b.valid_from;
  in.ValidTo = b.valid_to;
  // The limits are passed on as optionals, with no default, because absent and 0 differ: without
  // max_uses the code has no limit to show, while a max_uses of 0 is refused by the service.
  in.MaxUses = b.max_uses;
  in.MaxUsesPerCustomer = b.max_uses_per_customer;
  in.Stackable = b.stackable.value_or(false);
  in.Active = b.active.value_or(true);
  return in;
}

pricingcfg::PolicyInput PolicyInputFromAPI(const api::BookingPolicyInput& b) {
  pricingcfg::PolicyInput in;
  in.SeasonID = b.season_id;
  in.Name = b.name;
  // The typed body is written to JSON and read into the domain type, so the two types need only
  // agree on member names and shapes. Scope goes first; if it fails, the rules are not looked at
  // and just the scope error is reported.
  in.Scope = Carried<policy::Scope>(api::WriteJSON(b.scope), "scope", "Ambito non valido.");
  in.Rules = Carried<policy::Rules>(api::WriteJSON(b.rules), "rules", "Regole non valide.");
  in.Priority = b.priority.value_or(0);
  in.Active = b.active.value_or(true);
  return in;
}

}  // namespace

api::PriceConditions pcConditionsToAPI(const pricing::Conditions& c) {
  // Goes through the lenient reader and not Carried, so a stored member the contract type refuses
  // does not make the whole record unreadable.
  return CarriedBack<api::PriceConditions>(Json(c));
}

// Absent text gives nullopt and is no error, while an empty string is parsed and refused like any
// other malformed number. Callers can so tell "not sent" from "sent badly".
std::optional<pricing::Decimal> pcDecimalFromAPI(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    // The value is kept, not the spelling: "1.50" is accepted here and shown as "1.5" when
    // pcActionToAPI writes it.
    return pricing::ParseDecimal(*text);
  } catch (const std::exception&) {
    throw configerr::Invalid(std::string(field), kBadDecimal);
  }
}

// Absent conditions give a default Conditions, which the answers show as an empty object.
pricing::Conditions pcConditionsFromAPI(const std::optional<api::PriceConditions>& c) {
  if (!c) return {};
  return Carried<pricing::Conditions>(api::WriteJSON(*c), "conditions", "Condizioni non valide.");
}

pricing::Action pcActionFromAPI(const api::PriceAction& a) {
  // Only add may take a negative amount: a price set or taken off cannot be below zero.
  if ((a.type == "set" || a.type == "amount_off") && a.amount.value_or(0) < 0) {
    throw configerr::Invalid("action.amount", api::kNegativeMoney);
  }
  pricing::Action out;
  out.Type = std::string(a.type.Value());
  // Zero stands for "not sent" from here on, as for every and free below; pcActionToAPI relies on
  // it to leave these members out.
  out.Amount = a.amount.value_or(0);
  // A malformed factor throws here, so percent is not parsed; swapping the two lines changes which
  // error the client sees when both are wrong.
  out.Factor = pcDecimalFromAPI("action.factor", a.factor);
  out.Percent = pcDecimalFromAPI("action.percent", a.percent);
  out.Per = TextOf(a.per);
  out.Every = a.every.value_or(0);
  out.Free = a.free.value_or(0);
  return out;
}

// Writes back only what carries a value, so the answer can be shorter than the body that was sent:
// type "multiply" with factor "1.50", amount 0, every 0 and an empty per comes back as type and
// factor "1.5".
api::PriceAction pcActionToAPI(const pricing::Action& a) {
  api::PriceAction out;
  out.type = api::PriceActionType(a.Type);
  // A "set" to 0 is also shown without amount; sending that answer back reads the missing amount
  // as 0 again, so nothing is lost on the round trip.
  if (a.Amount != 0) out.amount = a.Amount;
  // Tests whether a factor is present, not its value, so a factor of zero is still shown, unlike
  // the plain numbers around it.
  if (a.Factor) out.factor = a.Factor->String();
  if (a.Percent) out.percent = a.Percent->String();
  if (!a.Per.empty()) out.per = api::AmountPer(a.Per);
  if (a.Every != 0) out.every = static_cast<int>(a.Every);
  if (a.Free != 0) out.free = static_cast<int>(a.Free);
  return out;
}

// Used for single answers and as the row converter of the list, so both show a rule in the same
// form.
api::PriceRule PriceRuleToAPI(const pricingcfg::PriceRule& r) {
  api::PriceRule out;
  out.id = r.ID;
  out.season_id = r.SeasonID;
  out.name = r.Name;
  out.target_type = api::PriceTargetType(r.TargetType);
  if (!r.TargetIDs.empty()) out.target_ids = r.TargetIDs;
  out.conditions = pcConditionsToAPI(r.Conditions);
  out.action = pcActionToAPI(r.Action);
  out.priority = r.Priority;
  out.stage = api::PriceStage(r.Stage);
  out.stackable = r.Stackable;
  out.active = r.Active;
  // Set on the server and absent from the input converter; the tests expect it to grow when a rule
  // is updated.
  out.seq = r.Seq;
  out.version = r.Version;
  out.created_at = r.CreatedAt;
  out.updated_at = r.UpdatedAt;
  return out;
}

// Takes the store row itself, where the other three converters take pricingcfg types. Members are
// copied one by one, so a new column stays out of the answer until it is assigned here.
api::FixedPrice FixedPriceToAPI(const store::FixedDurationPrice& f) {
  api::FixedPrice out;
  out.id = f.ID;
  out.season_id = f.SeasonID;
  out.pack_id = f.PackID;
  out.formula = api::FixedFormula(f.Formula);
  out.price_category = f.PriceCategory;
  out.rate_period_code = f.RatePeriodCode;
  out.amount = f.Amount;
  out.version = f.Version;
  out.created_at = f.CreatedAt;
  out.updated_at = f.UpdatedAt;
  return out;
}

api::PromoCode PromoCodeToAPI(const pricingcfg::PromoCode& c) {
  api::PromoCode out;
  out.id = c.ID;
  out.code = c.Code;
  out.description = c.Description;
  out.action = pcActionToAPI(c.Action);
  out.conditions = pcConditionsToAPI(c.Conditions);
  out.valid_from = c.ValidFrom;
  out.valid_to = c.ValidTo;
  // Stays absent when the code has no limit, so the client can tell "unlimited" from a number.
  out.max_uses = c.MaxUses;
  out.max_uses_per_customer = c.MaxUsesPerCustomer;
  // The counter is shown but has no place in PromoInputFromAPI, so a client cannot set it through
  // a write.
  out.uses = c.Uses;
  out.stackable = c.Stackable;
  out.active = c.Active;
  out.version = c.Version;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  return out;
}

api::BookingPolicy PolicyToAPI(const pricingcfg::Policy& p) {
  api::BookingPolicy out;
  out.id = p.ID;
  out.season_id = p.SeasonID;
  out.name = p.Name;
  // Scope and rules are read back leniently for the same reason as the price conditions: a policy
  // saved earlier must still be listed.
  out.scope = CarriedBack<api::PolicyScope>(Json(p.Scope));
  out.rules = CarriedBack<api::PolicyRules>(Json(p.Rules));
  out.priority = p.Priority;
  out.active = p.Active;
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

// ---- Price rules --------------------------------------------------------------------------

void PricingHandlers::ListPriceRules(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListPriceRulesParams params) {
  // The converters and services report failures by throwing, so all the work, parameter parsing
  // included, has to sit inside run; this is how a malformed decimal ends up as a 400 answer.
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // Absent filters become empty strings, so "?season_id=" and no season_id at all reach the
    // service as the same filter.
    pricingcfg::RuleListFilter filter{params.SeasonId.value_or(""), TextOf(params.Stage), TextOf(params.TargetType)};
    auto page = Pricing->ListRules(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, filter);
    // PriceRuleToAPI is handed over as the converter for the rows, and the page type is chosen by
    // the template argument.
    writeJSON(w, 200, listPage<api::PriceRuleList>(page, PriceRuleToAPI));
  });
}

void PricingHandlers::CreatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreatePriceRuleParams) {
  run(w, r, [&] {
    api::PriceRuleInput body;
    // On false the handler stops without writing anything itself, and the service is not called.
    if (!decode(w, r, body)) return;
    // The body is converted while the arguments are built, so a converter that throws does so
    // before CreateRule is entered and nothing is stored.
    auto rule = Pricing->CreateRule(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                    RuleInputFromAPI(body));
    // The version goes out beside the body; a first record answers with ETag "1", which the client
    // can send back in If-Match.
    writeVersioned(w, 201, rule.Version, PriceRuleToAPI(rule));
  });
}

void PricingHandlers::GetPriceRule(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string priceRuleId) {
  run(w, r, [&] {
    auto rule = Pricing->GetRule(r.ctx, principalOf(r).get(), establishmentId, priceRuleId);
    // Reading gives the version an update or delete can later be tied to.
    writeVersioned(w, 200, rule.Version, PriceRuleToAPI(rule));
  });
}

void PricingHandlers::UpdatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string priceRuleId, api::UpdatePriceRuleParams params) {
  run(w, r, [&] {
    // The header is handled before the body, so of two faults the one in the header is met first.
    // A request without the header is still carried out, as an unconditional write.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PriceRuleInput body;
    if (!decode(w, r, body)) return;
    // The version check is left to the service, which gets if_match with the new values. A stale
    // one is answered with 412 and the current version, so the client can reload and try again.
    auto rule = Pricing->UpdateRule(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                    priceRuleId, if_match, RuleInputFromAPI(body));
    writeVersioned(w, 200, rule.Version, PriceRuleToAPI(rule));
  });
}

void PricingHandlers::DeletePriceRule(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string priceRuleId, api::DeletePriceRuleParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Pricing->DeleteRule(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, priceRuleId, if_match);
    // Reached only when DeleteRule did not throw; deleting the same rule twice gives 204 and then
    // "not_found".
    w.WriteHeader(204);
  });
}

// ---- Fixed-duration prices ----------------------------------------------------------------

void PricingHandlers::ListFixedPrices(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::ListFixedPricesParams params) {
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // Filled by position, season first and pack second; both are texts, so a swap would compile
    // and filter on the wrong ids.
    pricingcfg::FixedPriceListFilter filter{params.SeasonId.value_or(""), params.PackId.value_or("")};
    auto page =
        Pricing->ListFixedPrices(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, filter);
    writeJSON(w, 200, listPage<api::FixedPriceList>(page, FixedPriceToAPI));
  });
}

void PricingHandlers::CreateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::CreateFixedPriceParams) {
  run(w, r, [&] {
    api::FixedPriceInput body;
    if (!decode(w, r, body)) return;
    // A second price for the same season, pack, formula, category and period makes the service
    // throw, and the request ends as a 409 conflict.
    auto f = Pricing->CreateFixedPrice(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       FixedInputFromAPI(body));
    writeVersioned(w, 201, f.Version, FixedPriceToAPI(f));
  });
}

void PricingHandlers::GetFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                                    std::string fixedPriceId) {
  run(w, r, [&] {
    auto f = Pricing->GetFixedPrice(r.ctx, principalOf(r).get(), establishmentId, fixedPriceId);
    writeVersioned(w, 200, f.Version, FixedPriceToAPI(f));
  });
}

void PricingHandlers::UpdateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string fixedPriceId, api::UpdateFixedPriceParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::FixedPriceInput body;
    if (!decode(w, r, body)) return;
    // Replaces the whole price: an optional rate_period_code left out of the body is passed on as
    // absent.
    auto f = Pricing->UpdateFixedPrice(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       fixedPriceId, if_match, FixedInputFromAPI(body));
    writeVersioned(w, 200, f.Version, FixedPriceToAPI(f));
  });
}

void PricingHandlers::DeleteFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string fixedPriceId, api::DeleteFixedPriceParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // With an If-Match the delete goes through only for a matching version, so a price changed in
    // the meantime is not removed by mistake.
    Pricing->DeleteFixedPrice(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, fixedPriceId,
                              if_match);
    w.WriteHeader(204);
  });
}

// ---- Promo codes --------------------------------------------------------------------------

void PricingHandlers::ListPromoCodes(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListPromoCodesParams params) {
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // Active is passed on as an optional, because absent means both kinds while false asks for the
    // inactive codes alone. A default here would hide some codes from a plain list.
    auto page = Pricing->ListPromoCodes(r.ctx, principalOf(r).get(), establishmentId, params.Active,
                                        listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::PromoCodeList>(page, PromoCodeToAPI));
  });
}

void PricingHandlers::CreatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreatePromoCodeParams) {
  run(w, r, [&] {
    api::PromoCodeInput body;
    if (!decode(w, r, body)) return;
    auto c = Pricing->CreatePromoCode(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      PromoInputFromAPI(body));
    writeVersioned(w, 201, c.Version, PromoCodeToAPI(c));
  });
}

void PricingHandlers::GetPromoCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string promoCodeId) {
  run(w, r, [&] {
    auto c = Pricing->GetPromoCode(r.ctx, principalOf(r).get(), establishmentId, promoCodeId);
    writeVersioned(w, 200, c.Version, PromoCodeToAPI(c));
  });
}

void PricingHandlers::UpdatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string promoCodeId, api::UpdatePromoCodeParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PromoCodeInput body;
    if (!decode(w, r, body)) return;
    // The service compares the new limit with the uses so far: with 4 uses, max_uses 3 is refused
    // and 4 is accepted.
    auto c = Pricing->UpdatePromoCode(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      promoCodeId, if_match, PromoInputFromAPI(body));
    writeVersioned(w, 200, c.Version, PromoCodeToAPI(c));
  });
}

void PricingHandlers::DeletePromoCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string promoCodeId, api::DeletePromoCodeParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // An If-Match of "*" deletes whatever the current version is, while an outdated number gives
    // 412.
    Pricing->DeletePromoCode(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, promoCodeId,
                             if_match);
    w.WriteHeader(204);
  });
}

// ---- Booking policies ---------------------------------------------------------------------

void PricingHandlers::ListPolicies(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::ListPoliciesParams params) {
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The policy service takes the season as a plain text and wants the limit before the cursor,
    // the reverse of the price lists above.
    auto page = Policies->List(r.ctx, principalOf(r).get(), establishmentId, params.SeasonId.value_or(""), limit,
                               listCursor(params.Cursor));
    writeJSON(w, 200, listPage<api::BookingPolicyList>(page, PolicyToAPI));
  });
}

void PricingHandlers::CreatePolicy(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::CreatePolicyParams) {
  run(w, r, [&] {
    api::BookingPolicyInput body;
    if (!decode(w, r, body)) return;
    // Scope and rules are checked twice: for their shape in the converter, then in the service,
    // which also looks up the packs they name.
    auto p = Policies->Create(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                              PolicyInputFromAPI(body));
    writeVersioned(w, 201, p.Version, PolicyToAPI(p));
  });
}

void PricingHandlers::GetPolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId) {
  run(w, r, [&] {
    auto p = Policies->Get(r.ctx, principalOf(r).get(), establishmentId, policyId);
    writeVersioned(w, 200, p.Version, PolicyToAPI(p));
  });
}

void PricingHandlers::UpdatePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                                   api::UpdatePolicyParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::BookingPolicyInput body;
    if (!decode(w, r, body)) return;
    // Scope and rules are replaced as a whole, not merged, so members missing from the body
    // disappear from the policy.
    auto p = Policies->Update(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, policyId,
                              if_match, PolicyInputFromAPI(body));
    writeVersioned(w, 200, p.Version, PolicyToAPI(p));
  });
}

void PricingHandlers::DeletePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                                   api::DeletePolicyParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // A policy id that is already gone makes this throw, so the 204 below is not sent for it.
    Policies->Delete(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, policyId, if_match);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
