// Calendar files (iCalendar, RFC 5545): a writer only.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/text.h"
#include "domain/notify/view.h"

namespace velmora::notify {
namespace {

namespace ch = std::chrono;

// Lengths are in bytes and exclude the line break. A later piece is one shorter because its
// leading space counts towards the same 75.
constexpr std::size_t kFirstPiece = 75;
constexpr std::size_t kLaterPiece = 74;  // after the leading space

// Bytes of the form 10xxxxxx continue a UTF-8 character and never start one.
bool isTrailingByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at text[i], or 0: the shortest valid prefix is it.
std::size_t sequenceLen(std::string_view text, std::size_t i) {
  for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
    if (ValidUTF8(text.substr(i, n))) return n;
  }
  return 0;
}

// Values written as they are (URL, address, zone name) could otherwise end the line and
// inject properties of their own.
std::string dropControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 128 up stay, so UTF-8 text passes through unharmed.
    if (b >= 32 && b != 127) out += c;
  }
  return out;
}

std::string digitsDate(calendar::Date d) { return fmt::format("{:04}{:02}{:02}", d.Year(), d.Month(), d.Day()); }

// "YYYYMMDDTHHMMSS" of a wall-clock or UTC time.
std::string digitsDateTime(ch::sys_seconds t) {
  // Rounds down rather than towards zero, so a time before 1970 still gets its own day and a
  // positive time of day.
  const auto day = ch::floor<ch::days>(t);
  const ch::year_month_day ymd{day};
  const ch::hh_mm_ss hms{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Only relabels the wall-clock value so that digitsDateTime can print it; no zone offset is
// applied.
ch::sys_seconds asSys(ch::local_seconds t) { return ch::sys_seconds{t.time_since_epoch()}; }

// The sign is taken off before dividing, which keeps the remainders positive: -16200 s gives
// "-0430". Seconds are added only when there are some, so 2996 s gives "+004956".
std::string icsOffset(ch::seconds off) {
  const char sign = off.count() < 0 ? '-' : '+';
  const auto abs = off.count() < 0 ? -off.count() : off.count();
  auto out = fmt::format("{}{:02}{:02}", sign, abs / 3600, abs % 3600 / 60);
  if (abs % 60 != 0) out += fmt::format("{:02}", abs % 60);
  return out;
}

// Parameter values are quoted, not backslash-escaped as text is. A double quote cannot occur
// inside the quotes, so it is dropped.
std::string icsParamValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127 || c == '"') continue;
    out += c;
  }
  if (out.find_first_of(":;,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// All three are needed for a timed event. If one is missing, the event is written as whole days.
bool timed(const ICSEvent& e) { return e.StartTime && e.EndTime && e.TZ; }

// A range that ends before it starts is read as its first day alone.
calendar::Date lastDay(const ICSEvent& e) { return e.To.Before(e.From) ? e.From : e.To; }

class icsWriter {
 public:
  void line(std::string_view l) { out_ += FoldICSLine(l); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The start is local time by the offset in force before the change, that is by from and not by to.
void writeObservance(icsWriter& w, std::string_view kind, ch::local_seconds start, ch::seconds from,
                     ch::seconds to, std::string_view name) {
  w.line(fmt::format("BEGIN:{}", kind));
  w.line("DTSTART:" + digitsDateTime(asSys(start)));
  w.line("TZOFFSETFROM:" + icsOffset(from));
  w.line("TZOFFSETTO:" + icsOffset(to));
  if (!name.empty()) w.line("TZNAME:" + EscapeICSText(name));
  w.line(fmt::format("END:{}", kind));
}

std::string_view kindOf(bool dst) { return dst ? "DAYLIGHT" : "STANDARD"; }

// Years an Instant holds with room to spare; real stays lie far inside.
constexpr int kFirstZoneYear = 1700, kLastZoneYear = 2200;

void writeVTimezone(icsWriter& w, const calendar::Zone& zone, int first_year, int last_year) {
  first_year = std::clamp(first_year, kFirstZoneYear, kLastZoneYear);
  // Using first_year as the lower bound keeps the range from running backwards, so at least one
  // year is written.
  last_year = std::clamp(last_year, first_year, kLastZoneYear);
  w.line("BEGIN:VTIMEZONE");
  w.line("TZID:" + dropControls(zone.Name()));
  auto jan1 = [&](int y) {
    return zone.FromLocal(ch::local_seconds{ch::local_days{ch::year{y} / ch::January / 1}});
  };
  const Instant start = jan1(first_year);
  const Instant end = jan1(last_year + 1);
  // The first block describes the state at the start of the range. No change happens there, so
  // both offsets are the same.
  auto period = zone.Period(start);
  writeObservance(w, kindOf(period.DST), ch::floor<ch::seconds>(zone.ToLocal(start)), period.Offset, period.Offset,
                  period.Abbreviation);
  // Each period's end is the next one's beginning, and a period without an end finishes the walk.
  // For Rome in 2026 this adds DAYLIGHT from 29 March 02:00 and STANDARD from 25 October 03:00.
  while (period.End && *period.End < end) {
    const Instant at = *period.End;
    const auto next = zone.Period(at);
    // The old offset turns the instant into the time clocks showed when the change came: 01:00 UTC
    // in March is 02:00, not 03:00.
    const ch::local_seconds local{ch::floor<ch::seconds>(at.time_since_epoch()) + period.Offset};
    writeObservance(w, kindOf(next.DST), local, period.Offset, next.Offset, next.Abbreviation);
    period = next;
  }
  w.line("END:VTIMEZONE");
}

void writeVEvent(icsWriter& w, const ICSEvent& e) {
  w.line("BEGIN:VEVENT");
  w.line("UID:" + EscapeICSText(e.UID));
  w.line("DTSTAMP:" + digitsDateTime(ch::floor<ch::seconds>(e.Stamp)) + "Z");
  const calendar::Date last = lastDay(e);
  if (timed(e)) {
    const auto tzid = dropControls(e.TZ->Name());
    const ch::sys_days first{ch::days{e.From.UnixDays()}};
    // Puts a clock time on the first day. One occurrence runs between the two times on that day,
    // and the rule below repeats it daily.
    auto at = [&](const ClockTime& c) { return digitsDateTime(first + ch::hours{c.Hour} + ch::minutes{c.Minute}); };
    w.line(fmt::format("DTSTART;TZID={}:{}", tzid, at(*e.StartTime)));
    w.line(fmt::format("DTEND;TZID={}:{}", tzid, at(*e.EndTime)));
    // The count includes both ends: 1 to 10 August is nine days apart and gives COUNT=10. A single
    // day needs no rule.
    if (const auto days = e.From.DaysUntil(last); days >= 1) {
      w.line(fmt::format("RRULE:FREQ=DAILY;COUNT={}", days + 1));
    }
  } else {
    w.line("DTSTART;VALUE=DATE:" + digitsDate(e.From));
    // The end date is exclusive, so a stay whose last day is 8 August ends on 20260809.
    // TRANSPARENT keeps whole-day events from marking the calendar as busy.
    w.line("DTEND;VALUE=DATE:" + digitsDate(last.AddDays(1)));
    w.line("TRANSP:TRANSPARENT");
  }
  w.line(fmt::format("SEQUENCE:{}", std::max(e.Sequence, 0)));
  w.line(e.Cancelled ? "STATUS:CANCELLED" : "STATUS:CONFIRMED");
  w.line("SUMMARY:" + EscapeICSText(e.Summary));
  if (!e.Description.empty()) w.line("DESCRIPTION:" + EscapeICSText(e.Description));
  if (!e.Location.empty()) w.line("LOCATION:" + EscapeICSText(e.Location));
  // A URL is not a text value, so backslash escapes would alter it; only control characters are
  // taken out.
  if (!e.URL.empty()) w.line("URL:" + dropControls(e.URL));
  if (!e.OrganizerEmail.empty()) {
    std::string organizer = "ORGANIZER";
    if (!e.OrganizerName.empty()) organizer += ";CN=" + icsParamValue(e.OrganizerName);
    w.line(organizer + ":mailto:" + dropControls(e.OrganizerEmail));
  }
  w.line("END:VEVENT");
}

}  // namespace

std::string ICSCalendar::Bytes() const {
  icsWriter w;
  w.line("BEGIN:VCALENDAR");
  w.line("VERSION:2.0");
  w.line("PRODID:-//Halvoran//Velmora//IT");
  w.line("CALSCALE:GREGORIAN");
  w.line("METHOD:PUBLISH");
  if (!Name.empty()) w.line("X-WR-CALNAME:" + EscapeICSText(Name));
  std::set<std::string, std::less<>> zones;
  for (const auto& e : Events) {
    // The order of the tests matters: an event that is not timed may have no zone to ask for a
    // name. The set lets each TZID be defined once, ahead of the events that refer to it.
    if (!timed(e) || !zones.emplace(e.TZ->Name()).second) continue;
    writeVTimezone(w, *e.TZ, e.From.Year(), lastDay(e).Year());
  }
  for (const auto& e : Events) writeVEvent(w, e);
  w.line("END:VCALENDAR");
  return w.take();
}

// Makes any bytes fit a text value: "Bar, Lido; 2" becomes "Bar\, Lido\; 2". Line breaks turn into
// a backslash and n, so the result stays on one line.
std::string EscapeICSText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Skips only the CR; the LF is then written on the next round. A CR on its own is dropped
    // further down with the other controls.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;  // CR LF is one line break
      continue;
    }
    const std::size_t n = sequenceLen(text, i);
    // One bad byte gives one replacement character, and reading resumes at the very next byte, so
    // valid text after it is kept.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) >= 32) out += c;
    }
  }
  return out;
}

// Splits by bytes and ends every piece with CR LF, including the last. A line of 160 ASCII bytes
// becomes pieces of 75, 74 and 11 bytes, the later two after a space.
std::string FoldICSLine(std::string_view line) {
  std::string out;
  // Each fold adds three bytes, a line break and a space, and the last two are for the final line
  // break.
  out.reserve(line.size() + line.size() / kLaterPiece * 3 + 2);
  std::size_t limit = kFirstPiece;
  bool first = true;
  for (;;) {
    if (!first) out += ' ';
    if (line.size() <= limit) {
      out.append(line);
      out += "\r\n";
      return out;
    }
    // line[cut] would open the next piece, so the cut moves back until that byte starts a
    // character. An é at bytes 74 and 75 moves it from 75 to 74 and stays whole.
    std::size_t cut = limit;
    while (cut > 0 && isTrailingByte(line[cut])) --cut;
    // Nothing but trailing bytes (not UTF-8 at all): cut at the limit.
    if (cut == 0) cut = limit;
    out.append(line.substr(0, cut));
    out += "\r\n";
    line.remove_prefix(cut);
    limit = kLaterPiece;
    first = false;
  }
}

}  // namespace velmora::notify
