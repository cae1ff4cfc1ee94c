// The manage area over HTTP, through the assembled handler set.
#include <nlohmann/json.hpp>

#include "domain/checkout/manage_fixture_testing.h"
#include "domain/establishment/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"

namespace velmora::http::public_site {
namespace {

using checkout::testing::kToken;
using nlohmann::json;

// Puts the HTTP server in front of the checkout service that the base fixture builds on doubles.
// Tests change the booking double between requests and read back what it was asked, so a change to
// its Detail shows in the next answer.
class PublicManage : public checkout::testing::ManageArea {
 protected:
  void SetUp() override {
    ManageArea::SetUp();
    if (IsSkipped()) return;
    httpserver::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Establishments = std::make_shared<establishment::Service>(db());
    // The fixture's own service, so its doubles stay within reach. No credit service is set, and
    // the view is expected to leave credit_available out.
    d.Checkout = svc_;
    d.PublicBaseURL = "https://spiaggia.example/";
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(d));
    // Known contact details, so that the masked forms can be compared letter by letter.
    auto& c = bookings_->Detail.Customer;
    c.FirstName = "Maria";
    c.LastName = "Rossi";
    c.Email = "mario@example.com";
    c.Phone = "+393331234589";
    // The ETag and If-Match values in the tests below rest on this number.
    bookings_->Detail.Booking.Version = 4;
  }
  // Unlike a path below the link, the path here begins with the token itself, so a test can send a
  // wrong one. Extra headers must end in \r\n.
  http::testing::Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& headers = "") {
    return srv_->Do(method, "/api/public/v1/sole/manage/" + path,
                    method == "POST" ? "Content-Type: application/json\r\n" + headers : headers, body);
  }
  static json Body(const http::testing::Answer& a) { return json::parse(a.body); }
  // The problem without what names the request.
  static json Problem(const http::testing::Answer& a) {
    // These two differ from request to request; without them two problems can be compared whole.
    auto j = Body(a);
    j.erase("instance");
    j.erase("request_id");
    return j;
  }

  std::unique_ptr<http::testing::TestServer> srv_;
};

TEST_P(PublicManage, ViewIsPrivateVersionedAndMasksContacts) {
  const auto a = Do("GET", std::string(kToken));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.Header("ETag"), "\"4\"");
  const auto b = Body(a);
  EXPECT_EQ(b["version"], 4);
  EXPECT_EQ(b["code"], "BK1");
  EXPECT_EQ(b["qr_payload"], "VELMORA:BK1");
  EXPECT_EQ(b["summary"]["code"], "BK1");
  // A booking without lines gives an empty array, not null.
  EXPECT_EQ(b["summary"]["lines"], json::array());
  EXPECT_EQ(b["customer"], (json{{"first_name", "Maria"},
                                 {"last_name", "Rossi"},
                                 {"email_masked", "m***o@e***.com"},
                                 {"phone_masked", "+39********89"}}));
  EXPECT_TRUE(b["allowed"]["cancel"]);
  // Parts that do not apply are left out, not sent as null.
  EXPECT_FALSE(b.contains("releases"));
  EXPECT_FALSE(b.contains("credit_available"));
}

TEST_P(PublicManage, UnusableLinksAreOneNotFound) {
  // One link is a character too short, the other is unknown. Both must look the same from outside,
  // so that the answer does not tell which it was.
  const auto short_token = Do("GET", std::string(kToken).substr(1));
  const auto unknown = Do("GET", std::string(43, 'x'));
  for (const auto* a : {&short_token, &unknown}) {
    EXPECT_EQ(a->status, 404) << a->body;
    EXPECT_EQ(Body(*a)["type"], "not_found");
    EXPECT_FALSE(Body(*a).contains("detail"));
    EXPECT_EQ(a->Header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(Problem(short_token), Problem(unknown));
}

TEST_P(PublicManage, CancelPreviewsByDefaultAndAppliesOnRequest) {
  // The figures fit together: 50 percent of the 10000 paid is 5000.
  bookings_->Cancel.Refund.Amount = 5000;
  bookings_->Cancel.Refund.As = "refund";
  bookings_->Cancel.Refund.PaidAmount = 10000;
  bookings_->Cancel.Refund.RefundPercent = 50;
  Paid("stripe", 10000);

  // An object without dry_run is enough for a preview.
  const auto preview = Do("POST", std::string(kToken) + "/cancel", "{}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto b = Body(preview);
  EXPECT_EQ(b["applied"], false);
  EXPECT_EQ(b["refund_status"], "provider_pending");
  EXPECT_EQ(b["refund"], (json{{"amount", 5000}, {"as", "refund"}, {"paid_amount", 10000}, {"refund_percent", 50}}));
  EXPECT_FALSE(b.contains("booking"));
  EXPECT_EQ(bookings_->Detail.Booking.Status, "confirmed");

  // The request asks for a real cancellation, so the unchanged status below shows that the bad
  // header stops it before anything is cancelled.
  const auto bad = Do("POST", std::string(kToken) + "/cancel", R"({"dry_run":false})", "If-Match: abc\r\n");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bookings_->Detail.Booking.Status, "confirmed");

  // The customer's choice of credit replaces the refund the preview announced, so the refund
  // status becomes credited.
  const auto done = Do("POST", std::string(kToken) + "/cancel", R"({"dry_run":false,"settlement":"credit"})",
                       "If-Match: \"4\"\r\n");
  ASSERT_EQ(done.status, 200) << done.body;
  b = Body(done);
  EXPECT_EQ(b["applied"], true);
  EXPECT_EQ(b["refund_status"], "credited");
  EXPECT_EQ(b["booking"]["status"], "cancelled");
  // The quoted "4" of the header reaches the booking service as the number 4, the version it has
  // to match.
  EXPECT_EQ(bookings_->Inputs.back().ExpectedVersion, 4);
  EXPECT_EQ(bookings_->Inputs.back().Settlement, "credit");

  // Unlike an empty object, an empty body is not a preview but an error.
  const auto empty = Do("POST", std::string(kToken) + "/cancel", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty)["detail"], "Corpo JSON non valido.");
}

TEST_P(PublicManage, DocumentsOfAConfirmedBookingOnly) {
  // The format is matched exactly: only "png" gives a PNG, while "PNG", "gif" and no format at all
  // fall back to SVG. The file extension follows the type that is sent, not the one asked for.
  struct Case {
    std::string query;
    std::string type, disposition;
  } cases[] = {
      {"/qr?format=png", "image/png", "inline; filename=\"prenotazione-BK1.png\""},
      {"/qr?format=PNG", "image/svg+xml", "inline; filename=\"prenotazione-BK1.svg\""},
      {"/qr?format=gif", "image/svg+xml", "inline; filename=\"prenotazione-BK1.svg\""},
      {"/qr", "image/svg+xml", "inline; filename=\"prenotazione-BK1.svg\""},
      {"/ics", "text/calendar; charset=utf-8", "attachment; filename=\"prenotazione-BK1.ics\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = Do("GET", std::string(kToken) + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.Header("Content-Disposition"), c.disposition);
  }
  // Checks which payload went into the drawing; the table above covers the type and the file name.
  EXPECT_EQ(Do("GET", std::string(kToken) + "/qr?format=png").body, "<svg>VELMORA:BK1</svg>");
  // Set after the cases above, which need a confirmed booking. Until it is paid, neither document
  // exists for the customer.
  bookings_->Detail.Booking.Status = "pending_payment";
  EXPECT_EQ(Do("GET", std::string(kToken) + "/qr").status, 404);
  EXPECT_EQ(Do("GET", std::string(kToken) + "/ics").status, 404);
}

TEST_P(PublicManage, LinkRequestsAnswerAlikeWithNoBody) {
  // One booking exists and the other does not. Status, body and content type are the same for
  // both, so the answer does not reveal whether a booking was found.
  for (const char* body : {R"({"code":"BK1","email":"mario@example.com"})", R"({"code":"ZZ9","email":"a@b.it"})"}) {
    const auto a = srv_->Do("POST", "/api/public/v1/sole/manage-links", "Content-Type: application/json\r\n", body);
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.Header("Content-Type"), "");
  }
  const auto bad = srv_->Do("POST", "/api/public/v1/sole/manage-links", "Content-Type: application/json\r\n", R"({"code":"BK1","email":"nope"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The requests are worked on after the answer is sent, so counting before this wait could come
  // up short.
  svc_->Wait();
  // The two well-formed requests are both recorded, even the one with the unknown code; the one
  // with the bad email is not.
  EXPECT_EQ(notifier_->Requests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PublicManage, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
