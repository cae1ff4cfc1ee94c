/*
 * Picks the one policy that applies to a booking target, lays its rules over the defaults and
 * freezes the outcome in a snapshot. Resolve filters with Matches, ranks what is left and merges
 * the winner alone; NewSnapshot and Marshal turn the result into text, which ParseSnapshot reads
 * back. The deposit functions work from that text, so the amounts they derive follow the rules as
 * resolved then, not the policies in force now.
 */
#include "domain/policy/resolve.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/policy/validate.h"
#include "errors/prefixed.h"

namespace velmora::policy {

namespace {

bool AnyIn(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  // An empty list in the scope sets no limit. A filled one needs at least one shared value, so it
  // fails against a target with none.
  if (want.empty()) return true;
  return std::any_of(have.begin(), have.end(),
                     [&](const std::string& h) { return std::find(want.begin(), want.end(), h) != want.end(); });
}

// Counts the restricted dimensions, 0 to 4, not the values in them: a scope with five zones scores
// 1, one with a zone and a channel scores 2.
int Specificity(const Scope& s) {
  return int(!s.Channels.empty()) + int(!s.Zones.empty()) + int(!s.Packs.empty()) + int(!s.RatePeriods.empty());
}

template <class T>
void Lay(std::optional<T>& into, const std::optional<T>& from) {
  // An unset value leaves the lower layer as it is, so an override can replace a default but
  // cannot remove it.
  if (from) into = from;
}

void List(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  out.clear();
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

bool Matches(const Scope& s, const Target& t) {
  if (!s.Channels.empty() && std::find(s.Channels.begin(), s.Channels.end(), t.Channel) == s.Channels.end()) {
    return false;
  }
  return AnyIn(s.Zones, t.Zones) && AnyIn(s.Packs, t.Packs) && AnyIn(s.RatePeriods, t.RatePeriods);
}

Resolution Resolve(const std::vector<Policy>& policies, const Rules& defaults, const Target& t) {
  std::vector<const Policy*> kept;
  for (const auto& p : policies) {
    if (Matches(p.Scope, t)) kept.push_back(&p);
  }
  // The empty ID and priority 0 mark that the defaults applied without a policy.
  if (kept.empty()) return Resolution{"", 0, Clone(defaults)};
  // Higher priority wins first, then the narrower scope, then the lower ID, so the input order
  // does not decide between different IDs. Priority 10 with one restricted dimension beats
  // priority 5 with three.
  std::stable_sort(kept.begin(), kept.end(), [](const Policy* a, const Policy* b) {
    if (a->Priority != b->Priority) return a->Priority > b->Priority;
    int sa = Specificity(a->Scope), sb = Specificity(b->Scope);
    if (sa != sb) return sa > sb;
    return a->ID < b->ID;
  });
  const Policy& win = *kept.front();
  // Other matching policies add nothing: a rule the winner leaves unset comes from the defaults,
  // not from the runner-up.
  return Resolution{win.ID, win.Priority, Merge(defaults, win.Rules)};
}

// The records are plain values, so a copy already shares nothing with its source.
Rules Clone(const Rules& r) { return r; }

// Nested records are merged field by field, and one missing from the base is created first. Lists
// such as the allowed formulas are replaced whole.
Rules Merge(const Rules& base, const Rules& over) {
  Rules out = Clone(base);
  if (const auto& o = over.MinLeadTime) {
    auto& m = out.MinLeadTime ? *out.MinLeadTime : out.MinLeadTime.emplace();
    Lay(m.Days, o->Days);
    Lay(m.CutoffTime, o->CutoffTime);
  }
  Lay(out.MaxLeadTimeDays, over.MaxLeadTimeDays);
  if (const auto& o = over.SameDayBooking) {
    auto& s = out.SameDayBooking ? *out.SameDayBooking : out.SameDayBooking.emplace();
    Lay(s.Enabled, o->Enabled);
    Lay(s.Until, o->Until);
    Lay(s.OnlySlot, o->OnlySlot);
  }
  if (const auto& o = over.Duration) {
    auto& d = out.Duration ? *out.Duration : out.Duration.emplace();
    Lay(d.AllowedFormulas, o->AllowedFormulas);
    Lay(d.MinDays, o->MinDays);
    Lay(d.MaxDays, o->MaxDays);
    Lay(d.FixedStartWeekday, o->FixedStartWeekday);
  }
  if (const auto& o = over.Payment) {
    auto& p = out.Payment ? *out.Payment : out.Payment.emplace();
    Lay(p.Mode, o->Mode);
    Lay(p.BalanceDue, o->BalanceDue);
    // Type and value are laid separately, so an override that sets just the value keeps the type
    // of the base.
    if (o->Deposit) {
      auto& d = p.Deposit ? *p.Deposit : p.Deposit.emplace();
      Lay(d.Type, o->Deposit->Type);
      Lay(d.Value, o->Deposit->Value);
    }
  }
  // Unlike the records around it, this one is replaced as a whole, with nothing kept from the
  // base.
  Lay(out.Cancellation, over.Cancellation);
  if (const auto& o = over.Modification) {
    auto& m = out.Modification ? *out.Modification : out.Modification.emplace();
    Lay(m.AllowedUntilDaysBefore, o->AllowedUntilDaysBefore);
    Lay(m.Fee, o->Fee);
  }
  if (const auto& o = over.WeatherPolicy) {
    auto& w = out.WeatherPolicy ? *out.WeatherPolicy : out.WeatherPolicy.emplace();
    Lay(w.Enabled, o->Enabled);
    Lay(w.As, o->As);
  }
  Lay(out.ApprovalRequired, over.ApprovalRequired);
  Lay(out.MaxSpotsPerBooking, over.MaxSpotsPerBooking);
  Lay(out.AllowSpotChangeDuringStay, over.AllowSpotChangeDuringStay);
  Lay(out.CustomerCanReleaseSeasonDays, over.CustomerCanReleaseSeasonDays);
  if (const auto& o = over.SeasonReleaseCredit) {
    auto& s = out.SeasonReleaseCredit ? *out.SeasonReleaseCredit : out.SeasonReleaseCredit.emplace();
    Lay(s.Enabled, o->Enabled);
    Lay(s.Percent, o->Percent);
  }
  Lay(out.CreditValidityDays, over.CreditValidityDays);
  return out;
}

Snapshot NewSnapshot(const Resolution& r, const Channel& channel, Instant at) {
  // Instants are UTC throughout, so the conversion is the identity.
  return Snapshot{1, r.PolicyID, r.Priority, channel, Clone(r.Rules), at};
}

std::string Marshal(const Snapshot& s) {
  return errors::Prefixed("policy: marshal snapshot", [&] {
    // The ordered type keeps keys in insertion order, so the text has a fixed layout; a plain json
    // object would sort them by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = s.Version;
    if (!s.PolicyID.empty()) j["policy_id"] = s.PolicyID;
    j["priority"] = s.Priority;
    if (!s.Channel.empty()) j["channel"] = s.Channel;
    j["rules"] = OrderedJSON(s.Rules);
    j["resolved_at"] = FormatRFC3339Nano(s.ResolvedAt);
    return j.dump();
  });
}

Snapshot ParseSnapshot(std::string_view text) {
  Snapshot s;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw errors::Error("snapshot must be an object");
    // Missing or null keys keep the record's defaults, which is how a policy ID or channel that
    // Marshal left out comes back empty.
    auto get = [&](const char* key, auto& out) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) it->get_to(out);
    };
    get("version", s.Version);
    get("policy_id", s.PolicyID);
    get("priority", s.Priority);
    get("channel", s.Channel);
    get("rules", s.Rules);
    std::string at;
    get("resolved_at", at);
    if (!at.empty()) {
      auto t = ParseRFC3339(at);
      if (!t) throw errors::Error(fmt::format("resolved_at {} is not an RFC 3339 time", Quote(at)));
      s.ResolvedAt = *t;
    }
  } catch (const std::exception& e) {
    // Joining the sentinel with the cause lets callers test for ErrInvalidSnapshot while the
    // message still tells what failed.
    throw errors::Join({std::make_exception_ptr(ErrInvalidSnapshot), std::current_exception()},
                       ErrInvalidSnapshot.Text() + ": " + e.what());
  }
  // Checked after the try block, so this error is not wrapped a second time.
  if (s.Version != 1) throw errors::WithDetail(ErrInvalidSnapshot, fmt::format("unsupported version {}", s.Version));
  return s;
}

money::Cents SnapshotDeposit(money::Cents total, std::string_view snapshot, money::Cents stored) {
  Rules rules;
  try {
    rules = ParseSnapshot(snapshot).Rules;
  } catch (const errors::Error& e) {
    // Just an invalid snapshot falls back to the stored deposit, capped at the total; other errors
    // reach the caller.
    if (!errors::Is(e, ErrInvalidSnapshot)) throw;
    return std::min(total, stored);
  }
  return Deposit(total, rules);
}

GuestPart GuestPartOf(money::Cents total, money::Cents partner, money::Cents stored_deposit, std::string_view snapshot) {
  // With no partner amount the stored deposit stands as it is and the snapshot is not read.
  if (partner <= 0) return {total, stored_deposit};
  // The deposit is worked out again on the guest's own part: with a total of 10000 and a partner
  // amount of 3000 it is based on 7000. A partner amount above the total leaves 0.
  const money::Cents own = std::max<money::Cents>(0, total - partner);
  return {own, SnapshotDeposit(own, snapshot, stored_deposit)};
}

// A deposit equal to the total or above it counts as none, since paying it would leave no balance.
bool HasDeposit(const GuestPart& part) { return part.Deposit > 0 && part.Deposit < part.Total; }

money::Cents DueNow(const GuestPart& part, money::Cents paid, PayAs as) {
  // For a total of 7000, a deposit of 2100 and 500 paid, 1600 is due as deposit and 6500
  // otherwise. Paying more than is due gives 0, not a negative amount.
  const money::Cents due = as == PayAs::Deposit && HasDeposit(part) ? part.Deposit : part.Total;
  return std::max<money::Cents>(0, due - paid);
}

nlohmann::ordered_json OrderedJSON(const Scope& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.Channels.empty()) j["channels"] = s.Channels;
  if (!s.Zones.empty()) j["zones"] = s.Zones;
  if (!s.Packs.empty()) j["packs"] = s.Packs;
  if (!s.RatePeriods.empty()) j["rate_periods"] = s.RatePeriods;
  return j;
}

// Going through text converts between the two json types and keeps the key rules in OrderedJSON
// alone.
void to_json(nlohmann::json& j, const Scope& s) { j = nlohmann::json::parse(OrderedJSON(s).dump()); }

void from_json(const nlohmann::json& j, Scope& s) {
  s = Scope{};
  // A null scope has no limits, so it matches every target.
  if (j.is_null()) return;
  if (!j.is_object()) throw errors::Error("policy: scope must be an object");
  List(j, "channels", s.Channels);
  List(j, "zones", s.Zones);
  List(j, "packs", s.Packs);
  List(j, "rate_periods", s.RatePeriods);
}

}  // namespace velmora::policy
