/*
 * Manages the seasons, rate periods and closure days of an establishment: reading, creating,
 * updating, deleting, and copying a season into another year. A public method first authorizes the
 * caller, with one permission for reads and another for writes, and hands the resulting scope to
 * the store calls that follow. Writes run inside Run and a store transaction, which also takes the
 * audit entry and, for seasons and rate periods, a pricing event, so they commit or roll back
 * together. Updates and deletes check the caller's version first and then write conditionally on
 * the version just read. Rate-period creates and updates share a season lock with season updates,
 * because period ranges must stay inside the season's dates and must not overlap each other.
 * Validators gather field errors in a ValidationError, which has to be thrown before the
 * normalized values are used.
 */
#include "core/freetext.h"
#include "domain/season/service.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/event/records.h"
#include "domain/establishment/validate.h"
#include "domain/pricing/shift.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/establishments.h"
#include "store/ids.h"

namespace velmora::season {

namespace {

using configerr::ValidationError;
using nlohmann::json;
using store::DateRange;

constexpr std::string_view kStatusMsg = "Valori ammessi: draft, active, closed.";

// A zero or negative limit means "not given" and becomes 50; larger requests are capped, so 500
// becomes 200 while 120 stays 120.
int NormLimit(int limit) { return limit <= 0 ? 50 : std::min(limit, 200); }

// Status moves one step at a time between draft, active and closed: a draft cannot be closed
// directly, and a closed season reaches draft only by way of active. An unchanged status returns
// false here, so callers must compare the two before asking.
bool Allowed(std::string_view from, std::string_view to) {
  return (from == "draft" && to == "active") || (from == "active" && (to == "draft" || to == "closed")) ||
         (from == "closed" && to == "active");
}

// Lists the errors that Run leaves untouched because callers tell them apart by kind. A new error
// kind that callers need to receive without the added prefix has to be added here.
bool PassThrough(const std::exception_ptr& e) {
  return errors::Is(e, configerr::ErrValidationFailed) || errors::Is(e, configerr::ErrConfigConflict) ||
         errors::Is(e, configerr::ErrVersionConflict) || errors::Is(e, store::ErrNotFound) ||
         errors::Is(e, store::ErrInvalidCursor) || errors::Is(e, auth::ErrForbidden) ||
         errors::Is(e, auth::ErrUnauthenticated) || errors::Is(e, auth::ErrTOTPEnrolmentRequired);
}

json RangesJSON(const std::vector<DateRange>& r) { return json(r); }

// Gives the audit form of a season. UpdateSeason calls it for the old and the new row, so both
// sides of the entry carry the same keys and can be compared field by field.
json SeasonDiff(const store::Season& s) {
  return json{{"year", s.Year}, {"opens_on", s.OpensOn.String()}, {"closes_on", s.ClosesOn.String()}, {"status", s.Status}};
}
json PeriodDiff(const store::RatePeriod& r) {
  return json{{"season_id", r.SeasonID}, {"code", r.Code}, {"ranges", RangesJSON(r.Ranges)}};
}
json ClosureDiff(const store::ClosureDay& c) {
  return json{{"date", c.Date.String()}, {"slots", c.Slots}, {"reason", c.Reason}};
}
// Both sides are taken by value and moved in, so callers can pass freshly built diffs without a
// copy. The version is the one after the write.
json UpdateDiff(json from, json to, std::int64_t version) {
  return json{{"from", std::move(from)}, {"to", std::move(to)}, {"version", version}};
}

// The re-read after a versioned write changed nothing: gone, or changed meanwhile.
template <class Get>
[[noreturn]] void Conflict(Get get) {
  // If the row no longer exists, the error thrown by get() itself leaves from here; otherwise the
  // caller learns the version now stored. Either way the function does not return, which lets
  // callers go on as if the write had succeeded.
  throw configerr::VersionConflictError(get().Version);
}


// Accepts 1 to 32 characters, starting with a lowercase ASCII letter or a digit: "alta-1" passes,
// while "-alta" and "Alta" do not. The test compares character ranges directly and so does not
// depend on the process locale. The empty check has to come before c[0] is read.
bool ValidCode(std::string_view c) {
  auto ok = [](char x) { return (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9'); };
  if (c.empty() || c.size() > 32 || !ok(c[0])) return false;
  return std::all_of(c.begin(), c.end(), [&](char x) { return ok(x) || x == '_' || x == '-'; });
}

}  // namespace

bool Valid(std::string_view status) { return status == "draft" || status == "active" || status == "closed"; }

// ---- the frame ----

store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  // Public methods call this before entering Run, so an authorization failure reaches the caller
  // without the "season: ..." prefix.
  return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
}

// Writes the audit entry through the querier it is given. Callers pass their open transaction, so
// that the entry belongs to the same unit of work as the change it describes.
void Service::Record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id, json diff) const {
  deps_.Audit->Record(ctx, q,
                      audit::Entry{scope.ID(), auth::AuditActor(p, ip), std::string(action), std::string(entity_type),
                                   std::string(entity_id), std::move(diff)});
}

// Queues the event through the same querier as the change itself, so callers must pass their
// transaction. For a season, entity_id and season_id are the same; for a rate period, season_id
// names the season it belongs to after the change.
void Service::PricingChanged(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view entity, std::string_view entity_id, std::string_view season_id,
                             std::string_view change) const {
  event::ConfigChange c;
  c.Entity = std::string(entity);
  c.EntityID = std::string(entity_id);
  c.Change = std::string(change);
  c.SeasonID = std::string(season_id);
  deps_.Outbox->Write(ctx, q, establishment::EventPricingChanged, scope.ID(), 1, c);
}

// Runs fn and wraps what it throws as "season: <op>: ..." unless callers must recognise it.
template <class F>
auto Service::Run(std::string_view op, F&& fn) const -> decltype(fn()) {
  // The return type follows fn, so the same wrapper serves reads that return a page or a row and
  // writes whose lambda returns nothing and fills a variable outside.
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    // A bare throw keeps the original exception object, so its type and fields survive. Other
    // errors gain the operation name, such as "season: create season", with the original passed
    // along as the cause.
    if (PassThrough(e)) throw;
    throw errors::Prefix(fmt::format("season: {}", op), e);
  }
}

// ---- validation ----

void ValidateSeasonDates(int year, calendar::Date opens, calendar::Date closes, ValidationError& errs) {
  // Adds every problem it finds to errs and throws nothing; the caller decides when to stop. Years
  // 2000 and 2100 are themselves allowed.
  if (year < 2000 || year > 2100) errs.Add("year", "Anno tra 2000 e 2100.");
  if (opens.IsZero()) errs.Add("opens_on", "Obbligatoria.");
  if (closes.IsZero()) errs.Add("closes_on", "Obbligatoria.");
  // The checks below compare the two dates with each other and with the year, which means nothing
  // when one is missing and already reported.
  if (opens.IsZero() || closes.IsZero()) return;
  if (opens.Year() != year) errs.Add("opens_on", "La stagione deve aprire nel suo anno.");
  if (closes.Before(opens)) {
    errs.Add("closes_on", "La chiusura non può precedere l'apertura.");
  } else if (closes.Year() > year + 1) {
    // A season may run over New Year: for 2025, opening on 1 December 2025 and closing on 31 March
    // 2026 passes, whereas closing on 1 January 2027 is refused.
    errs.Add("closes_on", "La stagione deve chiudere entro la fine dell'anno seguente.");
  }
}

// Returns one readable entry for each range that sticks out of the given dates, for use in an
// error message; an empty result means that everything fits. Both ends are inclusive, so a range
// starting on the opening day or ending on the closing day is inside.
std::vector<std::string> RangesOutside(const std::vector<store::RatePeriod>& periods, calendar::Date opens,
                                       calendar::Date closes) {
  std::vector<std::string> out;
  for (const auto& p : periods) {
    for (const auto& r : p.Ranges) {
      if (r.From.Before(opens) || r.To.After(closes)) {
        out.push_back(fmt::format("{} ({} – {})", p.Code, r.From.String(), r.To.String()));
      }
    }
  }
  return out;
}

// Takes the vector by value, so a caller can move its own in and get it back sorted. Order is by
// start and then by end, which is what the neighbour check in ValidateRatePeriod depends on.
std::vector<DateRange> SortRanges(std::vector<DateRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const DateRange& a, const DateRange& b) { return std::tie(a.From, a.To) < std::tie(b.From, b.To); });
  return ranges;
}

// Ranges include both end days, so sharing a single day counts: 1–10 June and 10–20 June overlap,
// 1–10 June and 11–20 June do not. Both arguments must have From no later than To.
bool Overlaps(const DateRange& a, const DateRange& b) { return !a.To.Before(b.From) && !b.To.Before(a.From); }

store::I18nText ValidateI18n(std::string_view field, const store::I18nText& texts, std::string_view default_locale,
                             bool required, ValidationError& errs) {
  store::I18nText out;
  for (const auto& [locale, text] : texts) {
    std::string f = fmt::format("{}.{}", field, locale);
    if (!establishment::SupportedLocale(locale)) {
      errs.Add(f, "Lingua non supportata (it, en, de, fr).");
      continue;
    }
    // Trimming comes before the length check, so surrounding blanks don't count towards the 100
    // characters. A text that is blank after trimming is dropped without an error, as if that
    // language had not been sent.
    std::string v(TrimSpace(text));
    if (v.empty()) continue;
    if (establishment::CountChars(v) > 100) {
      errs.Add(f, "Al massimo 100 caratteri.");
      continue;
    }
    if (HasControlChars(v)) {
      errs.Add(f, kControlCharsMessage);
      continue;
    }
    out[locale] = std::move(v);
  }
  // Looks at the accepted texts and not at the input, so a default-language entry holding only
  // blanks still counts as missing.
  if (required && !out.contains(std::string(default_locale))) {
    errs.Add(fmt::format("{}.{}", field, default_locale), "Obbligatorio nella lingua predefinita dello stabilimento.");
  }
  return out;
}

store::RatePeriod ValidateRatePeriod(const std::vector<store::RatePeriod>& periods, std::string_view default_locale,
                                     ValidationError& errs, store::RatePeriod c, const store::Season& season) {
  // From here on c holds the normalized form that callers store: trimmed code, cleaned names,
  // lowercase colour, sorted ranges. It is returned even when errors were added, so callers must
  // call errs.ThrowIfAny() before using it.
  c.Code = std::string(TrimSpace(c.Code));
  if (!ValidCode(c.Code)) errs.Add("code", "Usa lettere minuscole, cifre, - e _ (al massimo 32 caratteri).");
  c.Name = ValidateI18n("name", c.Name, default_locale, true, errs);
  c.Color = ToLowerASCII(TrimSpace(c.Color));
  // The colour is optional: an empty one is accepted and stored as empty.
  if (!c.Color.empty() && !establishment::ValidHexColor(c.Color)) {
    errs.Add("color", "Colore esadecimale non valido (es. #f2b134).");
  }
  if (c.Ranges.empty()) {
    errs.Add("ranges", "Indica almeno un intervallo di date.");
    return c;
  }
  // The cap also bounds the work below, where each range is compared with the ranges of the other
  // periods in the season.
  if (c.Ranges.size() > 50) {
    errs.Add("ranges", "Al massimo 50 intervalli.");
    return c;
  }
  // Set to false as soon as one range is missing a date, reversed or outside the season. The
  // overlap checks need well-formed ranges, so they are skipped in that case, after all the
  // single-range errors have been gathered.
  bool sound = true;
  for (std::size_t i = 0; i < c.Ranges.size(); ++i) {
    const auto& r = c.Ranges[i];
    std::string f = fmt::format("ranges[{}]", i);
    if (r.From.IsZero() || r.To.IsZero()) {
      errs.Add(f, "Date obbligatorie.");
    } else if (r.To.Before(r.From)) {
      errs.Add(f + ".to", "La fine non può precedere l'inizio.");
    } else if (r.From.Before(season.OpensOn) || r.To.After(season.ClosesOn)) {
      errs.Add(f, fmt::format("L'intervallo deve rientrare nella stagione ({} – {}).", season.OpensOn.String(),
                              season.ClosesOn.String()));
    } else {
      // A good range skips the line after the chain; each of the error branches above falls
      // through to it and marks the whole set as unsound.
      continue;
    }
    sound = false;
  }
  if (!sound) return c;
  c.Ranges = SortRanges(std::move(c.Ranges));
  // Comparing neighbours is enough once the ranges are sorted by start: if a range reaches into a
  // later one, it also reaches into the one right after it. The next range must start strictly
  // after the previous end, so 1–15 June followed by 15–30 June is refused and 16–30 June is
  // accepted.
  for (std::size_t k = 1; k < c.Ranges.size(); ++k) {
    const auto &a = c.Ranges[k - 1], &b = c.Ranges[k];
    if (!b.From.After(a.To)) {
      errs.Add("ranges", fmt::format("Gli intervalli {} – {} e {} – {} si sovrappongono.", a.From.String(), a.To.String(),
                                     b.From.String(), b.To.String()));
    }
  }
  for (const auto& other : periods) {
    // Skips the stored copy of the period being edited; without this, shifting a period by a few
    // days would clash with its own old dates. A new period has an empty ID at this point and is
    // compared with all of the season's periods.
    if (other.SeasonID != season.ID || other.ID == c.ID) continue;
    for (std::size_t j = 0; j < c.Ranges.size(); ++j) {
      for (const auto& r : other.Ranges) {
        if (Overlaps(c.Ranges[j], r)) {
          errs.Add(fmt::format("ranges[{}]", j), fmt::format("Si sovrappone al periodo {} ({} – {}).", Quote(other.Code),
                                                             r.From.String(), r.To.String()));
        }
      }
    }
  }
  return c;
}

// Collapses duplicates and puts the slots in a fixed order, so PM, AM, PM becomes AM, PM. An
// unknown slot adds an error and is left out of the result, so the result is usable only if errs
// stayed empty.
std::vector<store::Slot> NormalizeSlots(const std::vector<store::Slot>& slots, ValidationError& errs) {
  bool am = false, pm = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == "AM") {
      am = true;
    } else if (slots[i] == "PM") {
      pm = true;
    } else {
      errs.Add(fmt::format("slots[{}]", i), "Fascia non valida (AM o PM).");
    }
  }
  if (slots.empty()) errs.Add("slots", "Seleziona almeno una fascia.");
  std::vector<store::Slot> out;
  if (am) out.emplace_back("AM");
  if (pm) out.emplace_back("PM");
  return out;
}

// ---- seasons ----

store::Page<store::Season> Service::ListSeasons(const Context& ctx, const auth::Principal* p,
                                                std::string_view establishment, std::string_view cursor,
                                                int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Run("list seasons", [&] { return store::ListSeasons(ctx, *deps_.DB, scope, NormLimit(limit), cursor); });
}

store::Season Service::GetSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Run("get season", [&] { return store::GetSeason(ctx, *deps_.DB, scope, id); });
}

void Service::InsertSeason(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view ip,
                           const store::EstablishmentScope& scope, const store::Season& row, std::string_view action,
                           const json& extra) const {
  // Looks the year up first so that the usual clash gets a clear error. A season inserted by
  // another transaction after this lookup is caught by the handler below, which turns the store's
  // conflict into the same error.
  if (store::IfFound([&] { return store::GetSeasonByYear(ctx, tx, scope, row.Year); })) throw ErrSeasonYearTaken;
  try {
    store::InsertSeason(ctx, tx, scope, row);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrSeasonYearTaken;
    throw;
  }
  auto diff = SeasonDiff(row);
  // Extra keys are laid over the season's own fields, and a key with the same name would replace
  // one. CopySeason uses this to record which season the copy came from.
  for (const auto& [k, v] : extra.items()) diff[k] = v;
  Record(ctx, tx, p, ip, scope, action, "season", row.ID, std::move(diff));
  PricingChanged(ctx, tx, scope, "season", row.ID, row.ID, action == "season.copied" ? "copied" : "created");
}

store::Season Service::CreateSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    const SeasonInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  ValidationError errs;
  ValidateSeasonDates(in.Year, in.OpensOn, in.ClosesOn, errs);
  // An omitted status means draft here, unlike in UpdateSeason, where it keeps the current one. A
  // season may be created as active, but not as closed.
  std::string status = in.Status.empty() ? "draft" : in.Status;
  if (status == "closed") {
    errs.Add("status", "Una nuova stagione non può essere chiusa.");
  } else if (!Valid(status)) {
    errs.Add("status", std::string(kStatusMsg));
  }
  // Everything that can be judged without the database is reported together, before a transaction
  // is opened.
  errs.ThrowIfAny();
  auto now = deps_.Clock->Now();
  store::Season row{store::NewID(), scope.ID(), in.Year, in.OpensOn, in.ClosesOn, status, 1, now, now};
  Run("create season", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      InsertSeason(ctx, tx, p, in.IP, scope, row, "season.created");
      // Runs in the transaction that inserts the season, so that no record of a created season
      // remains if the insert is rolled back.
      store::RecordCreatedResource(ctx, tx, store::effect::kSeasons, row.ID);
    });
  });
  return row;
}

store::Season Service::UpdateSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view id, const SeasonInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::Season out;
  Run("update season", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Rate-period writes lock the season before they check their ranges against its dates;
      // taking the same lock here keeps a date change from slipping between their check and
      // their write.
      store::LockSeason(ctx, tx, scope, id);
      // Must come after the lock: the row read here supplies the dates and version that the rest
      // of the method compares against.
      auto cur = store::GetSeason(ctx, tx, scope, id);
      configerr::CheckVersion(in.IfMatch, cur.Version);
      ValidationError errs;
      ValidateSeasonDates(in.Year, in.OpensOn, in.ClosesOn, errs);
      // An empty status leaves the season as it is, so a request that only changes dates cannot
      // reset an active season to draft.
      std::string status = in.Status.empty() ? cur.Status : in.Status;
      if (!Valid(status)) errs.Add("status", std::string(kStatusMsg));
      errs.ThrowIfAny();
      if (status != cur.Status && !Allowed(cur.Status, status)) throw ErrStatusTransition;
      // Only a changed year is looked up; with the same year the lookup would find this very
      // season and report it as a clash.
      if (in.Year != cur.Year) {
        if (store::IfFound([&] { return store::GetSeasonByYear(ctx, tx, scope, in.Year); })) throw ErrSeasonYearTaken;
      }
      // Periods are loaded only when a date changes. Narrowing 1 June–30 September to 15 June–30
      // September is refused if a period still starts on 1 June; its ranges have to be changed
      // first.
      if (in.OpensOn != cur.OpensOn || in.ClosesOn != cur.ClosesOn) {
        auto outside = RangesOutside(store::ListSeasonRatePeriods(ctx, tx, scope, cur.ID), in.OpensOn, in.ClosesOn);
        if (!outside.empty()) {
          throw configerr::Invalid("opens_on", fmt::format("Alcuni periodi tariffari uscirebbero dalla stagione: {}.",
                                                           fmt::join(outside, ", ")));
        }
      }
      // Starts from the stored row so that fields the request does not carry, such as the ID and
      // creation time, are kept.
      auto row = cur;
      row.Year = in.Year;
      row.OpensOn = in.OpensOn;
      row.ClosesOn = in.ClosesOn;
      row.Status = status;
      row.Version = cur.Version + 1;
      row.UpdatedAt = deps_.Clock->Now();
      bool written = false;
      try {
        // Conditional on the version read above, which covers a change made between that read and
        // this write. A false result means that no row matched.
        written = store::UpdateSeasonIfVersion(ctx, tx, scope, row, cur.Version);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrSeasonYearTaken;
        throw;
      }
      if (!written) Conflict([&] { return store::GetSeason(ctx, tx, scope, id); });
      Record(ctx, tx, p, in.IP, scope, "season.updated", "season", id,
             UpdateDiff(SeasonDiff(cur), SeasonDiff(row), row.Version));
      PricingChanged(ctx, tx, scope, "season", id, id, "updated");
      // Assigned as the last step inside the transaction. If the commit then fails, the exception
      // leaves the method and this value is never returned.
      out = std::move(row);
    });
  });
  return out;
}

void Service::DeleteSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  Run("delete season", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto cur = store::GetSeason(ctx, tx, scope, id);
      configerr::CheckVersion(if_match, cur.Version);
      // An active season has to go back to draft before it can be deleted, and a closed one must
      // pass through active first, as Allowed permits no shorter way.
      if (cur.Status != "draft") throw ErrSeasonNotDraft;
      bool deleted = false;
      try {
        deleted = store::DeleteSeasonIfVersion(ctx, tx, scope, id, cur.Version);
      } catch (...) {
        // Another table keeps the season (a renewal campaign names it): a conflict to resolve
        // first, not a failure of the server.
        auto e = std::current_exception();
        if (!store::IsForeignKeyViolation(e)) throw;
        // Carries two causes: the conflict kind, by which PassThrough and callers recognise it,
        // and the original database error, kept for diagnosis.
        throw errors::Error(
            fmt::format("{}: la stagione è ancora usata da altri dati (ad esempio una campagna di rinnovo)",
                        configerr::ErrConfigConflict.Text()),
            {std::make_exception_ptr(configerr::ErrConfigConflict), e});
      }
      if (!deleted) Conflict([&] { return store::GetSeason(ctx, tx, scope, id); });
      Record(ctx, tx, p, ip, scope, "season.deleted", "season", id, json{{"year", cur.Year}});
      PricingChanged(ctx, tx, scope, "season", id, id, "deleted");
    });
  });
}

}  // namespace velmora::season

namespace velmora::season {

namespace {

// What a rate-period create or update is checked against, read in one transaction while the season
// is locked.
struct PeriodContext {
  store::Season Season;
  std::vector<store::RatePeriod> Periods;
  std::string DefaultLocale;
};

PeriodContext LoadPeriodContext(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                std::string_view season_id) {
  if (season_id.empty()) throw configerr::Invalid("season_id", "Obbligatorio.");
  // The lock must come before the reads below. UpdateSeason takes the same lock, so the dates read
  // here cannot change before this transaction ends, and two period writes in one season cannot
  // both miss the other's ranges. An unknown season becomes an error on the season_id field,
  // because the ID came from the request body and not from the resource being addressed.
  store::NotFoundAs(configerr::Invalid("season_id", "Stagione sconosciuta."),
                    [&] { store::LockSeason(ctx, tx, scope, season_id); });
  PeriodContext pc;
  pc.Season = store::GetSeason(ctx, tx, scope, season_id);
  pc.Periods = store::ListSeasonRatePeriods(ctx, tx, scope, season_id);
  pc.DefaultLocale = store::GetEstablishment(ctx, tx, scope).DefaultLocale;
  return pc;
}

// Ascending id order, once each, so that two movers never wait on each other.
void LockSeasons(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                 std::vector<std::string> ids) {
  // Sorting fixes the lock order and also brings equal IDs together, which std::unique needs. With
  // seasons a and b, a move from a to b and one from b to a both lock a first, so one simply waits
  // for the other.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // An empty ID is left for LoadPeriodContext to report as a missing field.
    if (!id.empty()) store::LockSeason(ctx, tx, scope, id);
  }
}

// Expects the periods of a single season, so the same code may be used again in another season.
// The candidate's own ID is skipped, which lets an update keep its code. Call it after
// ValidateRatePeriod, since that trims the code being compared.
bool CodeTaken(const std::vector<store::RatePeriod>& periods, const store::RatePeriod& c) {
  return std::any_of(periods.begin(), periods.end(),
                     [&](const store::RatePeriod& p) { return p.ID != c.ID && p.Code == c.Code; });
}

// Copies only what the request supplies. Season, establishment, sort order, version and times are
// left for the caller to fill in once validation has passed.
store::RatePeriod Candidate(std::string id, const RatePeriodInput& in) {
  store::RatePeriod c;
  c.ID = std::move(id);
  c.Code = in.Code;
  c.Name = in.Name;
  c.Color = in.Color;
  c.Ranges = in.Ranges;
  return c;
}

}  // namespace

store::Page<store::RatePeriod> Service::ListRatePeriods(const Context& ctx, const auth::Principal* p,
                                                        std::string_view establishment, std::string_view season_id,
                                                        int limit, std::string_view cursor) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Run("list rate periods",
             [&] { return store::ListRatePeriods(ctx, *deps_.DB, scope, NormLimit(limit), season_id, cursor); });
}

store::RatePeriod Service::GetRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Run("get rate period", [&] { return store::GetRatePeriod(ctx, *deps_.DB, scope, id); });
}

void Service::InsertRatePeriod(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                               const store::RatePeriod& row, std::string_view ip,
                               const store::EstablishmentScope& scope) const {
  try {
    // Used by both CreateRatePeriod and CopySeason. The copy does no CodeTaken check of its own,
    // so there a duplicate code shows up only through this conflict.
    store::InsertRatePeriod(ctx, tx, scope, row);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrPeriodCodeTaken;
    throw;
  }
  Record(ctx, tx, p, ip, scope, "rate_period.created", "rate_period", row.ID, PeriodDiff(row));
  PricingChanged(ctx, tx, scope, "rate_period", row.ID, row.SeasonID, "created");
}

store::RatePeriod Service::CreateRatePeriod(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, const RatePeriodInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::RatePeriod out;
  Run("create rate period", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto pc = LoadPeriodContext(ctx, tx, scope, in.SeasonID);
      ValidationError errs;
      auto c = ValidateRatePeriod(pc.Periods, pc.DefaultLocale, errs, Candidate("", in), pc.Season);
      errs.ThrowIfAny();
      if (CodeTaken(pc.Periods, c)) throw ErrPeriodCodeTaken;
      auto now = deps_.Clock->Now();
      // The ID is assigned only now because validation and CodeTaken use the empty ID to mean "not
      // stored yet".
      c.ID = store::NewID();
      c.EstablishmentID = scope.ID();
      c.SeasonID = pc.Season.ID;
      // Without an explicit order the new period takes the current count: with three periods
      // numbered 0, 1 and 2 it gets 3 and sorts last.
      c.SortOrder = in.SortOrder.value_or(static_cast<int>(pc.Periods.size()));
      c.Version = 1;
      c.CreatedAt = c.UpdatedAt = now;
      InsertRatePeriod(ctx, tx, p, c, in.IP, scope);
      store::RecordCreatedResource(ctx, tx, store::effect::kRatePeriods, c.ID);
      out = std::move(c);
    });
  });
  return out;
}

store::RatePeriod Service::UpdateRatePeriod(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::string_view id,
                                            const RatePeriodInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::RatePeriod out;
  Run("update rate period", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Read before any season lock, since the row itself tells which season to lock. A change
      // slipping in before the lock is still caught, because the write below is conditional on
      // this version.
      auto cur = store::GetRatePeriod(ctx, tx, scope, id);
      configerr::CheckVersion(in.IfMatch, cur.Version);
      bool moves = in.SeasonID != cur.SeasonID;
      // A move touches two seasons, so both are locked here in a common order. LoadPeriodContext
      // then asks for the target's lock again, and on its own it would never lock the season being
      // left.
      if (moves) {
        try {
          LockSeasons(ctx, tx, scope, {cur.SeasonID, in.SeasonID});
        } catch (...) {
          // An unknown season is answered just below, as a field of the request.
          if (!errors::Is(std::current_exception(), store::ErrNotFound)) throw;
        }
      }
      auto pc = LoadPeriodContext(ctx, tx, scope, in.SeasonID);
      ValidationError errs;
      auto c = ValidateRatePeriod(pc.Periods, pc.DefaultLocale, errs, Candidate(cur.ID, in), pc.Season);
      errs.ThrowIfAny();
      if (CodeTaken(pc.Periods, c)) throw ErrPeriodCodeTaken;
      auto row = cur;
      row.SeasonID = pc.Season.ID;
      row.Code = c.Code;
      row.Name = c.Name;
      row.Color = c.Color;
      row.Ranges = c.Ranges;
      // An explicit order wins. Otherwise a moved period goes to the end of its new season, for
      // example position 4 when that season already has four periods, and a period that stays
      // keeps its place.
      row.SortOrder = in.SortOrder ? *in.SortOrder : (moves ? static_cast<int>(pc.Periods.size()) : cur.SortOrder);
      row.Version = cur.Version + 1;
      row.UpdatedAt = deps_.Clock->Now();
      bool written = false;
      try {
        written = store::UpdateRatePeriodIfVersion(ctx, tx, scope, row, cur.Version);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrPeriodCodeTaken;
        throw;
      }
      if (!written) Conflict([&] { return store::GetRatePeriod(ctx, tx, scope, id); });
      Record(ctx, tx, p, in.IP, scope, "rate_period.updated", "rate_period", id,
             UpdateDiff(PeriodDiff(cur), PeriodDiff(row), row.Version));
      PricingChanged(ctx, tx, scope, "rate_period", id, row.SeasonID, "updated");
      out = std::move(row);
    });
  });
  return out;
}

void Service::DeleteRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  Run("delete rate period", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto cur = store::GetRatePeriod(ctx, tx, scope, id);
      configerr::CheckVersion(if_match, cur.Version);
      // No season lock is taken, since removing a period can neither create an overlap nor push a
      // range outside the season. The version condition alone guards against a concurrent edit.
      if (!store::DeleteRatePeriodIfVersion(ctx, tx, scope, id, cur.Version)) {
        Conflict([&] { return store::GetRatePeriod(ctx, tx, scope, id); });
      }
      Record(ctx, tx, p, ip, scope, "rate_period.deleted", "rate_period", id,
             json{{"season_id", cur.SeasonID}, {"code", cur.Code}});
      PricingChanged(ctx, tx, scope, "rate_period", id, cur.SeasonID, "deleted");
    });
  });
}

// ---- closure days ----

namespace {

// The cleaned parts of a closure request. The date is not among them because it is checked but
// never altered.
struct Closure {
  std::vector<store::Slot> Slots;
  std::string Reason;
};

Closure ValidateClosure(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                        calendar::Date date, const std::vector<store::Slot>& slots, std::string_view reason) {
  ValidationError errs;
  if (date.IsZero()) errs.Add("date", "Obbligatoria.");
  Closure c{NormalizeSlots(slots, errs), std::string(TrimSpace(reason))};
  if (establishment::CountChars(c.Reason) > 500)
    errs.Add("reason", "Al massimo 500 caratteri.");
  else if (HasControlChars(c.Reason))
    errs.Add("reason", kControlCharsMessage);
  // Throws before the season lookup, so the store is not queried with a missing date.
  errs.ThrowIfAny();
  // A closure day must fall inside at least one season of the establishment. This needs the
  // database, so it is reported separately, after the plain field errors.
  if (store::SeasonsCovering(ctx, tx, scope, date).empty()) {
    throw configerr::Invalid("date", "La data non rientra in nessuna stagione dello stabilimento.");
  }
  return c;
}

}  // namespace

store::Page<store::ClosureDay> Service::ListClosureDays(const Context& ctx, const auth::Principal* p,
                                                        std::string_view establishment, calendar::Date from,
                                                        calendar::Date to, std::string_view cursor, int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  // The order is checked only when both dates are given, so either may be left out. The same day
  // for both is accepted.
  if (!from.IsZero() && !to.IsZero() && to.Before(from)) {
    throw configerr::Invalid("to", "La data finale non può precedere quella iniziale.");
  }
  return Run("list closure days",
             [&] { return store::ListClosureDays(ctx, *deps_.DB, scope, NormLimit(limit), from, to, cursor); });
}

store::ClosureDay Service::GetClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Run("get closure day", [&] { return store::GetClosureDay(ctx, *deps_.DB, scope, id); });
}

store::ClosureDay Service::CreateClosureDay(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, const ClosureDayInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::ClosureDay out;
  Run("create closure day", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto c = ValidateClosure(ctx, tx, scope, in.Date, in.Slots, in.Reason);
      auto now = deps_.Clock->Now();
      store::ClosureDay row{store::NewID(), scope.ID(), in.Date, c.Slots, c.Reason, 1, now, now};
      try {
        store::InsertClosureDay(ctx, tx, scope, row);
      } catch (...) {
        // There is no lookup beforehand; a date that is already taken is found out by the insert
        // itself. Closure-day writes add an audit entry but send no pricing event.
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrClosureDateTaken;
        throw;
      }
      Record(ctx, tx, p, in.IP, scope, "closure_day.created", "closure_day", row.ID, ClosureDiff(row));
      store::RecordCreatedResource(ctx, tx, store::effect::kClosureDays, row.ID);
      out = std::move(row);
    });
  });
  return out;
}

store::ClosureDay Service::UpdateClosureDay(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::string_view id,
                                            const ClosureDayInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::ClosureDay out;
  Run("update closure day", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto cur = store::GetClosureDay(ctx, tx, scope, id);
      configerr::CheckVersion(in.IfMatch, cur.Version);
      // The date is checked against the seasons on every update, even when it has not changed,
      // because season dates may have moved since the closure was stored.
      auto c = ValidateClosure(ctx, tx, scope, in.Date, in.Slots, in.Reason);
      auto row = cur;
      row.Date = in.Date;
      row.Slots = c.Slots;
      row.Reason = c.Reason;
      row.Version = cur.Version + 1;
      row.UpdatedAt = deps_.Clock->Now();
      bool written = false;
      try {
        written = store::UpdateClosureDayIfVersion(ctx, tx, scope, row, cur.Version);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrClosureDateTaken;
        throw;
      }
      if (!written) Conflict([&] { return store::GetClosureDay(ctx, tx, scope, id); });
      Record(ctx, tx, p, in.IP, scope, "closure_day.updated", "closure_day", id,
             UpdateDiff(ClosureDiff(cur), ClosureDiff(row), row.Version));
      out = std::move(row);
    });
  });
  return out;
}

void Service::DeleteClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  Run("delete closure day", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto cur = store::GetClosureDay(ctx, tx, scope, id);
      configerr::CheckVersion(if_match, cur.Version);
      if (!store::DeleteClosureDayIfVersion(ctx, tx, scope, id, cur.Version)) {
        Conflict([&] { return store::GetClosureDay(ctx, tx, scope, id); });
      }
      Record(ctx, tx, p, ip, scope, "closure_day.deleted", "closure_day", id, json{{"date", cur.Date.String()}});
    });
  });
}

// ---- season copy ----

CopiedPeriods CopyRatePeriods(const std::vector<store::RatePeriod>& source, int years, const store::Season& season) {
  // Works purely on its arguments and does not touch the store. It shifts the periods by the given
  // years, trims them to the new season and resolves overlaps, adding a warning for each range it
  // alters or drops. The returned periods have no ID, season, establishment or version; CopySeason
  // fills those in.
  CopiedPeriods out;
  std::vector<pricing::RatePeriod> in;
  in.reserve(source.size());
  for (const auto& p : source) {
    pricing::RatePeriod rp{p.ID, p.Code, {}};
    for (const auto& r : p.Ranges) rp.Ranges.push_back({r.From, r.To});
    in.push_back(std::move(rp));
  }
  std::vector<pricing::RatePeriod> moved;
  try {
    // The source year is recovered from the target, so season year 2026 with years = 1 gives 2025.
    // Only IDs, codes and ranges go through the pricing code; names, colours and order are taken
    // from source later by index, so the result must keep the order of the input.
    moved = pricing::CopySeason(season.Year - years, season.Year, {}, in, {}).Rules.RatePeriods;
  } catch (...) {
    if (!errors::Is(std::current_exception(), pricing::ErrInvalidInput)) throw;
    // Years that the pricing code rejects cost only the rate periods: the caller gets a warning
    // and the season itself is still copied.
    out.Warnings.emplace_back("Periodi tariffari non copiati: anni non validi.");
    return out;
  }

  // One shifted range, separated from its period so that the ranges of all periods can be compared
  // in date order. Period is the index into source that leads back to it.
  struct Candidate {
    DateRange Range;
    std::size_t Period;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const auto& code = Quote(source[i].Code);
    for (const auto& r : moved[i].Ranges) {
      // Cuts the range to the new season. With an opening on 1 June, 28 May–10 June becomes 1–10
      // June. A range of 20–31 May becomes 1 June–31 May, which is reversed, and that is how a
      // range wholly outside is recognised and dropped.
      auto from = r.From.Before(season.OpensOn) ? season.OpensOn : r.From;
      auto to = season.ClosesOn.Before(r.To) ? season.ClosesOn : r.To;
      if (to.Before(from)) {
        out.Warnings.push_back(fmt::format("Periodo {}: l'intervallo {} – {} è fuori dalla nuova stagione ed è stato "
                                           "escluso.",
                                           code, r.From.String(), r.To.String()));
        continue;
      }
      if (from != r.From || to != r.To) {
        out.Warnings.push_back(fmt::format("Periodo {}: intervallo adattato alla nuova stagione ({} – {}).", code,
                                           from.String(), to.String()));
      }
      candidates.push_back({{from, to}, i});
    }
  }
  // Stable, so that ranges starting on the same day keep the source order and the earlier period
  // has first claim on the shared days.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.Range.From.Before(b.Range.From);
  });

  std::vector<Candidate> accepted;
  for (auto c : candidates) {
    // Checking the last accepted range is enough: accepted ranges are in date order and disjoint,
    // so the last one has the latest end.
    if (!accepted.empty() && !accepted.back().Range.To.Before(c.Range.From)) {
      const auto& last = accepted.back();
      // The earlier range keeps its days and the later one starts the day after. With 1–30 June
      // accepted, next is 1 July: 15 June–10 July shrinks to 1–10 July, while 10–20 June ends
      // before 1 July, has nothing left and is dropped. This applies equally to two ranges of the
      // same period.
      auto next = last.Range.To.AddDays(1);
      if (c.Range.To.Before(next)) {
        out.Warnings.push_back(fmt::format("Periodo {}: l'intervallo {} – {} si sovrapponeva a {} ed è stato escluso.",
                                           Quote(source[c.Period].Code), c.Range.From.String(), c.Range.To.String(),
                                           Quote(source[last.Period].Code)));
        continue;
      }
      c.Range.From = next;
      out.Warnings.push_back(fmt::format("Periodo {}: l'intervallo ora inizia il {} per non sovrapporsi a {}.",
                                         Quote(source[c.Period].Code), next.String(),
                                         Quote(source[last.Period].Code)));
    }
    accepted.push_back(c);
  }

  for (std::size_t i = 0; i < source.size(); ++i) {
    std::vector<DateRange> ranges;
    for (const auto& c : accepted)
      if (c.Period == i) ranges.push_back(c.Range);
    // A period whose ranges were all dropped is left out, since ValidateRatePeriod demands at
    // least one range. This warning comes on top of those for the single ranges.
    if (ranges.empty()) {
      out.Warnings.push_back(
          fmt::format("Periodo {} non copiato: nessun intervallo nella nuova stagione.", Quote(source[i].Code)));
      continue;
    }
    store::RatePeriod n;
    n.Code = source[i].Code;
    n.Name = source[i].Name;
    n.Color = source[i].Color;
    n.SortOrder = source[i].SortOrder;
    n.Ranges = SortRanges(std::move(ranges));
    out.Periods.push_back(std::move(n));
  }
  return out;
}

CopyResult Service::CopySeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view source_id, const CopyInput& in) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  CopyResult out;
  try {
    Run("copy season", [&] {
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
        CopyResult res;
        res.Source = store::GetSeason(ctx, tx, scope, source_id);
        const auto& src = res.Source;
        // May be negative: copying 2025 into 2024 gives -1. Zero is refused below.
        const int years = in.TargetYear - src.Year;
        ValidationError errs;
        if (years == 0) errs.Add("target_year", "Deve essere diverso dall'anno della stagione di origine.");
        // Dates given in the request replace the shifted ones, each independently of the other.
        // The result passes through the same checks as a season entered by hand.
        auto opens = in.OpensOn ? *in.OpensOn : pricing::ShiftDate(src.OpensOn, years, false);
        auto closes = in.ClosesOn ? *in.ClosesOn : pricing::ShiftDate(src.ClosesOn, years, true);
        ValidateSeasonDates(in.TargetYear, opens, closes, errs);
        errs.ThrowIfAny();

        auto now = deps_.Clock->Now();
        // A copy starts as draft at version 1, whatever the status of its source.
        res.Season = store::Season{store::NewID(), scope.ID(), in.TargetYear, opens, closes, "draft", 1, now, now};
        try {
          // The season goes in before its rate periods, which refer to its ID. InsertSeason
          // reports a clash on the year, renamed below because in a copy that year is the
          // request's target year.
          InsertSeason(ctx, tx, p, in.IP, scope, res.Season, "season.copied", json{{"source_season_id", src.ID}});
        } catch (...) {
          if (errors::Is(std::current_exception(), ErrSeasonYearTaken)) throw ErrTargetYearTaken;
          throw;
        }
        if (in.IncludeRatePeriods) {
          auto copied = CopyRatePeriods(store::ListSeasonRatePeriods(ctx, tx, scope, src.ID), years, res.Season);
          res.Warnings = std::move(copied.Warnings);
          // Completes what CopyRatePeriods left blank and inserts each period through the same
          // method as a normal create, so each one gets its own audit entry and pricing event.
          for (auto& rp : copied.Periods) {
            rp.ID = store::NewID();
            rp.EstablishmentID = scope.ID();
            rp.SeasonID = res.Season.ID;
            rp.Version = 1;
            rp.CreatedAt = rp.UpdatedAt = now;
            InsertRatePeriod(ctx, tx, p, rp, in.IP, scope);
            res.RatePeriods.push_back(std::move(rp));
          }
        }
        // Moved out only at the very end, because src refers into res.Source and is used up to
        // this point.
        out = std::move(res);
      });
    });
  } catch (...) {
    // A copy racing into the same year loses on the store's uniqueness at commit.
    if (errors::Is(std::current_exception(), ErrSeasonYearTaken)) throw ErrTargetYearTaken;
    throw;
  }
  return out;
}

}  // namespace velmora::season
