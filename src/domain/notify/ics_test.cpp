/*
 * Checks the iCalendar text that ICSCalendar::Bytes, EscapeICSText and FoldICSLine produce, down
 * to the exact octets. The calendar tests start from AllDay or Timed, change the fields they care
 * about, render, and pick the bytes apart with Lines, Block and Count. Those helpers see physical
 * lines and do not unfold, so an expected line must fit in 75 octets to be found whole. The last
 * test gives the rendered file to a Python parser and compares the JSON it prints, which shows how
 * another reader understands the same bytes. No state is shared between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/notify/tools_testing.h"
#include "domain/notify/view.h"

namespace velmora::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

calendar::Date D(std::string_view s) { return calendar::Date::Parse(s); }
// The result is dereferenced without a check, so pass a literal that parses.
Instant At(std::string_view s) { return *ParseRFC3339(s); }

// Splits on CR LF alone: a bare LF or CR stays inside its line, where a whole-line comparison then
// fails. "a\r\nb" gives {"a", "b"}, and "a\r\n" gives {"a"} with no empty entry after the final
// line end.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(bytes.substr(at));
      break;
    }
    out.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The lines from the first that equals `from` to the next that equals `to`, both included.
std::vector<std::string> Block(const std::vector<std::string>& lines, std::string_view from, std::string_view to,
                               std::size_t nth = 0) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The short circuit lets nth count down on matching lines alone. With nth = 1 the first match
    // is skipped and the second is copied. On the copied match nth wraps to the largest size_t, so
    // if `to` is missing no later match is appended as well.
    if (lines[i] != from || nth-- > 0) continue;
    for (std::size_t j = i; j < lines.size(); ++j) {
      out.push_back(lines[j]);
      if (lines[j] == to) return out;
    }
  }
  // Empty when no nth match exists; otherwise `to` never came and this is everything from the
  // match to the end.
  return out;
}

// Compares whole lines, so "SUMMARY:" counts an empty summary and not one with text.
std::size_t Count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Baseline event: From equal to To means a stay of one day. The stamp carries 750 ms on purpose,
// so that the expected 081502Z proves fractions are cut off, not rounded up to 03.
ICSEvent AllDay() {
  ICSEvent e;
  e.UID = "b1@lido.example";
  e.Summary = "Lido Sole – prenotazione AB12";
  e.From = D("2026-07-10");
  e.To = D("2026-07-10");
  e.Stamp = At("2025-07-07T08:15:02.750Z");
  return e;
}

// A timed event needs the clock times and the zone together; from and to are the first and last
// day, both included. The UID stays that of AllDay, so a test that must tell events apart by it
// has to set its own.
ICSEvent Timed(calendar::Date from, calendar::Date to, const char* zone) {
  ICSEvent e = AllDay();
  e.From = from;
  e.To = to;
  e.StartTime = ClockTime{9, 0};
  e.EndTime = ClockTime{13, 0};
  e.TZ = calendar::RequireZone(zone);
  return e;
}

TEST(ICS, WholeCalendarOfOneAllDayEvent) {
  ICSEvent e = AllDay();
  // A negative sequence is written as 0.
  e.Sequence = -2;
  e.Location = "Lido Sole, Via Roma 1";
  e.URL = "https://lido.example/b/lido/m/tok";
  e.OrganizerName = "Lido Sole";
  e.OrganizerEmail = "info@lido.example";
  const ICSCalendar cal{"Lido Sole", {e}};
  // Compared as one string, so the order of the properties is part of the expectation. DTEND is
  // exclusive for dates: a stay whose last day is 10 July ends on 20260711. The comma in the
  // location gains a backslash, while the URL is written without text escaping.
  EXPECT_EQ(cal.Bytes(),
            "BEGIN:VCALENDAR\r\n"
            "VERSION:2.0\r\n"
            "PRODID:-//Halvoran//Velmora//IT\r\n"
            "CALSCALE:GREGORIAN\r\n"
            "METHOD:PUBLISH\r\n"
            "X-WR-CALNAME:Lido Sole\r\n"
            "BEGIN:VEVENT\r\n"
            "UID:b1@lido.example\r\n"
            "DTSTAMP:20250707T081502Z\r\n"
            "DTSTART;VALUE=DATE:20260710\r\n"
            "DTEND;VALUE=DATE:20260711\r\n"
            "TRANSP:TRANSPARENT\r\n"
            "SEQUENCE:0\r\n"
            "STATUS:CONFIRMED\r\n"
            "SUMMARY:Lido Sole – prenotazione AB12\r\n"
            "LOCATION:Lido Sole\\, Via Roma 1\r\n"
            "URL:https://lido.example/b/lido/m/tok\r\n"
            "ORGANIZER;CN=Lido Sole:mailto:info@lido.example\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(ICS, OptionalFieldsLeftOutAndCancelledStatus) {
  ICSEvent e = AllDay();
  e.Summary = "";
  e.OrganizerName = "Lido Sole";  // no address: no organizer at all
  e.Cancelled = true;
  e.Sequence = 4;
  const auto lines = Lines(ICSCalendar{"", {e}}.Bytes());
  // SUMMARY is written even when empty, unlike the properties that the loop below expects to be
  // absent.
  EXPECT_EQ(Count(lines, "SUMMARY:"), 1u);
  EXPECT_EQ(Count(lines, "STATUS:CANCELLED"), 1u);
  EXPECT_EQ(Count(lines, "SEQUENCE:4"), 1u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(::testing::AnyOf(HasSubstr("X-WR-CALNAME"), HasSubstr("ORGANIZER"), HasSubstr("DESCRIPTION"),
                                        HasSubstr("LOCATION"), HasSubstr("URL"))));
  }
}

TEST(ICS, TimedEventsRepeatDailyAndShareOneZoneBlock) {
  const ICSCalendar cal{"Lido", {Timed(D("2025-03-28"), D("2025-03-30"), "Europe/Rome"),
                                 Timed(D("2026-08-01"), D("2026-08-01"), "Europe/Rome"), AllDay()}};
  const auto lines = Lines(cal.Bytes());
  EXPECT_EQ(Count(lines, "BEGIN:VTIMEZONE"), 1u);
  // Each onset is given in the local time before the change: clocks go forward at 02:00 under
  // +0100 and back at 03:00 under +0200. The opening STANDARD entry has equal offsets because it
  // is no change; it states the offset in force from 1 January, so that times before the first
  // change are covered too.
  EXPECT_THAT(Block(lines, "BEGIN:VTIMEZONE", "END:VTIMEZONE"),
              ElementsAre("BEGIN:VTIMEZONE", "TZID:Europe/Rome",  //
                          "BEGIN:STANDARD", "DTSTART:20250101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0100",
                          "TZNAME:CET", "END:STANDARD",  //
                          "BEGIN:DAYLIGHT", "DTSTART:20250330T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                          "TZNAME:CEST", "END:DAYLIGHT",  //
                          "BEGIN:STANDARD", "DTSTART:20251026T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                          "TZNAME:CET", "END:STANDARD",  //
                          "END:VTIMEZONE"));

  const auto first = Block(lines, "BEGIN:VEVENT", "END:VEVENT", 0);
  EXPECT_EQ(Count(first, "DTSTART;TZID=Europe/Rome:20250328T090000"), 1u);
  // The end falls on the first day, not on the last: one event lasts from 09:00 to 13:00 and the
  // rule repeats it. Ending it on 30 March would make a single block of more than two days.
  EXPECT_EQ(Count(first, "DTEND;TZID=Europe/Rome:20250328T130000"), 1u);
  // Both ends count: 28, 29 and 30 March make 3.
  EXPECT_EQ(Count(first, "RRULE:FREQ=DAILY;COUNT=3"), 1u);
  // Unlike an all-day stay, a timed event is not marked transparent.
  EXPECT_EQ(Count(first, "TRANSP:TRANSPARENT"), 0u);
  const auto second = Block(lines, "BEGIN:VEVENT", "END:VEVENT", 1);
  EXPECT_EQ(Count(second, "DTSTART;TZID=Europe/Rome:20260801T090000"), 1u);
  for (const auto& l : second) EXPECT_THAT(l, Not(HasSubstr("RRULE")));
  // A time without a zone is an all-day event.
  ICSEvent half = Timed(D("2026-08-01"), D("2026-08-02"), "UTC");
  // The clock times stay set, so the missing zone alone decides the form. The last day, 2 August,
  // becomes the exclusive end 20260803.
  half.TZ.reset();
  const auto all_day = Lines(ICSCalendar{"", {half}}.Bytes());
  EXPECT_EQ(Count(all_day, "DTEND;VALUE=DATE:20260803"), 1u);
  EXPECT_EQ(Count(all_day, "BEGIN:VTIMEZONE"), 0u);
}

// The blocks come in the order in which the events first use the zones, UTC before
// America/St_Johns here, which is not alphabetical. The Block indexes below depend on that.
TEST(ICS, ZonesWithoutChangesAndOddOffsets) {
  const ICSCalendar cal{"", {Timed(D("2025-06-01"), D("2025-06-02"), "UTC"),
                             Timed(D("2025-06-01"), D("2025-06-01"), "America/St_Johns")}};
  const auto lines = Lines(cal.Bytes());
  // A zone without changes still gets one STANDARD entry, with equal offsets.
  EXPECT_THAT(Block(lines, "BEGIN:VTIMEZONE", "END:VTIMEZONE", 0),
              ElementsAre("BEGIN:VTIMEZONE", "TZID:UTC", "BEGIN:STANDARD", "DTSTART:20250101T000000",
                          "TZOFFSETFROM:+0000", "TZOFFSETTO:+0000", "TZNAME:UTC", "END:STANDARD", "END:VTIMEZONE"));
  const auto newfoundland = Block(lines, "BEGIN:VTIMEZONE", "END:VTIMEZONE", 1);
  // The opening entry and the spring change both start from -0330. Half hours west of UTC test the
  // sign handling: minus 12600 seconds is -0330, whereas rounding the hours down would give -0430.
  EXPECT_EQ(Count(newfoundland, "TZOFFSETFROM:-0330"), 2u);
  EXPECT_EQ(Count(newfoundland, "TZOFFSETTO:-0230"), 1u);
}

// CR LF and LF both become a backslash and n, while a lone CR disappears. Comma, semicolon and
// backslash gain a backslash, but a colon does not. Control characters below the space are dropped
// except for the tab, and 0x7F is kept. Each byte that is not valid UTF-8 turns into U+FFFD: 0xC3
// because no continuation byte follows it, 0xFF because it can never occur.
TEST(ICS, EscapingTextValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\nc\rd", "a\\nb\\ncd"},
      {"x,y;z\\w:v", "x\\,y\\;z\\\\w:v"},
      {"tab\there\x01\x1f\x7f", "tab\there\x7f"},
      {"caffè 🏖", "caffè 🏖"},
      {std::string("bad \xC3 and \xFF end"), "bad \xEF\xBF\xBD and \xEF\xBF\xBD end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeICSText(c.in), c.out) << c.in;
}

TEST(ICS, FoldingKeepsLinesShortAndCharactersWhole) {
  // The limit is 75 octets without the CR LF, and the space that opens a continuation counts
  // towards it. So 200 letters split into 75, 74 and 51.
  EXPECT_EQ(FoldICSLine(std::string(200, 'a')), std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n " +
                                                    std::string(51, 'a') + "\r\n");

  // Exactly 75 octets fit without a fold, and an empty line is still terminated.
  EXPECT_EQ(FoldICSLine(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
  EXPECT_EQ(FoldICSLine(""), "\r\n");

  // "è" (2 bytes) at bytes 74-75 and "🏖" (4 bytes) at 146-149 would straddle the cuts.
  const std::string text = std::string(74, 'a') + "è" + std::string(70, 'b') + "🏖" + "c";
  // The fold moves ahead of a character that does not fit. The first line stops at 74 octets; the
  // second holds the space, 2 and 70, which is 73, and four more would make 77.
  EXPECT_EQ(FoldICSLine(text),
            std::string(74, 'a') + "\r\n " + "è" + std::string(70, 'b') + "\r\n " + "🏖c" + "\r\n");
}

// A name is a parameter value, where backslash escapes do not apply. A comma or colon puts it in
// double quotes, a double quote inside it is removed because it would end the quoting, and line
// ends are dropped. An empty name leaves out CN altogether.
TEST(ICS, OrganizerNamesAndValuesWrittenAsTheyAre) {
  struct Case {
    std::string name, line;
  } cases[] = {
      {"Bagni, Sole", "ORGANIZER;CN=\"Bagni, Sole\":mailto:info@lido.example"},
      {"Il \"Lido\"", "ORGANIZER;CN=Il Lido:mailto:info@lido.example"},
      {"Lido: Sole\r\n", "ORGANIZER;CN=\"Lido: Sole\":mailto:info@lido.example"},
      {"", "ORGANIZER:mailto:info@lido.example"},
  };
  for (const auto& c : cases) {
    ICSEvent e = AllDay();
    e.OrganizerName = c.name;
    e.OrganizerEmail = "info@lido.example";
    EXPECT_EQ(Count(Lines(ICSCalendar{"", {e}}.Bytes()), c.line), 1u) << c.name;
  }
}

// A line break in a value written unescaped would start a property of its own.
TEST(ICS, ControlCharactersInUnescapedValuesAreDropped) {
  ICSEvent e = AllDay();
  e.URL = "https://lido.example/m/t\r\nATTENDEE:mailto:x@evil.example";
  e.OrganizerEmail = "info@lido.example\nX-INJECTED:1";
  const auto lines = Lines(ICSCalendar{"", {e}}.Bytes());
  // The break is removed, not replaced, so the two parts run together. At 58 octets the line is
  // not folded and can be compared whole.
  EXPECT_EQ(Count(lines, "URL:https://lido.example/m/tATTENDEE:mailto:x@evil.example"), 1u);
  EXPECT_EQ(Count(lines, "ORGANIZER:mailto:info@lido.exampleX-INJECTED:1"), 1u);
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("ATTENDEE") || l.starts_with("X-INJECTED")) << l;
  }
}

// First checks the raw bytes, since a lenient parser could hide framing errors: CR LF at the end,
// no bare CR or LF, at most 75 octets a line, and each physical line valid UTF-8 on its own, which
// fails if a fold cuts a character. Then it parses and prints one JSON object. Start and end lose
// their tzinfo so that they compare as wall-clock times, with the zone reported apart. Each
// VTIMEZONE is turned into a zone and probed at four local times; the localize branch serves zone
// objects that need it to pick an offset.
constexpr std::string_view kReadBack = R"PY(
import datetime, json, sys
from icalendar import Calendar

raw = open(sys.argv[1], "rb").read()
problems = []
if not raw.endswith(b"\r\n"):
    problems.append("no CR LF at the end")
for i, line in enumerate(raw.split(b"\r\n")[:-1]):
    if b"\r" in line or b"\n" in line:
        problems.append("line %d: bare line end" % i)
    if len(line) > 75:
        problems.append("line %d: %d octets" % (i, len(line)))
    try:
        line.decode("utf-8")
    except UnicodeDecodeError:
        problems.append("line %d: a character cut" % i)

cal = Calendar.from_ical(raw)
out = {"problems": problems, "name": str(cal.get("X-WR-CALNAME", "")), "events": [], "zones": {}}
for ev in cal.walk("VEVENT"):
    org = ev.get("ORGANIZER")
    out["events"].append({
        "uid": str(ev.get("UID")),
        "summary": str(ev.get("SUMMARY")),
        "description": str(ev.get("DESCRIPTION", "")),
        "url": str(ev.get("URL", "")),
        "organizer": str(org) if org is not None else "",
        "cn": str(org.params.get("CN", "")) if org is not None else "",
        "start": ev.decoded("DTSTART").isoformat() if not hasattr(ev.decoded("DTSTART"), "tzinfo") else ev.decoded("DTSTART").replace(tzinfo=None).isoformat(),
        "end": ev.decoded("DTEND").isoformat() if not hasattr(ev.decoded("DTEND"), "tzinfo") else ev.decoded("DTEND").replace(tzinfo=None).isoformat(),
        "tzid": str(ev["DTSTART"].params.get("TZID", "")),
        "rrule": ev["RRULE"].to_ical().decode() if "RRULE" in ev else "",
        "sequence": int(ev.get("SEQUENCE")),
        "status": str(ev.get("STATUS")),
    })
for vtz in cal.walk("VTIMEZONE"):
    tz = vtz.to_tz()
    offsets = {}
    for probe in ("2025-01-15T12:00", "2025-07-15T12:00", "2025-12-31T12:00", "2026-01-02T12:00"):
        local = datetime.datetime.fromisoformat(probe)
        aware = tz.localize(local) if hasattr(tz, "localize") else local.replace(tzinfo=tz)
        offsets[probe] = int(aware.utcoffset().total_seconds())
    out["zones"][str(vtz["TZID"])] = offsets
print(json.dumps(out))
)PY";

// Read back by the reader most calendar tools build on, run as Debian's interpreter.
TEST(ICS, ReadBackByPythonICalendar) {
  ICSEvent stay = AllDay();
  stay.From = D("2026-07-10");
  stay.To = D("2026-07-24");
  // Mixes a line break, each character that needs escaping, and long runs around characters of two
  // and four bytes, so that escaping and folding must both be undone correctly to get the same
  // text back.
  stay.Description = "Prenotazione AB12 presso Lido Sole.\nPostazioni: A1, A2; fila \\ 3\n" +
                     std::string(40, 'x') + "è" + std::string(30, 'y') + "perché così, però più già 🏖🏖🏖 " +
                     std::string(60, 'z') + "àèìòù";
  stay.URL = "https://lido.example/b/lido/m/tok\r\n";
  stay.OrganizerName = "Bagni \"Sole\", Rimini";
  stay.OrganizerEmail = "info@lido.example";
  // Crosses the new year, so the repeat count and the zone block both have to work over two
  // calendar years.
  ICSEvent evening = Timed(D("2025-12-30"), D("2026-01-02"), "America/New_York");
  evening.UID = "b2@lido.example";
  evening.Sequence = 3;
  evening.Cancelled = true;

  testing::ScratchDir dir;
  const auto ics = dir.Write("booking.ics", ICSCalendar{"Lido Sole, Rimini", {stay, evening}}.Bytes());
  const auto script = dir.Write("read.py", kReadBack);
  const auto r = testing::RunTool("/usr/bin/python3 " + script + " " + ics);
  // Stops the test here, because a failed run leaves no JSON for the parse below.
  ASSERT_EQ(r.Status, 0) << "python3-icalendar is missing (scripts/setup installs it)";
  const auto out = nlohmann::json::parse(r.Output);

  EXPECT_EQ(out["problems"], nlohmann::json::array());
  EXPECT_EQ(out["name"], "Lido Sole, Rimini");
  ASSERT_EQ(out["events"].size(), 2u);
  const auto& a = out["events"][0];
  EXPECT_EQ(a["description"], stay.Description);
  EXPECT_EQ(a["url"], "https://lido.example/b/lido/m/tok");
  EXPECT_EQ(a["organizer"], "mailto:info@lido.example");
  // The double quotes are gone, and the comma survives because the name was quoted.
  EXPECT_EQ(a["cn"], "Bagni Sole, Rimini");
  EXPECT_EQ(a["start"], "2026-07-10");
  EXPECT_EQ(a["end"], "2026-07-25");  // exclusive
  EXPECT_EQ(a["status"], "CONFIRMED");
  const auto& b = out["events"][1];
  EXPECT_EQ(b["tzid"], "America/New_York");
  EXPECT_EQ(b["start"], "2025-12-30T09:00:00");
  EXPECT_EQ(b["end"], "2025-12-30T13:00:00");
  // 30 and 31 December, 1 and 2 January.
  EXPECT_EQ(b["rrule"], "FREQ=DAILY;COUNT=4");
  EXPECT_EQ(b["sequence"], 3);
  EXPECT_EQ(b["status"], "CANCELLED");
  // The zone block alone, without the reader's own zone data, gives the right offsets.
  EXPECT_EQ(out["zones"]["America/New_York"],
            (nlohmann::json{{"2025-01-15T12:00", -18000},
                            {"2025-07-15T12:00", -14400},
                            {"2025-12-31T12:00", -18000},
                            {"2026-01-02T12:00", -18000}}));
}

}  // namespace
}  // namespace velmora::notify
