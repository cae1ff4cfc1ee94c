// The public handler kit, driven through the generated router by handlers written here.
#include <gtest/gtest.h>


#include "crypto/hash.h"
#include "domain/configerr/configerr.h"
#include "http/admin/kit_testing.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {
namespace {

using api::ResponseRecorder;

const std::string kSite = "/api/public/v1/lido";

// The angle brackets in the name make the expected JSON show how the encoder escapes them.
api::PublicEstablishment Profile() {
  api::PublicEstablishment p;
  p.name = "Lido <Azzurro>";
  p.slug = "lido";
  return p;
}

// Each override does the least that exercises one part of the kit. What a handler read from the
// request goes into got, so a test can check the input side as well as the answer.
class TestHandlers : public Handlers {
 public:
  std::string got;
  bool fail = false;  // the "service" refuses

  void GetPublicEstablishment(ResponseWriter& w, Request& r, std::string, api::GetPublicEstablishmentParams p) override {
    run(w, r, [&] {
      got = "preview=[" + boundedHeader(r, "X-Velmora-Preview", kMaxPreviewHeader) + "]";
      writeTagged(w, r, Log.get(), p.IfNoneMatch, kProfileCacheControl, kProfileVary, Profile());
    });
  }
  void GetPublicCalendar(ResponseWriter& w, Request& r, std::string, api::GetPublicCalendarParams) override {
    run(w, r, [&] {
      // Thrown before Cache-Control is set, so the refusal cannot pick up the caching meant for
      // the success.
      if (fail) throw configerr::ErrConfigNotFound;
      w.Header().Set("Cache-Control", kBrowseCacheControl);
      writeJSON(w, 200, api::Json::object());
    });
  }
  void GetPublicBooking(ResponseWriter& w, Request& r, std::string, std::string, api::GetPublicBookingParams) override {
    noStore(w);
    notImplemented(w, r);
  }
  void QuotePublicBooking(ResponseWriter& w, Request& r, std::string) override {
    run(w, r, [&] {
      api::PublicSelection body;
      // On false the refusal has already been written, so the handler must leave without writing a
      // second answer.
      if (!decode(w, r, body)) return;
      got = "from=" + body.starts_on.String();
      w.Header().Set("Cache-Control", "no-store");
      writeJSON(w, 200, api::Json::object());
    });
  }
  void PayPublicBooking(ResponseWriter& w, Request& r, std::string, std::string booking,
                        api::PayPublicBookingParams p) override {
    noStore(w);
    run(w, r, [&] {
      api::CheckoutPayRequest body;
      // With no body the request object keeps its defaults, so return_to has no value and got
      // shows "-".
      if (!decodeOptional(w, r, body)) return;
      got = booking + " token=" + p.XVelmoraCheckout + " return_to=" + body.return_to.value_or("-");
      writeJSON(w, 200, api::Json::object());
    });
  }
  void CancelManagedBooking(ResponseWriter& w, Request& r, std::string, std::string,
                            api::CancelManagedBookingParams p) override {
    noStore(w);
    run(w, r, [&] {
      // Parsed ahead of decode so that, when both the version and the body are malformed, the
      // caller hears about the version.
      auto expected = ParseIfMatch(p.IfMatch);
      api::ManageCancelRequest body;
      if (!decode(w, r, body)) return;
      got = "expected=" + (expected ? std::to_string(*expected) : "-");
      // The fixed 8 is the version that the Bodies test expects back as the ETag "8".
      writeVersioned(w, 200, 8, api::Json::object());
    });
  }
  void GetPublicBookingIcs(ResponseWriter& w, Request&, std::string, std::string,
                           api::GetPublicBookingIcsParams) override {
    noStore(w);
    writeDocument(w, "text/calendar; charset=utf-8", false, "prenotazione-AB12.ics", "BEGIN:VCALENDAR\r\n");
  }
};

using admin::kittest::Answer;
using admin::kittest::RouteCase;
using admin::kittest::Serve;

TEST(PublicKitTest, ContentTagAndNotModified) {
  TestHandlers h;
  Answer a = Serve(h, "GET", kSite);
  ASSERT_EQ(a.status, 200);
  // Spelled out in full because the tag depends on every byte: key order, the escaped brackets and
  // the empty defaults. The final newline is not part of it: the tag is taken from the JSON alone,
  // while the body sent ends with one.
  const std::string json = R"({"booking_enabled":false,"currency":"","default_locale":"","enabled_locales":[],)"
                           R"("name":"Lido \u003cAzzurro\u003e","slug":"lido","theme":{},"timezone":""})";
  EXPECT_EQ(a.body, json + "\n");
  std::string etag = a.Header("ETag");
  // Sixteen hexadecimal digits are the first 8 bytes of the hash. The value is computed here
  // without contentETag, so a change in that function is noticed.
  EXPECT_EQ(etag, "\"" + crypto::Sha256Hex(json).substr(0, 16) + "\"");
  EXPECT_EQ(a.Header("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(a.Header("Vary"), "Accept-Encoding, X-Velmora-Preview");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");

  // The tag is 18 characters with its quotes; this keeps the 16 between them, to show that an
  // unquoted tag does not match.
  const std::string bare = etag.substr(1, 16);
  struct Case {
    std::string if_none_match;
    int status;
  };
  // The third row matches only on its second entry, with white space around the comma. The last
  // row fails because the weak prefix is compared with a capital W.
  const Case cases[] = {
      {etag, 304},
      {"W/" + etag, 304},
      {"\"0000000000000000\" , " + etag, 304},
      {"*", 304},
      {bare, 200},
      {"\"0000000000000000\"", 200},
      {"w/" + etag, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Answer b = Serve(h, "GET", kSite, {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(b.status, c.status);
    // Tag and caching headers are expected for both statuses, since writeTaggedText sets them
    // before it compares.
    EXPECT_EQ(b.Header("ETag"), etag);
    EXPECT_EQ(b.Header("Cache-Control"), "public, max-age=30");
    EXPECT_EQ(b.Header("Vary"), "Accept-Encoding, X-Velmora-Preview");
    // The 304 path returns before the JSON is written, so neither a body nor a content type may
    // appear.
    if (c.status == 304) {
      EXPECT_EQ(b.body, "");
      EXPECT_EQ(b.Header("Content-Type"), "-");
    } else {
      EXPECT_EQ(b.body, a.body);
    }
  }
  // Two header lines are refused by binding.
  Answer two = Serve(h, "GET", kSite, {{"If-None-Match", etag}, {"If-None-Match", etag}});
  EXPECT_EQ(two.status, 400);
}

TEST(PublicKitTest, TaggedWithoutVary) {
  ResponseRecorder w;
  // Called directly, without the router: no If-None-Match must give 200, and an empty vary must
  // leave the header out altogether, not send it blank.
  writeTaggedText(w, std::nullopt, kMapCacheControl, "", "{}");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{}\n");
  EXPECT_EQ(w.Sent().Get("Vary"), std::nullopt);
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(w.Sent().Get("ETag"), contentETag("{}"));
}

TEST(PublicKitTest, EtagMatches) {
  // The first entry fails, the second is trimmed, loses its weak prefix and then equals the tag.
  EXPECT_TRUE(etagMatches(" \"a\" ,W/\"b\"", "\"b\""));
  // The star counts in any position of the list, not just when it stands alone.
  EXPECT_TRUE(etagMatches("\"a\", *", "\"z\""));
  EXPECT_FALSE(etagMatches("", "\"a\""));
  // Two commas give three empty entries; none equals a quoted tag, and the loop still ends.
  EXPECT_FALSE(etagMatches(",,", "\"a\""));
  EXPECT_FALSE(etagMatches("W/W/\"a\"", "\"a\""));
}

TEST(PublicKitTest, PrivateAnswers) {
  TestHandlers h;
  // Even the refusal of a private operation carries both headers.
  Answer a = Serve(h, "GET", kSite + "/bookings/b", {{"X-Velmora-Checkout", "t"}});
  // The handler calls noStore before notImplemented, which is why this 501 has the two headers
  // checked below.
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");

  // A public answer's error carries no public caching from the handler.
  h.fail = true;
  Answer c = Serve(h, "GET", kSite + "/calendar?month=2025-07");
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.Header("Cache-Control"), "no-store");  // the problem writer's
  // The same handler object answers again, now without the refusal, so the only difference between
  // the two calls is the throw.
  h.fail = false;
  EXPECT_EQ(Serve(h, "GET", kSite + "/calendar?month=2025-07").Header("Cache-Control"), "public, max-age=30");
}


TEST(PublicKitTest, Bodies) {
  const std::string selection =
      R"({"starts_on":"2025-07-01","ends_on":"2025-07-02","formula":"day","slots":"FULL","lines":[]})";
  // The columns are a name, the request headers, the body, the expected status, the expected got
  // and a text expected in the answer. In the refused rows got stays empty because decode returned
  // false before it was set.
  const RouteCase required[] = {
      {"a selection", {}, selection, 200, "from=2025-07-01", ""},
      {"empty", {}, "", 400, "", R"("detail":"Corpo JSON non valido.")"},
      {"white space", {}, "  ", 400, "", R"("detail":"Corpo JSON non valido.")"},
      {"a lone brace", {}, "{", 400, "", R"("detail":"Corpo JSON non valido.")"},
      {"an impossible day", {}, R"({"starts_on":"2025-02-30"})", 400, "", R"("detail":"Corpo JSON non valido.")"},
      {"over the limit, with the one detail", {}, "{\"x\":\"" + std::string(admin::kMaxBody, 'a') + "\"}", 400, "", R"("detail":"Corpo JSON non valido.")"},
  };
  admin::kittest::RunCases<TestHandlers>("POST", kSite + "/quote", required);

  // Blank bodies skip decoding and succeed, while "{" is not blank and is decoded like a required
  // body. The last row is refused for its missing token although its empty body would have been
  // accepted.
  const RouteCase optional[] = {
      {"no body", {{"X-Velmora-Checkout", "tok"}}, "", 200, "b token=tok return_to=-", ""},
      {"declared empty", {{"X-Velmora-Checkout", "tok"}, {"Content-Length", "0"}}, "", 200, "b token=tok return_to=-", ""},
      {"white space", {{"X-Velmora-Checkout", "tok"}}, " \n ", 200, "b token=tok return_to=-", ""},
      {"a record", {{"X-Velmora-Checkout", "tok"}}, R"({"return_to":"x"})", 200, "b token=tok return_to=x", ""},
      {"a lone brace", {{"X-Velmora-Checkout", "tok"}}, "{", 400, "", R"("detail":"Corpo JSON non valido.")"},
      {"no checkout token", {}, "", 400, "", "Manca l'header obbligatorio X-Velmora-Checkout."},
  };
  admin::kittest::RunCases<TestHandlers>("POST", kSite + "/bookings/b/pay", optional);

  // If-Match is read before the body, and its refusal still carries the private headers.
  const RouteCase cancel[] = {
      {"weak version", {{"If-Match", "W/\"8\""}}, "{}", 200, "expected=8", ""},
      {"none", {}, "{}", 200, "expected=-", ""},
      {"malformed, before the body", {{"If-Match", "x"}}, "{", 400, "", "Versione non valida: usa il valore dell'header ETag."},
      {"body required", {}, "", 400, "", R"("detail":"Corpo JSON non valido.")"},
  };
  admin::kittest::RunCases<TestHandlers>("POST", kSite + "/manage/tok/cancel", cancel);
  // Repeats the malformed version outside the table to look at the field named in the problem and
  // at a response header.
  TestHandlers h;
  Answer a = Serve(h, "POST", kSite + "/manage/tok/cancel", {{"If-Match", "x"}}, "{");
  EXPECT_NE(a.body.find(R"("field":"If-Match")"), std::string::npos) << a.body;
  EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(Serve(h, "POST", kSite + "/manage/tok/cancel", {}, "{}").Header("ETag"), "\"8\"");
}

TEST(PublicKitTest, Document) {
  TestHandlers h;
  Answer a = Serve(h, "GET", kSite + "/bookings/b/ics", {{"X-Velmora-Checkout", "t"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "BEGIN:VCALENDAR\r\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/calendar; charset=utf-8");
  // Fifteen characters plus the carriage return and line feed make 17 bytes.
  EXPECT_EQ(a.Header("Content-Length"), "17");
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"prenotazione-AB12.ics\"");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
}

TEST(PublicKitTest, HeaderBounds) {
  struct Case {
    std::size_t size;
    std::size_t max;
    bool kept;
  };
  // Both limits are inclusive: 512 and 255 bytes are kept, one byte more gives an empty string.
  const Case cases[] = {{512, kMaxPreviewHeader, true}, {513, kMaxPreviewHeader, false},
                        {255, kMaxEmbedOrigin, true},   {256, kMaxEmbedOrigin, false}};
  for (const auto& c : cases) {
    Request r;
    r.headers.Add("X-Velmora-Embed-Origin", std::string(c.size, 'a'));
    // The second value must not be used, not even when the first one is too long and is dropped.
    r.headers.Add("X-Velmora-Embed-Origin", "second");
    EXPECT_EQ(boundedHeader(r, "X-Velmora-Embed-Origin", c.max), c.kept ? std::string(c.size, 'a') : "") << c.size;
  }
  Request none;
  EXPECT_EQ(boundedHeader(none, "X-Velmora-Preview", kMaxPreviewHeader), "");

  TestHandlers h;
  // The same limit seen through the router: the oversized header does not refuse the request, the
  // handler just reads it as empty.
  Serve(h, "GET", kSite, {{"X-Velmora-Preview", std::string(513, 'p')}});
  EXPECT_EQ(h.got, "preview=[]");
  Serve(h, "GET", kSite, {{"X-Velmora-Preview", "tok"}});
  EXPECT_EQ(h.got, "preview=[tok]");
}

TEST(PublicKitTest, Masking) {
  // The outer spaces are trimmed first. "ab" hides its last letter, "a@b" has no dot and so no
  // ending, and "co.uk" keeps only ".uk" because the last dot counts. The accented letters are two
  // bytes each and must come out whole. Without text on both sides of the at sign the answer is
  // just "***".
  const std::pair<const char*, const char*> emails[] = {
      {" mario.rossi@example.com ", "m***i@e***.com"},
      {"ab@example.it", "a***@e***.it"},
      {"a@b", "a***@b***"},
      {"anna@.hidden", "a***a@.***"},
      {"anna@mail.example.co.uk", "a***a@m***.uk"},
      {"\xC3\xA0ngela@\xC3\xA9xample.com", "\xC3\xA0***a@\xC3\xA9***.com"},
      {"no-at-sign", "***"},
      {"@example.com", "***"},
      {"anna@", "***"},
      {"", "***"},
  };
  for (const auto& [in, out] : emails) EXPECT_EQ(MaskEmail(in), out) << in;

  // Thirteen bytes keep 3 in front and 2 behind, with 8 stars between. Six is the shortest length
  // that shows digits; at five, nothing would be left to hide.
  const std::pair<const char*, const char*> phones[] = {
      {"+393331234567", "+39********67"},
      {"123456", "123*56"},
      {"12345", "***"},
      {"", "***"},
  };
  for (const auto& [in, out] : phones) EXPECT_EQ(maskPhone(in), out) << in;
}

}  // namespace
}  // namespace velmora::http::public_site
