// Panel notices: recording once, reading by audience with the unread count of every page,
// marking read, and the disabled webhook endpoint's notice and e-mails to the owners.
#include <gtest/gtest.h>

#include "core/log.h"
#include "domain/notify/planning_fixture_testing.h"
#include "errors/testing.h"
#include "store/errors.h"

namespace velmora::notify {
namespace {

using errors::ExpectIs;

// Rebuilds the base fixture's service with a logger the tests can read and adds two readers below
// the owner, so that one notice can be looked at as cashier, manager and owner.
class Notices : public testing::PlanningFixture {
 protected:
  void SetUp() override {
    PlanningFixture::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it is checked again
    // before svc_ is used.
    if (IsSkipped()) return;
    auto d = svc_->D();
    d.Log = std::make_shared<Logger>(log_, LogLevel::Debug);
    // The new service starts from the dependencies of the old one, so it still reads settings_ and
    // a test can flip a switch after this point.
    svc_ = std::make_unique<Service>(std::move(d));
    cashier_ = UserPrincipal(AddUser("cassa@example.com").ID, org_.ID, "cashier");
    manager_ = UserPrincipal(AddUser("capo@example.com").ID, org_.ID, "manager");
  }
  // The key must be new, since Notify answers true only when it adds a row. Notify returns no id,
  // so the row is then looked up by its key.
  std::string Record(std::string key, bool owner = false) {
    PanelNotice n;
    n.Kind = "import_completed";
    n.Owner = owner;
    n.DedupeKey = std::move(key);
    EXPECT_TRUE(svc_->Notify(ctx_, db(), est_.ID(), est_.OrganizationID(), n));
    return db().QueryOne(ctx_, "SELECT id FROM admin_notifications WHERE dedupe_key = $1", {n.DedupeKey})
        .Get<std::string>(0);
  }
  // PanelNotice has an Owner flag but no field that names the manager audience, so this row goes
  // straight into the table, without the checks and defaults of Notify.
  void RefundFailed(std::string key) {
    db().Exec(ctx_,
              "INSERT INTO admin_notifications (id, establishment_id, kind, severity, audience, dedupe_key, created_at) "
              "VALUES ($1, $2, 'refund_failed', 'error', 'manager', $3, $4)",
              {store::NewID(), est_.ID(), key, clock_->Now()});
  }
  // Returns the audience of each notice, not its kind, in list order, read ones included and at
  // most 50. It hides the base fixture's Kinds, which reads the e-mail queue.
  std::vector<std::string> Kinds(const auth::Principal& p) {
    std::vector<std::string> out;
    for (const auto& n : svc_->ListPanel(ctx_, &p, est_.ID(), false, "", 50).Items) out.push_back(n.Audience);
    return out;
  }
  // The endpoint exists in memory only. Its ID is fresh on each call, which keeps the dedupe keys
  // of two endpoints apart.
  store::WebhookEndpoint Endpoint(std::string url) {
    store::WebhookEndpoint e;
    e.ID = store::NewID();
    e.EstablishmentID = est_.ID();
    e.URL = std::move(url);
    return e;
  }

  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  auth::Principal cashier_, manager_;
};

TEST_P(Notices, EachReaderSeesItsAudiencesAndCountsTheirUnread) {
  Record("staff");
  Record("owners", true);
  RefundFailed("refund");
  PanelNotice again;
  again.Kind = "import_completed";
  again.DedupeKey = "staff";
  // A key already used is refused with false and adds no row, so "staff" appears once in the lists
  // below.
  EXPECT_FALSE(svc_->Notify(ctx_, db(), est_.ID(), est_.OrganizationID(), again));
  again.DedupeKey.clear();
  // An empty key throws instead of returning false, because without a key a repeat could not be
  // recognised.
  EXPECT_THROW(svc_->Notify(ctx_, db(), est_.ID(), est_.OrganizationID(), again), std::exception);

  using Strings = std::vector<std::string>;
  EXPECT_EQ(Kinds(cashier_), Strings{"staff"});
  EXPECT_EQ(Kinds(manager_), (Strings{"manager", "staff"}));
  // The refund was recorded last and the staff notice first, so newest first puts the owners'
  // notice at index 1, the row examined next.
  EXPECT_EQ(Kinds(owner_), (Strings{"manager", "owner", "staff"}));
  auto row = svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "", 50).Items[1];
  EXPECT_EQ(row.Severity, "info");
  EXPECT_TRUE(row.Params.empty());

  // One page of one, yet the count is of everything unread the caller may see.
  auto page = svc_->ListPanel(ctx_, &manager_, est_.ID(), true, "", 1);
  // The manager may see two notices, so a page of one leaves another behind and needs a cursor to
  // reach it.
  EXPECT_EQ(page.Items.size(), 1u);
  EXPECT_FALSE(page.NextCursor.empty());
  EXPECT_EQ(page.UnreadCount, 2);
  EXPECT_EQ(svc_->ListPanel(ctx_, &cashier_, est_.ID(), false, "", 1).UnreadCount, 1);
  ExpectIs([&] { svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "!!", 10); }, store::ErrInvalidCursor);
}

TEST_P(Notices, ReadMarksAreSharedAndKeepTheFirstReader) {
  const auto staff = Record("staff");
  const auto owners = Record("owners", true);
  // A notice outside the caller's audiences gives the same error as an unknown id, so the cashier
  // cannot tell that it exists.
  ExpectIs([&] { svc_->MarkPanelRead(ctx_, &cashier_, est_.ID(), owners); }, store::ErrNotFound);
  ExpectIs([&] { svc_->MarkPanelRead(ctx_, &owner_, est_.ID(), store::NewID()); }, store::ErrNotFound);
  svc_->MarkPanelRead(ctx_, &cashier_, est_.ID(), staff);
  // Marking a notice that is already read succeeds but leaves the row alone: the stored reader
  // stays the cashier.
  svc_->MarkPanelRead(ctx_, &owner_, est_.ID(), staff);
  auto reader = db().QueryOne(ctx_, "SELECT read_by_user_id FROM admin_notifications WHERE id = $1", {staff});
  EXPECT_EQ(reader.Get<std::string>(0), cashier_.UserID);

  // The cashier's mark counts for the owner too, so of the two notices only the owners' one is
  // still unread.
  EXPECT_EQ(svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "", 50).UnreadCount, 1);
  svc_->MarkAllPanelRead(ctx_, &cashier_, est_.ID());  // sees nothing unread: changes nothing
  EXPECT_EQ(svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "", 50).UnreadCount, 1);
  svc_->MarkAllPanelRead(ctx_, &owner_, est_.ID());
  EXPECT_EQ(svc_->ListPanel(ctx_, &owner_, est_.ID(), true, "", 50).Items.size(), 0u);
}

TEST_P(Notices, ADisabledEndpointTellsTheOwnersOncePerDisabling) {
  auto good = AddUser("titolare@example.com");
  // This grant names no establishment and the next one does. Both make an owner to be told, as the
  // queued e-mail and the log line further down show.
  Grant(good, org_.ID, std::nullopt, "owner");
  auto bad = AddUser("broken@example.com");
  Grant(bad, org_.ID, est_.ID(), "owner");
  db().Exec(ctx_, "UPDATE users SET email = 'not an address' WHERE id = $1", {bad.ID});
  auto staffer = AddUser("staff@example.com");
  Grant(staffer, org_.ID, std::nullopt, "manager");

  const auto ep = Endpoint("https://hooks.example.com:8443/in?x=1");
  const Instant at = *ParseRFC3339("2026-06-01T08:00:00.750Z");
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->WebhookEndpointDisabled(ctx_, tx, ep, 10, at); });
  // The same endpoint and instant give the same dedupe keys, so the repeat adds neither a notice
  // nor an e-mail.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->WebhookEndpointDisabled(ctx_, tx, ep, 10, at); });

  auto notices = svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "", 50).Items;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Kind, "webhook_endpoint_disabled");
  EXPECT_EQ(notices[0].Audience, "owner");
  EXPECT_EQ(notices[0].Severity, "error");
  // The key ends in whole Unix seconds: 08:00:00.750 becomes 1780300800 and the fraction is
  // dropped.
  EXPECT_EQ(notices[0].DedupeKey, "webhook_endpoint_disabled:" + ep.ID + ":1780300800");
  EXPECT_EQ(notices[0].Params, (std::map<std::string, std::string>{
                                   {"endpoint_id", ep.ID}, {"host", "hooks.example.com:8443"}, {"failures", "10"}}));
  EXPECT_EQ(notices[0].ResourceID, ep.ID);

  auto q = Queue(est_);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Template, "manager_webhook_disabled");
  EXPECT_EQ(q[0].Recipient, "titolare@example.com");
  // The owner's ID is appended to the notice's key, so each owner has a separate e-mail key for
  // the same disabling.
  EXPECT_EQ(q[0].DedupeKey, notices[0].DedupeKey + ":" + good.ID);
  // The failure count is a JSON number here, while the notice's Params hold it as the string "10".
  EXPECT_EQ(q[0].Payload, nlohmann::json({{"webhook_host", "hooks.example.com:8443"},
                                          {"webhook_failures", 10},
                                          {"endpoint_id", ep.ID}}));
  EXPECT_TRUE(log_->Has("owner without a valid email"));
  EXPECT_FALSE(svc_->TakeWake());

  // With the staff switch off the notice alone is recorded.
  settings_->cfg.ToManager.WebhookError = false;
  // One hour later the key ends in 1780304400, so this counts as a new disabling and the list
  // grows to two.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->WebhookEndpointDisabled(ctx_, tx, ep, 10, at + std::chrono::hours(1)); });
  EXPECT_EQ(svc_->ListPanel(ctx_, &owner_, est_.ID(), false, "", 50).Items.size(), 2u);
  EXPECT_EQ(Queue(est_).size(), 1u);

  // An endpoint whose establishment is gone records nothing.
  auto lost = Endpoint("https://x.example");
  lost.EstablishmentID = store::NewID();
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->WebhookEndpointDisabled(ctx_, tx, lost, 10, at); });
}

// Port, brackets and letter case are kept, while user info, path and query are dropped. A missing
// scheme or an empty host gives "?".
TEST(EndpointHostTest, TakesTheHostAsWritten) {
  for (const auto& [url, host] : std::vector<std::pair<std::string, std::string>>{
           {"https://hooks.example.com:8443/in", "hooks.example.com:8443"},
           {"https://user:pw@Hooks.Example.com/x?y#z", "Hooks.Example.com"},
           {"http://[::1]:9000", "[::1]:9000"},
           {"not a url", "?"},
           {"https:///path", "?"},
           {"://host", "?"}}) {
    EXPECT_EQ(endpointHost(url), host) << url;
  }
}

// A fraction is cut, not rounded (10.9 gives 10), and a numeric string is trimmed before it is
// read. Text that is no number leaves the count out without losing the host.
TEST(PanelVarsTest, ReadsTheHostAndTheFailureCount) {
  store::Establishment est;
  est.Name = "Lido";
  store::Message m;
  for (const auto& [payload, failures] : std::vector<std::pair<std::string, std::string>>{
           {R"({"webhook_host":"h","webhook_failures":10})", "10"},
           {R"({"webhook_host":"h","webhook_failures":10.9})", "10"},
           {R"({"webhook_host":"h","webhook_failures":" 7 "})", "7"},
           {R"({"webhook_host":"h","webhook_failures":"x"})", ""}}) {
    m.Payload = store::JSON(payload);
    auto vars = panelVars(m, est);
    EXPECT_EQ(vars["establishment.name"], "Lido");
    EXPECT_EQ(vars["webhook.host"], "h");
    EXPECT_EQ(vars.contains("webhook.failures") ? vars["webhook.failures"] : "", failures) << payload;
  }
}

// Runs each Notices test once per database dialect; the plain TEST cases above run once.
INSTANTIATE_TEST_SUITE_P(Dialects, Notices, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
