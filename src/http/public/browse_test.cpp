// The public site's profile and browsing over HTTP, through the assembled handler set.
#include <nlohmann/json.hpp>

#include "domain/checkout/fixture_testing.h"
#include "domain/establishment/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "http/public/profile.h"
#include "ext/ext.h"

namespace velmora::http::public_site {
namespace {

using nlohmann::json;

// Runs the assembled HTTP server over the checkout fixture. The services are kept as shared
// pointers so that a test can also build a second server, or a page meta hook, on the same data.
class PublicBrowse : public checkout::testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped()) return;
    establishments_ = std::make_shared<establishment::Service>(db());
    // NewService hands over sole ownership; release passes it to the shared pointer the server
    // needs, which then deletes the service.
    checkout_shared_ = std::shared_ptr<checkout::Service>(NewService({}).release());
    httpserver::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Establishments = establishments_;
    d.Checkout = checkout_shared_;
    d.PublicBaseURL = "https://spiaggia.example/";
    // Far above the number of reads one test makes, so the rate limit does not answer in place of
    // the handler.
    d.PublicReadsPerMinute = 1000;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(d));
  }
  // The path is relative to the establishment "sole". Extra headers are raw lines, each ending in
  // \r\n.
  http::testing::Answer Get(const std::string& path, const std::string& headers = "") {
    return srv_->Do("GET", "/api/public/v1/sole" + path, headers);
  }
  static json Body(const http::testing::Answer& a) { return json::parse(a.body); }

  std::shared_ptr<establishment::Service> establishments_;
  std::shared_ptr<checkout::Service> checkout_shared_;
  std::unique_ptr<http::testing::TestServer> srv_;
};

TEST_P(PublicBrowse, CatalogWithPrices) {
  const auto a = Get("/catalog?from=2026-07-10&to=2026-07-10&slots=full");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "public, max-age=30");
  const auto b = Body(a);
  ASSERT_EQ(b["packs"].size(), 1u);
  const auto& p = b["packs"][0];
  EXPECT_EQ(p["from_price"], 2000);
  // The comparison covers the whole object, so an unexpected key fails it too. The component has
  // no icon, and none may appear, not even an empty one.
  EXPECT_EQ(p["components"][0], (json{{"code", "bed"}, {"name", {{"it", "bed"}}}, {"quantity", 2}}));
  EXPECT_FALSE(p.contains("channels"));
  // Without extras the answer still carries an empty array, so the page can loop over it without a
  // check.
  EXPECT_EQ(b["extras"], json::array());

  const auto bad = Get("/catalog?formula=weekly");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Body(bad)["errors"][0]["message"], "Formula sconosciuta.");
  EXPECT_FALSE(bad.Header("Cache-Control").starts_with("public")) << "no caching header on a refusal";
}

TEST_P(PublicBrowse, CalendarAndAvailability) {
  const auto c = Get("/calendar?month=2026-07&slots=pm");
  ASSERT_EQ(c.status, 200) << c.body;
  // The inventory double keeps the last query it received, which shows that "pm" in the address
  // was capitalised on the way in.
  EXPECT_EQ(inventory_->Last.Slots.String(), "PM");
  const auto cal = Body(c);
  EXPECT_EQ(cal["month"], "2026-07");
  EXPECT_EQ(cal["days"].size(), 31u);
  // The service returned no list of rate periods, so the key is absent rather than an empty array,
  // and the days carry no period code.
  EXPECT_FALSE(cal.contains("rate_periods"));
  EXPECT_FALSE(cal["days"][0].contains("rate_period_code"));

  // One seat zone with 1 place free out of 10, put into the inventory double before the request.
  // That single free place is what makes the indicator "last" below.
  inventory::ZoneAvailability front;
  front.ZoneID = zone_.ID;
  front.Mode = "seat";
  front.Capacity = 10;
  front.Available = 1;
  front.Spots = std::vector<inventory::SpotAvailability>{{spot_, "A1", true, {}, {}}};
  inventory_->Result.Zones = {front};
  const auto a = Get("/availability?from=2026-07-10&to=2026-07-10&slots=full");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
  const auto av = Body(a);
  EXPECT_EQ(av["closed_dates"], json::array());
  // The request names no formula; the answer shows the one the service settled on.
  EXPECT_EQ(av["formula"], "day");
  EXPECT_EQ(av["zones"][0]["indicator"], "last");
  EXPECT_EQ(av["zones"][0]["spots"][0], (json{{"available", true}, {"price_category", "A"}, {"spot_id", spot_}}));
  EXPECT_EQ(av["price_legend"], (json::array({{{"from_price", 2000}, {"price_category", "A"}, {"tone", 0}}})));
}

TEST_P(PublicBrowse, MapWithItsContentTag) {
  const auto a = Get("/maps/" + map_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "public, max-age=60");
  const auto etag = a.Header("ETag");
  ASSERT_FALSE(etag.empty());
  const auto doc = Body(a);
  ASSERT_EQ(doc["spots"].size(), 1u);
  EXPECT_EQ(doc["spots"][0]["price_category"], "A");
  EXPECT_FALSE(doc["spots"][0].contains("number"));

  // Sending the tag back must give 304 with an empty body and the same caching header, so the
  // browser can go on using its copy.
  const auto again = Get("/maps/" + map_, "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("Cache-Control"), "public, max-age=60");
  EXPECT_TRUE(again.body.empty());
  // A freshly made ID belongs to no map.
  EXPECT_EQ(Get("/maps/" + store::NewID()).status, 404);
}

TEST_P(PublicBrowse, ProfileWithItsOnlinePart) {
  const auto a = Get("");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "public, max-age=30");
  // The preview header is part of Vary, so a shared cache keeps preview answers apart from
  // ordinary ones.
  EXPECT_EQ(a.Header("Vary"), "Accept-Encoding, X-Velmora-Preview");
  const auto p = Body(a);
  EXPECT_EQ(p["booking_enabled"], true);
  ASSERT_TRUE(p.contains("online"));
  EXPECT_EQ(p["online"]["show_prices_on_map"], true);
  EXPECT_EQ(p["online"]["require_phone"], false);
  EXPECT_EQ(p["online"]["payment"]["provider"], "manual");
  // The price switch is published under "online" and must not show up in the theme as well.
  EXPECT_FALSE(p["theme"].contains("show_prices_on_map"));
  EXPECT_EQ(p["online"]["maps"][0]["id"], map_);

  const auto etag = a.Header("ETag");
  EXPECT_EQ(Get("", "If-None-Match: " + etag + "\r\n").status, 304);
  // With online sales switched off the "online" part disappears. The tag must change with it, or
  // browsers would be told by a 304 to keep the old profile.
  SetFlow({}, false);
  const auto off = Get("");
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(Body(off).contains("online"));
  EXPECT_NE(off.Header("ETag"), etag);
}

TEST_P(PublicBrowse, RefusalsAndUnbuiltOperations) {
  EXPECT_EQ(Get("/agreements/NOPE").status, 404);
  EXPECT_EQ(srv_->Do("GET", "/api/public/v1/nowhere/catalog").status, 404);
  // An operation that exists in the API but is not built answers 501, unlike the 404 for an
  // unknown establishment.
  EXPECT_EQ(srv_->Do("POST", "/api/public/v1/sole/waitlist", "Content-Type: application/json\r\n", "{}").status, 501);
}

TEST_P(PublicBrowse, PageMetaNeverTakesTheRequestHost) {
  // Without a resolver the request's host counts for nothing, and links are built on the
  // configured base. Its trailing slash must not be doubled in front of "/b/sole".
  const auto hook = BookingPageMeta(establishments_, nullptr, "https://spiaggia.example/", nullptr);
  api::Request r;
  r.headers.Add("Host", "evil.example");
  const auto m = hook(r, "sole");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->URL, "https://spiaggia.example/b/sole");
  EXPECT_EQ(m->Image, "https://spiaggia.example/b/og-image.png");
  // An unknown slug gives no page meta at all.
  EXPECT_FALSE(hook(r, "nowhere"));
}

// Hosts "<slug>.lidi.example" name their establishment; other hosts name none.
class ByHost : public ext::TenantResolver {
 public:
  std::optional<std::string> ResolveSlug(const Context&, const HTTPRequestView& req) override {
    const std::string_view suffix = ".lidi.example";
    if (!req.host.ends_with(suffix)) return std::nullopt;
    // The suffix check above keeps this subtraction from going below zero. "sole.lidi.example" has
    // 17 characters and the suffix 13, which leaves the first 4, "sole".
    return std::string(req.host.substr(0, req.host.size() - suffix.size()));
  }
};

// Three outcomes: a host that names this establishment is used in the link, a host that names
// another gives no meta, and a host the resolver does not know falls back to the configured base.
TEST_P(PublicBrowse, PageMetaTakesOnlyAHostTheResolverKnows) {
  const auto hook = BookingPageMeta(establishments_, std::make_shared<ByHost>(), "https://spiaggia.example", nullptr);
  const auto request = [](std::string host) {
    api::Request r;
    r.headers.Add("Host", host);
    return r;
  };
  auto own = hook(request("sole.lidi.example"), "sole");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->URL, "http://sole.lidi.example/b/sole");
  EXPECT_FALSE(hook(request("mare.lidi.example"), "sole")) << "the host names another site";
  auto unknown = hook(request("evil.example"), "sole");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->URL, "https://spiaggia.example/b/sole") << "an unknown host is not trusted";
}

TEST_P(PublicBrowse, ProfileOfAnotherTenantIsNotFound) {
  httpserver::Deps d;
  d.DB = &db();
  d.Clock = clock_;
  d.Establishments = establishments_;
  d.Checkout = checkout_shared_;
  // The resolver ties each host to one establishment, so the same path is 404 on the host of
  // "mare" and 200 on the host of "sole".
  d.TenantResolver = std::make_shared<ByHost>();
  d.PublicReadsPerMinute = 1000;
  http::testing::TestServer srv(httpserver::New(d));
  EXPECT_EQ(srv.Do("GET", "/api/public/v1/sole", "", "", "mare.lidi.example").status, 404);
  EXPECT_EQ(srv.Do("GET", "/api/public/v1/sole", "", "", "sole.lidi.example").status, 200);
}

// Each TEST_P above runs once per database dialect. The plain tests below need no database and run
// once.
INSTANTIATE_TEST_SUITE_P(Dialects, PublicBrowse, ::testing::ValuesIn(store::TestDialects()));

// ---- page meta pieces ----

establishment::Public Est(std::string locale) {
  establishment::Public e;
  // The space is there to show that the slug is escaped in the link, as "lido%20sole".
  e.Slug = "lido sole";
  e.Name = "Lido";
  e.DefaultLocale = std::move(locale);
  return e;
}

TEST(PageMeta, LocaleRowsAndTheDefaultImage) {
  auto fr = PageMetaOf(Est("fr"), "https://x.example");
  EXPECT_EQ(fr.Title, "Lido – Réservez votre place à la plage");
  EXPECT_EQ(fr.Locale, "fr_FR");
  EXPECT_EQ(fr.Lang, "fr");
  EXPECT_EQ(fr.URL, "https://x.example/b/lido%20sole");
  EXPECT_EQ(fr.ImageWidth, 1200);
  // A language without its own row and a code in capitals both end up with the Italian texts.
  for (auto l : {"es", "IT"}) {
    const auto m = PageMetaOf(Est(l), "https://x.example");
    EXPECT_EQ(m.Lang, "it") << l;
    EXPECT_EQ(m.Locale, "it_IT") << l;
  }
}

TEST(PageMeta, Origins) {
  // An origin keeps scheme, host in lower case and port, and drops path, query and fragment.
  // Another scheme, a missing host or a missing scheme gives an empty string.
  struct Case {
    std::string in, want;
  } origins[] = {{" https://a.example/path?q#f ", "https://a.example"}, {"http://A.example:8080", "http://a.example:8080"},
                 {"ftp://a.example", ""}, {"https://", ""}, {"a.example", ""}};
  for (const auto& c : origins) EXPECT_EQ(trimOrigin(c.in), c.want) << c.in;

  // A path on the site is joined to the origin and an https address is kept as it is. Addresses
  // without a scheme, over plain http, with a login inside or holding inline data are refused with
  // an empty string.
  struct Logo {
    std::string in, want;
  } logos[] = {{"/logo.png", "https://o.example/logo.png"}, {"//cdn.example/l.png", ""}, {"http://cdn.example/l.png", ""},
               {"https://u:p@cdn.example/l.png", ""}, {"data:image/png;base64,AA", ""},
               {"https://cdn.example/l.png", "https://cdn.example/l.png"}, {"  ", ""}};
  for (const auto& c : logos) EXPECT_EQ(absoluteLogo(c.in, "https://o.example"), c.want) << c.in;

  api::Request r;
  // A host with a character that hosts cannot contain is not copied into the origin; localhost
  // stands in for it.
  r.headers.Add("Host", "a<b");
  EXPECT_EQ(requestOrigin(r), "http://localhost");
}

TEST(PageMeta, IntroText) {
  auto e = Est("it");
  // Line breaks and runs of spaces shrink to one space, and the ends are trimmed.
  e.Theme.CustomTexts["it"]["intro"] = "  Mare\n\n e   sole ";
  EXPECT_EQ(introText(e, "it"), "Mare e sole");
  e.Theme.CustomTexts["it"]["intro"] = std::string(200, 'a');
  EXPECT_EQ(introText(e, "it"), std::string(200, 'a'));
  // The limit is 200 characters including the ellipsis: 200 pass untouched, while 250 are cut to
  // 199 plus "…".
  e.Theme.CustomTexts["it"]["intro"] = std::string(250, 'a');
  EXPECT_EQ(introText(e, "it"), std::string(199, 'a') + "…");
  // A language without an intro gives an empty text and does not borrow the Italian one.
  EXPECT_EQ(introText(e, "en"), "");
}

}  // namespace
}  // namespace velmora::http::public_site
