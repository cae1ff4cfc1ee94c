// The administrative operations whose parameters differ from the plain list-and-write pattern
// are bound as described: If-Match required or left to the handler, days kept as text or read
// as days, repeated list keys, required and checked identifiers. The forms themselves are tested on the
// sample description.
#include <gtest/gtest.h>

#include "http/api/bind.h"
#include "http/api/contract/server.h"

namespace velmora::http::api {
namespace {

// The brackets keep a present but empty value, "[]", apart from an absent one, "-".
std::string Opt(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "-"; }
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

// Writes down the parameters an operation receives after binding, as one line of text that the
// table can compare. It overrides just the operations under test. When binding fails the operation
// does not run, and got stays empty.
class Recorder : public Unimplemented {
 public:
  std::string got;

  // If-Match is required here and arrives as a plain string. The optional parameters go through
  // Opt, so that an absent one is visible.
  void UpdateBooking(ResponseWriter& w, Request&, std::string, std::string booking,
                     UpdateBookingParams p) override {
    got = "booking=" + booking + " dry_run=" + Opt(p.DryRun) + " if_match=" + p.IfMatch +
          " csrf=" + Opt(p.XCSRFToken);
    w.WriteHeader(200);
  }
  // If-Match is optional for this operation: a request without it still gets here, and the
  // decision is left to the handler.
  void CheckInBooking(ResponseWriter& w, Request&, std::string, std::string,
                      CheckInBookingParams p) override {
    got = "if_match=" + Opt(p.IfMatch) + " key=" + Opt(p.IdempotencyKey);
    w.WriteHeader(200);
  }
  void SaveMap(ResponseWriter& w, Request&, std::string, std::string map, SaveMapParams p) override {
    got = "map=" + map + " if_match=" + p.IfMatch;
    w.WriteHeader(200);
  }
  // The bounds stay text, so even a day that does not exist, such as 2024-02-30, reaches the
  // operation.
  void ListClosureDays(ResponseWriter& w, Request&, std::string, ListClosureDaysParams p) override {
    got = "from=" + Opt(p.From) + " to=" + Opt(p.To);
    w.WriteHeader(200);
  }
  // The day arrives parsed and is printed back from its date value. An absent status list and an
  // empty one both print nothing after "status=".
  void ListBookings(ResponseWriter& w, Request&, std::string, ListBookingsParams p) override {
    got = "from=" + (p.From ? p.From->String() : "-") + " status=";
    for (const auto& s : p.Status.value_or(std::vector<BookingStatus>{})) got += "[" + s.Value() + "]";
    got += " channel=" + (p.Channel ? p.Channel->Value() : "-");
    w.WriteHeader(200);
  }
  // The season is required, while both lists are optional and print their elements in the order
  // received.
  void GetPriceCoverage(ResponseWriter& w, Request&, std::string, GetPriceCoverageParams p) override {
    got = "season=" + p.SeasonId + " packs=";
    for (const auto& id : p.PackIds.value_or(std::vector<std::string>{})) got += "[" + id + "]";
    got += " channels=";
    for (const auto& c : p.Channels.value_or(std::vector<Channel>{})) got += "[" + c.Value() + "]";
    w.WriteHeader(200);
  }
  void GetOperationsDay(ResponseWriter& w, Request&, std::string, GetOperationsDayParams p) override {
    got = "date=" + p.Date.String() + " slot=" + (p.Slot ? p.Slot->Value() : "-");
    w.WriteHeader(200);
  }
};

struct Case {
  const char* name;
  const char* method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string got;    // what the operation received; empty when it did not run
  const char* error;  // the start of the binding error's text; empty when none
};

// These have the form of UUIDs because season and pack identifiers are checked before the
// operation runs. A short "p1" is refused as pack_ids[0].
const std::string kSeason = "0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a50";
const std::string kPack1 = "0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a51";
const std::string kPack2 = "0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a52";

// Sends each request through the generated router and checks either what the operation received or
// how the binding error begins.
TEST(AdminBindTest, Table) {
  const std::string e = "/api/admin/v1/establishments/e";
  // Repeated keys are the subtle cases. In "status=confirmed&status=a,b" the comma does not split
  // the second value, so the fault is status[1]; channel=fax is wrong too, but the text names only
  // the first fault. A single-valued date given twice binds the first, 2025-07-01.
  const Case cases[] = {
      {"required If-Match bound", "PATCH", "/bookings/b?dry_run=1", {{"If-Match", "W/\"4\""}},
       "booking=b dry_run=true if_match=W/\"4\" csrf=-", ""},
      {"required If-Match missing", "PATCH", "/bookings/b", {{"X-CSRF-Token", "t"}},
       "", "Header parameter If-Match is required, but not found"},
      {"map save needs If-Match", "PUT", "/maps/m", {}, "", "Header parameter If-Match is required, but not found"},
      {"map save", "PUT", "/maps/m", {{"If-Match", "*"}}, "map=m if_match=*", ""},
      {"check-in leaves If-Match to the handler", "POST", "/bookings/b/check-in", {},
       "if_match=- key=-", ""},
      {"closure days keep their days as text", "GET", "/closure-days?from=2024-02-30&to=", {},
       "from=[2024-02-30] to=[]", ""},
      {"booking days are read as days", "GET", "/bookings?from=2024-02-30", {},
       "", "Invalid format for parameter from: calendar: invalid date \"2024-02-30\""},
      {"status repeated", "GET", "/bookings?status=confirmed&status=checked_in&channel=desk", {},
       "from=- status=[confirmed][checked_in] channel=desk", ""},
      {"status unsplit, so outside the list", "GET", "/bookings?status=confirmed&status=a,b&channel=fax", {},
       "", "Invalid value for parameter status[1]"},
      {"coverage lists", "GET",
       "/pricing/coverage?season_id=" + kSeason + "&pack_ids=" + kPack1 + "&channels=desk&pack_ids=" + kPack2, {},
       "season=" + kSeason + " packs=[" + kPack1 + "][" + kPack2 + "] channels=[desk]", ""},
      {"coverage needs its season", "GET", "/pricing/coverage?pack_ids=p1", {},
       "", "Query argument season_id is required, but not found"},
      {"coverage packs are ids", "GET", "/pricing/coverage?season_id=" + kSeason + "&pack_ids=p1", {},
       "", "Invalid value for parameter pack_ids[0]"},
      {"operations day", "GET", "/operations/day?date=2025-07-01&date=2025-07-02&slot=PM", {},
       "date=2025-07-01 slot=PM", ""},
      {"operations day needs its date", "GET", "/operations/day?slot=PM", {},
       "", "Query argument date is required, but not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and error text for each case keep one case's result from passing for the
    // next one's.
    Recorder server;
    std::string error;
    RouterOptions options;
    // Takes the place of the default error answer so that the exact binding text can be read. It
    // captures error by reference, which therefore has to outlive the handler.
    options.ErrorHandlerFunc = [&error](ResponseWriter& w, Request&, const errors::Error& err) {
      error = err.what();
      w.WriteHeader(400);
    };
    Handler h = HandlerWithOptions(server, options);
    Request r = Request::FromTarget(c.method, e + c.target);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(server.got, c.got);
    // A case without an expected error requires that the error handler left no text. Otherwise
    // only the beginning is compared, so a case may leave out the tail of a long message.
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

}  // namespace
}  // namespace velmora::http::api
