/*
 * Answers offset, period and local-time questions from the embedded TZif bytes. LoadZone finds a
 * name by binary search, and Rules parses its bytes on first use into a ZoneRules that the Zone
 * then points to. Offset, Period and FromLocal ask ZoneRules::Lookup, which reads the listed
 * transitions and, from the last one on, the footer's POSIX rule if there is one. FromLocal works
 * backwards by testing the spans around a wall-clock time. ParseTZif returns null for malformed
 * data, which Rules treats as fatal.
 */
#include "calendar/zone.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "calendar/zone_data.h"
#include "calendar/zone_rules.h"
#include "core/text.h"

namespace velmora::calendar {
namespace internal {
namespace {

namespace ch = std::chrono;

constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDay = 86400;

// Big-endian reader over the embedded bytes; a short read marks the data bad.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::string_view Take(std::size_t n) {
    // Comparing with what is left avoids the wrap that pos_ + n could have. A failure sticks, so
    // callers can read several fields and test ok() once.
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::uint64_t Uint(std::size_t bytes) {
    std::uint64_t v = 0;
    for (unsigned char c : Take(bytes)) v = v << 8 | c;
    return v;
  }
  std::string_view Rest() const { return ok_ ? data_.substr(pos_) : std::string_view{}; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Header {
  std::uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

bool ReadHeader(Reader& r, Header& h, char& version) {
  if (r.Take(4) != "TZif") return false;
  auto v = r.Take(1);
  version = v.empty() ? 0 : v[0];
  r.Take(15);
  // Braces evaluate left to right, so the six reads follow the file's order; plain function
  // arguments would not promise that.
  h = {r.Uint(4), r.Uint(4), r.Uint(4), r.Uint(4), r.Uint(4), r.Uint(4)};
  return r.ok();
}

// Parses hh[:mm[:ss]] with an optional sign; hours up to max_hours.
bool ParseHMS(std::string_view& s, int max_hours, std::int64_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  auto number = [&](int max, std::int64_t& v) {
    std::size_t i = 0;
    v = 0;
    while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    s.remove_prefix(i);
    return i > 0 && v <= max;
  };
  std::int64_t h, m = 0, sec = 0;
  if (!number(max_hours, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!number(59, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!number(59, sec)) return false;
    }
  }
  // The sign covers minutes and seconds too: -1:30 gives -(3600 + 1800) = -5400.
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool ParseName(std::string_view& s, std::string& name) {
  std::size_t i = 0;
  // The quoted form allows digits and signs: <+04>-4 gives the name +04 and leaves -4 for the
  // offset. An empty pair of brackets is refused.
  if (!s.empty() && s[0] == '<') {
    i = s.find('>');
    if (i == std::string_view::npos || i < 2) return false;
    name = s.substr(1, i - 1);
    s.remove_prefix(i + 1);
    return true;
  }
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  if (i < 3) return false;
  name = s.substr(0, i);
  s.remove_prefix(i);
  return true;
}

bool ParseRuleDay(std::string_view& s, RuleDay& rd) {
  auto number = [&](int& v) {
    std::size_t i = 0;
    v = 0;
    while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    s.remove_prefix(i);
    return i > 0;
  };
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    rd.kind = RuleDay::kJulian;
    if (!number(rd.n) || rd.n < 1 || rd.n > 365) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    rd.kind = RuleDay::kMonthWeek;
    if (!number(rd.month) || rd.month < 1 || rd.month > 12) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!number(rd.week) || rd.week < 1 || rd.week > 5) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!number(rd.weekday) || rd.weekday > 6) return false;
  } else {
    rd.kind = RuleDay::kZeroBased;
    if (!number(rd.n) || rd.n > 365) return false;
  }
  // The change happens at 02:00 unless a slash gives another time: M10.5.0/3 yields month 10, week
  // 5, weekday 0 and a time of 10800.
  rd.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!ParseHMS(s, 167, rd.time)) return false;
  }
  return true;
}

// ok separates the two empty results: no text gives nullopt with ok true, a malformed rule gives
// nullopt with ok false.
std::optional<PosixTZ> ParsePosixTZ(std::string_view s, bool& ok) {
  ok = true;
  if (s.empty()) return std::nullopt;
  PosixTZ tz;
  std::int64_t off = 0;
  ok = ParseName(s, tz.std_name) && ParseHMS(s, 24, off);
  if (!ok) return std::nullopt;
  // POSIX counts offsets positive to the west, so the sign turns: CET-1 reads as -3600 and becomes
  // 3600 east.
  tz.std_off = static_cast<std::int32_t>(-off);
  if (s.empty()) return tz;
  tz.has_dst = true;
  if (!(ok = ParseName(s, tz.dst_name))) return std::nullopt;
  tz.dst_off = tz.std_off + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!(ok = ParseHMS(s, 24, off))) return std::nullopt;
    tz.dst_off = static_cast<std::int32_t>(-off);
  }
  if (s.empty()) {
    // No rule given: the customary United States one, as other readers do.
    std::string_view us = ",M3.2.0,M11.1.0";
    s = us;
  }
  ok = !s.empty() && s[0] == ',';
  if (ok) s.remove_prefix(1);
  ok = ok && ParseRuleDay(s, tz.start) && !s.empty() && s[0] == ',';
  if (ok) s.remove_prefix(1);
  // The end rule must use up the text; trailing characters make the whole footer invalid.
  ok = ok && ParseRuleDay(s, tz.end) && s.empty();
  if (!ok) return std::nullopt;
  return tz;
}

std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  return ch::sys_days{ch::year{y} / ch::month{m} / ch::day{d}}.time_since_epoch().count();
}

// The local seconds (since 1970, as if UTC) at which rule day rd happens in year y.
std::int64_t RuleLocalTime(const RuleDay& rd, int y) {
  const bool leap = ch::year{y}.is_leap();
  std::int64_t days;
  switch (rd.kind) {
    case RuleDay::kJulian:
      // Jn never counts 29 February, so J60 is 1 March every year: in a leap year 1 January + 59 +
      // 1, in others 1 January + 59. The zero-based form below does count it.
      days = DaysFromCivil(y, 1, 1) + rd.n - 1 + (leap && rd.n >= 60 ? 1 : 0);
      break;
    case RuleDay::kZeroBased:
      days = DaysFromCivil(y, 1, 1) + rd.n;
      break;
    default: {
      const auto m = static_cast<unsigned>(rd.month);
      const std::int64_t first = DaysFromCivil(y, m, 1);
      const auto first_wd =
          static_cast<int>(ch::weekday{ch::sys_days{ch::days{first}}}.c_encoding());
      // Days from the 1st to the wanted weekday, then whole weeks. Week 5 means the last one, so a
      // day past the month's end steps back: for M4.5.0 in 2026 the 1st is a Wednesday, giving 4 +
      // 28 = 32, then 25, which is 26 April.
      std::int64_t day = (rd.weekday - first_wd + 7) % 7 + std::int64_t{rd.week - 1} * 7;
      const auto month_len = static_cast<std::int64_t>(
          static_cast<unsigned>((ch::year{y} / ch::month{m} / ch::last).day()));
      while (day >= month_len) day -= 7;
      days = first + day;
    }
  }
  return days * kDay + rd.time;
}

}  // namespace

Span ZoneRules::FooterLookup(std::int64_t t) const {
  // The footer applies only from the last transition on, so the span's start is raised to it
  // before returning.
  const std::int64_t floor_start = trans.empty() ? kMinTime : trans.back();
  const PosixTZ& tz = *footer;
  if (!tz.has_dst) return {tz.std_off, floor_start, kMaxTime, false, tz.std_name};
  // Changes of the year around t and of its neighbours, in time order; at equal instants the
  // end of daylight time goes first, so a rule of daylight time all year stays on it.
  struct Change {
    std::int64_t at;
    int kind;  // 0 end of daylight time, 1 start
  };
  const std::int64_t local = t + tz.std_off;
  // Division truncates toward zero, so a negative remainder needs one day less: local second -1
  // must give day -1, not 0.
  const std::int64_t local_days = local / kDay - (local % kDay < 0 ? 1 : 0);
  const int y = static_cast<int>(
      ch::year_month_day{ch::sys_days{ch::days{local_days}}}.year());
  std::array<Change, 6> changes;
  for (int i = 0; i < 3; ++i) {
    // Each change is written in the local time in force before it, hence the opposite offsets. In
    // Rome in 2026, the start at 02:00 - 1h and the end at 03:00 - 2h both fall at 01:00 UTC.
    changes[2 * i] = {RuleLocalTime(tz.start, y - 1 + i) - tz.std_off, 1};
    changes[2 * i + 1] = {RuleLocalTime(tz.end, y - 1 + i) - tz.dst_off, 0};
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.at != b.at ? a.at < b.at : a.kind < b.kind;
  });
  auto next = std::upper_bound(changes.begin(), changes.end(), t,
                               [](std::int64_t v, const Change& c) { return v < c.at; });
  Span s;
  if (next == changes.begin()) {
    // With no change at or before t, the state is the opposite of what the next change starts.
    s = {next->kind == 1 ? tz.std_off : tz.dst_off, kMinTime, next->at, next->kind == 0};
  } else {
    const Change& cur = *(next - 1);
    s = {cur.kind == 1 ? tz.dst_off : tz.std_off, cur.at,
         next == changes.end() ? kMaxTime : next->at, cur.kind == 1};
  }
  s.abbr = s.dst ? tz.dst_name : tz.std_name;
  s.start = std::max(s.start, floor_start);
  return s;
}

Span ZoneRules::Lookup(std::int64_t t) const {
  if (trans.empty() || t >= trans.back()) {
    if (footer) return FooterLookup(t);
    if (trans.empty()) return {first_off, kMinTime, kMaxTime, first_dst, first_abbr};
    return {trans_off.back(), trans.back(), kMaxTime, trans_dst.back(), trans_abbr.back()};
  }
  auto it = std::upper_bound(trans.begin(), trans.end(), t);
  if (it == trans.begin()) return {first_off, kMinTime, trans.front(), first_dst, first_abbr};
  // t is before the last transition here, so i + 1 exists. With transitions 10, 20, 30 and t = 20
  // the search stops at 30, i is 1 and the span is [20, 30).
  const auto i = static_cast<std::size_t>(it - trans.begin()) - 1;
  return {trans_off[i], trans[i], trans[i + 1], trans_dst[i], trans_abbr[i]};
}

std::unique_ptr<ZoneRules> ParseTZif(std::string_view data) {
  Reader r(data);
  Header h;
  char version;
  if (!ReadHeader(r, h, version) || version < '2') return nullptr;
  // Skip the 32-bit data block.
  r.Take(h.timecnt * 5 + h.typecnt * 6 + h.charcnt + h.leapcnt * 8 + h.isstdcnt + h.isutcnt);
  if (!ReadHeader(r, h, version) || h.typecnt == 0) return nullptr;
  // Compares the counts with the bytes present before anything is sized by them; four-byte counts
  // held in 64 bits cannot wrap these sums.
  if (r.Remaining() < h.timecnt * 9 + h.typecnt * 6 + h.charcnt + h.leapcnt * 12 + h.isstdcnt +
                          h.isutcnt) {
    return nullptr;
  }

  auto z = std::make_unique<ZoneRules>();
  z->trans.resize(h.timecnt);
  for (auto& t : z->trans) t = static_cast<std::int64_t>(r.Uint(8));
  std::vector<std::uint8_t> idx(h.timecnt);
  for (auto& i : idx) i = static_cast<std::uint8_t>(r.Uint(1));
  std::vector<std::int32_t> offs(h.typecnt);
  std::vector<bool> dst(h.typecnt);
  std::vector<std::uint64_t> abbr_at(h.typecnt);
  for (std::size_t i = 0; i < offs.size(); ++i) {
    // Going through 32 unsigned bits restores the sign: 0xFFFFF1F0 becomes -3600.
    offs[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Uint(4)));
    dst[i] = r.Uint(1) != 0;
    abbr_at[i] = r.Uint(1);
  }
  const std::string_view chars = r.Take(h.charcnt);
  r.Take(h.leapcnt * 12 + h.isstdcnt + h.isutcnt);
  if (!r.ok()) return nullptr;
  std::vector<std::string> abbrs(h.typecnt);
  for (std::size_t i = 0; i < abbrs.size(); ++i) {
    if (abbr_at[i] >= chars.size()) return nullptr;
    auto a = chars.substr(abbr_at[i]);
    abbrs[i] = a.substr(0, a.find('\0'));
  }
  for (std::size_t i = 0; i < idx.size(); ++i) {
    // Lookup searches by bisection, so the times must rise strictly; the index must also name an
    // existing type.
    if (idx[i] >= offs.size() || (i > 0 && z->trans[i] <= z->trans[i - 1])) return nullptr;
    z->trans_off.push_back(offs[idx[i]]);
    z->trans_dst.push_back(dst[idx[i]]);
    z->trans_abbr.push_back(abbrs[idx[i]]);
  }
  z->first_off = offs[0];
  z->first_dst = dst[0];
  z->first_abbr = abbrs[0];

  std::string_view rest = r.Rest();
  // The footer stands between two newlines; with nothing between them the zone has no rule and is
  // still accepted.
  if (rest.size() < 2 || rest.front() != '\n' || rest.back() != '\n') return nullptr;
  bool ok;
  z->footer = ParsePosixTZ(rest.substr(1, rest.size() - 2), ok);
  if (!ok) return nullptr;
  return z;
}

}  // namespace internal

namespace {

namespace ch = std::chrono;
using internal::kEmbeddedZoneCount;
using internal::kEmbeddedZones;

const internal::EmbeddedZone* FindEmbedded(std::string_view name) {
  const auto* begin = kEmbeddedZones;
  const auto* end = kEmbeddedZones + kEmbeddedZoneCount;
  const auto* it = std::lower_bound(
      begin, end, name,
      [](const internal::EmbeddedZone& z, std::string_view n) { return z.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Zones are parsed on first use and kept for the run; links share their target's rules.
const internal::ZoneRules* Rules(const internal::EmbeddedZone& z) {
  static std::mutex mu;
  static std::unordered_map<const char*, std::unique_ptr<internal::ZoneRules>> parsed;
  std::lock_guard lock(mu);
  // Keyed by the address of the bytes, so a link and its target get one ZoneRules and compare
  // equal as Zones. Entries are not removed and the rules sit behind a unique_ptr, so the pointer
  // returned survives a rehash.
  auto& slot = parsed[z.tzif.data()];
  if (!slot) {
    slot = internal::ParseTZif(z.tzif);
    if (!slot) errors::Fatal(fmt::format("calendar: embedded zone {} is malformed", z.name));
  }
  return slot.get();
}

// floor keeps instants before 1970 in their own second: half a second before it gives -1, where a
// cast would give 0.
std::int64_t Seconds(Instant t) { return ch::floor<ch::seconds>(t).time_since_epoch().count(); }

}  // namespace

Zone Zone::UTC() { return *LoadZone("UTC"); }

std::optional<Zone> LoadZone(std::string_view name) {
  const auto* z = FindEmbedded(name);
  if (z == nullptr) return std::nullopt;
  // The name comes from the table entry, so the Zone does not depend on the caller's string.
  return Zone(Rules(*z), z->name);
}

Zone RequireZone(std::string_view name) {
  if (auto z = LoadZone(name)) return *z;
  throw errors::Wrap(std::make_exception_ptr(ErrUnknownZone),
                     fmt::format("calendar: unknown time zone {}", Quote(name)));
}

std::string_view TZDataVersion() { return internal::kTZDataVersion; }

std::chrono::seconds Zone::Offset(Instant t) const {
  return std::chrono::seconds{rules_->Lookup(Seconds(t)).off};
}

ZonePeriod Zone::Period(Instant t) const {
  const auto s = rules_->Lookup(Seconds(t));
  ZonePeriod p{std::chrono::seconds{s.off}, s.dst, s.abbr, std::nullopt};
  // Ends past what an Instant holds are as good as none.
  constexpr std::int64_t kLastInstant = std::int64_t{9'000'000'000};
  std::int64_t end = s.end;
  // Files carry transitions that change nothing (one at 2038 for 32-bit readers): not an end.
  while (end < kLastInstant) {
    // Spans are half-open, so looking up the end yields the following span.
    const auto next = rules_->Lookup(end);
    if (next.off != s.off || next.dst != s.dst || next.abbr != s.abbr) break;
    end = next.end;
  }
  if (end < kLastInstant) p.End = Instant{std::chrono::seconds{end}};
  return p;
}

std::chrono::local_time<Instant::duration> Zone::ToLocal(Instant t) const {
  return std::chrono::local_time<Instant::duration>{t.time_since_epoch() + Offset(t)};
}

Instant Zone::FromLocal(std::chrono::local_seconds local) const {
  const std::int64_t l = local.time_since_epoch().count();
  // Offsets stay within a day of UTC, so every answer lies in [l - 26h, l + 26h].
  constexpr std::int64_t kReach = 26 * 3600;
  std::array<internal::Span, 8> spans;  // no zone changes its clocks 8 times in two days
  std::size_t n = 0;
  for (std::int64_t t = l - kReach; n < spans.size();) {
    spans[n] = rules_->Lookup(t);
    t = spans[n++].end;
    if (t > l + kReach) break;
  }
  auto at = [](std::int64_t s) { return Instant{std::chrono::seconds{s}}; };
  for (std::size_t i = 0; i < n; ++i) {
    // The candidate counts only if its offset was in force at that instant. Spans run forward in
    // time, so an overlap yields the earlier one: 02:30 in Rome on 25 October 2026 matches at +2h
    // as 00:30 UTC before +1h is tried.
    const std::int64_t u = l - spans[i].off;
    if (u >= spans[i].start && u < spans[i].end) return at(u);
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto& before = spans[i - 1];
    const auto& after = spans[i];
    // A gap lies between the wall clocks on both sides of a change: at 01:00 UTC on 29 March 2026,
    // 02:00 <= 02:30 < 03:00, so the change itself is returned.
    if (after.start + before.off <= l && l < after.start + after.off) return at(after.start);
  }
  return at(l - spans[0].off);
}

Date In(Instant t, const Zone& zone) {
  const auto local = zone.ToLocal(t);
  return Date::FromUnixDays(ch::floor<ch::days>(local).time_since_epoch().count());
}

Instant StartOfDay(Date d, const Zone& zone) {
  // Midnight may fall in a gap; FromLocal then gives the change, the day's first existing instant.
  return zone.FromLocal(ch::local_seconds{ch::days{d.UnixDays()}});
}

}  // namespace velmora::calendar
