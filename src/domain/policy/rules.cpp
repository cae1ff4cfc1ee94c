/*
 * Turns booking rules into JSON and back, supplies the default rules and checks a set of rules for
 * bad values. Members are optional, and an absent one is kept apart from one set to zero, false or
 * an empty string, so that partial rules can be laid over others. Reading checks shape and JSON
 * types but not ranges; CheckConfig does the latter and must be called separately. The small
 * parsers for clock times and balance dates throw on bad text, and CheckConfig reuses them to
 * gather failures. The functions at the end give absent members a fixed meaning.
 */
#include "domain/policy/rules.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace velmora::policy {

namespace {

// The size must match the number of names: unfilled places would be empty strings, and
// ValidFormula would then accept "". DefaultRules copies the names in this order, so the order
// also shows in written JSON.
constexpr std::array<std::string_view, 7> kFormulas = {"half_day", "day",   "multi_day", "week",
                                                       "fortnight", "month", "season"};

// Builds the error without throwing it, so the parsers can throw it at once while CheckConfig
// collects several.
errors::Error Invalid(std::string message) {
  return errors::Wrap(std::make_exception_ptr(ErrInvalidRules), ErrInvalidRules.Text() + ": " + message);
}

// An absent value writes no key at all, not null. A present false, 0 or "" is still written, since
// it may override an inherited value.
template <class T>
void Put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// A missing key and an explicit null both clear the value. A value of the wrong JSON type throws
// the library's own exception from get, not the error that Invalid builds.
template <class T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  v = it->get<T>();
}

nlohmann::ordered_json Obj(const MinLeadTime& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Put(j, "days", m.Days);
  Put(j, "cutoff_time", m.CutoffTime);
  return j;
}
nlohmann::ordered_json Obj(const SameDayBooking& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Put(j, "enabled", s.Enabled);
  Put(j, "until", s.Until);
  Put(j, "only_slot", s.OnlySlot);  // "" is kept: no restriction, laid over an inherited one
  return j;
}
nlohmann::ordered_json Obj(const Duration& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An empty list is written like an absent one, with no key, so it reads back as absent.
  if (d.AllowedFormulas && !d.AllowedFormulas->empty()) j["allowed_formulas"] = *d.AllowedFormulas;
  Put(j, "min_days", d.MinDays);
  Put(j, "max_days", d.MaxDays);
  Put(j, "fixed_start_weekday", d.FixedStartWeekday);
  return j;
}
nlohmann::ordered_json Obj(const Payment& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Put(j, "mode", p.Mode);
  // The deposit is written whenever the record is present, even with one member: a value of 30
  // without a type becomes {"value":30}.
  if (p.Deposit) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    Put(d, "type", p.Deposit->Type);
    Put(d, "value", p.Deposit->Value);
    j["deposit"] = d;
  }
  Put(j, "balance_due", p.BalanceDue);
  return j;
}
nlohmann::ordered_json Obj(const CancellationTier& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["until_days_before"] = t.UntilDaysBefore;
  j["refund_percent"] = t.RefundPercent;
  // No "as" key stands for an empty string, and from_json turns it back into one.
  if (!t.As.empty()) j["as"] = t.As;
  return j;
}

}  // namespace

// Keys come out in the order of the statements here, because ordered_json keeps insertion order.
// Moving a line changes the stored text, which the snapshot test compares literally. A record that
// is present but has no members set is written as {}, so it stays distinct from an absent one.
nlohmann::ordered_json OrderedJSON(const Rules& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.MinLeadTime) j["min_lead_time"] = Obj(*r.MinLeadTime);
  Put(j, "max_lead_time_days", r.MaxLeadTimeDays);
  if (r.SameDayBooking) j["same_day_booking"] = Obj(*r.SameDayBooking);
  if (r.Duration) j["duration"] = Obj(*r.Duration);
  if (r.Payment) j["payment"] = Obj(*r.Payment);
  if (r.Cancellation && !r.Cancellation->empty()) {
    // The reference must be used up before another key is added to j: ordered_json keeps its
    // members in a vector, and growing it can move them.
    auto& list = j["cancellation"] = nlohmann::ordered_json::array();
    for (const auto& t : *r.Cancellation) list.push_back(Obj(t));
  }
  if (r.Modification) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    Put(m, "allowed_until_days_before", r.Modification->AllowedUntilDaysBefore);
    Put(m, "fee", r.Modification->Fee);
    j["modification"] = m;
  }
  if (r.WeatherPolicy) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    Put(w, "enabled", r.WeatherPolicy->Enabled);
    Put(w, "as", r.WeatherPolicy->As);
    j["weather_policy"] = w;
  }
  Put(j, "approval_required", r.ApprovalRequired);
  Put(j, "max_spots_per_booking", r.MaxSpotsPerBooking);
  Put(j, "allow_spot_change_during_stay", r.AllowSpotChangeDuringStay);
  Put(j, "customer_can_release_season_days", r.CustomerCanReleaseSeasonDays);
  if (r.SeasonReleaseCredit) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    Put(s, "enabled", r.SeasonReleaseCredit->Enabled);
    Put(s, "percent", r.SeasonReleaseCredit->Percent);
    j["season_release_credit"] = s;
  }
  Put(j, "credit_validity_days", r.CreditValidityDays);
  return j;
}

namespace {

// Like Get, but for nested records: read fills a fresh T, so members missing from the object stay
// absent. {"payment":{}} gives a Payment that exists and has nothing set, while a missing or null
// "payment" gives none.
template <class T, class F>
void GetObj(const nlohmann::json& j, const char* key, std::optional<T>& v, F read) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  T out{};
  read(*it, out);
  v = std::move(out);
}

// Turns the throw of parseClock into a yes or no, so that one bad time does not stop CheckConfig
// from looking at the rest.
bool IsClock(std::string_view t) {
  try {
    parseClock(t);
    return true;
  } catch (const errors::Error&) {
    return false;
  }
}

}  // namespace

bool ValidChannel(std::string_view c) { return c == "desk" || c == "online" || c == "api"; }
// The match is exact, so case and spaces count.
bool ValidFormula(std::string_view f) { return std::find(kFormulas.begin(), kFormulas.end(), f) != kFormulas.end(); }
// False for half_day, day and multi_day, and also for unknown names; a new formula in kFormulas
// needs a decision here as well.
bool HasFixedLength(std::string_view f) { return f == "week" || f == "fortnight" || f == "month" || f == "season"; }

// Goes through text to share the omission rules of Obj. The result is plain nlohmann::json, which
// sorts its keys, so callers who need the written order must use the ordered form.
void to_json(nlohmann::json& j, const CancellationTier& t) { j = nlohmann::json::parse(Obj(t).dump()); }
// Both numbers are required, and a tier without one of them throws; "as" may be missing or null.
void from_json(const nlohmann::json& j, CancellationTier& t) {
  j.at("until_days_before").get_to(t.UntilDaysBefore);
  j.at("refund_percent").get_to(t.RefundPercent);
  auto it = j.find("as");
  t.As = (it == j.end() || it->is_null()) ? "" : it->get<std::string>();
}

void to_json(nlohmann::json& j, const Rules& r) {
  j = nlohmann::json::parse(OrderedJSON(r).dump());
}

void from_json(const nlohmann::json& j, Rules& r) {
  // Starts from empty rules so that nothing of the previous content of r survives. Null then
  // simply means no rules, while an array or a scalar is refused.
  r = Rules{};
  if (j.is_null()) return;
  if (!j.is_object()) throw Invalid("rules must be an object");
  GetObj(j, "min_lead_time", r.MinLeadTime, [](const nlohmann::json& o, MinLeadTime& m) {
    Get(o, "days", m.Days);
    Get(o, "cutoff_time", m.CutoffTime);
  });
  Get(j, "max_lead_time_days", r.MaxLeadTimeDays);
  GetObj(j, "same_day_booking", r.SameDayBooking, [](const nlohmann::json& o, SameDayBooking& s) {
    Get(o, "enabled", s.Enabled);
    Get(o, "until", s.Until);
    Get(o, "only_slot", s.OnlySlot);
  });
  GetObj(j, "duration", r.Duration, [](const nlohmann::json& o, Duration& d) {
    Get(o, "allowed_formulas", d.AllowedFormulas);
    Get(o, "min_days", d.MinDays);
    Get(o, "max_days", d.MaxDays);
    Get(o, "fixed_start_weekday", d.FixedStartWeekday);
  });
  GetObj(j, "payment", r.Payment, [](const nlohmann::json& o, Payment& p) {
    Get(o, "mode", p.Mode);
    GetObj(o, "deposit", p.Deposit, [](const nlohmann::json& d, DepositRule& dr) {
      Get(d, "type", dr.Type);
      Get(d, "value", dr.Value);
    });
    Get(o, "balance_due", p.BalanceDue);
  });
  // A list of tiers is read through the from_json for CancellationTier above; an empty array stays
  // a present, empty list, unlike a missing key.
  Get(j, "cancellation", r.Cancellation);
  GetObj(j, "modification", r.Modification, [](const nlohmann::json& o, Modification& m) {
    Get(o, "allowed_until_days_before", m.AllowedUntilDaysBefore);
    Get(o, "fee", m.Fee);
  });
  GetObj(j, "weather_policy", r.WeatherPolicy, [](const nlohmann::json& o, WeatherPolicy& w) {
    Get(o, "enabled", w.Enabled);
    Get(o, "as", w.As);
  });
  Get(j, "approval_required", r.ApprovalRequired);
  Get(j, "max_spots_per_booking", r.MaxSpotsPerBooking);
  Get(j, "allow_spot_change_during_stay", r.AllowSpotChangeDuringStay);
  Get(j, "customer_can_release_season_days", r.CustomerCanReleaseSeasonDays);
  GetObj(j, "season_release_credit", r.SeasonReleaseCredit, [](const nlohmann::json& o, SeasonReleaseCredit& s) {
    Get(o, "enabled", s.Enabled);
    Get(o, "percent", s.Percent);
  });
  Get(j, "credit_validity_days", r.CreditValidityDays);
}

// CreditValidityDays is left unset, so credits under the plain defaults do not expire, and no
// deposit is set, as the mode is "full". These values must themselves pass CheckConfig:
// "PM_after", for instance, needs the "13:00" beside it.
Rules DefaultRules() {
  Rules r;
  r.MinLeadTime = MinLeadTime{0, "20:00"};
  r.MaxLeadTimeDays = 120;
  r.SameDayBooking = SameDayBooking{true, "13:00", "PM_after"};
  r.Duration = Duration{std::vector<Formula>(kFormulas.begin(), kFormulas.end()), 1, 30, std::nullopt};
  r.Payment = Payment{"full", std::nullopt, "on_arrival"};
  r.Cancellation = std::vector<CancellationTier>{{14, 100, "refund"}, {3, 50, "credit"}, {0, 0, ""}};
  r.Modification = Modification{2, 0};
  r.WeatherPolicy = WeatherPolicy{true, "credit"};
  r.ApprovalRequired = false;
  r.MaxSpotsPerBooking = 4;
  r.AllowSpotChangeDuringStay = false;
  r.CustomerCanReleaseSeasonDays = true;
  r.SeasonReleaseCredit = SeasonReleaseCredit{false, 50};
  return r;
}

// Gives minutes since midnight: "20:00" is 20 * 60 = 1200. Both parts need two digits, so "9:30"
// is refused, and so is "24:00", as hours end at 23.
int parseClock(std::string_view t) {
  auto two = [](std::string_view s, int& out) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  };
  int h = 0, m = 0;
  // The length is tested first, which keeps t[2] and the substrings within the text.
  if (t.size() != 5 || t[2] != ':' || !two(t.substr(0, 2), h) || !two(t.substr(3, 2), m) || h > 23 || m > 59) {
    throw Invalid(fmt::format("time {} is not HH:MM", Quote(t)));
  }
  return h * 60 + m;
}

// The flag tells whether the balance is due on arrival; otherwise the number holds the days
// before. "days_before:14" gives {false, 14}, and the bare prefix without a number throws.
std::pair<bool, std::int64_t> ParseBalanceDue(std::string_view text) {
  if (text == "on_arrival") return {true, 0};
  constexpr std::string_view kPrefix = "days_before:";
  if (text.size() > kPrefix.size() && text.starts_with(kPrefix)) {
    auto rest = text.substr(kPrefix.size());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole rest must be consumed, so "7x" fails though it starts with a number; a value too
    // large for 64 bits fails through ec, and "-1" through the last test.
    if (ec == std::errc() && end == rest.data() + rest.size() && n >= 0) return {false, n};
  }
  throw Invalid(fmt::format("balance_due {}", Quote(text)));
}

// Collects all failures and throws them together, so a user can mend a configuration in one go.
// Absent members are skipped in most checks, because partial rules are valid. It looks at r alone
// and does not fill gaps from the defaults.
void CheckConfig(const Rules& r) {
  std::vector<std::exception_ptr> found;
  auto fail = [&](std::string message) { found.push_back(std::make_exception_ptr(Invalid(std::move(message)))); };
  auto nonneg = [&](const std::optional<std::int64_t>& v, const char* path) {
    if (v && *v < 0) fail(fmt::format("{} must be >= 0", path));
  };
  auto clock = [&](const std::optional<std::string>& v) {
    if (v && !IsClock(*v)) fail(fmt::format("time {} is not HH:MM", Quote(*v)));
  };
  if (r.MinLeadTime) {
    nonneg(r.MinLeadTime->Days, "min_lead_time.days");
    clock(r.MinLeadTime->CutoffTime);
  }
  nonneg(r.MaxLeadTimeDays, "max_lead_time_days");
  if (const auto& s = r.SameDayBooking) {
    clock(s->Until);
    if (s->OnlySlot && !s->OnlySlot->empty() && *s->OnlySlot != "AM" && *s->OnlySlot != "PM" &&
        *s->OnlySlot != "PM_after") {
      fail(fmt::format("same_day_booking.only_slot {}", Quote(*s->OnlySlot)));
    }
    // The slot depends on a time, so it needs Until in the same record; an Until that would come
    // from the defaults does not count here.
    if (s->OnlySlot && *s->OnlySlot == "PM_after" && !s->Until) {
      fail("same_day_booking.only_slot PM_after requires until");
    }
  }
  if (const auto& d = r.Duration) {
    if (d->AllowedFormulas) {
      for (const auto& f : *d->AllowedFormulas) {
        if (!ValidFormula(f)) fail(fmt::format("duration.allowed_formulas: unknown formula {}", Quote(f)));
      }
    }
    nonneg(d->MinDays, "duration.min_days");
    nonneg(d->MaxDays, "duration.max_days");
    // Compared just when both are given; equal values pass and allow a single length.
    if (d->MinDays && d->MaxDays && *d->MaxDays < *d->MinDays) fail("duration.max_days < duration.min_days");
    if (d->FixedStartWeekday && (*d->FixedStartWeekday < 0 || *d->FixedStartWeekday > 7)) {
      fail("duration.fixed_start_weekday must be 0 (any) or 1..7");
    }
  }
  if (const auto& p = r.Payment) {
    // Deposit mode needs the complete pair in these rules, whereas a deposit under another mode
    // may be partial.
    if (p->Mode && *p->Mode == "deposit" && (!p->Deposit || !p->Deposit->Type || !p->Deposit->Value)) {
      fail("payment.mode deposit requires deposit.type and deposit.value");
    }
    if (p->Mode && *p->Mode != "full" && *p->Mode != "none" && *p->Mode != "deposit") {
      fail(fmt::format("payment.mode {}", Quote(*p->Mode)));
    }
    if (p->Deposit) {
      const auto& d = *p->Deposit;
      if (d.Type && *d.Type != "percent" && *d.Type != "amount") fail(fmt::format("payment.deposit.type {}", Quote(*d.Type)));
      if (d.Value && *d.Value < 0) fail("payment.deposit.value must be >= 0");
      // The cap of 100 applies to a value declared as percent; an amount has no upper limit here.
      if (d.Value && *d.Value > 100 && d.Type && *d.Type == "percent") fail("payment.deposit.value must be <= 100 for percent");
    }
    if (p->BalanceDue) {
      // Uses the parser itself as the check, so both accept the same texts, and catches its error
      // to go on with the remaining rules.
      try {
        ParseBalanceDue(*p->BalanceDue);
      } catch (const errors::Error&) {
        fail(fmt::format("balance_due {}", Quote(*p->BalanceDue)));
      }
    }
  }
  if (r.Cancellation) {
    const auto& tiers = *r.Cancellation;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
      const auto& t = tiers[i];
      if (t.UntilDaysBefore < 0) fail(fmt::format("cancellation[{}].until_days_before must be >= 0", i));
      // Looks back at earlier tiers and stops at the first equal one, so each repeated tier is
      // reported once: days 3, 3, 3 give failures for indexes 1 and 2.
      for (std::size_t k = 0; k < i; ++k) {
        if (tiers[k].UntilDaysBefore == t.UntilDaysBefore) {
          fail(fmt::format("cancellation[{}]: duplicate until_days_before {}", i, t.UntilDaysBefore));
          break;
        }
      }
      if (t.RefundPercent < 0 || t.RefundPercent > 100) {
        fail(fmt::format("cancellation[{}].refund_percent must be between 0 and 100", i));
      }
      if (!t.As.empty() && t.As != "refund" && t.As != "credit") fail(fmt::format("cancellation[{}].as {}", i, Quote(t.As)));
    }
  }
  if (const auto& m = r.Modification) {
    nonneg(m->AllowedUntilDaysBefore, "modification.allowed_until_days_before");
    if (m->Fee && *m->Fee < 0) fail("modification.fee must be >= 0");
  }
  if (const auto& w = r.WeatherPolicy) {
    if (w->As && *w->As != "refund" && *w->As != "credit") fail(fmt::format("weather_policy.as {}", Quote(*w->As)));
  }
  if (r.MaxSpotsPerBooking && *r.MaxSpotsPerBooking < 1) fail("max_spots_per_booking must be >= 1");
  if (const auto& s = r.SeasonReleaseCredit) {
    if (s->Percent && (*s->Percent < 0 || *s->Percent > 100)) {
      fail("season_release_credit.percent must be between 0 and 100");
    }
  }
  if (r.CreditValidityDays && (*r.CreditValidityDays < 0 || *r.CreditValidityDays > 3650)) {
    fail("credit_validity_days must be between 0 and 3650");
  }
  if (found.empty()) return;
  std::string text;
  // One line per failure, in the order checked; the text is built before found is moved into the
  // joined error.
  for (const auto& e : found) {
    if (!text.empty()) text += "\n";
    text += errors::Text(e);
  }
  throw errors::Join(std::move(found), std::move(text));
}

std::optional<calendar::Date> CreditExpiry(const Rules& r, calendar::Date issued) {
  // Both an absent and a zero validity mean no expiry, so zero can be laid over an inherited
  // period to lift it.
  if (!r.CreditValidityDays || *r.CreditValidityDays <= 0) return std::nullopt;
  return issued.AddDays(*r.CreditValidityDays);
}
bool RequiresApproval(const Rules& r) { return r.ApprovalRequired.value_or(false); }
bool AllowsSpotChangeDuringStay(const Rules& r) { return r.AllowSpotChangeDuringStay.value_or(false); }
// An absent member means false here, although DefaultRules sets it to true; the answer depends on
// whether r was merged over the defaults first.
bool CustomerCanRelease(const Rules& r) { return r.CustomerCanReleaseSeasonDays.value_or(false); }
// Falls back to "full" when either the payment record or its mode is absent.
PaymentMode EffectivePaymentMode(const Rules& r) {
  return r.Payment && r.Payment->Mode ? *r.Payment->Mode : PaymentMode("full");
}

}  // namespace velmora::policy
