// The assembled server end to end over loopback HTTP, as the panel, the public site, the card
// provider and the outside receivers see it: an online booking paid by card reaches the mail
// folder, a webhook receiver and the live stream; its cancellation offers the places to the
// waiting list; reports and exports show it. In the desktop edition a desk payment's receipt
// reaches a receipt printer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_testing.h"
#include "app/beach_testing.h"
#include "app/servers_testing.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "domain/event/dispatcher.h"
#include "domain/gateway/standin_testing.h"
#include "domain/printing/fake_printer_testing.h"
#include "domain/stripe/standin_testing.h"
#include "escpos/dump.h"
#include "http/middleware/testing.h"
#include "http/server/testing.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using namespace apptest;
using json = nlohmann::json;

// Waits (bounded) until done says yes, looking again every 50 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // wait. The condition is tried at least once, and the limit is looked at between tries, so a
  // slow condition can overrun it. Callers store the last answer in a variable outside the lambda
  // to show it when the wait fails.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The .eml files of the mail folder.
std::vector<std::string> Mails(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields an empty listing instead of
  // an exception, so waiting for the first mail can begin before there is a folder.
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (f.path().extension() != ".eml" || f.path().filename().string().starts_with(".")) continue;
    // Read in binary, because the search below depends on the carriage returns being kept.
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // Quoted-printable soft breaks joined, so a text cut across lines is found whole.
    std::string text = s.str();
    // After an erase the search goes on at the same place, where the text that followed now
    // stands: "spiag=\r\ngia" becomes "spiaggia". Encoded characters such as "=C3" are left as
    // they are, so the texts searched for should be plain ASCII.
    for (auto at = text.find("=\r\n"); at != std::string::npos; at = text.find("=\r\n", at)) text.erase(at, 3);
    out.push_back(std::move(text));
  }
  return out;
}

// The mail to that address holding every needle; "" when there is none yet.
std::string MailTo(const std::filesystem::path& dir, const std::string& address,
                   const std::vector<std::string>& needles) {
  for (const auto& m : Mails(dir)) {
    // The address is looked for in the headers alone, which end at the first blank line, so a mail
    // that merely mentions it in its text does not count. The needles are searched in the whole
    // mail.
    const auto head = m.substr(0, m.find("\r\n\r\n"));
    if (http::server::testing::Client::HeaderOf("\r\n" + head, "To").find(address) == std::string::npos) continue;
    bool all = true;
    for (const auto& n : needles) all = all && m.find(n) != std::string::npos;
    if (all) return m;
  }
  return "";
}

// What a webhook receiver was sent.
struct Received {
  std::string type, signature, body;
};

// Holds the server of one test but does not start it: every test calls Start with the environment
// it needs. TearDown ends the run through joined_ before it destroys the App that the run uses.
class EndToEnd : public DataFolderTest {
 protected:
  void TearDown() override {
    joined_.reset();
    app_.reset();
    DataFolderTest::TearDown();
  }
  // Starts the server and waits until it serves.
  void Start(std::map<std::string, std::string> env) {
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    app_ = App::New(TestConfig(dir_, env), opts);
    joined_ = Running(*app_, run_);
    // A failed assertion here leaves Start alone, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a server that is not
    // ready.
    ASSERT_TRUE(app_->WaitReady(WithTimeout(Context::Background(), 10s).first));
  }

  std::unique_ptr<App> app_;
  std::thread run_;
  std::shared_ptr<void> joined_;
};

class OnlineEndToEnd : public EndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    // For other dialects db_ stays null, and the tests then leave DATABASE_URL out of the
    // environment.
    if (GetParam() == "postgres") db_ = std::make_unique<store::TestDB>("postgres");
  }
  void TearDown() override {
    // The server is stopped first, because it may use the database until it has ended.
    EndToEnd::TearDown();
    db_.reset();
  }
  // Starts the server on the dialect's database.
  void StartOnDialect(std::map<std::string, std::string> env = {}) {
    if (db_) env["DATABASE_URL"] = db_->url;
    Start(std::move(env));
  }
  std::unique_ptr<store::TestDB> db_;
};

// Follows one booking through the system: set-up, public checkout, payment notice, then mail,
// webhook, stream and reports, and at last the cancellation and the offer that follows. Each part
// needs what the one before it left behind, so the order matters.
TEST_P(OnlineEndToEnd, ACardBookingIsAnnouncedEverywhereAndItsCancellationServesTheWaitingList) {
  stripe::testing::StandIn provider;
  provider.AddKey(std::string(gateway::testing::kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
  // The receiver's handler runs outside the test's thread, so the list is locked on both sides.
  // Mutex and list are declared before the receiver and so are destroyed after it, when no handler
  // can touch them any more.
  std::mutex mu;
  std::vector<Received> received;
  http::testing::TestServer receiver([&](http::api::ResponseWriter& w, http::api::Request& r) {
    std::lock_guard lock(mu);
    received.push_back({std::string(r.headers.Get("Velmora-Event-Type").value_or("")),
                        std::string(r.headers.Get("Velmora-Signature").value_or("")), r.body});
    w.Write("ok");
  });
  const auto mail = dir_ / "mail";
  std::map<std::string, std::string> env{{"VELMORA_STRIPE_API_URL", provider.URL()},
                                         {"VELMORA_MAIL_DIR", mail.string()},
                                         {"VELMORA_MAIL_FROM", "noreply@aurora.example"},
                                         {"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "true"}};
  if (db_) env["DATABASE_URL"] = db_->url;
  ASSERT_NO_FATAL_FAILURE(Start(env));
  const std::string addr = app_->Addr();

  // The owner's setup: the beach, online booking by card, the webhook, the waiting list.
  Caller panel(addr);
  panel.SignIn();
  const Beach b = SetUpBeach(panel);
  // SetUpBeach returns a value and so cannot end the test itself; an empty spot is how a failed
  // set-up shows here.
  ASSERT_FALSE(b.spot.empty());
  ASSERT_STATUS(panel.Replace(b.api + "/online-settings",
                              {{"booking_enabled", true},
                               {"allowed_embed_origins", json::array()},
                               {"theme", json::object()},
                               {"flow", {{"formulas", {"day"}}, {"slots", {"FULL"}}, {"promo_codes_enabled", false},
                                         {"require_phone", false}, {"show_rate_periods", false}}}}),
                200);
  auto payments = panel.Replace(b.api + "/payment-settings",
                                {{"provider", "stripe"},
                                 {"mode", "live"},
                                 {"stripe",
                                  {{"secret_key", gateway::testing::kStandInLiveKey},
                                   {"webhook_secret", stripe::testing::kWebhookSecret}}}});
  ASSERT_STATUS(payments, 200);
  EXPECT_EQ(payments.Json()["live_payments_blocked"], false);
  // The provider is told the route's path; here it posts to the loopback server.
  const std::string provider_hook = payments.Json().value("webhook_url", "");
  const auto path_at = provider_hook.find("/webhooks/payments/");
  ASSERT_NE(path_at, std::string::npos) << provider_hook;
  auto endpoint = panel.Do("POST", b.api + "/webhook-endpoints",
                           {{"url", "http://" + receiver.Addr() + "/hook"}, {"events", {"booking.confirmed"}}});
  ASSERT_STATUS(endpoint, 201);
  // The secret is taken from the creation's answer and kept, because the signature of the delivery
  // is computed again with it further down.
  const std::string secret = endpoint.Json().value("secret", "");
  // With auto_offer on, the cancellation at the end leads to an offer without anyone at the desk
  // making one.
  ASSERT_STATUS(panel.Replace(b.api + "/waitlist-settings",
                              {{"enabled", true}, {"auto_offer", true}, {"offer_hold_minutes", 60},
                               {"public_join", false}}),
                200);

  // Staff watch the live stream.
  http::server::testing::Client stream(addr);
  stream.ReadTimeout(20s);
  stream.Request("GET", "/api/admin/v1/stream?establishment=" + b.est, panel.Headers());
  const auto stream_head = stream.ReadHead();
  ASSERT_NE(stream_head.find(" 200 "), std::string::npos) << stream_head;
  // rfind with position 0 tests for a prefix, so a charset after the media type is accepted.
  EXPECT_EQ(http::server::testing::Client::HeaderOf(stream_head, "Content-Type").rfind("text/event-stream", 0), 0u);

  // The customer books on the public site and pays by card.
  const std::string site = "/api/public/v1/aurora/bookings";
  // A second caller that never signs in. What ties its requests to the booking is the checkout
  // token from the creation's answer, sent as a header with each later step.
  Caller guest(addr);
  auto created = guest.Do("POST", site,
                          {{"starts_on", b.day}, {"ends_on", b.day}, {"slots", "FULL"}, {"formula", "day"},
                           {"lines", {{{"pack_id", b.pack}, {"spot_id", b.spot}}}}});
  ASSERT_STATUS(created, 201);
  const std::string booking = created.Json().value("booking_id", "");
  const std::string checkout = "X-Velmora-Checkout: " + created.Json().value("checkout_token", "") + "\r\n";
  ASSERT_STATUS(guest.Do("PATCH", site + "/" + booking,
                         {{"first_name", "Anna"}, {"last_name", "Bianchi"}, {"email", "anna@example.com"},
                          {"accept_terms_version", ""}, {"marketing_consent", false}},
                         checkout),
                200);
  auto pay = guest.Do("POST", site + "/" + booking + "/pay", nullptr, checkout);
  ASSERT_STATUS(pay, 200);
  const std::string redirect = pay.Json().value("redirect_url", "");
  ASSERT_TRUE(redirect.starts_with(provider.URL())) << pay.body;
  const std::string session = redirect.substr(redirect.rfind('/') + 1);
  provider.Pay(session);
  // The notice is delivered by the test to the path taken from the payment settings, with the
  // loopback address in front. The assertion on its status separates a refused notice from a
  // booking that is not confirmed afterwards.
  const auto delivered = stripe::testing::StandIn::Deliver(
      "http://" + addr + provider_hook.substr(path_at), provider.Notify("checkout.session.completed", session));
  ASSERT_EQ(delivered.Status, 200) << delivered.Body;

  json state;
  // The booking is polled, so its confirmation need not be finished when the notice has been
  // answered. The last state read is kept for the failure message and for the booking's code.
  ASSERT_TRUE(Eventually([&] {
    state = guest.Do("GET", site + "/" + booking, nullptr, checkout).Json();
    return state.value("status", "") == "confirmed";
  })) << state.dump();
  const std::string code = state["summary"].value("code", "");
  ASSERT_FALSE(code.empty()) << state.dump();

  // Its confirmation e-mail is in the mail folder.
  EXPECT_TRUE(Eventually([&] { return !MailTo(mail, "anna@example.com", {code, "A presto in spiaggia!"}).empty(); }))
      << Mails(mail).size() << " mails";

  // The signed webhook reached the receiver.
  Received hook;
  // Copied out under the lock, so the checks below can read the delivery without holding up the
  // receiver.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    for (const auto& r : received) {
      if (r.type == "booking.confirmed") hook = r;
    }
    return !hook.type.empty();
  }));
  EXPECT_NE(hook.body.find(booking), std::string::npos) << hook.body;
  // Cuts the time out of the signature header. In "t=1700,v1=ab" the comma is at 6, so four
  // characters from position 2 give "1700". The signed text is that time, a dot and the exact
  // body, which is why the body was kept as received and not parsed and written again.
  const auto t = hook.signature.substr(2, hook.signature.find(',') - 2);
  EXPECT_EQ(hook.signature, "t=" + t + ",v1=" + crypto::HmacSha256Hex(secret, t + "." + hook.body));

  // The event appeared on the live stream.
  std::string events;
  // Matched as raw text, so the event's data must have booking_id directly after type, without
  // spaces.
  const std::string confirmed = R"("type":"booking.confirmed","booking_id":")" + booking + "\"";
  EXPECT_TRUE(stream.ReadUntil(events, confirmed)) << events;
  stream.Close();

  // Reports and the list export show it.
  const std::string period = "?from=" + DayFromToday(-1) + "&to=" + b.day;
  auto report = panel.Do("GET", b.api + "/reports/bookings" + period + "&group_by=channel");
  ASSERT_STATUS(report, 200);
  EXPECT_EQ(report.Json()["totals"]["bookings"], 1) << report.body;
  // In cents: the one booking at 25,00. The same amount has to show as the booking's value here
  // and as money collected in the summary below.
  EXPECT_EQ(report.Json()["totals"]["value"], 2500) << report.body;
  auto summary = panel.Do("GET", b.api + "/reports/summary" + period);
  ASSERT_STATUS(summary, 200);
  EXPECT_EQ(summary.Json()["bookings"], 1) << summary.body;
  EXPECT_EQ(summary.Json()["revenue_collected"], 2500) << summary.body;
  auto exported = panel.Do("GET", b.api + "/exports/bookings" + period);
  ASSERT_STATUS(exported, 200);
  EXPECT_EQ(exported.Header("Content-Type").rfind("text/csv", 0), 0u) << exported.head;
  EXPECT_NE(exported.body.find(code), std::string::npos) << exported.body;

  // Someone waits for the same umbrella on that day; the cancellation offers it to them.
  auto customer = panel.Do("POST", b.api + "/customers",
                           {{"first_name", "Marco"}, {"last_name", "Verdi"}, {"email", "marco@example.com"}});
  ASSERT_STATUS(customer, 201);
  // Entered while the booking still holds the umbrella, so the entry starts as waiting, and the
  // later offer is due to the cancellation.
  auto entry = panel.Do("POST", b.api + "/waitlist",
                        {{"customer_id", customer.Json().value("id", "")}, {"pack_id", b.pack},
                         {"spot_id", b.spot}, {"starts_on", b.day}, {"ends_on", b.day}, {"slots", "FULL"}});
  ASSERT_STATUS(entry, 201);
  const std::string entry_path = b.api + "/waitlist/" + entry.Json().value("id", "");
  EXPECT_EQ(entry.Json()["status"], "waiting");

  // Read right before the cancellation for its current version, since the payment changed the
  // booking after it was created.
  auto detail = panel.Do("GET", b.api + "/bookings/" + booking);
  ASSERT_STATUS(detail, 200);
  auto cancelled = panel.Do("POST", b.api + "/bookings/" + booking + "/cancel",
                            {{"reason", "Cambio di programma"}, {"settlement", "none"}},
                            "If-Match: " + detail.Header("ETag") + "\r\n");
  ASSERT_STATUS(cancelled, 200);
  json waiting;
  // The creation answered the entry itself, but this read wraps it in "entry" beside its "offers".
  ASSERT_TRUE(Eventually([&] {
    waiting = panel.Do("GET", entry_path).Json();
    return waiting["entry"].value("status", "") == "offered";
  })) << waiting.dump();
  // Asserted before the elements are looked at, and strict: a second offer for the one freed place
  // would fail here.
  ASSERT_EQ(waiting["offers"].size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting["offers"][0]["cause"], "cancellation");
  EXPECT_EQ(waiting["offers"][0]["spot_id"], b.spot);
  json log;
  EXPECT_TRUE(Eventually([&] {
    log = panel.Do("GET", b.api + "/messages").Json();
    for (const auto& m : log["items"]) {
      if (m["template"] == "waitlist_offer" && m["recipient_masked"] == "m***o@e***.com") return true;
    }
    return false;
  })) << log.dump();
  EXPECT_TRUE(Eventually([&] { return !MailTo(mail, "marco@example.com", {"Accetta l'offerta"}).empty(); }))
      << Mails(mail).size() << " mails";
}

// A beach made by the setup wizard sells at its default VAT rate, 0 % until someone sets one: the
// wizard's status says so, and the day's takings show which rate a cash sale carried.
TEST_P(OnlineEndToEnd, AWizardMadeBeachSaysItHasNoVATRateUntilOneIsSet) {
  std::map<std::string, std::string> env;
  if (db_) env["DATABASE_URL"] = db_->url;
  ASSERT_NO_FATAL_FAILURE(Start(env));
  Caller panel(app_->Addr());
  panel.SignIn();
  auto est = panel.Do("POST", "/api/admin/v1/establishments", {{"name", "Lido Nuovo"}, {"slug", "nuovo"}});
  ASSERT_STATUS(est, 201);
  const std::string api = "/api/admin/v1/establishments/" + est.Json().value("id", "");
  const std::string day = DayFromToday(7);
  auto applied = panel.Do("POST", api + "/setup/apply-template",
                          {{"template", "quantity_beach"}, {"opens_on", DayFromToday(0)}, {"closes_on", DayFromToday(20)}});
  ASSERT_STATUS(applied, 201);
  const json a = applied.Json();
  auto periods = panel.Do("GET", api + "/rate-periods?season_id=" + a.value("season_id", ""));
  ASSERT_STATUS(periods, 200);
  json prices = json::array();
  const json listed = periods.Json();
  for (const auto& p : listed["items"]) {
    // Each rate period of the template gets the same price, so the booking costs 2500 whichever
    // period its day falls in.
    prices.push_back({{"price_category", "standard"}, {"rate_period_code", p["code"]}, {"amount", 2500}});
  }
  ASSERT_STATUS(panel.Do("POST", api + "/setup/quick-pricelist", {{"season_id", a["season_id"]}, {"prices", prices}}),
                201);
  auto status = panel.Do("GET", api + "/setup/status");
  ASSERT_STATUS(status, 200);
  EXPECT_EQ(status.Json()["has_catalog"], true);
  EXPECT_EQ(status.Json()["has_prices"], true);
  // Catalogue and prices are complete at this point, so the missing rate is reported by itself and
  // does not stand for an unfinished set-up.
  EXPECT_EQ(status.Json()["has_vat_rate"], false) << status.body;

  auto cash = panel.Do("POST", api + "/cash-sessions", {{"opening_float", 10000}});
  ASSERT_STATUS(cash, 201);
  // A desk booking of the "base" pack in the wizard's only zone, paid in cash.
  auto sell = [&](const std::string& name) {
    auto booked = panel.Do("POST", api + "/bookings",
                           {{"customer", {{"first_name", name}, {"last_name", "Rossi"}}},
                            {"starts_on", day},
                            {"ends_on", day},
                            {"slots", "FULL"},
                            {"formula", "day"},
                            {"lines", {{{"pack_id", a["pack_ids"][0]}, {"zone_id", a["zone_ids"][0]}, {"quantity", 1}}}},
                            {"status", "confirmed"}});
    ASSERT_STATUS(booked, 201);
    ASSERT_EQ(booked.Json().value("total_amount", 0), 2500) << booked.body;
    ASSERT_STATUS(panel.Do("POST", api + "/bookings/" + booked.Json().value("id", "") + "/payments",
                           {{"amount", 2500}, {"method", "cash"}, {"cash_session_id", cash.Json()["id"]}}),
                  201);
  };
  auto takings = [&] {
    // The range goes from yesterday to tomorrow, while the booked day is a week ahead. The takings
    // are thus found by the day of payment, not by the day of the stay.
    auto t = panel.Do("GET", api + "/fiscal/corrispettivi?from=" + DayFromToday(-1) + "&to=" + DayFromToday(1));
    EXPECT_STATUS(t, 200);
    std::map<std::int64_t, std::int64_t> by_rate;
    const json report = t.Json();
    // Rows with the same rate are added up. A row without a rate would be counted under -1 and so
    // make the comparison fail.
    for (const auto& row : report["totals"]) by_rate[row.value("vat_rate_bp", -1)] += row.value("gross", 0);
    return by_rate;
  };
  ASSERT_NO_FATAL_FAILURE(sell("Anna"));
  EXPECT_EQ(takings(), (std::map<std::int64_t, std::int64_t>{{0, 2500}}));

  // The manager sets the default rate: the status turns, and the next sale carries it.
  auto current = panel.Do("GET", api);
  ASSERT_STATUS(current, 200);
  json settings = current.Json()["settings"];
  // In basis points, hundredths of a percent: 2200 is 22 %. The settings are read whole, changed
  // in this one place and sent back under the version they were read with.
  settings["pricing"]["default_vat_rate_bp"] = 2200;
  ASSERT_STATUS(panel.Do("PATCH", api, {{"settings", settings}}, "If-Match: " + current.Header("ETag") + "\r\n"), 200);
  EXPECT_EQ(panel.Do("GET", api + "/setup/status").Json()["has_vat_rate"], true);
  ASSERT_NO_FATAL_FAILURE(sell("Bruno"));
  // The first sale stays at rate 0. Setting the default changes what later sales carry and leaves
  // those already made alone.
  EXPECT_EQ(takings(), (std::map<std::int64_t, std::int64_t>{{0, 2500}, {2200, 2500}}));
}

// Runs the suite once for each dialect under test; without this line gtest would have no
// parameters for its tests.
INSTANTIATE_TEST_SUITE_P(Dialects, OnlineEndToEnd, ::testing::ValuesIn(store::TestDialects()));

// The desktop program prints at the desk: a cash payment's receipt goes to the printer its
// route names, as ESC/POS bytes over TCP.
TEST_F(EndToEnd, ADeskPaymentsReceiptReachesThePrinterInTheDesktopEdition) {
  printing::testing::FakePrinter printer;
  ASSERT_NO_FATAL_FAILURE(Start({{"VELMORA_EDITION", "desktop"}, {"VELMORA_PRINTERS_ALLOW_LOOPBACK", "true"}}));
  Caller panel(app_->Addr());
  panel.SignIn();
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.spot.empty());

  auto added = panel.Do("POST", b.api + "/printers",
                        {{"name", "Banco"}, {"host", "127.0.0.1"}, {"port", printer.Port()}, {"paper_width_mm", 80}});
  ASSERT_STATUS(added, 201);
  // The route ties the kind of document to the printer just added. The print job further down
  // names no printer, just the kind and the payment's id.
  ASSERT_STATUS(panel.Do("PUT", b.api + "/print-routes",
                         {{"items", {{{"document_kind", "payment_receipt"}, {"printer_id", added.Json()["id"]}}}}}),
                200);
  auto cash = panel.Do("POST", b.api + "/cash-sessions", {{"opening_float", 10000}});
  ASSERT_STATUS(cash, 201);
  auto booked = panel.Do("POST", b.api + "/bookings",
                         {{"customer", {{"first_name", "Anna"}, {"last_name", "Rossi"}}},
                          {"starts_on", b.day},
                          {"ends_on", b.day},
                          {"slots", "FULL"},
                          {"formula", "day"},
                          {"lines", {{{"pack_id", b.pack}, {"spot_id", b.spot}}}},
                          {"status", "confirmed"}});
  ASSERT_STATUS(booked, 201);
  auto paid = panel.Do("POST", b.api + "/bookings/" + booked.Json().value("id", "") + "/payments",
                       {{"amount", 2500}, {"method", "cash"}, {"cash_session_id", cash.Json()["id"]}});
  ASSERT_STATUS(paid, 201);

  // Answered with 202: the job is accepted and printed afterwards. That is why the test waits
  // first for the bytes at the printer and then for the job's status.
  auto job = panel.Do("POST", b.api + "/print-jobs",
                      {{"document_kind", "payment_receipt"}, {"document_id", paid.Json()["id"]}});
  ASSERT_STATUS(job, 202);
  ASSERT_TRUE(printer.WaitStreams(1, 20s));
  const auto got = printer.Streams()[0];
  // The dump turns the printer commands into lines of text, so the receipt can be checked by its
  // words. The 2500 cents paid appear as "25,00".
  const auto dump = escpos::Dump(escpos::Bytes(got.begin(), got.end()));
  EXPECT_NE(dump.find("TEXT \"RICEVUTA NON FISCALE\"\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Contanti"), std::string::npos) << dump;
  EXPECT_NE(dump.find("25,00"), std::string::npos) << dump;
  json printed;
  // The printer can have the bytes before the job is marked as printed, so the status gets its own
  // wait.
  EXPECT_TRUE(Eventually([&] {
    printed = panel.Do("GET", b.api + "/print-jobs/" + job.Json().value("id", "")).Json();
    return printed.value("status", "") == "printed";
  })) << printed.dump();
}

// A control character in a stored display text would act on the receipt printer, the terminal
// or the page that shows it: every operation that stores one refuses it as the customers' and
// the bookings' texts are refused, and stores nothing.
class StoredTexts : public OnlineEndToEnd {};

// Sends every case with each of three bad texts to one server and expects the same refusal. The
// checks at the end show that the collection and the cash session are still as the refused
// requests found them.
TEST_P(StoredTexts, EveryStoredDisplayTextRefusesControlCharacters) {
  std::map<std::string, std::string> env{{"VELMORA_EDITION", "desktop"}, {"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "true"}};
  if (db_) env["DATABASE_URL"] = db_->url;
  ASSERT_NO_FATAL_FAILURE(Start(env));
  Caller panel(app_->Addr());
  panel.SignIn();
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.spot.empty());
  auto session = panel.Do("POST", b.api + "/cash-sessions", {{"opening_float", 0}});
  ASSERT_STATUS(session, 201);
  const std::string cash = b.api + "/cash-sessions/" + session.Json().value("id", "");

  const std::string season = panel.Do("GET", b.api + "/seasons").Json()["items"][0].value("id", "");
  // The zone the entry ticket type below refers to, so that its name is the one fault in that
  // body.
  auto gate = panel.Do("POST", b.api + "/zones",
                       {{"code", "ingresso"}, {"name", {{"it", "Ingresso"}}}, {"assignment_mode", "quantity"},
                        {"price_category", "std"}});
  ASSERT_STATUS(gate, 201);
  const json percent_off = {{"type", "percent_off"}, {"percent", "10"}};
  const json partner = {{"name", "Hotel Mare"}, {"kind", "struttura_ricettiva"}};
  const json booking = DeskBooking(b);
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    std::string field;  // the member that gets the bad text, and the field error's name
  };
  // The text under test is missing from these bodies and is put in by the loop. A new case should
  // be complete apart from that text, or the errors would name a second field and the check below
  // would fail.
  const Case cases[] = {
      {"team member name", "POST", b.api + "/team",
       {{"email", "bagnino@example.com"}, {"role", "viewer"}, {"password", "una password lunga"}}, "name"},
      {"cash register name", "POST", b.api + "/cash-registers", json::object(), "name"},
      {"cash session notes at opening", "POST", b.api + "/cash-sessions", {{"opening_float", 0}}, "notes"},
      {"cash movement reason", "POST", cash + "/movements", {{"kind", "in"}, {"amount", 500}}, "reason"},
      {"cash session notes at closing", "POST", cash + "/close", {{"counted_totals", {{"cash", 0}}}}, "notes"},
      {"partner name", "POST", b.api + "/partners", partner, "name"},
      {"partner notes", "POST", b.api + "/partners", partner, "notes"},
      {"partner contact", "POST", b.api + "/partners", partner, "contact_name"},
      {"printer name", "POST", b.api + "/printers", {{"host", "192.168.1.50"}, {"paper_width_mm", 80}}, "name"},
      {"pack name", "POST", b.api + "/packs",
       {{"code", "std2"}, {"composition", {{"ombrellone", 1}}}, {"allowed_formulas", {"day"}}, {"channels", {"desk"}}},
       "name.it"},
      {"booking group name", "POST", b.api + "/bookings", booking, "group_name"},
      {"webhook description", "POST", b.api + "/webhook-endpoints",
       {{"url", "https://192.168.1.60/hook"}, {"events", {"*"}}}, "description"},
      {"establishment name", "POST", "/api/admin/v1/establishments", {{"slug", "sole"}}, "name"},
      {"map name", "POST", b.api + "/maps", {{"width", 800}, {"height", 400}, {"grid_size", 10}, {"sea_side", "top"}},
       "name.it"},
      {"zone name", "POST", b.api + "/zones",
       {{"code", "retro"}, {"assignment_mode", "quantity"}, {"price_category", "std"}}, "name.it"},
      {"rate period name", "POST", b.api + "/rate-periods",
       {{"season_id", season}, {"code", "alta"}, {"ranges", {{{"from", b.day}, {"to", b.day}}}}}, "name.it"},
      {"closure reason", "POST", b.api + "/closure-days", {{"date", b.day}, {"slots", {"AM", "PM"}}}, "reason"},
      {"price rule name", "POST", b.api + "/price-rules",
       {{"season_id", season}, {"target_type", "pack"}, {"target_ids", {b.pack}}, {"stage", "base"},
        {"conditions", json::object()}, {"action", {{"type", "set"}, {"amount", 2000}}}},
       "name"},
      {"agreement name", "POST", b.api + "/agreements", {{"action", percent_off}}, "name"},
      {"agreement notes", "POST", b.api + "/agreements", {{"name", "Hotel"}, {"action", percent_off}}, "notes"},
      {"promo code description", "POST", b.api + "/promo-codes", {{"code", "estate"}, {"action", percent_off}},
       "description"},
      {"entry ticket type name", "POST", b.api + "/entry-ticket-types",
       {{"code", "giorno"}, {"pack_id", b.pack}, {"zone_id", gate.Json().value("id", "")}}, "name.it"},
      {"API key name", "POST", b.api + "/api-keys", {{"scopes", {"bookings.read"}}}, "name"},
  };
  for (const auto& c : cases) {
    // A terminal's clear-screen sequence, a NUL and a bell. The NUL text is given its length, six
    // characters, since the string would otherwise end after "Lido". In "\0x" the x is a letter of
    // its own, as octal escapes take digits only.
    for (const std::string& bad : {std::string("Lido\x1B[2J"), std::string("Lido\0x", 6), std::string("Lido\x07")}) {
      SCOPED_TRACE(std::string(c.what) + " " + Quote(bad));
      auto body = c.body;
      // "name.it" is written to body["name"]["it"]. The name object need not be there: assigning
      // through a missing key makes it.
      const auto dot = c.field.find('.');
      if (dot == std::string::npos)
        body[c.field] = bad;
      else
        body[c.field.substr(0, dot)][c.field.substr(dot + 1)] = bad;
      auto r = panel.Do(c.method, c.path, body);
      EXPECT_STATUS(r, 400);
      const auto j = r.Json();
      EXPECT_EQ(j.value("type", ""), "validation_failed") << r.body;
      // The refusal comes first; a required text that was refused is also reported missing.
      const auto errs = j.value("errors", json::array());
      // Has to stop here on an empty list, because the next line reads the first element.
      ASSERT_FALSE(errs.empty()) << r.body;
      EXPECT_EQ(errs[0], json({{"field", c.field}, {"message", "Il testo contiene caratteri non ammessi."}})) << r.body;
      for (const auto& e : errs) EXPECT_EQ(e.value("field", ""), c.field) << r.body;
    }
  }
  // Nothing of it was stored, and the texts that are only a line break longer still pass.
  EXPECT_EQ(panel.Do("GET", b.api + "/partners").Json()["items"].size(), 0u);
  auto with_notes = partner;
  // A line break is a control character too, but multi-line notes are allowed to hold it. The
  // closing below also shows that the refused closings left the session open, since it still
  // succeeds.
  with_notes["notes"] = "riga uno\nriga due";
  EXPECT_STATUS(panel.Do("POST", b.api + "/partners", with_notes), 201);
  EXPECT_STATUS(panel.Do("POST", cash + "/close", {{"counted_totals", {{"cash", 0}}}, {"notes", "conta\nfatta"}}), 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoredTexts, ::testing::ValuesIn(store::TestDialects()));

// Whether some member, however deep, is an instant ("2026-07-01T08:00:00.123456Z").
bool HoldsATime(const json& j) {
  if (j.is_string()) {
    // Looks at the shape alone: a dash after the year, a T after the day and a Z at the end.
    // "2026-07-01T08:00:00Z" has 20 characters and passes; the bare date "2026-07-01" has 10 and
    // is turned away by the length, which also keeps the index 10 within the text.
    const auto& s = j.get_ref<const std::string&>();
    return s.size() > 19 && s[4] == '-' && s[10] == 'T' && s.back() == 'Z';
  }
  if (!j.is_structured()) return false;
  // Goes through the values of arrays and objects alike. An empty one holds no time.
  for (const auto& item : j) {
    if (HoldsATime(item)) return true;
  }
  return false;
}

// A creation answers the row as it was stored: every member it shares with the next read of that
// row, its times to the microsecond above all, is the same.
class CreationAnswers : public OnlineEndToEnd {};

TEST_P(CreationAnswers, SayWhatTheirReadsSay) {
  ASSERT_NO_FATAL_FAILURE(StartOnDialect({{"VELMORA_EDITION", "desktop"}}));
  Caller panel(app_->Addr());
  panel.SignIn();
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.spot.empty());
  const auto seasons = panel.Do("GET", b.api + "/seasons").Json();
  const std::string season = seasons["items"][0].value("id", "");
  // Taken from the beach's day instead of being written as a constant. The new season is put in
  // the year after, away from the one the beach already has.
  const int year = std::stoi(b.day.substr(0, 4));
  const std::string later = DayFromToday(30);
  const json percent_off = {{"type", "percent_off"}, {"percent", "10"}};
  const json booking = DeskBooking(b);
  struct Case {
    const char* what;
    std::string path;  // the collection; the row is read at path/id
    json body;
    // Empty by default, so a case whose answer is the row itself can leave it out.
    std::string in = "";  // the member that holds the row beside a secret shown once
  };
  // The rows are made one after the other on the same beach and stay there. Codes, names and dates
  // of a new case must therefore not clash with what the beach or an earlier case has stored.
  const std::vector<Case> cases = {
      {"establishment", "/api/admin/v1/establishments", {{"name", "Lido Due"}, {"slug", "due"}}},
      {"season", b.api + "/seasons",
       {{"year", year + 1},
        {"opens_on", std::to_string(year + 1) + "-05-01"},
        {"closes_on", std::to_string(year + 1) + "-09-30"}}},
      {"rate period", b.api + "/rate-periods",
       {{"season_id", season}, {"code", "alta"}, {"name", {{"it", "Alta"}}}, {"ranges", {{{"from", later}, {"to", later}}}}}},
      {"closure day", b.api + "/closure-days", {{"date", later}, {"slots", {"AM", "PM"}}, {"reason", "Maltempo"}}},
      {"component", b.api + "/components", {{"code", "lettino"}, {"name", {{"it", "Lettino"}}}, {"tracked", false}}},
      {"pack", b.api + "/packs",
       {{"code", "std2"}, {"name", {{"it", "Ombrellone"}}}, {"composition", {{"ombrellone", 1}}},
        {"allowed_formulas", {"day"}}, {"channels", {"desk"}}}},
      {"extra", b.api + "/extras",
       {{"code", "cassaforte"}, {"name", {{"it", "Cassaforte"}}}, {"attach_to", "booking"}, {"channels", {"desk"}},
        {"pricing_unit", "per_day"}}},
      {"map", b.api + "/maps",
       {{"name", {{"it", "Seconda"}}}, {"width", 800}, {"height", 400}, {"grid_size", 10}, {"sea_side", "top"}}},
      {"zone", b.api + "/zones",
       {{"code", "ingresso"}, {"name", {{"it", "Ingresso"}}}, {"assignment_mode", "quantity"}, {"price_category", "std"}}},
      {"price rule", b.api + "/price-rules",
       {{"season_id", season}, {"name", "Sconto"}, {"target_type", "pack"}, {"target_ids", {b.pack}}, {"stage", "base"},
        {"conditions", json::object()}, {"action", {{"type", "set"}, {"amount", 2000}}}}},
      {"promo code", b.api + "/promo-codes", {{"code", "estate"}, {"action", percent_off}}},
      {"agreement", b.api + "/agreements", {{"name", "Hotel"}, {"action", percent_off}}},
      {"customer", b.api + "/customers", {{"first_name", "Bruno"}, {"last_name", "Verdi"}}},
      {"customer category", b.api + "/customer-categories", {{"code", "soci"}, {"name", "Soci"}}},
      {"partner", b.api + "/partners", {{"name", "Hotel Mare"}, {"kind", "struttura_ricettiva"}}},
      {"webhook endpoint", b.api + "/webhook-endpoints", {{"url", "https://hooks.example.com/in"}, {"events", {"*"}}},
       "endpoint"},
      {"API key", b.api + "/api-keys", {{"name", "Sito"}, {"scopes", {"bookings.read"}}}, "api_key"},
      {"booking", b.api + "/bookings", booking},
      {"cash register", b.api + "/cash-registers", {{"name", "Cassa 2"}}},
      {"cash session", b.api + "/cash-sessions", {{"opening_float", 5000}}},
      {"printer", b.api + "/printers", {{"name", "Banco"}, {"host", "192.168.1.50"}, {"paper_width_mm", 80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = panel.Do("POST", c.path, c.body);
    ASSERT_STATUS(created, 201);
    const json whole = created.Json();
    const json answer = c.in.empty() ? whole : whole[c.in];
    // A map is answered, and read, as its document, the map itself under "map".
    const std::string id = answer.contains("map") ? answer["map"].value("id", "") : answer.value("id", "");
    // The read is a separate request, so it shows the stored row. PostgreSQL keeps times to the
    // microsecond; an answer built from a finer clock value would differ from it.
    auto read = panel.Do("GET", c.path + "/" + id);
    ASSERT_STATUS(read, 200);
    const json row = read.Json();
    // Keeps the comparison meaningful: an answer without any time would pass the loop below and
    // prove nothing about how times are stored.
    EXPECT_TRUE(HoldsATime(answer)) << created.body;
    for (const auto& [member, value] : answer.items()) {
      // Members that one of the two answers lacks are not held against it; the rule concerns what
      // both of them say.
      if (!row.contains(member)) continue;
      EXPECT_EQ(value, row[member]) << member << "\n" << created.body << "\n" << read.body;
    }
  }
}

// The answers to a query value that does not bind and to a webhook address whose interface zone
// hides a local address: refusals in Italian, as every other.
TEST_P(CreationAnswers, RefusalsOfQueriesAndZonedAddressesAreItalian) {
  ASSERT_NO_FATAL_FAILURE(StartOnDialect());
  Caller panel(app_->Addr());
  panel.SignIn();
  // An establishment without a beach is enough, since these requests are refused before they need
  // any stored data.
  const std::string api =
      "/api/admin/v1/establishments/" + app::testing::CreateEstablishment(app_->Addr(), panel.Headers(), "aurora");

  // Three different faults: a value that is no date, one that is no number, and a required
  // parameter left out. The first two messages quote the value that was sent.
  const std::pair<std::string, std::string> queries[] = {
      {"/bookings?from=not-a-date",
       "Formato non valido per il parametro from: \"not-a-date\" non è una data valida (AAAA-MM-GG)."},
      {"/bookings?limit=tanti", "Formato non valido per il parametro limit: \"tanti\" non è un numero intero."},
      {"/tickets", "Manca il parametro obbligatorio date."},
  };
  for (const auto& [query, detail] : queries) {
    SCOPED_TRACE(query);
    auto r = panel.Do("GET", api + query);
    EXPECT_STATUS(r, 400);
    EXPECT_EQ(r.Json().value("type", ""), "bad_request") << r.body;
    EXPECT_EQ(r.Json().value("detail", ""), detail) << r.body;
  }

  // "%25" is an escaped percent sign, which introduces the interface zone in an IPv6 address: the
  // first is fe80::1, link-local, and the second ::1, loopback, both on "lo". The switch for
  // private addresses is not set in this test, so both have to be refused.
  for (const char* url : {"https://[fe80::1%25lo]/h", "https://[::1%25lo]:8443/h"}) {
    SCOPED_TRACE(url);
    auto r = panel.Do("POST", api + "/webhook-endpoints", {{"url", url}, {"events", {"*"}}});
    EXPECT_STATUS(r, 400);
    EXPECT_EQ(r.Json().value("errors", json::array()),
              json::parse(R"([{"field":"url","message":"Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."}])"))
        << r.body;
  }
  EXPECT_EQ(panel.Do("GET", api + "/webhook-endpoints").Json()["items"].size(), 0u);
}

// Covers both tests on this fixture, which thus run once for each dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, CreationAnswers, ::testing::ValuesIn(store::TestDialects()));

// Servers sharing one PostgreSQL database, each its own process, as a host runs them.
class ServersEndToEnd : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // Skipped for other dialects, because the servers here are separate processes that need one
    // database server in common.
    VELMORA_SKIP_UNLESS_DIALECT("postgres");
    db_ = std::make_unique<store::TestDB>("postgres");
  }
  void TearDown() override {
    // The processes are ended before the database they share is taken away.
    servers_.clear();
    db_.reset();
    DataFolderTest::TearDown();
  }

  // The establishment's events as every stream must show them: committed, not born dispatched,
  // in the order of the stream's marks, once the servers marked everything committed.
  std::vector<std::string> StreamedEvents(const std::string& est) {
    std::vector<std::string> out;
    const auto ctx = Context::Background();
    // The head is read again at each try, so the wait ends once the marks have caught up with the
    // outbox as it is at that moment. Read earlier, the list could lack events already committed.
    EXPECT_TRUE(Eventually([&] { return !store::OutboxStreamBehind(ctx, *db_->db, store::OutboxStreamHead(ctx, *db_->db)); }));
    // Each mark holds an array of transaction numbers, which unnest turns into rows to be joined
    // with the events those transactions wrote. The order is that of the marks, then transaction,
    // then event id. An event that is dispatched but was never claimed is one born dispatched, and
    // the filter leaves it out.
    auto rs = db_->db->Query(ctx,
                             "SELECT o.id FROM outbox_stream m CROSS JOIN LATERAL unnest(m.txs::bigint[]) AS t(tx) "
                             "JOIN outbox_events o ON o.tx = t.tx WHERE o.establishment_id = $1 AND "
                             "(o.dispatched_at IS NULL OR o.claimed_until IS NOT NULL) ORDER BY m.seq, o.tx, o.id",
                             {est});
    while (auto r = rs.Next()) out.push_back("evt_" + r->Get<std::string>(0));
    return out;
  }
  std::int64_t Count(const std::string& sql) {
    return db_->db->QueryOne(Context::Background(), sql).Get<std::int64_t>(0);
  }

  std::unique_ptr<store::TestDB> db_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};


// Two servers, a stream on each and desk bookings made on both: each stream shows every event of
// the establishment once and both in one order, and each event went out to the webhook once (the
// dispatchers split the outbox instead of each handing every event to the sinks).
TEST_F(ServersEndToEnd, EveryServersStreamShowsEveryEventAndEachIsDispatchedOnce) {
  std::mutex mu;
  // Counts deliveries by event id, so that a second post of the same event shows as 2 instead of
  // disappearing in a set.
  std::map<std::string, int> posted;
  http::testing::TestServer receiver([&](http::api::ResponseWriter& w, http::api::Request& r) {
    std::lock_guard lock(mu);
    ++posted[json::parse(r.body, nullptr, false).value("id", "")];
    w.Write("ok");
  });
  servers_ = StartServers(2, db_->url, dir_, {{"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "true"}});
  ASSERT_EQ(servers_.size(), 2u);
  // Each server gets a caller with its own sign-in, and the bookings and streams are spread over
  // both.
  Caller panel(servers_[0]->addr), other(servers_[1]->addr);
  panel.SignIn();
  other.SignIn();
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.spot.empty());
  ASSERT_STATUS(panel.Do("POST", b.api + "/webhook-endpoints",
                         {{"url", "http://" + receiver.Addr() + "/hook"}, {"events", {"*"}}}),
                201);
  std::this_thread::sleep_for(1s);  // the set-up's events out of the way of the streams
  // Remembers what existed before the streams were opened. Taking these ids away from a later list
  // leaves the events the streams have to show.
  const auto before = StreamedEvents(b.est);
  StaffStream one(servers_[0]->addr, b.est, panel.Headers()), two(servers_[1]->addr, b.est, other.Headers());
  ASSERT_TRUE(one.Open() && two.Open());

  for (int i = 0; i < 12; ++i) {
    // Even rounds go to the first server and odd ones to the second. The days run from 7 to 18
    // ahead, one per booking, so the same umbrella can be sold twelve times without a clash.
    auto booked = (i % 2 ? other : panel)
                      .Do("POST", b.api + "/bookings",
                          {{"customer", {{"first_name", "Anna"}, {"last_name", "Rossi"}}},
                           {"starts_on", DayFromToday(7 + i)},
                           {"ends_on", DayFromToday(7 + i)},
                           {"slots", "FULL"},
                           {"formula", "day"},
                           {"lines", {{{"pack_id", b.pack}, {"spot_id", b.spot}}}},
                           {"status", "confirmed"}});
    ASSERT_STATUS(booked, 201);
  }
  std::vector<std::string> want;
  for (const auto& id : StreamedEvents(b.est)) {
    if (std::ranges::find(before, id) == before.end()) want.push_back(id);
  }
  // At least one event for each of the twelve bookings. The check also guarantees that the list
  // has a last element to read up to.
  ASSERT_GE(want.size(), 12u);
  // Reads up to the last expected id and compares the whole sequence. A missing event, a repeated
  // one or a different order on either server would fail.
  EXPECT_EQ(one.IdsUntil(want.back()), want);
  EXPECT_EQ(two.IdsUntil(want.back()), want);

  EXPECT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM outbox_events WHERE dispatched_at IS NULL") == 0; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::ranges::all_of(want, [&](const std::string& id) { return posted.contains(id); });
  }, 30s));
  std::this_thread::sleep_for(6s);  // a second post would come with the next delivery round
  // Held to the end of the test, as the receiver may still be answering posts while the counts are
  // read.
  std::lock_guard lock(mu);
  for (const auto& id : want) EXPECT_EQ(posted[id], 1) << id;
}

// One of two servers killed while both drain a backlog: the events it had claimed come back when
// its claims expire, the other server dispatches everything, and its stream lost nothing.
TEST_F(ServersEndToEnd, AKilledServersClaimsReturnAndTheOtherDrainsEverything) {
  servers_ = StartServers(2, db_->url, dir_);
  ASSERT_EQ(servers_.size(), 2u);
  // Signs in on the second server, the one that survives; the establishments and the watched
  // stream are on it as well.
  const std::string staff = testing::SignIn(servers_[1]->addr);
  std::vector<std::string> ests;
  for (const char* slug : {"alba", "brezza", "corallo", "duna"}) {
    ests.push_back(testing::CreateEstablishment(servers_[1]->addr, staff, slug));
    ASSERT_FALSE(ests.back().empty());
  }
  std::this_thread::sleep_for(1s);
  const auto before = StreamedEvents(ests[0]);
  StaffStream watched(servers_[1]->addr, ests[0], staff);
  ASSERT_TRUE(watched.Open());

  // The backlog: few events of the watched establishment among many of the others.
  auto ctx = Context::Background();
  const auto now = std::chrono::system_clock::now();
  // Writes 100 transactions of 100 events straight into the outbox, 10000 in all. The first event
  // in each of the first 30 transactions belongs to the watched establishment, which makes the 30
  // expected below; the other 9970 go to the remaining three.
  for (int tx = 0; tx < 100; ++tx) {
    store::RunInTx(ctx, *db_->db, [&](store::Tx& t) {
      for (int i = 0; i < 100; ++i) {
        const auto& est = i == 0 && tx < 30 ? ests[0] : ests[1 + static_cast<std::size_t>(i % 3)];
        store::InsertOutboxEvent(ctx, t, {store::NewID(), est, "booking.changed", store::JSON("{}"), 1, now, now});
      }
    });
  }
  // Caught holding claims (held still to look), then killed. Claims unchanged past half their
  // lease are the dead server's: the survivor finishes or gives back its own by then.
  const std::string live = "FROM outbox_events WHERE dispatched_at IS NULL AND claimed_until > now()";
  auto claims = [&] {
    std::map<std::string, std::string> out;
    auto rs = db_->db->Query(ctx, "SELECT id, claimed_until::text " + live);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
    return out;
  };
  std::map<std::string, std::string> at_kill;
  // The first server is stopped so that its claims cannot move while they are read, and let go
  // again when there are none. The result is not asserted: should no claim be seen within five
  // seconds, at_kill stays empty and so do the orphans. Claims of the running server can be in the
  // map too; the comparison after the wait sorts them out.
  Eventually([&] {
    servers_[0]->Signal(SIGSTOP);
    at_kill = claims();
    if (at_kill.empty()) servers_[0]->Signal(SIGCONT);
    return !at_kill.empty();
  }, 5s);
  servers_[0]->Signal(SIGKILL);
  // The status follows the shell's convention for a process ended by a signal: 128 plus 9 gives
  // 137.
  ASSERT_EQ(servers_[0]->Wait(), 128 + SIGKILL);
  std::this_thread::sleep_for(event::Dispatcher::kDefaultLease / 2 + 1s);
  std::vector<std::string> orphans;
  std::string expiry;
  for (const auto& [id, until] : claims()) {
    // The same id with the same expiry text means that nobody has renewed, finished or returned
    // the claim since the kill. The earliest of these expiries is kept; text in this one format
    // sorts in order of time.
    if (at_kill.contains(id) && at_kill[id] == until) {
      orphans.push_back(id);
      if (expiry.empty() || until < expiry) expiry = until;
    }
  }
  // Puts the number into the test report, because it can be zero, and then the last check of this
  // test is passed over.
  RecordProperty("orphaned_claims", static_cast<int>(orphans.size()));

  // The limit is a whole lease and 30 seconds more, since the survivor cannot take over the dead
  // server's events before their claims run out.
  EXPECT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM outbox_events WHERE dispatched_at IS NULL") == 0; },
                         event::Dispatcher::kDefaultLease + 30s));
  std::vector<std::string> want;
  for (const auto& id : StreamedEvents(ests[0])) {
    if (std::ranges::find(before, id) == before.end()) want.push_back(id);
  }
  // One event from each of the first 30 transactions of the backlog; those from the set-up were
  // taken out through before.
  ASSERT_EQ(want.size(), 30u);
  EXPECT_EQ(watched.IdsUntil(want.back()), want);
  // The dead server's events went to the sinks again only once its claims had expired.
  std::string in;
  // Builds the quoted list for the query, 'a', 'b' and so on: the first id gets an opening quote,
  // later ones a comma as well.
  for (const auto& id : orphans) in += (in.empty() ? "'" : ", '") + id + "'";
  // Without orphans the list would be empty, and "IN ()" is not valid SQL.
  if (!orphans.empty()) {
    // Compared with the earliest expiry among the orphans, so the check holds for each of them
    // whatever its own claim said: none may have been dispatched before that moment.
    EXPECT_EQ(Count("SELECT count(*) FROM outbox_events WHERE id IN (" + in + ") AND dispatched_at < '" + expiry + "'"), 0);
  }
}

}  // namespace
}  // namespace velmora::app
