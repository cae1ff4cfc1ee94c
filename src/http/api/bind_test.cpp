/*
 * Sends whole request targets through a router into a recording server, then compares what the
 * operation received, or the error that stopped it, with fixed texts. Bind carries both result
 * tables: it parses the target, adds headers, runs the handler and gathers the outcome from two
 * places, the Recorder for a success and the error hook for a failure. Lists, error members, path
 * unescaping and query decoding are also tested by direct calls, without a router. Every Bind call
 * builds its own server and options, so no case sees another's state.
 */
#include "http/api/bind.h"

#include <gtest/gtest.h>

#include "http/api/contract/server.h"

namespace velmora::http::api {
namespace {

// Records what the binding handed to a few operations, and the binding errors.
class Recorder : public Unimplemented {
 public:
  // Each override writes a non-empty text here, so an empty one after a request means that the
  // operation did not run.
  std::string got;

  void GetPublicAvailability(ResponseWriter& w, Request&, std::string slug,
                             GetPublicAvailabilityParams p) override {
    // An absent optional prints as "-", which keeps it apart from one that is present but empty.
    // The dates print through String(), so they show the parsed day and not the text that was
    // sent.
    got = "slug=" + slug + " from=" + p.From.String() + " to=" + p.To.String() +
          " slots=" + p.Slots.Value() + " formula=" + (p.Formula ? p.Formula->Value() : "-") +
          " zone=" + p.ZoneId.value_or("-");
    w.WriteHeader(200);
  }
  void GetPublicCalendar(ResponseWriter& w, Request&, std::string,
                         GetPublicCalendarParams p) override {
    // The brackets make an empty month visible: "month=" in the query gives "month=[]".
    got = "month=[" + p.Month + "]";
    w.WriteHeader(200);
  }
  void GetPublicBooking(ResponseWriter& w, Request&, std::string slug, std::string booking,
                        GetPublicBookingParams p) override {
    got = "slug=" + slug + " booking=" + booking + " checkout=" + p.XVelmoraCheckout;
    w.WriteHeader(200);
  }
  void GetPublicMap(ResponseWriter& w, Request&, std::string, std::string,
                    GetPublicMapParams p) override {
    got = "etag=" + p.IfNoneMatch.value_or("-");
    w.WriteHeader(200);
  }
  void PollFiscalBridgeJobs(ResponseWriter& w, Request&, PollFiscalBridgeJobsParams p) override {
    // Printing the parsed number shows that the text was converted: "+007" comes back as 7.
    got = "wait=" + (p.Wait ? std::to_string(*p.Wait) : "-") +
          " max=" + (p.Max ? std::to_string(*p.Max) : "-");
    w.WriteHeader(200);
  }
  void ListDevices(ResponseWriter& w, Request&, std::string, ListDevicesParams p) override {
    // IncludeRevoked has three states, so presence is tested before the value: "-" for absent,
    // then true or false. An empty cursor gives "cursor=", an absent one "cursor=-".
    got = "cursor=" + p.Cursor.value_or("-") + " limit=" + (p.Limit ? std::to_string(*p.Limit) : "-") +
          " revoked=" + (p.IncludeRevoked ? (*p.IncludeRevoked ? "true" : "false") : "-");
    w.WriteHeader(200);
  }
};

// Every table row expects got or error to be empty, since a binding error must keep the operation
// from running.
struct Outcome {
  std::string got;      // what the operation received, empty when it did not run
  std::string error;    // the binding error's text, empty when none
  // Stays empty for an error that Bind does not recognise, so a row expecting a kind then fails
  // instead of passing as another type.
  std::string kind;     // which of the four error types
  std::string italian;  // what the client is told
};

// A target that cannot be decoded throws from FromTarget, out of this function, and leaves no
// Outcome to inspect. Such targets have to be tested by calling FromTarget directly.
Outcome Bind(std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The operation must write into this very object, because got is read back from it after the
  // handler has run.
  Recorder server;
  Outcome out;
  RouterOptions options;
  // The hook holds out by reference, so out has to outlive the handler call below.
  options.ErrorHandlerFunc = [&out](ResponseWriter& w, Request&, const errors::Error& e) {
    out.error = e.what();
    // Independent checks and not an else chain: were an error to match two types, the later line
    // would decide the kind.
    if (errors::As<RequiredParamError>(e)) out.kind = "RequiredParam";
    if (errors::As<RequiredHeaderError>(e)) out.kind = "RequiredHeader";
    if (errors::As<InvalidParamFormatError>(e)) out.kind = "InvalidParamFormat";
    if (errors::As<TooManyValuesForParamError>(e)) out.kind = "TooManyValues";
    if (errors::As<InvalidParamValueError>(e)) out.kind = "InvalidParamValue";
    // The client's sentence exists only on BindError, so italian stays empty for an error outside
    // that family.
    if (const auto* b = dynamic_cast<const BindError*>(&e)) out.italian = b->Italian();
    w.WriteHeader(400);
  };
  Handler h = HandlerWithOptions(server, options);
  Request r = Request::FromTarget(std::string(method), target);
  // Headers are added one by one in the given order, so a name listed twice arrives as two lines.
  // The repeated-header cases, which expect "got 2", depend on this.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  ResponseRecorder w;
  h(w, r);
  out.got = server.got;
  return out;
}

// Rows are filled by position. The last three fields share one type, so swapping them would still
// compile and would compare the wrong texts.
struct BindCase {
  const char* name;
  const char* method;
  const char* target;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* got;
  const char* kind;
  // Compared as a prefix; an empty text means that no error may occur.
  const char* error;
};

// The booking operation requires this header. Path cases pass it so that a missing header does not
// hide the path value under test.
const std::vector<std::pair<std::string, std::string>> kCheckout = {{"X-Velmora-Checkout", "tok"}};

// Several rows fix which failure is reported when more than one applies. An empty slug wins over
// the missing query arguments, and with both from and slots missing the error names from.
TEST(BindTest, Table) {
  // Some rows need decoding by hand. "2025+07%2B" turns its plus into a blank and then %2B into
  // "+", giving "2025 07+". "a%2F%2541" gives "a/%41", where a second decoding would give "a/A".
  // 9223372036854775808 is one more than a signed 64-bit integer holds, while its negative is the
  // smallest that fits. "from=%zz" loses the whole pair, so the error says that from is missing,
  // not that its format is invalid.
  const BindCase cases[] = {
      {"all bound", "GET", "/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-05&slots=AM&zone_id=0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b", {},
       "slug=shore from=2025-07-01 to=2025-07-05 slots=AM formula=- zone=0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b", "", ""},
      {"first date wins", "GET", "/api/public/v1/shore/availability?from=2025-07-01&from=2025-07-05&to=2025-07-09&slots=FULL", {},
       "slug=shore from=2025-07-01 to=2025-07-09 slots=FULL formula=- zone=-", "", ""},
      {"enumerations and ids checked once bound", "GET",
       "/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-01&slots=HALF&formula=weekly&zone_id=z", {},
       "", "InvalidParamValue", "Invalid value for parameter slots"},
      {"slots in any case, handed on as given", "GET", "/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-01&slots=pm", {},
       "slug=shore from=2025-07-01 to=2025-07-01 slots=pm formula=- zone=-", "", ""},
      {"plus reads as blank", "GET", "/api/public/v1/shore/calendar?month=2025+07%2B", {}, "month=[2025 07+]", "", ""},
      {"second single value", "GET", "/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-01&slots=FULL&slots=AM", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter slots: multiple values for single value parameter 'slots'"},
      {"empty date", "GET", "/api/public/v1/shore/availability?from=&to=2025-07-01&slots=AM", {},
       "", "InvalidParamFormat", "Invalid format for parameter from: calendar: invalid date \"\""},
      {"impossible date", "GET", "/api/public/v1/shore/availability?from=2025-02-30&to=2025-07-01&slots=AM", {},
       "", "InvalidParamFormat", "Invalid format for parameter from: calendar: invalid date \"2025-02-30\""},
      {"first and last accepted days", "GET", "/api/public/v1/shore/availability?from=1900-01-01&to=2200-12-31&slots=AM", {},
       "slug=shore from=1900-01-01 to=2200-12-31 slots=AM formula=- zone=-", "", ""},
      {"a day before the first", "GET", "/api/public/v1/shore/availability?from=1899-12-31&to=2025-07-01&slots=AM", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter from: calendar: date \"1899-12-31\" outside 1900-01-01 to 2200-12-31"},
      {"a day past the last", "GET", "/api/public/v1/shore/availability?from=2025-07-01&to=9999-12-31&slots=AM", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter to: calendar: date \"9999-12-31\" outside 1900-01-01 to 2200-12-31"},
      {"query order: from before slots", "GET", "/api/public/v1/shore/availability?to=2025-07-01", {},
       "", "RequiredParam", "Query argument from is required, but not found"},
      {"later required missing", "GET", "/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-01", {},
       "", "RequiredParam", "Query argument slots is required, but not found"},
      {"malformed pair dropped", "GET", "/api/public/v1/shore/availability?from=%zz&to=2025-07-01&slots=AM", {},
       "", "RequiredParam", "Query argument from is required, but not found"},
      {"pair with semicolon dropped", "GET", "/api/public/v1/shore/availability?from=2025-07-01;x&to=2025-07-01&slots=AM", {},
       "", "RequiredParam", "Query argument from is required, but not found"},
      {"keys compare exactly", "GET", "/api/public/v1/shore/availability?From=2025-07-01&to=2025-07-01&slots=AM", {},
       "", "RequiredParam", "Query argument from is required, but not found"},
      {"path failure wins", "GET", "/api/public/v1//availability", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter slug: parameter 'slug' is empty, can't bind its value"},
      {"empty text binds", "GET", "/api/public/v1/shore/calendar?month=", {}, "month=[]", "", ""},
      {"required text missing", "GET", "/api/public/v1/shore/calendar", {},
       "", "RequiredParam", "Query argument month is required, but not found"},
      {"integers", "GET", "/api/device/v1/fiscal-bridge/jobs?wait=%2B007&max=-3", {}, "wait=7 max=-3", "", ""},
      {"integer syntax", "GET", "/api/device/v1/fiscal-bridge/jobs?wait=abc", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter wait: error binding string parameter: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"empty integer", "GET", "/api/device/v1/fiscal-bridge/jobs?max=", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter max: error binding string parameter: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"integer range", "GET", "/api/device/v1/fiscal-bridge/jobs?wait=9223372036854775808", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter wait: error binding string parameter: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"smallest integer", "GET", "/api/device/v1/fiscal-bridge/jobs?wait=-9223372036854775808", {},
       "wait=-9223372036854775808 max=-", "", ""},
      {"integer with blank", "GET", "/api/device/v1/fiscal-bridge/jobs?wait=1%20", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter wait: error binding string parameter: strconv.ParseInt: parsing \"1 \": invalid syntax"},
      {"all optional absent", "GET", "/api/admin/v1/establishments/e/devices", {}, "cursor=- limit=- revoked=-", "", ""},
      {"booleans", "GET", "/api/admin/v1/establishments/e/devices?include_revoked=TRUE&limit=5&cursor=", {},
       "cursor= limit=5 revoked=true", "", ""},
      {"boolean F", "GET", "/api/admin/v1/establishments/e/devices?include_revoked=F", {}, "cursor=- limit=- revoked=false", "", ""},
      {"boolean syntax", "GET", "/api/admin/v1/establishments/e/devices?include_revoked=maybe", {},
       "", "InvalidParamFormat",
       "Invalid format for parameter include_revoked: error binding string parameter: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"a path id is not checked", "GET", "/api/public/v1/shore/bookings/abc", kCheckout, "slug=shore booking=abc checkout=tok", "", ""},
      {"escaped slash decoded once", "GET", "/api/public/v1/shore/bookings/ab%2Fcd", kCheckout, "slug=shore booking=ab/cd checkout=tok", "", ""},
      {"escaped blank", "GET", "/api/public/v1/shore/bookings/ab%20cd", kCheckout, "slug=shore booking=ab cd checkout=tok", "", ""},
      {"percent decoded once", "GET", "/api/public/v1/shore/bookings/a%2F%2541", kCheckout, "slug=shore booking=a/%41 checkout=tok", "", ""},
      {"header name case", "GET", "/api/public/v1/shore/bookings/b", {{"x-velmora-checkout", "t2"}}, "slug=shore booking=b checkout=t2", "", ""},
      {"header kept as sent", "GET", "/api/public/v1/shore/bookings/b", {{"X-Velmora-Checkout", " a%20b "}}, "slug=shore booking=b checkout= a%20b ", "", ""},
      {"required header missing", "GET", "/api/public/v1/shore/bookings/b", {},
       "", "RequiredHeader", "Header parameter X-Velmora-Checkout is required, but not found"},
      {"required header empty", "GET", "/api/public/v1/shore/bookings/b", {{"X-Velmora-Checkout", ""}},
       "", "InvalidParamFormat",
       "Invalid format for parameter X-Velmora-Checkout: parameter 'X-Velmora-Checkout' is empty, can't bind its value"},
      {"required header repeated", "GET", "/api/public/v1/shore/bookings/b", {{"X-Velmora-Checkout", "a"}, {"x-velmora-checkout", "b"}},
       "", "TooManyValues", "Expected one value for X-Velmora-Checkout, got 2"},
      {"optional header repeated", "GET", "/api/public/v1/shore/maps/m", {{"If-None-Match", "\"1\""}, {"If-None-Match", "\"2\""}},
       "", "TooManyValues", "Expected one value for If-None-Match, got 2"},
      {"comma does not split", "GET", "/api/public/v1/shore/maps/m", {{"If-None-Match", "\"1\", \"2\""}},
       "etag=\"1\", \"2\"", "", ""},
      {"optional header empty", "GET", "/api/public/v1/shore/maps/m", {{"If-None-Match", ""}}, "etag=", "", ""},
      {"malformed path escape", "GET", "/api/public/v1/shore/bookings/a%2Fb%zz", kCheckout, "", "", ""},
      {"stream needs its establishment", "GET", "/api/admin/v1/stream?establishment_id=e", {},
       "", "RequiredParam", "Query argument establishment is required, but not found"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message. The EXPECT checks do not stop the loop, so one
    // failing row leaves the later ones running.
    SCOPED_TRACE(c.name);
    // The row is found by its name, so both texts must change together. Otherwise it would reach
    // Bind, whose exception would leave the loop and end the test.
    if (std::string_view(c.name) == "malformed path escape") {
      // Such a target is refused before routing: its path cannot be decoded.
      EXPECT_THROW(Request::FromTarget(c.method, c.target), errors::Error);
      // The other expected columns of this row are not read.
      continue;
    }
    Outcome out = Bind(c.method, c.target, c.headers);
    EXPECT_EQ(out.got, c.got);
    EXPECT_EQ(out.kind, c.kind);
    // Every text starts with the empty prefix, so the prefix check would accept any error here. A
    // row without an expected error needs an exact comparison.
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(out.error, "");
    } else {
      // A prefix is enough because a cause may add its own ending, such as the reason a date was
      // refused.
      EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
    }
  }
}

// The texts above are the binder's; the client reads a sentence in Italian.
TEST(BindTest, EveryFailureTellsTheClientInItalian) {
  // These sentences are compared whole. A text of the wrong shape and an impossible day such as
  // 2025-02-30 share one sentence, while 0000-01-01, a well-formed day, gets the one about the
  // accepted range.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/public/v1/shore/availability?from=not-a-date&to=2025-07-01&slots=AM",
       "Formato non valido per il parametro from: \"not-a-date\" non è una data valida (AAAA-MM-GG)."},
      {"/api/public/v1/shore/availability?from=2025-02-30&to=2025-07-01&slots=AM",
       "Formato non valido per il parametro from: \"2025-02-30\" non è una data valida (AAAA-MM-GG)."},
      {"/api/public/v1/shore/availability?from=0000-01-01&to=2025-07-01&slots=AM",
       "Formato non valido per il parametro from: \"0000-01-01\" è fuori dall'intervallo ammesso, dal 1900-01-01 al "
       "2200-12-31."},
      {"/api/public/v1/shore/availability?from=2025-07-01&to=2025-07-01&slots=FULL&slots=AM",
       "Formato non valido per il parametro slots: va indicato una sola volta."},
      {"/api/public/v1/shore/availability?to=2025-07-01", "Manca il parametro obbligatorio from."},
      {"/api/public/v1//availability", "Formato non valido per il parametro slug: il valore è vuoto."},
      {"/api/device/v1/fiscal-bridge/jobs?wait=abc",
       "Formato non valido per il parametro wait: \"abc\" non è un numero intero."},
      {"/api/device/v1/fiscal-bridge/jobs?wait=9223372036854775808",
       "Formato non valido per il parametro wait: \"9223372036854775808\" è fuori dall'intervallo ammesso."},
      {"/api/admin/v1/establishments/e/devices?include_revoked=maybe",
       "Formato non valido per il parametro include_revoked: \"maybe\" non è un valore ammesso (usa true o false)."},
  };
  for (const auto& [target, italian] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Bind("GET", target).italian, italian);
  }
  // Header failures are checked outside the table because its rows hold only a target and a
  // sentence.
  EXPECT_EQ(Bind("GET", "/api/public/v1/shore/bookings/b").italian, "Manca l'header obbligatorio X-Velmora-Checkout.");
  EXPECT_EQ(Bind("GET", "/api/public/v1/shore/bookings/b", {{"X-Velmora-Checkout", ""}}).italian,
            "Formato non valido per il parametro X-Velmora-Checkout: il valore è vuoto.");
  EXPECT_EQ(Bind("GET", "/api/public/v1/shore/maps/m", {{"If-None-Match", "\"1\""}, {"If-None-Match", "\"2\""}}).italian,
            "Un solo valore ammesso per If-None-Match, ricevuti 2.");
}

TEST(BindTest, ErrorsKeepTheirMembersAndCauses) {
  // The errors are built directly here, so their fields and cause lists are checked without a
  // request.
  RequiredHeaderError h("If-Match");
  EXPECT_EQ(h.ParamName, "If-Match");
  // Rethrowing a null exception pointer is undefined, so the test must stop here if Err is not
  // set.
  ASSERT_TRUE(h.Err);
  ASSERT_EQ(h.Causes().size(), 1u);
  try {
    // This call never returns normally, so the block needs no failure line after it.
    std::rethrow_exception(h.Err);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Header parameter If-Match is required, but not found");
  }
  TooManyValuesForParamError t("If-Match", 3);
  EXPECT_EQ(t.Count, 3);
  EXPECT_STREQ(t.what(), "Expected one value for If-Match, got 3");

  // The text joins the parameter's name with what the cause says, so the cause's wording reaches
  // the log unchanged.
  InvalidParamFormatError f("x", std::make_exception_ptr(errors::Sentinel("cause")));
  EXPECT_STREQ(f.what(), "Invalid format for parameter x: cause");
}

TEST(BindTest, ListsTakeEveryOccurrenceUnsplit) {
  // Three of the four pairs share the key, so three elements are expected. A comma does not split
  // a value, and the empty value still counts as an element.
  QueryValues q = ParseQuery("status=confirmed&status=cancelled,expired&status=&other=1");
  std::optional<std::vector<std::string>> status;
  // The optional overload finds the key, binds a plain vector through the other overload and moves
  // it in only when that succeeds.
  BindQuery(q, "status", false, status);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::vector<std::string>{"confirmed", "cancelled,expired", ""}));

  // With required false, a missing key returns before the output is touched. The result is
  // therefore no list at all, not an empty list.
  std::optional<std::vector<std::string>> absent;
  BindQuery(q, "missing", false, absent);
  EXPECT_FALSE(absent);

  std::vector<std::int64_t> numbers;
  try {
    // The first element converts and the second throws. The element loop wraps that refusal as an
    // array error, and BindQuery then wraps it again with the parameter's name, so the text reads
    // from the outside in. The vector already holds 1 by then, so its content after a failure
    // means nothing.
    BindQuery(ParseQuery("n=1&n=x"), "n", true, numbers);
    // Reached only if the binding did not throw.
    FAIL() << "bound";
  } catch (const InvalidParamFormatError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with(
        "Invalid format for parameter n: error setting array element: error binding string parameter: "))
        << e.what();
  }
}

TEST(BindTest, MalformedPathEscapeNamesTheEscape) {
  // The request is assembled by hand because FromTarget would refuse this path before BindPath
  // could see it.
  Request r;
  r.raw_path = "/t/a%41%zz";
  // %41 is a valid escape and %zz is not; the expected text must quote only the second.
  r.path_values = {{"ticketId", "a%41%zz"}};
  try {
    BindPath(r, "ticketId");
    FAIL() << "bound";
  } catch (const InvalidParamFormatError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid format for parameter ticketId: error unescaping path parameter 'ticketId': "
                 "invalid URL escape \"%zz\"");
  }
}

TEST(BindTest, QueryDecoding) {
  // A key without "=" gets an empty value, and "c=x=y" splits at its first "=" only. "%41+%42"
  // decodes to "A B". The pairs with %zz and with the semicolon vanish entirely, and the others
  // are kept.
  QueryValues q = ParseQuery("a=1&&b&c=x=y&d=%41+%42&e=%zz&f;g=1");
  EXPECT_EQ(q["a"], std::vector<std::string>{"1"});
  EXPECT_EQ(q["b"], std::vector<std::string>{""});
  EXPECT_EQ(q["c"], std::vector<std::string>{"x=y"});
  EXPECT_EQ(q["d"], std::vector<std::string>{"A B"});
  // Absence is tested with contains, since indexing the map would insert the key.
  EXPECT_FALSE(q.contains("e"));
  EXPECT_FALSE(q.contains("f;g"));

  std::string many;
  for (int i = 0; i < 10001; ++i) many += "k=1&";
  // Drops the last "&", so the text ends in a pair and holds exactly 10001 of them.
  many.pop_back();
  // Going over the limit discards everything, not just the surplus pair.
  EXPECT_TRUE(ParseQuery(many).empty());
  // Four characters are one "&k=1", which leaves exactly the limit, and all of its values must be
  // kept.
  many.resize(many.size() - 4);  // 10000 pairs
  EXPECT_EQ(ParseQuery(many)["k"].size(), 10000u);
}

}  // namespace
}  // namespace velmora::http::api
