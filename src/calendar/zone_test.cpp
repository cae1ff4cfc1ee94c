/*
 * Checks zone answers against fixed instants, then sweeps the whole embedded database. The tables
 * cover years listed in the files and the year 2150, where the footer's rule answers, and convert
 * both to and from local time. Further tests cover refused names, links that share rules, and
 * damaged TZif bytes. The sweeps compare footers with transitions and take local times there and
 * back. At and Local turn the readable text of the tables into instants and wall-clock times.
 */
#include "calendar/zone.h"

#include <gtest/gtest.h>

#include "calendar/zone_data.h"
#include "calendar/zone_rules.h"

namespace velmora::calendar {
namespace {

using namespace std::chrono_literals;
namespace ch = std::chrono;

// A bad literal records a failure and yields the default instant, so the test fails without
// reading an empty optional.
Instant At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) ADD_FAILURE() << "bad instant " << rfc3339;
  return t.value_or(Instant{});
}

ch::local_seconds Local(std::string_view day, ch::seconds time_of_day) {
  return ch::local_seconds{ch::days{Date::Parse(day).UnixDays()}} + time_of_day;
}

// The 2026 and 2150 changes are probed one second before and at the instant itself, so an offset
// that switches a second early or late is caught.
TEST(Zone, RomeOffsetsAcrossDaylightSavingChanges) {
  const Zone rome = RequireZone("Europe/Rome");
  struct Case {
    const char* at;
    ch::seconds offset;
  } cases[] = {
      {"2026-01-15T12:00:00Z", 1h},
      // Last Sunday of March: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
      {"2026-03-29T00:59:59Z", 1h},
      {"2026-03-29T01:00:00Z", 2h},
      // Last Sunday of October: 03:00 CEST becomes 02:00 CET at 01:00 UTC.
      {"2026-10-25T00:59:59Z", 2h},
      {"2026-10-25T01:00:00Z", 1h},
      // Italy's own rules of 1980: summer time from 6 April.
      {"1980-04-05T12:00:00Z", 1h},
      {"1980-04-06T12:00:00Z", 2h},
      // Years past the file's transitions follow the rule of its footer.
      {"2150-03-29T00:59:59Z", 1h},
      {"2150-03-29T01:00:00Z", 2h},
      {"2150-10-25T00:59:59Z", 2h},
      {"2150-10-25T01:00:00Z", 1h},
  };
  for (const auto& c : cases) EXPECT_EQ(rome.Offset(At(c.at)), c.offset) << c.at;
}

// Sydney's daylight time runs over the new year, so the change in force on 15 January 2150 belongs
// to 2149; this needs the neighbouring years that FooterLookup adds. Kolkata covers an offset that
// is not a whole hour.
TEST(Zone, FooterRulesOfOtherHemispheresAndNegativeDaylightTime) {
  struct Case {
    const char* zone;
    const char* at;
    ch::seconds offset;
  } cases[] = {
      {"Australia/Sydney", "2150-01-15T00:00:00Z", 11h},
      {"Australia/Sydney", "2150-07-15T00:00:00Z", 10h},
      {"America/New_York", "2150-07-01T12:00:00Z", -4h},
      {"America/New_York", "2150-12-01T12:00:00Z", -5h},
      {"America/Santiago", "2150-01-10T00:00:00Z", -3h},
      {"Europe/Dublin", "2150-01-10T00:00:00Z", 0h},
      {"Europe/Dublin", "2150-07-10T00:00:00Z", 1h},
      {"UTC", "2150-07-10T00:00:00Z", 0h},
      {"Asia/Kolkata", "2150-07-10T00:00:00Z", 5h + 30min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequireZone(c.zone).Offset(At(c.at)), c.offset) << c.zone << " " << c.at;
  }
}

// Both from the file's transitions (2025) and from its footer's rule (2150).
TEST(Zone, PeriodsCarryTheDaylightFlagTheAbbreviationAndTheNextChange) {
  // The New York row can be traced through the footer: daylight time ends at 02:00 local on 1
  // November 2150, and 02:00 + 4h is 06:00 UTC. The Dubai and UTC rows expect no further change.
  struct Case {
    const char* zone;
    const char* at;
    ch::seconds offset;
    bool dst;
    const char* abbreviation;
    const char* end;  // "" for none
  } cases[] = {
      {"Europe/Rome", "2025-01-01T00:00:00Z", 1h, false, "CET", "2025-03-30T01:00:00Z"},
      {"Europe/Rome", "2025-03-30T01:00:00Z", 2h, true, "CEST", "2025-10-26T01:00:00Z"},
      {"Europe/Rome", "2150-07-01T00:00:00Z", 2h, true, "CEST", "2150-10-25T01:00:00Z"},
      {"Europe/Rome", "2150-12-01T00:00:00Z", 1h, false, "CET", "2151-03-28T01:00:00Z"},
      {"America/New_York", "2150-07-01T12:00:00Z", -4h, true, "EDT", "2150-11-01T06:00:00Z"},
      {"Asia/Dubai", "2030-01-01T00:00:00Z", 4h, false, "+04", ""},
      {"UTC", "2025-06-01T00:00:00Z", 0h, false, "UTC", ""},
  };
  for (const auto& c : cases) {
    const auto p = RequireZone(c.zone).Period(At(c.at));
    EXPECT_EQ(p.Offset, c.offset) << c.zone << " " << c.at;
    EXPECT_EQ(p.DST, c.dst) << c.zone << " " << c.at;
    EXPECT_EQ(p.Abbreviation, c.abbreviation) << c.zone << " " << c.at;
    if (*c.end == 0) {
      EXPECT_FALSE(p.End) << c.zone << " " << c.at;
    } else {
      EXPECT_EQ(p.End, std::optional<Instant>(At(c.end))) << c.zone << " " << c.at;
    }
  }
}

TEST(Zone, InGivesTheLocalDay) {
  const Zone rome = RequireZone("Europe/Rome");
  const Zone utc = Zone::UTC();
  // Rome's midnight is 22:00 UTC in summer and 23:00 UTC in winter. The short day runs from 23:00
  // on 28 March to 22:00 on 29 March, 23 hours, and the long one lasts 25. The 1969 row has a
  // negative second count in UTC, which must round down to the day before 1970.
  struct Case {
    const char* at;
    const char* rome_day;
    const char* utc_day;
  } cases[] = {
      {"2026-07-01T21:59:59Z", "2026-07-01", "2026-07-01"},
      {"2026-07-01T22:00:00Z", "2026-07-02", "2026-07-01"},
      {"2026-01-01T22:59:59Z", "2026-01-01", "2026-01-01"},
      {"2026-01-01T23:00:00Z", "2026-01-02", "2026-01-01"},
      {"2026-03-28T23:00:00Z", "2026-03-29", "2026-03-28"},  // the short day begins
      {"2026-03-29T21:59:59Z", "2026-03-29", "2026-03-29"},
      {"2026-10-24T22:00:00Z", "2026-10-25", "2026-10-24"},  // the long day begins
      {"2026-10-25T22:59:59Z", "2026-10-25", "2026-10-25"},
      {"2026-10-25T23:00:00Z", "2026-10-26", "2026-10-25"},
      {"1969-12-31T23:30:00Z", "1970-01-01", "1969-12-31"},
      {"2150-06-30T22:30:00Z", "2150-07-01", "2150-06-30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(In(At(c.at), rome).String(), c.rome_day) << c.at;
    EXPECT_EQ(In(At(c.at), utc).String(), c.utc_day) << c.at;
  }
  EXPECT_EQ(In(At("2026-07-01T21:59:59.999999Z"), rome).String(), "2026-07-01");
}

TEST(Zone, FromLocalResolvesGapsAndOverlaps) {
  const Zone rome = RequireZone("Europe/Rome");
  // On 25 October 03:00 has one answer: at +2h it would be 01:00 UTC, where that span has already
  // ended, so +1h gives 02:00 UTC. On 29 March 02:30 and 03:00 name the same instant.
  struct Case {
    const char* day;
    ch::seconds time;
    const char* want;
  } cases[] = {
      {"2026-07-01", 10h, "2026-07-01T08:00:00Z"},
      {"2026-01-01", 0h, "2025-12-31T23:00:00Z"},
      // 02:30 does not exist on 29 March: the instant the clocks jumped.
      {"2026-03-29", 2h + 30min, "2026-03-29T01:00:00Z"},
      {"2026-03-29", 3h, "2026-03-29T01:00:00Z"},
      {"2026-03-29", 1h + 59min + 59s, "2026-03-29T00:59:59Z"},
      // 02:30 happens twice on 25 October: the first time, still in summer time.
      {"2026-10-25", 2h + 30min, "2026-10-25T00:30:00Z"},
      {"2026-10-25", 3h, "2026-10-25T02:00:00Z"},
      {"2150-03-29", 2h + 30min, "2150-03-29T01:00:00Z"},
      {"2150-10-25", 2h + 30min, "2150-10-25T00:30:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(rome.FromLocal(Local(c.day, c.time))), c.want)
        << c.day << " +" << c.time.count() << "s";
  }
}

TEST(Zone, StartOfDay) {
  const Zone rome = RequireZone("Europe/Rome");
  EXPECT_EQ(FormatRFC3339(StartOfDay(Date::Parse("2026-03-29"), rome)), "2026-03-28T23:00:00Z");
  EXPECT_EQ(FormatRFC3339(StartOfDay(Date::Parse("2026-03-30"), rome)), "2026-03-29T22:00:00Z");
  EXPECT_EQ(FormatRFC3339(StartOfDay(Date::Parse("2026-10-26"), rome)), "2026-10-25T23:00:00Z");
  // Santiago moves its clocks at midnight: that day begins at 01:00, the change itself.
  const Zone santiago = RequireZone("America/Santiago");
  const Instant start = StartOfDay(Date::Parse("2026-09-06"), santiago);
  EXPECT_EQ(FormatRFC3339(start), "2026-09-06T04:00:00Z");
  // The two checks bracket the start: it lies in the day, and one second earlier still lies in the
  // day before.
  EXPECT_EQ(In(start, santiago).String(), "2026-09-06");
  EXPECT_EQ(In(start - 1s, santiago).String(), "2026-09-05");
  EXPECT_EQ(StartOfDay(Date::Parse("2026-07-01"), Zone::UTC()),
            FromUnixSeconds(Date::Parse("2026-07-01").UnixDays() * 86400));
}

TEST(Zone, UnknownNamesAreRefused) {
  // Only an exact table entry counts, so other case, added blanks and file paths fail, as do names
  // a host's zone directory may hold, such as right/UTC.
  for (const char* name : {"Mars/Olympus", "", "Local", "europe/rome", " Europe/Rome",
                           "Europe/Rome ", "../etc/passwd", "/usr/share/zoneinfo/UTC",
                           "posixrules", "right/UTC"}) {
    EXPECT_FALSE(LoadZone(name).has_value()) << name;
  }
  try {
    RequireZone("Mars/Olympus");
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), R"(calendar: unknown time zone "Mars/Olympus")");
    EXPECT_TRUE(errors::Is(e, ErrUnknownZone));
  }
}

TEST(Zone, NamesAndLinks) {
  const Zone rome = RequireZone("Europe/Rome");
  EXPECT_EQ(rome.Name(), "Europe/Rome");
  const Zone vatican = RequireZone("Europe/Vatican");  // a link to Rome
  EXPECT_EQ(vatican.Name(), "Europe/Vatican");
  // Zones compare by their rules, not their names; both names lead to the same bytes and so to one
  // cached ZoneRules.
  EXPECT_EQ(vatican, rome);
  EXPECT_EQ(Zone::UTC().Name(), "UTC");
  EXPECT_TRUE(LoadZone("Etc/UTC").has_value());
  EXPECT_TRUE(LoadZone("America/Argentina/Buenos_Aires").has_value());
  EXPECT_FALSE(TZDataVersion().empty());
}

// Every embedded zone reads, and a daylight-saving rule of its footer agrees with the
// transitions the database compiler wrote out from that rule (the files carry them to 2037).
TEST(Zone, EveryEmbeddedZoneReadsAndItsFooterAgreesWithItsTransitions) {
  // Older transitions may follow rules the zone has since dropped, which the footer does not
  // describe.
  const std::int64_t from = UnixSeconds(At("2030-01-01T00:00:00Z"));
  for (std::size_t i = 0; i < internal::kEmbeddedZoneCount; ++i) {
    const auto& embedded = internal::kEmbeddedZones[i];
    ASSERT_TRUE(LoadZone(embedded.name).has_value()) << embedded.name;
    const auto rules = internal::ParseTZif(embedded.tzif);
    ASSERT_NE(rules, nullptr) << embedded.name;
    // Zones with irregular changes list them far beyond 2037 and take the rule only after.
    if (!rules->footer || !rules->footer->has_dst || rules->trans.empty() ||
        rules->trans.back() > INT32_MAX) {
      continue;
    }
    const auto& trans = rules->trans;
    for (std::size_t k = 1; k < trans.size(); ++k) {
      if (trans[k - 1] < from) continue;
      // Probes the first second, the middle and the last second of each interval. Only the offsets
      // are compared: for these t FooterLookup raises the start of its span to the last
      // transition.
      for (std::int64_t t : {trans[k - 1], (trans[k - 1] + trans[k]) / 2, trans[k] - 1}) {
        ASSERT_EQ(rules->Lookup(t).off, rules->FooterLookup(t).off)
            << embedded.name << " at " << FormatRFC3339(FromUnixSeconds(t));
      }
    }
  }
}

TEST(Zone, MalformedTZifIsRefused) {
  std::string_view rome;
  for (std::size_t i = 0; i < internal::kEmbeddedZoneCount; ++i) {
    if (internal::kEmbeddedZones[i].name == "Europe/Rome") rome = internal::kEmbeddedZones[i].tzif;
  }
  ASSERT_FALSE(rome.empty());
  // The untouched bytes must parse, or the refusals below would prove nothing about the damage.
  ASSERT_NE(internal::ParseTZif(rome), nullptr);
  std::string bad_footer(rome);
  // rfind reaches the footer at the end of the file. In CET+x the sign is taken and no digit
  // follows, so the offset cannot be read.
  bad_footer.replace(bad_footer.rfind("CET-1CEST"), 9, "CET+xCEST");
  // The first case keeps exactly one header: 4 + 1 + 15 + 6 * 4 = 44 bytes. Dropping the last byte
  // removes the footer's closing newline, which ParseTZif requires.
  const std::string cases[] = {
      std::string(rome.substr(0, 44)),               // header only
      std::string(rome.substr(0, rome.size() / 2)),  // cut in the middle
      std::string(rome.substr(0, rome.size() - 1)),  // footer without its end
      "TZif1" + std::string(rome.substr(5)),          // version 1 has no 64-bit data
      "TZXX" + std::string(rome.substr(4)),
      bad_footer,
  };
  for (const auto& data : cases) EXPECT_EQ(internal::ParseTZif(data), nullptr) << data.size();
}

// Local time and back: the same wall clock, and never a later instant (overlaps give the
// earlier one).
TEST(Zone, LocalRoundTripInEveryZone) {
  for (std::size_t i = 0; i < internal::kEmbeddedZoneCount; ++i) {
    const Zone z = RequireZone(internal::kEmbeddedZones[i].name);
    // Steps of 7 from 1900 end at 2194, giving 43 years of 12 instants for each zone, each on the
    // 11th at 12345 s, which is 03:25:45 UTC.
    for (int year = 1900; year <= 2200; year += 7) {
      for (int month = 1; month <= 12; ++month) {
        const Instant t = FromUnixSeconds(
            Date::FromYMD(year, static_cast<unsigned>(month), 11).UnixDays() * 86400 + 12345);
        const auto local = ch::floor<ch::seconds>(z.ToLocal(t));
        const Instant back = z.FromLocal(local);
        // back can differ from t in an overlap, so the wall clocks are compared and the instants
        // only ordered.
        ASSERT_EQ(ch::floor<ch::seconds>(z.ToLocal(back)), local) << z.Name();
        ASSERT_LE(back, t) << z.Name();
      }
    }
  }
}

}  // namespace
}  // namespace velmora::calendar
