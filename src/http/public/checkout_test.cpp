// The public checkout over HTTP on every test dialect, through the real booking, payment and
// gateway services and the real card driver against the stand-in provider: a selection becomes a
// held booking, takes the customer's details, is paid and confirmed by the provider's signed
// notification, and shows its code, QR code and calendar file.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "domain/checkout/adapters.h"
#include "domain/checkout/settings_double_testing.h"
#include "domain/notify/service.h"
#include "domain/testmode/service.h"
#include "http/admin/card_standin_testing.h"
#include "http/public/checkout_wiring_testing.h"
#include "http/public/handlers.h"
#include "http/public/test_mode_gate.h"
#include "store/test_mode.h"

namespace velmora::http::public_site {
namespace {

using admin::paneltest::json;

// Test mode on for "sole", opened by the preview token "open-sesame".
class PreviewGate final : public TestMode {
 public:
  PublicState Public(const Context&, std::string_view slug, std::string_view preview) const override {
    // A slug other than "sole" gets the default PublicState, Active false and Allowed true, so it
    // behaves like a site outside test mode.
    if (slug != "sole") return {};
    // Without the right token the state is {false, false}: creation is refused, yet Active stays
    // false, so an ordinary visitor is not told that the site is in test mode.
    // ATestModeSiteNeedsItsPreviewToken relies on this when it expects no "test_mode" member in
    // the visitor's profile.
    return preview == "open-sesame" ? PublicState{true, true} : PublicState{false, false};
  }
  // Derives the refusal from Public, so the state shown to a visitor and the decision on a
  // creation cannot disagree. The sentinel thrown here reaches the client as a 403 of type
  // "test_mode_preview_required".
  void CheckPublicCreate(const Context& ctx, std::string_view slug, std::string_view preview) const override {
    if (!Public(ctx, slug, preview).Allowed) throw ErrPreviewTokenRequired;
  }
};

// Fixture that puts a checkout service on top of the card panel and serves it over HTTP. SetUp
// fills the settings and calls Plug, which builds the service and the server; the helpers then
// drive one booking by its id and token. A test may change settings_ in place, because the service
// holds the same object, but a change to deps_, test_mode_ or the creation limit takes effect only
// after another Plug.
class CheckoutOverHTTP : public admin::paneltest::CardPanel {
 protected:
  void SetUp() override {
    CardPanel::SetUp();
    // A skip inside CardPanel::SetUp returns only from that function, so without this check the
    // lines below would run on a fixture that was never filled.
    if (IsSkipped()) return;
    // There is no WHERE clause: each pack in the database gets both channels, so pack_ and
    // approval_pack_ can both be booked from the public site.
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]')");
    settings_->pe.Scope = sole_;
    // The establishment is loaded into the settings and the allowed origin is then set on that
    // loaded value, not written back to the database. AnEmbeddedPaymentReturnsOnlyToAllowedOrigins
    // depends on this single entry.
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), sole_);
    settings_->pe.Establishment.AllowedEmbedOrigins = {"https://hotel.example"};
    settings_->pe.Provider = "stripe";
    // Online goes together with Provider: the desk case of
    // PlansThatTakeNothingOnlineConfirmWithoutAPayment changes both.
    settings_->pe.Online = true;
    settings_->pe.Flow.PromoCodesEnabled = true;
    notify_ = std::make_shared<notify::Service>(notify::Deps{.DB = &db(), .Clock = clock_, .Audit = audit_,
                                                             .Outbox = outbox_});
    // Comes last because Plug wraps notify_ and passes on settings_, which must both be ready by
    // then.
    Plug();
  }

  // creates: the establishment's creations a minute; negative: unlimited.
  void Plug(int creates = -1) {
    // Inventory, pricing and bookings come from the panel's own deps_, so what is created over
    // HTTP lands in the database that Status and CountWhere read.
    auto c = testing::PanelCheckout(db(), deps_, settings_);
    c.Payments = checkout::PaymentsFrom(gw_);
    c.Notifier = checkout::NotifierFrom(notify_);
    c.BaseURL = "https://spiaggia.example";
    c.CreatesPerEstablishment = creates;
    // The service and the test-mode gate have to be in deps_ before httpserver::New receives it
    // below.
    deps_.Checkout = std::make_shared<checkout::Service>(std::move(c));
    deps_.PublicTestMode = test_mode_;
    // High enough that the many reads of one test do not run into the read limit.
    deps_.PublicReadsPerMinute = 100000;
    // Replaces any earlier server. The database is left alone, so bookings made before a second
    // Plug are still there.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  static std::string Public(const std::string& rest) { return "/api/public/v1/sole" + rest; }
  // The header line ends with its own CRLF, so On can append further header lines directly after
  // it.
  static std::string Token(const std::string& token) { return "X-Velmora-Checkout: " + token + "\r\n"; }

  // One line for one full day, with the same first and last date. With the default pack it costs
  // 2500, the amount the payment tests expect. The line has no quantity, which the quote counts as
  // one.
  json Selection(const std::string& spot, const std::string& pack = "") const {
    return {{"starts_on", "2026-07-10"},
            {"ends_on", "2026-07-10"},
            {"slots", "full"},
            {"formula", "day"},
            {"lines", {{{"pack_id", pack.empty() ? pack_ : pack}, {"spot_id", spot}}}}};
  }

  http::testing::Answer Create(const json& body, const std::string& headers = "") {
    return Do("POST", Public("/bookings"), "", body.dump(), headers);
  }

  // What a customer needs to come back to a booking: the id goes into the path and the token into
  // a header. Tests combine mismatched pairs to check that both must belong together.
  struct Opened {
    std::string booking, token;
  };
  // A failed creation is recorded without stopping the test, and the result is then two empty
  // strings. Callers do not check for that, so the first failure reported is the one to read.
  Opened Open(const std::string& spot, const std::string& pack = "") {
    auto a = Create(Selection(spot, pack));
    EXPECT_EQ(a.status, 201) << a.body;
    // The false argument makes invalid JSON give a discarded value instead of an exception; the
    // is_object check below then catches it.
    const auto j = json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j.contains("booking_id")) return {};
    return {j["booking_id"], j["checkout_token"]};
  }
  // Sends a request about one booking with its token attached; extra header lines must each end in
  // CRLF, as they are appended as they are.
  http::testing::Answer On(const std::string& method, const Opened& o, const std::string& rest = "",
                           const std::string& body = "", const std::string& headers = "") {
    return Do(method, Public("/bookings/" + o.booking + rest), "", body, Token(o.token) + headers);
  }
  static json Person() {
    return {{"first_name", "Anna"},
            {"last_name", "Bianchi"},
            {"email", "Anna Bianchi <anna@example.com>"},
            {"accept_terms_version", ""},
            {"marketing_consent", true}};
  }
  // A checkout with the customer's details on it.
  Opened Ready(const std::string& spot, const std::string& pack = "") {
    const Opened o = Open(spot, pack);
    const auto a = On("PATCH", o, "", Person().dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return o;
  }

  // Reads the row directly, so it needs no token and sees the stored status instead of the one the
  // API reports.
  std::string Status(const std::string& booking) {
    return db().QueryOne(ctx_, "SELECT status FROM bookings WHERE id = $1", {booking}).Get<std::string>(0);
  }
  std::size_t ProviderCalls(const std::string& path) { return provider_->RequestsTo("POST", path).size(); }

  std::shared_ptr<notify::Service> notify_;
  std::shared_ptr<checkout::testing::FixedSettings> settings_ = std::make_shared<checkout::testing::FixedSettings>();
  // Null until a test assigns it, which means never in test mode. Plug copies it into deps_, so an
  // assignment needs a Plug after it.
  std::shared_ptr<const TestMode> test_mode_;
};

TEST_P(CheckoutOverHTTP, FromASelectionToAConfirmedBookingByCard) {
  // The quote is asked first and the same selection is booked afterwards, so this also shows that
  // a quote holds nothing.
  auto q = Do("POST", Public("/quote"), "", Selection(spots_[0]).dump());
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.Header("Cache-Control"), "no-store");
  EXPECT_EQ(JSON(q)["total"], 2500);
  EXPECT_EQ(JSON(q)["payment_plan"], "online_full");

  auto created = Create(Selection(spots_[0]), "Idempotency-Key: create-key-1\r\n");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Cache-Control"), "no-store");
  EXPECT_EQ(created.Header("Referrer-Policy"), "no-referrer");
  const auto c = JSON(created);
  const Opened o{c["booking_id"], c["checkout_token"]};
  ASSERT_EQ(o.token.size(), 43u);
  EXPECT_EQ(c["status"], "held");
  EXPECT_TRUE(c["hold_expires_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(c["quote"]["due_now"], 2500);
  // The database keeps the hash of the token, not the token itself, so the creation's answer is
  // the one place to get it. The query has no WHERE clause and relies on this being the only
  // session so far.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT token_hash FROM checkout_sessions").Get<std::string>(0),
            crypto::Sha256Hex(o.token));
  // The creation is never replayed: the repetition runs again and finds the spot taken.
  auto again = Create(Selection(spots_[0]), "Idempotency-Key: create-key-1\r\n");
  EXPECT_EQ(TypeOf(again), "spot_unavailable") << again.body;
  // The refusal must not hand out the first caller's token either, although the key and the
  // selection are the same.
  EXPECT_EQ(again.body.find(o.token), std::string::npos);

  auto st = JSON(On("GET", o));
  EXPECT_EQ(st["checkout_state"], "open");
  // The next action moves through "details", "pay", "wait" and "done" in the course of this test,
  // each step following a change on the server.
  EXPECT_EQ(st["next_action"], "details");
  EXPECT_FALSE(st.contains("customer"));
  // The booking code is withheld while the booking is merely held; it appears in the summary after
  // the confirmation below.
  EXPECT_FALSE(st["summary"].contains("code"));
  EXPECT_EQ(st["summary"]["lines"][0]["spot_label"], "A1");

  auto updated = On("PATCH", o, "", Person().dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  st = JSON(updated);
  EXPECT_EQ(st["next_action"], "pay");
  EXPECT_EQ(st["customer"]["email"], "anna@example.com");
  EXPECT_EQ(st["customer"]["marketing_consent"], true);

  auto paid = On("POST", o, "/pay");
  ASSERT_EQ(paid.status, 200) << paid.body;
  auto p = JSON(paid);
  EXPECT_EQ(p["mode"], "redirect");
  EXPECT_EQ(p["status"], "pending_payment");
  EXPECT_EQ(p["amount"], 2500);
  // A redirect payment carries a URL at the provider and no client secret; the embedded mode,
  // tested below, is the reverse.
  EXPECT_TRUE(p["redirect_url"].get<std::string>().starts_with(provider_->URL())) << p.dump();
  EXPECT_FALSE(p.contains("client_secret"));
  EXPECT_EQ(JSON(On("GET", o))["next_action"], "wait");
  EXPECT_EQ(On("GET", o, "/ics").status, 404) << "no documents before the confirmation";

  provider_->Pay(Attempt(o.booking));
  ASSERT_EQ(Notify("checkout.session.completed", Attempt(o.booking)).status, 200);
  st = JSON(On("GET", o));
  EXPECT_EQ(st["status"], "confirmed");
  EXPECT_EQ(st["checkout_state"], "completed");
  EXPECT_EQ(st["next_action"], "done");
  EXPECT_EQ(st["payment"]["status"], "succeeded");
  const std::string code = st["summary"]["code"];
  EXPECT_EQ(st["summary"]["balance_due"], 0);
  const auto& conf = st["confirmation"];
  EXPECT_EQ(conf["code"], code);
  EXPECT_EQ(conf["qr_payload"], "VELMORA:" + code);
  EXPECT_TRUE(conf["qr_svg"].get<std::string>().find("<svg") != std::string::npos);
  EXPECT_EQ(conf["manage_link_sent"], true);
  EXPECT_EQ(conf["email_masked"], notify::MaskEmail("anna@example.com"));

  auto ics = On("GET", o, "/ics");
  ASSERT_EQ(ics.status, 200) << ics.body;
  EXPECT_EQ(ics.Header("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(ics.Header("Content-Disposition"), "attachment; filename=\"prenotazione-" + code + ".ics\"");
  EXPECT_EQ(ics.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(ics.body.starts_with("BEGIN:VCALENDAR"));
  struct Case {
    const char* query;
    const char* type;
    const char* ext;
  };
  // The format is matched by exact case: "png" gives a PNG, while "PNG" falls back to SVG just
  // like a missing format.
  for (const auto& k : {Case{"?format=png", "image/png", "png"}, Case{"?format=PNG", "image/svg+xml", "svg"},
                        Case{"", "image/svg+xml", "svg"}}) {
    auto qr = On("GET", o, std::string("/qr") + k.query);
    ASSERT_EQ(qr.status, 200) << k.query << " " << qr.body;
    EXPECT_EQ(qr.Header("Content-Type"), k.type) << k.query;
    EXPECT_EQ(qr.Header("Content-Disposition"),
              "inline; filename=\"prenotazione-" + code + "." + k.ext + "\"");
  }
  EXPECT_EQ(TypeOf(On("DELETE", o)), "invalid_transition") << "a confirmed booking is not abandoned";
}

TEST_P(CheckoutOverHTTP, AnEmbeddedPaymentReturnsOnlyToAllowedOrigins) {
  // Set after the server was built and still effective, because the driver works from this same
  // settings object.
  provider_settings_->Embedded = true;
  const Opened o = Ready(spots_[0]);
  auto foreign = On("POST", o, "/pay", R"({"return_to":"https://evil.example/back"})");
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(Fields(foreign),
            (std::vector<std::string>{"return_to: La pagina di ritorno non è tra i siti autorizzati a ospitare il widget."}));
  EXPECT_EQ(On("POST", o, "/pay", "{oops").status, 400);
  // Neither refused request created a payment intent, so the body and the return address are
  // checked before the provider is asked for anything.
  EXPECT_EQ(ProviderCalls("/v1/payment_intents"), 0u);

  auto paid = On("POST", o, "/pay", R"({"settlement":"online","return_to":"https://hotel.example/spiaggia"})");
  ASSERT_EQ(paid.status, 200) << paid.body;
  const auto p = JSON(paid);
  EXPECT_EQ(p["mode"], "embedded");
  EXPECT_EQ(p["publishable_key"], "pk_live_standin");
  EXPECT_FALSE(p["client_secret"].get<std::string>().empty());
  EXPECT_FALSE(p.contains("redirect_url"));

  provider_->Pay(Attempt(o.booking));
  // An embedded payment is confirmed by the payment intent's event, where the redirect flow uses
  // "checkout.session.completed".
  ASSERT_EQ(Notify("payment_intent.succeeded", Attempt(o.booking)).status, 200);
  EXPECT_EQ(Status(o.booking), "confirmed");
}

TEST_P(CheckoutOverHTTP, PlansThatTakeNothingOnlineConfirmWithoutAPayment) {
  // The two flags select the setup: manual switches the provider and online payment off, approval
  // books the pack that needs approval. The ics member is the HTTP status expected for the
  // calendar file, 404 while the booking still awaits approval.
  struct Case {
    const char* name;
    bool manual;
    bool approval;
    const char* status;
    int ics;
  };
  const Case cases[] = {{"at the desk", true, false, "confirmed", 200},
                        {"approval", false, true, "awaiting_approval", 404}};
  // Each case takes its own spot, because the booking of the case before it keeps its place.
  int spot = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    settings_->pe.Provider = k.manual ? "manual" : "stripe";
    settings_->pe.Online = !k.manual;
    const Opened o = Ready(spots_[spot++], k.approval ? approval_pack_ : "");
    const auto plan = JSON(On("GET", o))["quote"]["payment_plan"];
    EXPECT_EQ(plan, k.approval ? "approval" : "at_desk");
    auto paid = On("POST", o, "/pay", R"({"settlement":"at_desk"})");
    ASSERT_EQ(paid.status, 200) << paid.body;
    const auto p = JSON(paid);
    EXPECT_EQ(p["mode"], "none");
    EXPECT_EQ(p["status"], k.status);
    EXPECT_FALSE(p.contains("amount"));
    EXPECT_EQ(On("GET", o, "/ics").status, k.ics);
  }
  // Checked after both cases, so it covers opening, updating and paying in each of them.
  EXPECT_TRUE(provider_->Requests().empty());
}

// A deposit policy whose deposit comes to 0 asks the whole price as a full payment: the quote, the
// plan and the card payment agree, and the payment confirms.
TEST_P(CheckoutOverHTTP, ADepositOfZeroIsPaidInFull) {
  // A deposit of 0 percent on 2500 comes to 0. Taken literally that would leave nothing to pay
  // online, so the expected plan is "online_full" with 2500 due now. The parameter $5 fills both
  // timestamps.
  db().Exec(ctx_,
            "INSERT INTO booking_policies (id, establishment_id, season_id, name, rules, created_at, updated_at) "
            "VALUES ($1, $2, $3, 'Acconto zero', $4, $5, $5)",
            {store::NewID(), sole_.ID(), season_,
             std::string(R"({"payment":{"mode":"deposit","deposit":{"type":"percent","value":0}}})"), clock_->Now()});
  auto q = Do("POST", Public("/quote"), "", Selection(spots_[0]).dump());
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(JSON(q)["payment_plan"], "online_full");
  EXPECT_EQ(JSON(q)["due_now"], 2500);
  const Opened o = Ready(spots_[0]);
  EXPECT_EQ(JSON(On("GET", o))["quote"]["payment_plan"], "online_full");
  auto paid = On("POST", o, "/pay");
  ASSERT_EQ(paid.status, 200) << paid.body;
  // The amount is checked again on the payment, since the quote and the charge must not differ for
  // the same booking.
  EXPECT_EQ(JSON(paid)["amount"], 2500);
  provider_->Pay(Attempt(o.booking));
  ASSERT_EQ(Notify("checkout.session.completed", Attempt(o.booking)).status, 200);
  EXPECT_EQ(Status(o.booking), "confirmed");
}

TEST_P(CheckoutOverHTTP, WrongForeignOrExpiredTokensAreOneNotFound) {
  const Opened o = Open(spots_[0]);
  const Opened other = Open(spots_[1]);
  std::string flipped = o.token;
  // Guarantees a real change: an 'A' becomes 'B' and anything else becomes 'A'. The length stays
  // the same, so the token is still well formed and just matches nothing.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // An altered token, a valid token of another booking and a malformed one. All three must give
  // the same answer, so a caller cannot learn from it whether the booking exists.
  const Opened cases[] = {{o.booking, flipped}, {o.booking, other.token}, {o.booking, "short"}};
  std::vector<http::testing::Answer> answers;
  for (const auto& k : cases) {
    // Four requests for each of three cases, plus the expired one below, make 13 answers to
    // compare.
    for (const auto* method : {"GET", "DELETE"}) answers.push_back(On(method, k));
    answers.push_back(On("POST", k, "/pay"));
    answers.push_back(On("PATCH", k, "", Person().dump()));
  }
  // The clock moves only after the mismatched tokens were tried, so those were refused for the
  // mismatch and not for their age. From here on even the booking's own token is refused.
  clock_->Advance(std::chrono::minutes(10) + std::chrono::hours(24));
  answers.push_back(On("GET", o));
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(TypeOf(a), "checkout_not_found");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  }
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT state FROM checkout_sessions WHERE booking_id = $1", {o.booking})
                .Get<std::string>(0),
            "open")
      << "a refused abandon changes nothing";
  // A missing header is a malformed request, 400, and is kept apart from a token that opens
  // nothing, 404.
  EXPECT_EQ(Do("GET", Public("/bookings/" + o.booking), "").status, 400) << "no token at all";
}

TEST_P(CheckoutOverHTTP, BadBodiesAndSelectionsAreRefusedWithTheirMessages) {
  // Broken syntax, a wrong type for a known field and an array in place of an object share one
  // message.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/quote", "{"}, {"/bookings", R"({"starts_on":5})"}, {"/quote", "[]"}}) {
    auto a = Do("POST", Public(path), "", body);
    EXPECT_EQ(TypeOf(a), "bad_request") << path << " " << body;
    EXPECT_EQ(JSON(a)["detail"], "Corpo JSON non valido.");
  }
  auto bad = Selection(spots_[0]);
  bad["slots"] = "evening";
  bad["starts_on"] = "2026-05-01";  // before today
  auto a = Do("POST", Public("/quote"), "", bad.dump());
  EXPECT_EQ(TypeOf(a), "validation_failed") << a.body;
  // Both problems come back in a single answer, with starts_on before slots although the test sets
  // them the other way round.
  EXPECT_EQ(Fields(a), (std::vector<std::string>{"starts_on: La data è già passata.", "slots: Usa AM, PM o FULL."}));

  const Opened o = Open(spots_[0]);
  auto person = Person();
  person["email"] = "not an address";
  // An unusable email fails while the body is being read, so the answer is the general JSON
  // message and not a list of fields as in the cases below.
  EXPECT_EQ(JSON(On("PATCH", o, "", person.dump()))["detail"], "Corpo JSON non valido.");
  person = Person();
  person["first_name"] = " ";
  EXPECT_EQ(Fields(On("PATCH", o, "", person.dump())), (std::vector<std::string>{"first_name: Il nome è obbligatorio."}));
  person = Person();
  // Two zero-width characters and nothing visible: the name counts as empty and gets the
  // "required" message, like the single space above.
  person["first_name"] = "\u200b\u200d";
  person["last_name"] = "Ros\u001bsi\u202e";
  person["notes"] = "ok\nalso\u0007";
  EXPECT_EQ(Fields(On("PATCH", o, "", person.dump())),
            (std::vector<std::string>{"first_name: Il nome è obbligatorio.",
                                      "last_name: Il testo contiene caratteri non ammessi.",
                                      "notes: Il testo contiene caratteri non ammessi."}));
}

TEST_P(CheckoutOverHTTP, RefusedCreationsLeaveTheEstablishmentsBudgetToCustomers) {
  // The test connects from the loopback address, so trusting it lets X-Forwarded-For choose the
  // client address the limits see. The second Plug is needed to apply this.
  deps_.TrustedProxies = {*config::ParseIPPrefix("127.0.0.0/8"), *config::ParseIPPrefix("::1")};
  Plug(30);
  const auto from = [](const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; };
  auto past = Selection(spots_[0]);
  past["starts_on"] = past["ends_on"] = "2020-07-10";
  // 31 refused creations are one more than the 30 allowed a minute. Each comes from a different
  // address so that no address reaches its own limit; the valid creation that follows still
  // succeeds, which it would not if refusals used up the establishment's budget.
  for (int i = 1; i <= 31; ++i) ASSERT_EQ(Create(past, from("198.51.100." + std::to_string(i))).status, 400) << i;
  EXPECT_EQ(Create(Selection(spots_[0]), from("203.0.113.5")).status, 201);

  // The addresses of one IPv6 network share one address's creations.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Create(past, from("2001:db8:1:2::" + std::to_string(i))).status, 400) << i;
  // The ten refused creations above share the first four groups, 2001:db8:1:2, with this address.
  // They do count against the sender, so this valid selection is turned away.
  EXPECT_EQ(TypeOf(Create(Selection(spots_[1]), from("2001:db8:1:2:ffff::1"))), "rate_limited");
  // The fourth group differs, 3 instead of 2, so this is another network with its own allowance.
  // It books the same spot, which the limited request left free.
  EXPECT_EQ(Create(Selection(spots_[1]), from("2001:db8:1:3::1")).status, 201);
}

TEST_P(CheckoutOverHTTP, QuotesListTheirConflictsAndCodes) {
  // Holds the spot first, so that the quote below meets a conflict.
  Open(spots_[0]);
  auto sel = Selection(spots_[0]);
  sel["promo_code"] = "  NOPE  ";
  auto a = Do("POST", Public("/quote"), "", sel.dump());
  // An unavailable selection is still a successful quote; the problem is described in the body and
  // not by the status.
  ASSERT_EQ(a.status, 200) << a.body;
  const auto q = JSON(a);
  EXPECT_EQ(q["available"], false);
  // A full day occupies two half-day slots, so one taken spot on one date gives two conflicts, the
  // AM one first.
  ASSERT_EQ(q["conflicts"].size(), 2u) << q.dump();
  EXPECT_EQ(q["conflicts"][0], (json{{"date", "2026-07-10"}, {"reason", "spot_unavailable"}, {"slot", "AM"},
                                     {"spot_id", spots_[0]}}));
  // The spaces around the code are trimmed before it is echoed. An unknown code is reported as
  // invalid without failing the quote.
  EXPECT_EQ(q["promo"], (json{{"code", "NOPE"}, {"status", "invalid"}}));
  // With nothing to report the member is an empty array, not null or absent, so clients can
  // iterate over it directly.
  EXPECT_EQ(q["violations"], json::array());
  ASSERT_FALSE(q["items"].empty());
  EXPECT_EQ(q["items"][0]["kind"], "line");
  EXPECT_EQ(q["items"][0]["quantity"], 1) << "a line without quantity counts one";
}

TEST_P(CheckoutOverHTTP, BlockedLivePaymentsNeverReachTheProvider) {
  settings_->pe.LivePaymentsBlocked = true;
  const Opened o = Ready(spots_[0]);
  auto a = On("POST", o, "/pay");
  EXPECT_EQ(TypeOf(a), "payment_provider_test_mode") << a.body;
  EXPECT_TRUE(provider_->Requests().empty());
  // The refusal leaves the hold as it was, instead of moving the booking to "pending_payment".
  EXPECT_EQ(Status(o.booking), "held");
}

TEST_P(CheckoutOverHTTP, AbandonFreesThePlaces) {
  const Opened o = Open(spots_[0]);
  auto gone = On("DELETE", o);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  // A 204 has no body, so it must not announce a type for one.
  EXPECT_FALSE(gone.Has("Content-Type"));
  EXPECT_EQ(On("DELETE", o).status, 204) << "abandoning twice is harmless";
  // The token keeps working for reading after the abandon, so the page can still show what became
  // of the booking.
  EXPECT_EQ(JSON(On("GET", o))["checkout_state"], "abandoned");
  // An embedding origin past 255 bytes is dropped; the booking is made all the same.
  EXPECT_EQ(Create(Selection(spots_[0]), "X-Velmora-Embed-Origin: https://" + std::string(248, 'a') + "\r\n").status,
            201);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM checkout_sessions WHERE embed_origin IS NOT NULL", {}), 0);
}

TEST_P(CheckoutOverHTTP, ATestModeSiteNeedsItsPreviewToken) {
  test_mode_ = std::make_shared<PreviewGate>();
  Plug();
  EXPECT_EQ(Do("POST", Public("/bookings"), "", "{").status, 400) << "the body is read first";
  auto closed = Create(Selection(spots_[0]));
  EXPECT_EQ(TypeOf(closed), "test_mode_preview_required") << closed.body;
  EXPECT_EQ(closed.status, 403);
  // The same spot as the refused attempt, which therefore left no hold behind.
  EXPECT_EQ(Create(Selection(spots_[0]), "X-Velmora-Preview: open-sesame\r\n").status, 201);

  auto visitor = Do("GET", Public(""), "");
  auto preview = Do("GET", Public(""), "", "", "X-Velmora-Preview: open-sesame\r\n");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_FALSE(JSON(visitor).contains("test_mode"));
  EXPECT_EQ(JSON(preview)["test_mode"], true);
  // The same URL serves two different bodies depending on the preview header. With equal ETags a
  // cache could take one for the other when it revalidates.
  EXPECT_NE(visitor.Header("ETag"), preview.Header("ETag"));
}

TEST_P(CheckoutOverHTTP, TheTestModeServiceGatesTheSiteWithItsSignedLink) {
  auto keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
  auto service = std::make_shared<testmode::Service>(&db(), clock_, audit_, outbox_, keys, nullptr,
                                                     "https://spiaggia.example", nullptr);
  // The gate wraps the same service object that signs the token below, so both use the same keys.
  test_mode_ = TestModeGate(service);
  Plug();
  // Off: anyone books, and what is booked is real.
  auto real = Create(Selection(spots_[0]));
  ASSERT_EQ(real.status, 201) << real.body;

  auto row = store::EnsureTestModeSettings(ctx_, db(), sole_, clock_->Now());
  // Test mode is switched on in the database after the server was built; the following requests
  // must notice it without another Plug.
  row.Enabled = true;
  ASSERT_TRUE(store::UpdateTestModeSettingsVersioned(ctx_, db(), sole_, row, row.Version));
  // Valid for two hours from the fixture's clock, the clock the service was also given.
  const auto token = service->signPreview(sole_.ID(), clock_->Now() + std::chrono::hours(2));
  const std::string header = "X-Velmora-Preview: " + token + "\r\n";
  auto closed = Create(Selection(spots_[1]));
  EXPECT_EQ(TypeOf(closed), "test_mode_preview_required") << closed.body;
  auto opened = Create(Selection(spots_[1]), header);
  ASSERT_EQ(opened.status, 201) << opened.body;
  EXPECT_EQ(JSON(Do("GET", Public(""), "", "", header))["test_mode"], true);
  EXPECT_FALSE(JSON(Do("GET", Public(""), "")).contains("test_mode"));
  // Whether a booking is a test one is fixed when it is made: the one opened by the link counts as
  // test, while the earlier one stays real after the switch.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings WHERE test = $1", {true}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings WHERE test = $1", {false}), 1);
}

TEST_P(CheckoutOverHTTP, TenParallelCreationsOnOneSpotGiveOneHold) {
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 10; ++i) {
    // The lambda captures by reference, which holds because each future is waited for before the
    // test's objects go away.
    runs.push_back(std::async(std::launch::async, [&] { return Create(Selection(spots_[0])).status; }));
  }
  int held = 0, conflicts = 0;
  for (auto& r : runs) {
    const int status = r.get();
    // The comparison adds 0 or 1. A status other than 201 or 409 is counted in neither sum, so it
    // shows up as a total below ten.
    held += status == 201;
    conflicts += status == 409;
  }
  EXPECT_EQ(held, 1);
  EXPECT_EQ(conflicts, 9);
  // The nine losers must leave no session behind, so a creation that fails leaves nothing half
  // done.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM checkout_sessions", {}), 1);
}

TEST_P(CheckoutOverHTTP, TwoTabsPayingOneBookingLeaveOnePayableAttempt) {
  const Opened o = Ready(spots_[0]);
  auto first = std::async(std::launch::async, [&] { return On("POST", o, "/pay"); });
  auto second = std::async(std::launch::async, [&] { return On("POST", o, "/pay"); });
  const auto a = first.get(), b = second.get();
  // One of the two may be refused, depending on how they interleave, but the customer must be left
  // with at least one way to pay.
  EXPECT_TRUE(a.status == 200 || b.status == 200) << a.body << b.body;
  int open = 0;
  std::string payable;
  auto rs = db().Query(ctx_, "SELECT external_id FROM payment_intents WHERE booking_id = $1", {o.booking});
  while (auto r = rs.Next()) {
    const auto ref = r->Get<std::string>(0);
    // Both tabs may have recorded an attempt, so the provider's own object decides which can still
    // be paid. Two open ones would let the customer pay twice.
    if (provider_->Object(ref)["status"] == "open") {
      ++open;
      payable = ref;
    }
  }
  ASSERT_EQ(open, 1);
  provider_->Pay(payable);
  ASSERT_EQ(Notify("checkout.session.completed", payable).status, 200);
  EXPECT_EQ(Status(o.booking), "confirmed");
  EXPECT_EQ(Paid(o.booking), 2500);
}

TEST_P(CheckoutOverHTTP, AWebhookRacingAbandonEndsConfirmedOrRefunded) {
  enum Order { kAbandonFirst, kWebhookFirst, kTogether };
  int spot = 0;
  // Each order uses a fresh spot, since an earlier round may have ended with a confirmed booking
  // on its place.
  for (const Order order : {kAbandonFirst, kWebhookFirst, kTogether}) {
    SCOPED_TRACE(order);
    const Opened o = Ready(spots_[spot++]);
    ASSERT_EQ(On("POST", o, "/pay").status, 200);
    // The reference is taken before the race, so the notification concerns this attempt whatever
    // the abandon does to the booking.
    const std::string ref = Attempt(o.booking);
    provider_->Pay(ref);
    // Rounds share one request log, so refunds are compared with the count at the start of the
    // round.
    const auto refunds = ProviderCalls("/v1/refunds");
    const auto abandon = [&] { return On("DELETE", o).status; };
    const auto webhook = [&] { return Notify("checkout.session.completed", ref).status; };
    int abandoned = 0, notified = 0;
    if (order == kAbandonFirst) {
      abandoned = abandon();
      notified = webhook();
    } else if (order == kWebhookFirst) {
      notified = webhook();
      abandoned = abandon();
    } else {
      // Here either side may win, so the checks below branch on the abandon's answer instead of
      // assuming a winner.
      auto x = std::async(std::launch::async, abandon);
      auto y = std::async(std::launch::async, webhook);
      abandoned = x.get();
      notified = y.get();
    }
    // The notification is acknowledged in either outcome, even when the payment came too late; a
    // refusal would make the provider send it again.
    EXPECT_EQ(notified, 200);
    const std::string status = Status(o.booking);
    // The two outcomes exclude each other: a successful abandon means an expired booking, one
    // refund and nothing paid, while a refused one means a confirmed booking with the full 2500
    // kept.
    if (abandoned == 204) {
      EXPECT_EQ(status, "expired");
      EXPECT_EQ(ProviderCalls("/v1/refunds"), refunds + 1) << "the late payment goes back to the card";
      EXPECT_EQ(Paid(o.booking), 0);
    } else {
      EXPECT_EQ(abandoned, 409);
      EXPECT_EQ(status, "confirmed");
      EXPECT_EQ(ProviderCalls("/v1/refunds"), refunds);
      EXPECT_EQ(Paid(o.booking), 2500);
    }
    // In the fixed orders the winner is known. Without these two checks a wrong winner would pass,
    // as long as the rest matched its branch.
    if (order == kAbandonFirst) {
      EXPECT_EQ(abandoned, 204);
    }
    if (order == kWebhookFirst) {
      EXPECT_EQ(status, "confirmed");
    }
  }
}

// Runs each test once for each database dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, CheckoutOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
