/*
 * Tests the core helpers: text quoting and escaping, durations, RFC 3339 times, UUIDs, contexts
 * and loggers. Most tests run a table of inputs against exact expected results and name the
 * failing input in the message. Log output is checked by writing to a temporary file, letting the
 * logger go so that its sink finishes, then rewinding and reading the lines back. The threaded
 * tests collect results first and judge them only after the threads are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/form_escape.h"
#include "core/freetext.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Control bytes and bytes that are not UTF-8 come out as two-digit hex escapes, while valid
// multi-byte text such as "città" stays readable.
TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"città", "\"città\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Only the 26 letters change: bytes of UTF-8 text and the neighbours of the letter ranges stay.
TEST(ASCIICase, ChangesOnlyTheLetters) {
  struct Case {
    std::string in, upper, lower;
  } cases[] = {
      {"", "", ""},
      {"eur-Usd_09", "EUR-USD_09", "eur-usd_09"},
      {"@[`{", "@[`{", "@[`{"},
      {"città ÀÉ", "CITTà ÀÉ", "città ÀÉ"},
      {"\xff\x80z", "\xff\x80Z", "\xff\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperASCII(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLowerASCII(c.in), c.lower) << c.in;
  }
}

TEST(FreeText, ControlCharactersAndInvisibleBlanks) {
  struct Case {
    std::string in;
    // The second flag is the result when line breaks are allowed: "Anna Maria\nRossi\r\n" is
    // refused in the one-line form and accepted in the multiline one. A tab passes in both.
    bool controls, controls_multiline, blank;
  } cases[] = {
      {"Rossi", false, false, false},
      {"Zoë\tRossi", false, false, false},
      {"Anna Maria\nRossi\r\n", true, false, false},
      {std::string("Ros\0si", 6), true, true, false},
      {"Ros\x1bsi", true, true, false},        // ESC would reach an ESC/POS receipt
      {"Ros\x07si", true, true, false},        // BEL
      {"Ros\x7fsi", true, true, false},        // DEL
      {"Ros\u0085si", true, true, false},      // C1 next line
      {"Ros\u009bsi", true, true, false},      // C1 introducer
      {"\u202eissoR", true, true, false},      // right-to-left override
      {"Ros\u2066si\u2069", true, true, false},  // isolate
      {"\u200fRossi", false, false, false},    // a direction mark is part of right-to-left writing
      {"Ro\u200dssi", false, false, false},
      {"", false, false, true},
      {" \t\u00a0\u3000", false, false, true},
      {"\u200b\u200c\u200d\u2060\ufeff", false, false, true},
      {"\u00ad\u034f\ufe0f\u3164\u2800", false, false, true},
      {"\u200b.\u200b", false, false, false},
      {"\xff", false, false, false},           // not UTF-8: no control, and not blank either
  };
  // Failures print the input through Quote, since raw control and direction characters would
  // garble the message or not show at all.
  for (const auto& c : cases) {
    EXPECT_EQ(HasControlChars(c.in), c.controls) << Quote(c.in);
    EXPECT_EQ(HasControlChars(c.in, true), c.controls_multiline) << Quote(c.in);
    EXPECT_EQ(BlankText(c.in), c.blank) << Quote(c.in);
  }
}

TEST(AppendJSONString, WritesWhatTheJSONLibraryDumps) {
  // The literal "a\x80" "b" is split because a hex escape swallows each hex digit after it, and b
  // is one.
  std::vector<std::string> cases = {
      "", "plain", "a\"b\\c/", "line\nnext\ttab\r\b\f", std::string("\0\x01\x1f\x7f", 4),
      "città è già", "€ 12,50", "\xF0\x9F\x8F\x96 spiaggia", "\xE2\x80\xA8<&>",
      // Malformed: a lone continuation, a cut sequence, an overlong form, a surrogate, a byte past U+10FFFF.
      "a\x80" "b", "ab\xE2\x82", "\xC0\x80", "\xED\xA0\x80x", "\xF5\x80\x80\x80", "ok \xff then \"q\"",
  };
  // Covers each ASCII byte, NUL included; the trailing x shows that the text after an escaped byte
  // is still written.
  for (int c = 0; c < 0x80; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& in : cases) {
    // Starting from "[" shows that the function appends to what is there instead of replacing it.
    std::string out = "[";
    AppendJSONString(out, in);
    // The library's replace handler puts U+FFFD where the input is malformed instead of throwing,
    // so the malformed cases have an expected text too.
    EXPECT_EQ(out, "[" + nlohmann::json(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << Quote(in);
  }
}

TEST(Duration, ParseAndFormatLikeGo) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"10m", 10min}, {"1h30m", 90min}, {"90s", 90s}, {"1.5s", 1500ms}, {"300ms", 300ms},
      {"0", 0ns},     {"-2s", -2s},     {"", std::nullopt}, {"10", std::nullopt}, {"5x", std::nullopt},
      {"1h2", std::nullopt}, {"9999999999h", std::nullopt}, {".5m", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;

  EXPECT_EQ(FormatDuration(0ns), "0s");
  // Once minutes are shown, the seconds follow even when zero; below one second the unit changes
  // instead, giving "300ms" and not "0.3s".
  EXPECT_EQ(FormatDuration(10min), "10m0s");
  EXPECT_EQ(FormatDuration(14min + 59s), "14m59s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(300ms), "300ms");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
}

TEST(Time, RFC3339RoundTrip) {
  // The offset is taken off while parsing: 10:00 at +02:00 is 08:00 UTC, and the formatters write
  // UTC.
  auto t = ParseRFC3339("2026-07-01T10:00:00.123456789+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-07-01T08:00:00.123456789Z");
  // Digits are cut, not rounded: .123456789 becomes .123456, where rounding would give .123457.
  EXPECT_EQ(FormatRFC3339Micros(*t), "2026-07-01T08:00:00.123456Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-07-01T08:00:00Z");
  // A space in place of the T and an offset of hours alone are accepted as well.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-01-02 03:04:05+00")), "2026-01-02T03:04:05Z");
  // Fractions keep their leading zeros; the nanosecond form drops trailing ones, and the dot
  // with them on a whole second.
  struct {
    const char* in;
    const char* millis;
    const char* nano;
  } fractions[] = {
      {"2026-03-04T05:06:07.007Z", "2026-03-04T05:06:07.007Z", "2026-03-04T05:06:07.007Z"},
      {"2026-03-04T05:06:07.500000Z", "2026-03-04T05:06:07.500Z", "2026-03-04T05:06:07.5Z"},
      {"2026-03-04T05:06:07.000000001Z", "2026-03-04T05:06:07.000Z", "2026-03-04T05:06:07.000000001Z"},
      {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59.000Z", "2026-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z", "1969-12-31T23:59:59.25Z"},
  };
  // The 1969 row lies 0.75 s before the epoch. Its second must be rounded down to -1, leaving a
  // fraction of .25; rounding toward zero would give the wrong second.
  for (const auto& c : fractions) {
    auto at = ParseRFC3339(c.in);
    ASSERT_TRUE(at) << c.in;
    EXPECT_EQ(FormatRFC3339Millis(*at), c.millis);
    EXPECT_EQ(FormatRFC3339Nano(*at), c.nano);
  }
  // Refused in turn: empty text, a day the month lacks, a missing offset, hour 24, trailing text,
  // and a dot with no digits after it.
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2026-07-01T10:00:00", "2026-07-01T24:00:00Z",
                          "2026-07-01T10:00:00Zjunk", "2026-07-01T10:00:00.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_EQ(UnixSeconds(*ParseRFC3339("1970-01-01T00:00:59Z")), 59);
}

TEST(Time, RFC3339AtTheEdgesOfWhatAnInstantHolds) {
  struct Case {
    const char* text;
    bool ok;
    bool out_of_range;
  };
  // The limits are those of a signed 64-bit count of nanoseconds from 1970, and each is tried with
  // its neighbour one nanosecond outside. The +02:00 row reads as past the limit in local time but
  // fits once converted, so the range must be judged after the offset. Month 13 is malformed,
  // which is not reported as out of range.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", true, false},
      {"2262-04-11T23:47:16.854775808Z", false, true},
      {"2262-04-12T00:00:00Z", false, true},
      {"2300-01-01T00:00:00Z", false, true},
      {"9999-12-31T23:59:59Z", false, true},
      {"2262-04-12T01:00:00+02:00", true, false},  // 2262-04-11T23:00Z
      {"1677-09-21T00:12:43.145224192Z", true, false},
      {"1677-09-21T00:12:43.145224191Z", false, true},
      {"0000-01-01T00:00:00Z", false, true},
      {"2300-13-01T00:00:00Z", false, false},
  };
  for (const auto& c : cases) {
    // Preset to the opposite of the expected answer, so a parse that leaves the flag unwritten
    // fails the check, on success as well as on failure.
    bool out = !c.out_of_range;
    auto t = ParseRFC3339(c.text, &out);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    EXPECT_EQ(out, c.out_of_range) << c.text;
  }
  // Later instants compare later, with no wrap to the past.
  EXPECT_GT(*ParseRFC3339("2262-04-11T23:00:00Z"), *ParseRFC3339("2026-01-01T00:00:00Z"));
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2262-04-11T23:47:16.854775807Z")), "2262-04-11T23:47:16.854775807Z");
}

TEST(UUIDv7, FormAndStrictOrder) {
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    auto id = NewUUIDv7();
    // Stops the test on a malformed id, because the next lines index into it: position 14 holds
    // the version digit and position 19 the variant.
    ASSERT_TRUE(IsUUID(id)) << id;
    EXPECT_EQ(id[14], '7');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
    // Plain string comparison, so ids sort as text in the order they were made. prev starts empty,
    // which the first id exceeds.
    EXPECT_GT(id, prev);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_FALSE(IsUUID("not-a-uuid"));
}

// Ids made at once on several threads are all distinct, and each thread's keep rising.
TEST(UUIDv7, StrictOrderAcrossThreads) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // Each thread appends only to its own inner vector, and the outer one is sized beforehand,
      // so no lock is needed.
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewUUIDv7());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : made) {
    // is_sorted lets equal neighbours pass; the size of the set, 80000 in all, is what catches a
    // repeated id.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    seen.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Context, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // Derived while the parent is still live, so this child learns of the cancellation through its
  // link to the parent.
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(errors::Is(child2.Err(), ErrCanceled));
  EXPECT_THROW(child2.Check(), errors::Error);
}

TEST(Context, DeadlineAndSleep) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  // The 30 ms deadline cuts the 10 s sleep short, and Err then reports the deadline although
  // nobody called cancel.
  EXPECT_FALSE(ctx.SleepFor(10s));  // woken by the deadline
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));

  auto [c2, cancel2] = WithCancel(Context::Background());
  // The thread gets a copy of the cancel function; copies share one state, so calling it wakes the
  // sleep on the main thread.
  std::thread t([cancel = cancel2] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(c2.SleepFor(10s));
  t.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, ValuesSurviveWithoutCancel) {
  struct Marker {
    int n;
  };
  auto base = WithValue(Context::Background(), std::make_shared<Marker>(Marker{42}));
  auto [ctx, cancel] = WithCancel(base);
  // The marker was stored two levels up, so finding it from here shows that the detached context
  // still climbs through the cancelled one.
  auto detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_TRUE(detached.Value<Marker>());
  EXPECT_EQ(detached.Value<Marker>()->n, 42);
  EXPECT_EQ(Context::Background().Value<Marker>(), nullptr);
}

TEST(Logger, LevelsFieldsAndJSONLines) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Info);
  log->Debug("hidden");
  log->With({{"job", "outbox.dispatch"}})->Error("job failed", {{"error", "boom"}, {"n", 3}});
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "job failed");
  // One field bound by With and two given at the call; the bound one comes first.
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "outbox.dispatch");
  // The int 3 is held as a 64-bit integer; std::get would throw if another alternative were
  // stored.
  EXPECT_EQ(std::get<std::int64_t>(records[0].fields[2].value), 3);

  std::FILE* f = std::tmpfile();
  // The logger is a temporary that dies at the end of this statement, which makes its sink write
  // out the line before the file is rewound and read.
  NewJSONLogger(LogLevel::Debug, f)->Info("velmora listening", {{"addr", "127.0.0.1:8080"}});
  std::rewind(f);
  char buf[512] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  auto j = nlohmann::json::parse(buf);
  EXPECT_EQ(j["msg"], "velmora listening");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["addr"], "127.0.0.1:8080");

  // Text that needs escaping, bytes that are not UTF-8, every kind of value, and a key given
  // twice (the last value wins, in the first place).
  f = std::tmpfile();
  NewJSONLogger(LogLevel::Debug, f)
      ->Warn("say \"hi\"\n", {{"path", "/a\\b\tc"}, {"name", "caff\xc3\xa8 \xff"}, {"n", -7}, {"ok", false},
                              {"ratio", 0.5}, {"n", 8}, {"msg", "again"}});
  std::rewind(f);
  std::string line(1024, '\0');
  ASSERT_NE(std::fgets(line.data(), static_cast<int>(line.size()), f), nullptr);
  std::fclose(f);
  // fgets leaves the rest of the buffer as zeros, so the string is cut at the first one before its
  // ending is checked.
  line.resize(std::strlen(line.c_str()));
  EXPECT_TRUE(line.ends_with("}\n")) << line;
  // Looks at the raw text, since parsing would undo the escaping that is being tested.
  EXPECT_NE(line.find(R"("path":"/a\\b\tc")"), std::string::npos) << line;
  // ordered_json keeps the keys in the order written, which the key list below depends on; the
  // plain json type sorts them.
  auto k = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(k["msg"], "again");
  EXPECT_EQ(k["level"], "warn");
  EXPECT_EQ(k["path"], "/a\\b\tc");
  // The lone 0xFF byte comes back as U+FFFD, while the valid è before it is untouched.
  EXPECT_EQ(k["name"], "caff\xc3\xa8 \xef\xbf\xbd");
  EXPECT_EQ(k["n"], 8);
  EXPECT_EQ(k["ok"], false);
  EXPECT_EQ(k["ratio"], 0.5);
  std::vector<std::string> keys;
  for (const auto& [key, _] : k.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "path", "name", "n", "ok", "ratio"}));
  f = std::tmpfile();
  // With no repeated key, everything after the time can be compared byte for byte; only the time
  // varies from run to run.
  NewJSONLogger(LogLevel::Debug, f)->Warn("say \"hi\"\n", {{"path", "/a\\b\tc"}, {"n", -7}, {"on", true}});
  std::rewind(f);
  line.assign(1024, '\0');
  ASSERT_NE(std::fgets(line.data(), static_cast<int>(line.size()), f), nullptr);
  std::fclose(f);
  line.resize(std::strlen(line.c_str()));
  EXPECT_TRUE(line.ends_with(R"(,"level":"warn","msg":"say \"hi\"\n","path":"/a\\b\tc","n":-7,"on":true})" "\n")) << line;
  EXPECT_FALSE(ParseLogLevel("verbose"));
}

// Lines leave from the sink's own thread: from many callers at once every line still arrives
// whole, once and in each caller's order, and the sink's end writes out what still waits.
TEST(Logger, LineSinksKeepEveryLineWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  struct Format {
    const char* name;
    std::shared_ptr<Logger> (*make)(LogLevel, std::FILE*);
    // The caller and sequence number of a line; false when the line is not whole.
    bool (*read)(const std::string&, int&, int&);
  } formats[] = {
      {"json", NewJSONLogger,
       [](const std::string& line, int& t, int& n) {
         // With exceptions off, a torn or interleaved line gives a discarded value instead of
         // ending the test with a throw.
         auto j = nlohmann::json::parse(line, nullptr, false);
         if (j.is_discarded() || j["msg"] != "tick") return false;
         t = j["t"];
         n = j["n"];
         return true;
       }},
      {"text", NewTextLogger,
       [](const std::string& line, int& t, int& n) {
         // %*s skips the leading time without counting it, so a result of 2 means both t and n
         // were read.
         return std::sscanf(line.c_str(), "%*s INFO tick t=%d n=%d", &t, &n) == 2 && line.ends_with('\n');
       }},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    std::FILE* f = std::tmpfile();
    auto log = format.make(LogLevel::Info, f);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; the logger is shared by reference and
      // outlives the callers, which are joined below.
      callers.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) log->Info("tick", {{"t", t}, {"n", n}});
      });
    }
    for (auto& c : callers) c.join();
    // Drops the last reference once no caller is left, so the sink ends and writes its waiting
    // lines before the file is read.
    log.reset();
    std::rewind(f);
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      int t = -1, n = -1;
      ASSERT_TRUE(format.read(buf, t, n)) << buf;
      // Has to stop the test here, since t is used as an index into next.
      ASSERT_TRUE(t >= 0 && t < kThreads) << buf;
      EXPECT_EQ(n, next[t]) << buf;
      // Set from the line just read rather than counted up, so one lost line is reported once and
      // not again for each line after it.
      next[t] = n + 1;
      ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
    std::fclose(f);
  }
}

// The path form keeps "/", ";", "=" and "&" but escapes "?", "#" and "%", which would change how a
// URL is split. The form variant writes a space as "+", and the last column writes it as "%20" and
// keeps only letters, digits and the characters passed in.
TEST(PercentEscape, KeepsOnlyWhatEachUseAllowsAndDecodesBack) {
  struct Case {
    std::string in, path, form, field;
  } cases[] = {
      {"abc-_.~", "abc-_.~", "abc-_.~", "abc-_.~"},
      {"/a b/(x);y=1", "/a%20b/(x);y=1", "%2Fa+b%2F%28x%29%3By%3D1", "%2Fa%20b%2F%28x%29%3By%3D1"},
      {"caff\xC3\xA8?&#%", "caff%C3%A8%3F&%23%25", "caff%C3%A8%3F%26%23%25", "caff%C3%A8%3F%26%23%25"},
      {std::string("a\0b", 3), "a%00b", "a%00b", "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeURLPath(c.in), c.path) << c.in;
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
    EXPECT_EQ(PercentEscape(c.in, "-_.~"), c.field) << c.in;
    EXPECT_EQ(PercentDecode(c.path), c.in);
    // The flag makes "+" decode to a space; a literal plus has to arrive as %2B in this mode.
    EXPECT_EQ(PercentDecode(c.form, true), c.in);
  }
  // A cut-off escape and one with digits that are not hex fail the whole decode rather than
  // passing through as text.
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace velmora
