// An establishment's calendar from the panel: seasons, their rate periods and closure days, and a
// season copied with its prices.
#include "http/admin/seasons.h"

#include <optional>
#include <string>
#include <vector>

#include "domain/season/service.h"
#include "domain/pricingcfg/service.h"
#include "http/admin/seasons_handlers.h"

namespace velmora::http::admin {

namespace {

// ListBound adds this for a text that does not parse as a day. A real day outside the accepted
// span gets a different sentence, and the tests compare both word for word.
constexpr char kBadDate[] = "Data non valida (AAAA-MM-GG).";

// Serves both create and update: create passes std::nullopt for if_match, as there is no earlier
// version to compare with, and update passes the parsed header. The request must carry its info
// record, since the pointer is dereferenced without a check.
season::SeasonInput SeasonFromAPI(const api::SeasonInput& b, std::optional<std::int64_t> if_match,
                                  const Request& r) {
  season::SeasonInput in;
  in.Year = b.year;
  in.OpensOn = b.opens_on;
  in.ClosesOn = b.closes_on;
  // Set only when the body has a status, so the service can tell "left out" from a value. The
  // tests show the effect: a new season becomes "draft", and an update without it keeps "active".
  if (b.status) in.Status = std::string(b.status->Value());
  in.IfMatch = if_match;
  in.IP = requestInfo(r)->ClientIP;
  return in;
}

season::RatePeriodInput RatePeriodFromAPI(const api::RatePeriodInput& b, std::optional<std::int64_t> if_match,
                                          const Request& r) {
  season::RatePeriodInput in;
  in.SeasonID = b.season_id;
  in.Code = b.code;
  in.Name = b.name;
  // Absent and empty are the same from here on, so an update without a colour clears the stored
  // one. Status in a season works the other way and is kept.
  in.Color = b.color.value_or("");
  in.Ranges.reserve(b.ranges.size());
  // Ranges go on in the order the client sent them. Neither sorting nor the overlap and season
  // checks happen here.
  for (const auto& range : b.ranges) in.Ranges.push_back(store::DateRange{range.from, range.to});
  // Passed on as the body has it, with no default put in here; the tests create two periods
  // without it in one season and read back 0 and 1.
  in.SortOrder = b.sort_order;
  in.IfMatch = if_match;
  in.IP = requestInfo(r)->ClientIP;
  return in;
}

season::ClosureDayInput ClosureDayFromAPI(const api::ClosureDayInput& b, std::optional<std::int64_t> if_match,
                                          const Request& r) {
  season::ClosureDayInput in;
  in.Date = b.date;
  in.Slots.reserve(b.slots.size());
  // Order and duplicates survive this step: ["PM","AM","PM"] leaves as three entries, although the
  // tests read back ["AM","PM"].
  for (const auto& s : b.slots) in.Slots.emplace_back(s.Value());
  // As with a period's colour, leaving the reason out of an update sends an empty text and not
  // "keep the old one".
  in.Reason = b.reason.value_or("");
  in.IfMatch = if_match;
  in.IP = requestInfo(r)->ClientIP;
  return in;
}

// An optional list bound: the empty day when absent; a text not of the form "YYYY-MM-DD", or a
// day outside the accepted ones, adds its field error.
calendar::Date ListBound(const std::optional<std::string>& text, const char* field,
                         configerr::ValidationError& errs) {
  // An absent bound and a refused one return the same empty day. Only errs tells them apart, so
  // the caller must look at errs before it uses the result.
  if (!text) return {};
  auto d = calendar::Date::TryParse(*text);
  if (!d) {
    errs.Add(field, kBadDate);
    return {};
  }
  // Parsing alone is not enough: 0000-01-01 is well formed and gets this far, but lies before the
  // first accepted day. Both ends belong to the span, so 1900-01-01 and 2200-12-31 pass.
  if (!calendar::kAcceptedDays.Contains(*d)) {
    // The span's own text goes into the sentence, so the message follows the constant if the
    // accepted days change.
    errs.Add(field, "Data fuori dall'intervallo ammesso, " + calendar::kAcceptedDays.Italian() + ".");
    return {};
  }
  return *d;
}

}  // namespace

// Has external linkage because other answers embed a season; CopySeason below uses it too. Of the
// three converters here it is the one that also gives the establishment's id.
api::Season SeasonToAPI(const store::Season& s) {
  api::Season out;
  out.id = s.ID;
  out.establishment_id = s.EstablishmentID;
  out.year = s.Year;
  out.opens_on = s.OpensOn;
  out.closes_on = s.ClosesOn;
  out.status = api::SeasonStatus(s.Status);
  out.version = s.Version;
  // Instants are system_clock time points, written in UTC.
  out.created_at = s.CreatedAt;
  out.updated_at = s.UpdatedAt;
  return out;
}

// Leaves out the establishment's id, and the tests check that it is absent from the answer. Ranges
// keep the order of the stored row.
api::RatePeriod RatePeriodToAPI(const store::RatePeriod& p) {
  api::RatePeriod out;
  out.id = p.ID;
  out.season_id = p.SeasonID;
  out.code = p.Code;
  out.name = p.Name;
  out.color = p.Color;
  out.ranges.reserve(p.Ranges.size());
  for (const auto& r : p.Ranges) out.ranges.push_back(api::DateRange{.from = r.From, .to = r.To});
  out.sort_order = p.SortOrder;
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

// Leaves out the establishment's id as the rate period does. Each stored slot text is wrapped in
// the API's slot type.
api::ClosureDay ClosureDayToAPI(const store::ClosureDay& c) {
  api::ClosureDay out;
  out.id = c.ID;
  out.date = c.Date;
  out.reason = c.Reason;
  out.slots.reserve(c.Slots.size());
  for (const auto& s : c.Slots) out.slots.emplace_back(s);
  out.version = c.Version;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  return out;
}

// ---- Seasons ------------------------------------------------------------------------------

void SeasonsHandlers::ListSeasons(ResponseWriter& w, Request& r, std::string establishmentId,
                                  api::ListSeasonsParams params) {
  // Tested before anything of the request is read, so an absent service answers 501 even when the
  // header, the query or the body is malformed. The other handlers that use Seasons start with the
  // same guard.
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The cursor comes before the limit here, while ListRatePeriods takes them the other way
    // round.
    auto page = Seasons->ListSeasons(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    // listPage turns each row of the page into its API form through the given converter. The
    // answer has no version, and so no ETag: versions belong to single rows.
    writeJSON(w, 200, listPage<api::SeasonList>(page, SeasonToAPI));
  });
}

void SeasonsHandlers::CreateSeason(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::CreateSeasonParams) {
  // The params argument has no name because nothing in it is used: a creation has no earlier
  // version to match.
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    api::SeasonInput body;
    // On false the handler just leaves, so nothing may be written after this point: the refusal of
    // the body is decode's work.
    if (!decode(w, r, body)) return;
    auto s = Seasons->CreateSeason(r.ctx, principalOf(r).get(), establishmentId, SeasonFromAPI(body, std::nullopt, r));
    // The version goes out twice, as the ETag header and inside the body. A client sends the
    // header's value back as If-Match on its next write.
    writeVersioned(w, 201, s.Version, SeasonToAPI(s));
  });
}

void SeasonsHandlers::GetSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Seasons->GetSeason(r.ctx, principalOf(r).get(), establishmentId, seasonId);
    writeVersioned(w, 200, s.Version, SeasonToAPI(s));
  });
}

void SeasonsHandlers::UpdateSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                                   api::UpdateSeasonParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body, so a malformed header is refused first. An absent header and "*"
    // both let the write through whatever the current version is; the tests cover each.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::SeasonInput body;
    if (!decode(w, r, body)) return;
    // For an update the expected version travels inside the input struct. The delete calls take it
    // as an argument of their own.
    auto s = Seasons->UpdateSeason(r.ctx, principalOf(r).get(), establishmentId, seasonId,
                                   SeasonFromAPI(body, if_match, r));
    writeVersioned(w, 200, s.Version, SeasonToAPI(s));
  });
}

void SeasonsHandlers::DeleteSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                                   api::DeleteSeasonParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Seasons->DeleteSeason(r.ctx, principalOf(r).get(), establishmentId, seasonId, if_match, requestInfo(r)->ClientIP);
    // Written only after the service has returned. If the call throws, no status has been sent yet
    // and the error can still become the answer.
    w.WriteHeader(204);
  });
}

// ---- Rate periods -------------------------------------------------------------------------

void SeasonsHandlers::ListRatePeriods(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::ListRatePeriodsParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // Without a season_id the filter is empty and the periods of all the establishment's seasons
    // are listed. Mind the order of the last two arguments: limit first, then cursor, unlike the
    // two other lists.
    auto page = Seasons->ListRatePeriods(r.ctx, principalOf(r).get(), establishmentId, params.SeasonId.value_or(""),
                                         limit, listCursor(params.Cursor));
    writeJSON(w, 200, listPage<api::RatePeriodList>(page, RatePeriodToAPI));
  });
}

void SeasonsHandlers::CreateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::CreateRatePeriodParams) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    api::RatePeriodInput body;
    if (!decode(w, r, body)) return;
    auto p = Seasons->CreateRatePeriod(r.ctx, principalOf(r).get(), establishmentId,
                                       RatePeriodFromAPI(body, std::nullopt, r));
    writeVersioned(w, 201, p.Version, RatePeriodToAPI(p));
  });
}

void SeasonsHandlers::GetRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                                    std::string ratePeriodId) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto p = Seasons->GetRatePeriod(r.ctx, principalOf(r).get(), establishmentId, ratePeriodId);
    writeVersioned(w, 200, p.Version, RatePeriodToAPI(p));
  });
}

void SeasonsHandlers::UpdateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string ratePeriodId, api::UpdateRatePeriodParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::RatePeriodInput body;
    if (!decode(w, r, body)) return;
    // The body names the season again, so an update can also move the period: the tests move one
    // from 2026 to 2027.
    auto p = Seasons->UpdateRatePeriod(r.ctx, principalOf(r).get(), establishmentId, ratePeriodId,
                                       RatePeriodFromAPI(body, if_match, r));
    writeVersioned(w, 200, p.Version, RatePeriodToAPI(p));
  });
}

void SeasonsHandlers::DeleteRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string ratePeriodId, api::DeleteRatePeriodParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Seasons->DeleteRatePeriod(r.ctx, principalOf(r).get(), establishmentId, ratePeriodId, if_match,
                              requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

// ---- Closure days -------------------------------------------------------------------------

void SeasonsHandlers::ListClosureDays(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::ListClosureDaysParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    // The limit is checked before the bounds and on its own: "?limit=0&from=nope" reports the
    // limit alone.
    const int limit = listLimit(params.Limit);
    // Collects the errors of both bounds so that one answer names them together:
    // "?to=ieri&from=domani" gives one for from and one for to, in this order whatever the query's
    // order.
    configerr::ValidationError errs;
    auto from = ListBound(params.From, "from", errs);
    auto to = ListBound(params.To, "to", errs);
    // Has to stand before the service call. A refused bound came back as the empty day, which the
    // service would take for "no bound" and so list too much.
    errs.ThrowIfAny();
    // That from does not come after to is not checked here; the tests expect such a pair to be
    // refused with an error on "to".
    auto page = Seasons->ListClosureDays(r.ctx, principalOf(r).get(), establishmentId, from, to,
                                         listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::ClosureDayList>(page, ClosureDayToAPI));
  });
}

void SeasonsHandlers::CreateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::CreateClosureDayParams) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    api::ClosureDayInput body;
    if (!decode(w, r, body)) return;
    auto c = Seasons->CreateClosureDay(r.ctx, principalOf(r).get(), establishmentId,
                                       ClosureDayFromAPI(body, std::nullopt, r));
    writeVersioned(w, 201, c.Version, ClosureDayToAPI(c));
  });
}

void SeasonsHandlers::GetClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                                    std::string closureDayId) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto c = Seasons->GetClosureDay(r.ctx, principalOf(r).get(), establishmentId, closureDayId);
    writeVersioned(w, 200, c.Version, ClosureDayToAPI(c));
  });
}

void SeasonsHandlers::UpdateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string closureDayId, api::UpdateClosureDayParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::ClosureDayInput body;
    if (!decode(w, r, body)) return;
    auto c = Seasons->UpdateClosureDay(r.ctx, principalOf(r).get(), establishmentId, closureDayId,
                                       ClosureDayFromAPI(body, if_match, r));
    writeVersioned(w, 200, c.Version, ClosureDayToAPI(c));
  });
}

void SeasonsHandlers::DeleteClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string closureDayId, api::DeleteClosureDayParams params) {
  if (!Seasons) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Seasons->DeleteClosureDay(r.ctx, principalOf(r).get(), establishmentId, closureDayId, if_match,
                              requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

// Works through Pricing and not Seasons, as prices are copied along with the calendar. Pricing is
// a required service, which is why the guard of the other handlers is missing.
void SeasonsHandlers::CopySeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                                 api::CopySeasonParams) {
  run(w, r, [&] {
    api::SeasonCopyRequest body;
    if (!decode(w, r, body)) return;
    // Filled by position, so the order must follow the struct's fields; two swapped flags would
    // still compile. A flag left out counts as true: a body with just the year and the two days
    // copies periods, rules, fixed prices and policies.
    pricingcfg::CopySeasonInput in{body.target_year,
                                   body.opens_on,
                                   body.closes_on,
                                   body.include_rate_periods.value_or(true),
                                   body.include_price_rules.value_or(true),
                                   body.include_fixed_prices.value_or(true),
                                   body.include_policies.value_or(true)};
    // Here the client's address comes before the ids, while the deletes above pass it last.
    auto c = Pricing->CopySeason(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, seasonId, in);
    // Also filled by position, in the order of the API type's fields. The new season's version is
    // found only inside the embedded season, as writeJSON is given none for a header.
    writeJSON(w, 201, api::SeasonCopyResult{c.FixedPrices, c.Policies, c.PriceRules, c.RatePeriods,
                                            SeasonToAPI(c.Season), c.Warnings});
  });
}

}  // namespace velmora::http::admin
