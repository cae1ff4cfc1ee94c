/*
 * Exercises routing at two levels: a bare Router filled by hand, and the handler that
 * HandlerWithOptions builds for the generated operations. Requests go through a recorder whose
 * status, body and sent headers are then compared. Several of the generated tests walk kOperations
 * and build an acceptable path, query and headers for an operation, so that only the part spoilt
 * on purpose can be refused. Unimplemented answers 501, which here is the sign that routing and
 * binding both let the request through to the operation.
 */
#include "http/api/router.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "http/api/contract/server.h"

namespace velmora::http::api {
namespace {

// The target may carry a query. Each call gets a fresh request and recorder, so one case cannot
// leave headers or a status behind for the next.
ResponseRecorder Serve(const Handler& h, std::string method, std::string_view target,
                       Headers headers = {}) {
  Request r = Request::FromTarget(std::move(method), target);
  r.headers = std::move(headers);
  ResponseRecorder w;
  h(w, r);
  return w;
}

// Answers with the route's name and its path values.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    // Route fills path_values in path order, so "/t/42" under "/t/{ticketId}" answers "GetTicket
    // ticketId=42".
    for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
    w.Write(body);
  };
}

// A middleware that notes its tag in trace, then calls the next handler.
Middleware Mark(std::string& trace, std::string tag) {
  // trace is held by reference and must outlive the handler; the tag is copied. The tag is added
  // before next runs, so trace shows the order of entry, outermost first.
  return [&trace, tag](Handler next) -> Handler {
    return [&trace, tag, next](ResponseWriter& w, Request& r) {
      trace += tag;
      next(w, r);
    };
  };
}

struct Route {
  const char* method;
  const char* pattern;
  const char* name;
};

// Literals and parameters sit side by side on purpose: unassigned and by-code next to {ticketId},
// current next to {sessionId}. DELETE is offered by the parameter pattern alone, which lets a test
// tell refusal from falling through to it.
constexpr Route kTicketRoutes[] = {
    {"GET", "/t/{ticketId}", "GetTicket"},
    {"GET", "/t/unassigned", "ListUnassignedTickets"},
    {"GET", "/t/by-code/{bookingCode}", "GetTicketByCode"},
    {"DELETE", "/t/{ticketId}", "VoidTicket"},
    {"GET", "/c/current", "GetCurrentCashSession"},
    {"GET", "/c/{sessionId}/report", "GetReport"},
};

TEST(RouterTest, LiteralsWinOverParametersWhateverTheRegistrationOrder) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // In "/c/current/report" the literal current has nothing below it, so the walk backs up and
  // takes current as the sessionId. "/c/current/" backs up too, but below {sessionId} there is
  // only report, not an empty segment, so it ends in 404.
  const Case cases[] = {
      {"GET", "/t/unassigned", 200, "ListUnassignedTickets"},
      {"GET", "/t/42", 200, "GetTicket ticketId=42"},
      {"GET", "/t/by-code/print", 200, "GetTicketByCode bookingCode=print"},
      // The literal branch cannot complete: the parameter branch takes over.
      {"GET", "/t/by-code", 200, "GetTicket ticketId=by-code"},
      {"GET", "/c/current", 200, "GetCurrentCashSession"},
      {"GET", "/c/current/report", 200, "GetReport sessionId=current"},
      // A trailing slash is one more, empty, segment.
      {"GET", "/t/", 200, "GetTicket ticketId="},
      {"GET", "/t/unassigned/", 404, "404 page not found\n"},
      {"GET", "/c/current/", 404, "404 page not found\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"POST", "/t/7", 405, ""},
      // A known path owns its methods: another one is refused, not handed to the parameter.
      {"DELETE", "/t/unassigned", 405, ""},
  };
  // The same cases run with the table in both orders; a tree that favoured whichever pattern came
  // first would fail one of the two passes.
  for (bool reversed : {false, true}) {
    Router router;
    std::vector<Route> routes(std::begin(kTicketRoutes), std::end(kTicketRoutes));
    if (reversed) std::reverse(routes.begin(), routes.end());
    for (const auto& r : routes) router.Handle(r.method, r.pattern, Named(r.name));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (reversed ? " (reversed)" : ""));
      auto w = Serve(router.AsHandler(), c.method, c.target);
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

TEST(RouterTest, MethodNotAllowedNamesTheAllowedMethods) {
  Router router;
  for (const auto& r : kTicketRoutes) router.Handle(r.method, r.pattern, Named(r.name));
  auto w = Serve(router.AsHandler(), "PUT", "/t/9");
  EXPECT_EQ(w.Status(), 405);
  // GET was registered first, but the node keeps its methods in a sorted map, so DELETE is listed
  // first.
  EXPECT_EQ(w.Sent().Get("Allow"), "DELETE, GET");
  w = Serve(router.AsHandler(), "DELETE", "/t/unassigned");
  EXPECT_EQ(w.Status(), 405);
  // The literal node owns the path, so the DELETE of its parameter neighbour is not offered here.
  EXPECT_EQ(w.Sent().Get("Allow"), "GET");

  // Replacing the fallbacks after the routes works because Route reads them on each request rather
  // than when the chain is built.
  router.NotFound([](ResponseWriter& w, Request&) { w.WriteHeader(410); });
  router.MethodNotAllowed([](ResponseWriter& w, Request&) { w.WriteHeader(418); });
  EXPECT_EQ(Serve(router.AsHandler(), "GET", "/x").Status(), 410);
  EXPECT_EQ(Serve(router.AsHandler(), "PUT", "/t/9").Status(), 418);
}

TEST(RouterTest, EscapedSlashStaysInsideItsSegment) {
  Router router;
  router.Handle("GET", "/t/{ticketId}", Named("GetTicket"));
  // If the slash were decoded before matching, the path would have the segments t, ab and cd,
  // which neither pattern takes, and the answer would be 404.
  router.Handle("GET", "/t/{ticketId}/x", Named("X"));
  // The router matches the escaped form and hands the value over as matched.
  EXPECT_EQ(Serve(router.AsHandler(), "GET", "/t/ab%2Fcd").Body(), "GetTicket ticketId=ab%2Fcd");
  // The space arrives decoded while the slash above stays escaped: Route uses raw_path when it is
  // set and the plain path otherwise.
  EXPECT_EQ(Serve(router.AsHandler(), "GET", "/t/ab%20cd").Body(), "GetTicket ticketId=ab cd");
  // A malformed escape fails while the request is being built, before a router sees it.
  EXPECT_THROW(Request::FromTarget("GET", "/t/%zz"), errors::Error);
}

TEST(RouterTest, RouterMiddlewareWrapsEveryAnswerFirstGivenOutermost) {
  Router router;
  std::string trace;
  auto mark = [&trace](std::string tag) { return Mark(trace, std::move(tag)); };
  router.Use(mark("1"));
  router.Use(mark("2"));
  router.Handle("GET", "/a", [&trace](ResponseWriter&, Request&) { trace += "h"; });
  Serve(router.AsHandler(), "GET", "/a");
  Serve(router.AsHandler(), "GET", "/missing");
  // The first request passes 1, 2 and the handler; the second finds no route but still passes 1
  // and 2.
  EXPECT_EQ(trace, "12h12");
}

TEST(RouterTest, ReportsTheMatchedPattern) {
  Router router;
  std::vector<std::string> seen;
  // What an outer middleware (the access log) finds on the request once the answer is done.
  router.Use([&seen](Handler next) -> Handler {
    return [&seen, next](ResponseWriter& w, Request& r) {
      // The pattern is read after next returns, because Route sets it further in; before the call
      // it would not be there yet.
      next(w, r);
      seen.push_back(r.pattern);
    };
  });
  for (const auto& r : kTicketRoutes) router.Handle(r.method, r.pattern, Named(r.name));
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;
  } cases[] = {
      {"GET", "/t/42", "/t/{ticketId}"},
      {"GET", "/t/unassigned", "/t/unassigned"},
      {"GET", "/t/by-code/A1", "/t/by-code/{bookingCode}"},
      {"GET", "/c/current/report", "/c/{sessionId}/report"},
      {"PUT", "/t/42", ""},  // method not allowed
      {"GET", "/nowhere", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Serve(router.AsHandler(), c.method, c.target);
    EXPECT_EQ(seen.back(), c.pattern);
    // Pattern must agree with what the served request reported, including the empty answer for a
    // known path with a method it does not offer. These targets contain no escapes, so the plain
    // path serves as the escaped one.
    EXPECT_EQ(router.Pattern(c.method, Request::FromTarget(c.method, c.target).path), c.pattern);
  }
}

constexpr std::string_view kSomeID = "0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b";

// The operation's path with "v" for each parameter.
std::string Filled(std::string_view pattern) {
  std::string path(pattern);
  // "/t/{ticketId}/x" becomes "/t/v/x". Each pass removes one opening brace and adds none, so the
  // loop ends; it expects a closing brace after each opening one.
  for (size_t open; (open = path.find('{')) != std::string::npos;) {
    path.replace(open, path.find('}', open) - open + 1, "v");
  }
  return path;
}

// A value the description accepts for the parameter.
std::string Acceptable(const ParamInfo& p) {
  // The order matters: an enumeration accepts only its own values whatever its type, and an id is
  // told by its format, so both are settled before the type is looked at.
  if (!p.values.empty()) return std::string(p.values.back());
  if (p.format == "uuid") return std::string(kSomeID);
  if (p.type == "date") return "2025-07-01";
  if (p.type == "integer") return "1";
  if (p.type == "boolean") return "true";
  return "x";
}

// An enumeration or id of the query.
bool Limited(const ParamInfo& p) { return p.in == "query" && (!p.values.empty() || p.format == "uuid"); }

// The query of a request the binding accepts: every required parameter and every enumeration
// and id (all valid but bad_name, which carries bad_value); with the required headers.
std::string QueryOf(const OperationInfo& op, std::string_view bad_name = "", std::string_view bad_value = "") {
  std::string q;
  for (const auto& p : op.params) {
    // Optional parameters with free text are skipped; optional enumerations and ids are kept so
    // that their accepted values are exercised as well.
    if (p.in != "query" || (!p.bound_required && !Limited(p))) continue;
    // With bad_name set to one parameter, that one carries bad_value and its neighbours stay
    // acceptable, so a refusal can only come from it.
    q += (q.empty() ? "?" : "&") + std::string(p.name) + "=" +
         (p.name == bad_name ? std::string(bad_value) : Acceptable(p));
  }
  return q;
}

Headers RequiredHeaders(const OperationInfo& op) {
  Headers headers;
  for (const auto& p : op.params) {
    // Only headers whose absence fails the binding are sent.
    if (p.in == "header" && p.bound_required) headers.Add(std::string(p.name), "1");
  }
  return headers;
}

// Every operation of the description reaches the generated base class, which answers 501.
TEST(GeneratedRouterTest, EveryOperationIsRouted) {
  Unimplemented server;
  Handler h = HandlerWithOptions(server, {});
  std::set<std::string> seen;
  for (const auto& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    // insert reports false for a repeated method and path, so this also proves that the table has
    // no duplicates.
    EXPECT_TRUE(seen.insert(std::string(op.method) + " " + std::string(op.path)).second);
    std::string path = Filled(op.path);
    auto w = Serve(h, std::string(op.method), path + QueryOf(op), RequiredHeaders(op));
    EXPECT_EQ(w.Status(), 501) << w.Body();
    EXPECT_EQ(w.Sent().Get("Content-Type"), "application/problem+json");
    // instance is the path without the query, and the body ends with a newline.
    EXPECT_EQ(w.Body(), R"({"instance":")" + path +
                            R"(","status":501,"title":"Operazione non ancora disponibile","type":"not_implemented"})"
                            "\n");
  }
  // Pins the size of the table, so an operation that appears or vanishes is noticed; change it
  // together with the description.
  EXPECT_EQ(kOperations.size(), 365u);
}

// Walks the description: each enumeration and id of a query refuses one value outside it,
// naming the parameter, before the operation runs; one declared open reaches the operation.
TEST(GeneratedRouterTest, QueryValuesOutsideTheDescriptionAreRefusedNamingTheParameter) {
  Unimplemented server;
  std::vector<ParamFault> faults;
  std::string other;
  RouterOptions options;
  options.ErrorHandlerFunc = [&](ResponseWriter& w, Request&, const errors::Error& e) {
    // A refused value arrives as its own error type with a list of faults. Any other error is kept
    // in other, so that a 400 for an unrelated reason does not pass as the expected one.
    if (const auto* bad = dynamic_cast<const InvalidParamValueError*>(&e)) {
      faults = bad->Faults;
    } else {
      other = e.what();
    }
    w.WriteHeader(400);
  };
  Handler h = HandlerWithOptions(server, options);
  // Guards against an empty walk: without it the test would pass even if no parameter had been
  // checked.
  bool walked = false;
  for (const auto& op : kOperations) {
    for (const auto& p : op.params) {
      if (!Limited(p)) continue;
      walked = true;
      const std::string bad = p.values.empty() ? "not-a-uuid" : "bogus";
      SCOPED_TRACE(std::string(op.name) + " " + std::string(p.name) + "=" + bad);
      // The error handler writes these only on failure, so values left from the previous parameter
      // would otherwise be mistaken for new ones.
      faults.clear();
      other.clear();
      auto w = Serve(h, std::string(op.method), Filled(op.path) + QueryOf(op, p.name, bad), RequiredHeaders(op));
      EXPECT_EQ(other, "");
      // An open enumeration lets unlisted values through, so "bogus" must reach the operation.
      if (p.open) {
        EXPECT_EQ(w.Status(), 501);
        continue;
      }
      EXPECT_EQ(w.Status(), 400);
      // ASSERT rather than EXPECT, because the next lines index the first fault.
      ASSERT_EQ(faults.size(), 1u);
      // A fault in a list parameter names the element; a single bad value is element 0.
      EXPECT_EQ(faults[0].Param, std::string(p.name) + (p.type == "array" ? "[0]" : ""));
      EXPECT_FALSE(faults[0].Message.empty());
    }
  }
  EXPECT_TRUE(walked);
}

// Walks the table's paths: a method a known path does not offer is refused with the ones it
// does, also where a parameter pattern beside it would take that method.
TEST(GeneratedRouterTest, KnownPathsRefuseOtherMethodsNamingTheirOwn) {
  Unimplemented server;
  Handler h = HandlerWithOptions(server, {});
  // Groups the table by path. The sets are sorted, which gives the same order as the router's
  // Allow header.
  std::map<std::string, std::set<std::string>> offered;
  for (const auto& op : kOperations) offered[std::string(op.path)].insert(std::string(op.method));
  for (const auto& [pattern, methods] : offered) {
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if (methods.contains(method)) continue;
      SCOPED_TRACE(std::string(method) + " " + pattern);
      // No query or headers are needed, as the method is refused before any binding takes place.
      auto w = Serve(h, method, Filled(pattern));
      EXPECT_EQ(w.Status(), 405);
      EXPECT_EQ(w.Sent().Get("Allow"), allow);
    }
  }
}

// The literal routes of the administrative table win over the parameter next to them.
class RouteNamer : public Unimplemented {
 public:
  void GetCurrentCashSession(ResponseWriter& w, Request&, std::string,
                             GetCurrentCashSessionParams p) override {
    // The register is optional and prints "-" when absent, whereas the date of the unassigned list
    // is required and is printed directly.
    w.Write("GetCurrentCashSession " + p.Register.value_or("-"));
  }
  void GetCashSession(ResponseWriter& w, Request&, std::string, std::string id) override {
    w.Write("GetCashSession " + id);
  }
  void ListUnassignedTickets(ResponseWriter& w, Request&, std::string,
                             ListUnassignedTicketsParams p) override {
    w.Write("ListUnassignedTickets " + p.Date.String());
  }
  void GetTicket(ResponseWriter& w, Request&, std::string, std::string id) override {
    w.Write("GetTicket " + id);
  }
  void GetTicketByCode(ResponseWriter& w, Request&, std::string, std::string code) override {
    w.Write("GetTicketByCode " + code);
  }
  void GetImportTemplate(ResponseWriter& w, Request&, std::string, ImportKind kind) override {
    w.Write("GetImportTemplate " + kind.Value());
  }
  void GetImportJob(ResponseWriter& w, Request&, std::string, std::string id) override {
    w.Write("GetImportJob " + id);
  }
  void ExportList(ResponseWriter& w, Request&, std::string, ExportListKind list,
                  ExportListParams) override {
    w.Write("ExportList " + list.Value());
  }
};

TEST(GeneratedRouterTest, LiteralSegmentsOfTheTableWinOverParameters) {
  RouteNamer server;
  Handler h = HandlerWithOptions(server, {});
  const std::string e = "/api/admin/v1/establishments/e";
  // "/tickets/by-code/unassigned" shows that a literal counts only at its own place: below by-code
  // the same word is an ordinary value. "/imports/templates" is a prefix of a longer literal route
  // and no route itself, so it falls back to the job id.
  const struct {
    std::string target;
    const char* body;
  } cases[] = {
      {e + "/cash-sessions/current?register=bar", "GetCurrentCashSession bar"},
      {e + "/cash-sessions/s1", "GetCashSession s1"},
      {e + "/tickets/unassigned?date=2025-07-01", "ListUnassignedTickets 2025-07-01"},
      {e + "/tickets/t1", "GetTicket t1"},
      {e + "/tickets/by-code/unassigned", "GetTicketByCode unassigned"},
      {e + "/imports/templates/customers", "GetImportTemplate customers"},
      {e + "/imports/templates", "GetImportJob templates"},
      // Enumeration path values reach the handler unchanged, members or not.
      {e + "/exports/season-passes", "ExportList season-passes"},
      {e + "/exports/anything", "ExportList anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Serve(h, "GET", c.target);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Body(), c.body);
  }
  // The required day of the unassigned list is bound before the handler runs.
  EXPECT_EQ(Serve(h, "GET", e + "/tickets/unassigned").Status(), 400);
  // This date has the right form but names no real day, so it is refused just like a missing one.
  EXPECT_EQ(Serve(h, "GET", e + "/tickets/unassigned?date=2025-02-30").Status(), 400);
}

TEST(GeneratedRouterTest, OperationTableCarriesBodies) {
  auto find = [](std::string_view name) {
    // The result is dereferenced without a check, so each name asked for has to be in the table.
    return *std::find_if(kOperations.begin(), kOperations.end(),
                         [&](const OperationInfo& o) { return o.name == name; });
  };
  auto webhook = find("ReceivePaymentWebhook");
  EXPECT_TRUE(webhook.body_raw);
  EXPECT_EQ(webhook.max_body_bytes, 262144u);
  auto pairing = find("CreateDevicePairingCode");
  EXPECT_EQ(pairing.body, "DevicePairingCodeRequest");
  // The body has a type but may be left out, unlike that of Login; an operation without a body has
  // an empty type name.
  EXPECT_FALSE(pairing.body_required);
  EXPECT_TRUE(find("Login").body_required);
  EXPECT_EQ(find("SubmitFiscalBridgeJobResult").max_body_bytes, 65536u);
  EXPECT_EQ(find("GetMeta").body, "");
}

TEST(GeneratedRouterTest, BaseURLPrefixesEveryPattern) {
  Unimplemented server;
  RouterOptions options;
  options.BaseURL = "/base";
  Handler h = HandlerWithOptions(server, options);
  EXPECT_EQ(Serve(h, "GET", "/base/healthz").Status(), 501);
  EXPECT_EQ(Serve(h, "GET", "/base/api/admin/v1/meta").Status(), 501);
  // The prefix replaces the plain paths instead of adding a second set.
  EXPECT_EQ(Serve(h, "GET", "/healthz").Status(), 404);
  EXPECT_EQ(Serve(h, "GET", "/api/admin/v1/meta").Status(), 404);
}

TEST(GeneratedRouterTest, RegistersOnTheGivenRouter) {
  Unimplemented server;
  RouterOptions options;
  options.BaseRouter = std::make_shared<Router>();
  // The returned handler is dropped on purpose: the routes must have landed on the router passed
  // in.
  HandlerWithOptions(server, options);
  auto w = Serve(options.BaseRouter->AsHandler(), "POST", "/healthz");
  // 405 rather than 404 shows that the path is registered there, since an empty router knows no
  // paths.
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(Serve(options.BaseRouter->AsHandler(), "GET", "/readyz").Status(), 501);
}

TEST(GeneratedRouterTest, DefaultErrorHandlerAnswersPlainText) {
  Unimplemented server;
  Handler h = HandlerWithOptions(server, {});
  // The request leaves out a required header, so binding fails and the default error handler
  // answers.
  Request r = Request::FromTarget("GET", "/api/public/v1/shore/bookings/abc");
  ResponseRecorder w;
  // Set beforehand to show that the error answer drops a length that belonged to some other body.
  w.Header().Set("Content-Length", "99");
  h(w, r);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Sent().Get("Content-Length"));
  EXPECT_EQ(w.Body(), "Header parameter X-Velmora-Checkout is required, but not found\n");
}

TEST(GeneratedRouterTest, HandlerMiddlewaresLastGivenOutermostAndSkippedOnBindingFailure) {
  Unimplemented server;
  std::string trace;
  auto mark = [&trace](std::string tag) { return Mark(trace, std::move(tag)); };
  RouterOptions options;
  options.Middlewares = {mark("A"), mark("B")};
  Handler h = HandlerWithOptions(server, options);
  EXPECT_EQ(Serve(h, "GET", "/healthz").Status(), 501);
  // The order is the reverse of Router::Use: here B, given last, is entered first.
  EXPECT_EQ(trace, "BA");
  trace.clear();
  EXPECT_EQ(Serve(h, "GET", "/api/admin/v1/stream").Status(), 400);
  // These middlewares sit between binding and operation, so a request refused in binding never
  // enters them, while those of Router::Use also see such refusals.
  EXPECT_EQ(trace, "");
}

}  // namespace
}  // namespace velmora::http::api
