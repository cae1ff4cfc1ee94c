/*
 * Judges a booking request against resolved rules and works out the amounts a policy asks for or
 * gives back. Validate and ModificationAllowed first turn the instant into a local day and minute
 * through At, so day counts and clock limits follow the establishment's calendar and not UTC.
 * Validate gathers violations as codes with text parameters and does not throw for them;
 * ViolationError carries such a list as an exception, and Explain turns it into Italian sentences.
 * The money functions keep their results between zero and the amount they start from.
 */
#include "domain/policy/validate.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::policy {

namespace {

struct Now {
  calendar::Date today;
  int minutes = 0;  // time of day, seconds ignored
};

// Splits an instant into the local calendar day and the minutes since local midnight. A missing
// zone is a logic_error naming the calling operation, so it cannot be mistaken for a refused
// booking.
Now At(Instant now, const std::optional<calendar::Zone>& zone, const char* op) {
  if (!zone) throw std::logic_error(std::string("policy: ") + op + ": the establishment's time zone must be passed");
  auto local = zone->ToLocal(now);
  // floor rounds towards the past, so the remainder stays within 0..1439 even for local times
  // before 1970, where a plain cast would round the other way.
  auto day = std::chrono::floor<std::chrono::days>(local);
  auto since = std::chrono::floor<std::chrono::minutes>(local - day);
  return Now{calendar::In(now, *zone), int(since.count())};
}

std::optional<int> Clock(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return parseClock(*text);
  } catch (const errors::Error&) {
    return std::nullopt;  // an unreadable clock switches its check off
  }
}

std::string Num(std::int64_t n) { return std::to_string(n); }

std::string Codes(const std::vector<Violation>& vs) {
  std::string out = ErrViolation.Text() + ": ";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ", ";
    out += vs[i].Code;
  }
  return out;
}

}  // namespace

// Params is left out when empty, and from_json accepts its absence or null as an empty map, so
// such a violation survives a round trip. A missing code makes at() throw.
void to_json(nlohmann::json& j, const Violation& v) {
  j = nlohmann::json{{"code", v.Code}};
  if (!v.Params.empty()) j["params"] = v.Params;
}
void from_json(const nlohmann::json& j, Violation& v) {
  j.at("code").get_to(v.Code);
  v.Params.clear();
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) it->get_to(v.Params);
}

// The base class is initialised before the members, so Codes reads the list before it is moved
// into violations_. Moving it any earlier would leave the text without codes.
ViolationError::ViolationError(std::vector<Violation> violations, bool forcible)
    : errors::Error(Codes(violations)), violations_(std::move(violations)), forcible_(forcible) {}

namespace {

// A missing parameter becomes "?", so a violation stored without its figures still gives a
// readable sentence.
std::string Param(const Violation& v, const std::string& key) {
  const auto it = v.Params.find(key);
  return it == v.Params.end() ? std::string("?") : it->second;
}

std::string WeekdayName(const std::string& iso) {
  static constexpr std::string_view kNames[] = {"lunedì", "martedì", "mercoledì", "giovedì",
                                                "venerdì", "sabato", "domenica"};
  // "1" is Monday, so "6" picks index 5, sabato. Other text, such as the "?" of a missing
  // parameter, is returned unchanged.
  if (iso.size() == 1 && iso[0] >= '1' && iso[0] <= '7') return std::string(kNames[iso[0] - '1']);
  return iso;
}

std::string Sentence(const Violation& v) {
  const auto p = [&](const char* key) { return Param(v, key); };
  if (v.Code == CodeLeadTimeTooShort)
    return "Prenotazione troppo a ridosso: servono almeno " + p("min_days") + " giorni di anticipo, ne mancano " +
           p("lead_days") + ".";
  if (v.Code == CodeSameDayClosed) {
    const auto reason = p("reason");
    if (reason == "disabled") return "Le prenotazioni per il giorno stesso non sono ammesse.";
    if (reason == "slot") return "Per il giorno stesso non si prenota questa fascia.";
    return "Per oggi le prenotazioni sono chiuse a quest'ora.";
  }
  if (v.Code == CodeCutoffPassed)
    return "Il termine per prenotare è passato: le " + p("cutoff_time") + " del " + p("deadline_day") + ".";
  if (v.Code == CodeLeadTimeTooLong)
    return "Prenotazione troppo anticipata: al massimo " + p("max_days") + " giorni prima, ne mancano " +
           p("lead_days") + ".";
  if (v.Code == CodeFormulaNotAllowed) return "La formula " + p("formula") + " non è ammessa.";
  if (v.Code == CodeDurationTooShort)
    return "Soggiorno troppo breve: almeno " + p("min_days") + " giorni, richiesti " + p("days") + ".";
  if (v.Code == CodeDurationTooLong)
    return "Soggiorno troppo lungo: al massimo " + p("max_days") + " giorni, richiesti " + p("days") + ".";
  if (v.Code == CodeStartWeekdayNotAllowed)
    return "Il soggiorno deve iniziare di " + WeekdayName(p("weekday")) + ", non di " + WeekdayName(p("start_weekday")) +
           ".";
  if (v.Code == CodeTooManySpots)
    return "Troppe postazioni: al massimo " + p("max_spots") + ", richieste " + p("spots") + ".";
  if (v.Code == CodeCancellationClosed) return "La prenotazione non si può più annullare.";
  if (v.Code == CodeModificationNotAllowed) return "La prenotazione non si può più modificare.";
  // A code without a sentence of its own is still reported, by its raw name.
  return "Regola di prenotazione non rispettata (" + v.Code + ").";
}

}  // namespace

std::string Explain(const std::vector<Violation>& violations, bool forcible) {
  std::string out;
  for (const auto& v : violations) {
    if (!out.empty()) out += ' ';
    out += Sentence(v);
  }
  if (forcible) out += " Per prenotare comunque, ripeti la richiesta con \"force\": true.";
  return out;
}

bool ViolationError::Has(std::string_view code) const {
  return std::any_of(violations_.begin(), violations_.end(), [&](const Violation& v) { return v.Code == code; });
}

bool ViolationError::Matches(const errors::Sentinel& s) const noexcept { return ErrViolation.Matches(s); }

// The checks run from the broadest to the narrowest and the first that applies gives the reason:
// disabled, then slot, then time. An absent rule or an absent Enabled leaves same-day booking
// open.
std::pair<std::string, bool> sameDayClosed(const std::optional<SameDayBooking>& rule, std::string_view slots,
                                           int minutes) {
  if (!rule) return {"", false};
  if (rule->Enabled && !*rule->Enabled) return {"disabled", true};
  const std::string only = rule->OnlySlot.value_or("");
  // The comparison is exact, so FULL is refused under "AM" as well as under "PM".
  if ((only == "AM" || only == "PM") && slots != only) return {"slot", true};
  // The limit minute itself is closed: with until 13:00, 12:59 passes and 13:00 does not. Under
  // PM_after the PM slot stays open past the limit, while AM and FULL close.
  if (auto until = Clock(rule->Until); until && minutes >= *until && !(only == "PM_after" && slots == "PM")) {
    return {"time", true};
  }
  return {"", false};
}

Validation Validate(const Request& req, const Rules& rules, Instant now, const std::optional<calendar::Zone>& zone) {
  const Now at = At(now, zone, "Validate");
  Validation out;
  out.ApprovalRequired = RequiresApproval(rules);
  auto& vs = out.Violations;
  auto add = [&](std::string_view code, std::map<std::string, std::string> params) {
    vs.push_back(Violation{std::string(code), std::move(params)});
  };

  const std::int64_t lead = at.today.DaysUntil(req.StartsOn);
  const std::int64_t min = rules.MinLeadTime && rules.MinLeadTime->Days ? *rules.MinLeadTime->Days : 0;
  // The first test catches a start in the past even when no minimum is set. The three branches
  // exclude each other, so at most one of the too-short, same-day and cutoff codes is raised.
  if (lead < 0 || lead < min) {
    add(CodeLeadTimeTooShort, {{"lead_days", Num(lead)}, {"min_days", Num(min)}});
  } else if (lead == 0) {
    if (auto [reason, closed] = sameDayClosed(rules.SameDayBooking, req.Slots, at.minutes); closed) {
      add(CodeSameDayClosed, {{"reason", reason}});
    }
  } else if (auto cutoff = Clock(rules.MinLeadTime ? rules.MinLeadTime->CutoffTime : std::nullopt)) {
    // lead >= min here, so the deadline is never before today.
    const calendar::Date deadline = req.StartsOn.AddDays(-std::max<std::int64_t>(min, 1));
    // The deadline is min days before the start, and at least one. With min 2 and a start on the
    // 12th it is the 10th, checked only on that day; the cutoff minute itself is already too late.
    if (at.today == deadline && at.minutes >= *cutoff) {
      add(CodeCutoffPassed, {{"cutoff_time", *rules.MinLeadTime->CutoffTime}, {"deadline_day", deadline.String()}});
    }
  }

  if (rules.MaxLeadTimeDays && *rules.MaxLeadTimeDays < lead) {
    add(CodeLeadTimeTooLong, {{"lead_days", Num(lead)}, {"max_days", Num(*rules.MaxLeadTimeDays)}});
  }

  if (const auto& d = rules.Duration) {
    if (d->AllowedFormulas && !d->AllowedFormulas->empty() &&
        std::find(d->AllowedFormulas->begin(), d->AllowedFormulas->end(), req.Formula) == d->AllowedFormulas->end()) {
      add(CodeFormulaNotAllowed, {{"formula", req.Formula}});
    }
    // Both ends count: 13 to 18 July is 6 days, and a one-day stay is 1.
    const std::int64_t days = req.StartsOn.DaysUntil(req.EndsOn) + 1;
    if (req.EndsOn.Before(req.StartsOn)) {
      // A reversed stay is refused for fixed-length formulas too. The reported minimum is held at
      // 1 or more, so a configured 0 does not yield a sentence asking for zero days.
      const std::int64_t least = d->MinDays && *d->MinDays >= 1 ? *d->MinDays : 1;
      add(CodeDurationTooShort, {{"days", Num(days)}, {"min_days", Num(least)}});
    } else if (!HasFixedLength(req.Formula)) {
      if (d->MinDays && *d->MinDays > days) add(CodeDurationTooShort, {{"days", Num(days)}, {"min_days", Num(*d->MinDays)}});
      if (d->MaxDays && *d->MaxDays < days) add(CodeDurationTooLong, {{"days", Num(days)}, {"max_days", Num(*d->MaxDays)}});
    }
    if (d->FixedStartWeekday && *d->FixedStartWeekday >= 1 && *d->FixedStartWeekday <= 7 &&
        *d->FixedStartWeekday != req.StartsOn.ISOWeekday()) {
      add(CodeStartWeekdayNotAllowed,
          {{"weekday", Num(*d->FixedStartWeekday)}, {"start_weekday", Num(req.StartsOn.ISOWeekday())}});
    }
  }

  if (rules.MaxSpotsPerBooking && *rules.MaxSpotsPerBooking < req.Spots) {
    add(CodeTooManySpots, {{"spots", Num(req.Spots)}, {"max_spots", Num(*rules.MaxSpotsPerBooking)}});
  }
  return out;
}

money::Cents Deposit(money::Cents total, const Rules& rules) {
  if (total <= 0) return 0;
  const PaymentMode mode = EffectivePaymentMode(rules);
  if (mode == "none") return 0;
  // Reading rules.Payment here relies on EffectivePaymentMode answering "deposit" only when that
  // record is present. A deposit lacking its type or value falls through to the full total.
  if (mode == "deposit" && rules.Payment->Deposit && rules.Payment->Deposit->Type && rules.Payment->Deposit->Value) {
    const auto& type = *rules.Payment->Deposit->Type;
    const std::int64_t value = *rules.Payment->Deposit->Value;
    // Starts at the total so that an unknown type asks for the whole sum.
    money::Cents due = total;
    if (type == "amount") {
      due = value;
    } else if (type == "percent") {
      // Held first: a share outside 0..100 ends at a bound anyway, and cannot overflow then.
      due = money::MulRat(total, std::clamp<std::int64_t>(value, 0, 100), 100);
    }
    return std::clamp<money::Cents>(due, 0, total);
  }
  return total;
}

std::pair<bool, money::Cents> ModificationAllowed(calendar::Date firstDay, Instant now,
                                                  const std::optional<calendar::Zone>& zone, const Rules& rules) {
  const Now at = At(now, zone, "ModificationAllowed");
  if (!rules.Modification || !rules.Modification->AllowedUntilDaysBefore) return {false, 0};
  const std::int64_t left = at.today.DaysUntil(firstDay);
  // A first day already past is refused even with a limit of 0, which does allow a change on the
  // day itself.
  if (left < 0 || left < *rules.Modification->AllowedUntilDaysBefore) return {false, 0};
  return {true, std::max<money::Cents>(rules.Modification->Fee.value_or(0), 0)};
}

money::Cents SeasonReleaseCreditAmount(money::Cents dayValue, const Rules& rules) {
  const auto& c = rules.SeasonReleaseCredit;
  if (!c || !c->Enabled.value_or(false)) return 0;
  return percentOf(dayValue, c->Percent.value_or(0));
}

money::Cents percentOf(money::Cents amount, std::int64_t percent) {
  // Settling both ends here leaves MulRat only percentages from 1 to 99 and positive amounts, so a
  // huge percentage is not multiplied.
  if (amount <= 0 || percent <= 0) return 0;
  if (percent >= 100) return amount;
  return std::clamp<money::Cents>(money::MulRat(amount, percent, 100), 0, amount);
}

}  // namespace velmora::policy
