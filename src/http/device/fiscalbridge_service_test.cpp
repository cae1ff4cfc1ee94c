// The fiscal-bridge routes over the real bridge service and the database, on both dialects: the
// contract the agent relies on, leases, results and a device that unpairs while holding a job.
#include <gtest/gtest.h>

#include "domain/fiscalbridge/records.h"
#include "domain/fiscalbridge/service.h"
#include "http/device/testing.h"
#include "http/server/testing.h"
#include "store/fiscal_bridges.h"

namespace velmora::http::device {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Fixture that sends HTTP requests to the device routes with a real fiscalbridge::Service behind
// them, so a test can enqueue through bridge_, act through the API and then check the stored row.
// Both services share the fixture's database, clock and audit, and the device service also holds
// the bridge, which is how an unpairing gets to the jobs.
class RealBridge : public testing::DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would run in a world that was not set up.
    if (IsSkipped()) return;
    bridge_ = std::make_shared<fiscalbridge::Service>(fiscalbridge::Deps{&db(), clock_, audit_, DiscardLogger(), 1h});
    // Built with a pointer to the bridge from above, so bridge_ has to exist first;
    // UnpairingReleasesTheDevicesJobs depends on this link.
    devices_ = std::make_shared<velmora::device::Service>(velmora::device::Deps{
        &db(), clock_, audit_, DiscardLogger(), ports_.get(), &instance_, bridge_.get(), std::nullopt});
    Start(std::nullopt, bridge_, /*with_devices=*/false);
    auth_ = Bearer(PairedToken());
  }

  // `who` is a block of header lines that must end in CRLF, because the Content-Type line is
  // appended to it directly.
  testing::Answer Register(const std::string& who, const std::string& body = R"({"driver":"noop"})") {
    return Do("PUT", "/api/device/v1/fiscal-bridge", who + "Content-Type: application/json\r\n", body);
  }

  testing::Answer Submit(const std::string& who, const std::string& job, const std::string& body) {
    return Do("POST", "/api/device/v1/fiscal-bridge/jobs/" + job + "/result",
              who + "Content-Type: application/json\r\n", body);
  }

  // Queues through the service rather than over HTTP, as no device route creates jobs. The key
  // serves both as the enqueue key and as the document's idempotency key. The issue time
  // 09:30+02:00 is 07:30Z, the form in which a poll returns it.
  std::string EnqueueIssue(const std::string& key) {
    fiscalbridge::Document d;
    d.EstablishmentID = est_.ID();
    d.PaymentID = store::NewID();
    d.Currency = "EUR";
    d.Total = 2500;
    d.IssuedAt = *ParseRFC3339("2026-06-01T09:30:00+02:00");
    d.IdempotencyKey = key;
    d.Lines = {{"Ombrellone", 1, 2500, 2500, 2200}};
    d.Payments = {{"cash", 2500}};
    return bridge_->Enqueue(ctx_, est_.ID(), fiscalbridge::KindIssue, key, fiscalbridge::DocumentJSON(d)).JobID;
  }

  // Reads the job straight from the store, to check what was saved and not only what a route
  // answered.
  store::FiscalBridgeJob Row(const std::string& id) { return store::GetFiscalBridgeJob(ctx_, db(), est_, id); }

  std::shared_ptr<fiscalbridge::Service> bridge_;
  std::string auth_;
};

TEST_P(RealBridge, RegisterPollAndReport) {
  auto bad = Register(auth_, R"({"driver":"Epson FP"})");
  ASSERT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Json::parse(bad.body)["errors"][0]["field"], "driver");
  // With no bridge registered, even a poll that does not wait is a conflict, not an empty batch.
  auto early = Do("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=0", auth_);
  ASSERT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(Json::parse(early.body)["detail"], "config: conflict: il dispositivo non è il ponte fiscale attivo");

  auto reg = Register(auth_, R"({"driver":"epson.fp81","device_status":{"online":true,"message":"pronto"}})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto st = Json::parse(reg.body);
  EXPECT_EQ(st["registered"], true);
  EXPECT_EQ(st["online"], true);
  EXPECT_EQ(st["device_name"], "Cassa 2");
  EXPECT_EQ(st["device_status"]["message"], "pronto");
  EXPECT_EQ(st["pending_jobs"], 0);

  // Queued before the poll, so the handler's first look finds the job and answers without using
  // any of the 25 seconds.
  const auto id = EnqueueIssue("fiscal_p1");
  auto polled = Do("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=25", auth_);
  ASSERT_EQ(polled.status, 200) << polled.body;
  auto jobs = Json::parse(polled.body)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  EXPECT_EQ(jobs[0]["attempt"], 1);
  // The service runs on the fixture's clock_, so the expiry can be compared as an exact time.
  EXPECT_EQ(jobs[0]["lease_expires_at"], "2026-06-01T08:01:00Z");
  EXPECT_EQ(jobs[0]["document"]["issued_at"], "2026-06-01T07:30:00Z");
  EXPECT_EQ(jobs[0]["document"]["idempotency_key"], "fiscal_p1");
  EXPECT_FALSE(jobs[0]["document"].contains("booking_id"));

  const std::string ok = R"({"outcome":"succeeded","number":"0001-0044","raw":{"a":1}})";
  auto other = Bearer(PairedToken());
  // The job is leased to the first device at this point, so a result from a second paired device
  // is refused and the job stays open for the cases below.
  auto foreign = Submit(other, id, R"({"outcome":"failed","error":"x"})");
  ASSERT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_NE(Json::parse(foreign.body)["detail"].get<std::string>().find("non è più assegnato"), std::string::npos);
  struct Case {
    const char* name;
    std::string job, body;
    int status;
  };
  // The order matters: the first three cases must leave the job unreported so that the fourth can
  // store its result. The fifth sends the same body again, as an agent would after losing the
  // answer, and must also get 204. Outcomes are case-sensitive, so "Succeeded" is a 400.
  const Case cases[] = {
      {"bad outcome", id, R"({"outcome":"Succeeded"})", 400},
      {"not a job id", "job-9", R"({"outcome":"failed"})", 404},
      {"no such job", store::NewID(), R"({"outcome":"failed"})", 404},
      {"the result", id, ok, 204},
      {"its repeat", id, ok, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Submit(auth_, c.job, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  auto row = Row(id);
  EXPECT_EQ(row.Status, "succeeded");
  EXPECT_EQ(fiscalbridge::ResultFromJSON(row.Result.Text()).Number, "0001-0044");
  EXPECT_EQ(Submit(other, id, ok).status, 204) << "the same answer is no conflict";
  // A different outcome after the job is finished is a conflict, even from the device that held
  // the lease, so the stored success is not overwritten.
  EXPECT_EQ(Submit(auth_, id, R"({"outcome":"failed","error":"dopo"})").status, 409);
}

// A waiting poll holds no worker and ends with the job enqueued meanwhile, or with the conflict
// when its bridge is replaced meanwhile.
TEST_P(RealBridge, LongPollWakesOnEnqueueAndOnReplacement) {
  ASSERT_EQ(Register(auth_).status, 200);
  server::Options o;
  o.Addr = "127.0.0.1:0";
  // With one worker, the request to /self below can only be answered during the wait if the poll
  // has given the worker back.
  o.Workers = 1;
  server::Server srv(o, httpserver::New(ServerDeps(bridge_)), nullptr);
  srv.Listen();
  srv.Start();
  {
    server::testing::Client poll(srv.Addr());
    poll.Request("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=25", auth_);
    server::testing::Client self(srv.Addr());
    self.Request("GET", "/api/device/v1/self", auth_);
    EXPECT_NE(self.ReadAnswer().find("\"current\":true"), std::string::npos);
    const auto id = EnqueueIssue("fiscal_p2");
    // The head is held back during the wait, so the status line only arrives once there is an
    // outcome.
    ASSERT_NE(poll.ReadHead().find(" 200 "), std::string::npos);
    std::string body;
    ASSERT_TRUE(poll.ReadUntil(body, id)) << body;
    EXPECT_TRUE(poll.ReadToEnd(body));

    // Another device takes the bridge over while this one waits: the waiting poll is told.
    poll.Request("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=25", auth_);
    self.Request("GET", "/api/device/v1/self", auth_);
    EXPECT_NE(self.ReadAnswer().find("\"current\":true"), std::string::npos);
    // The takeover goes through Do and not through srv, but both act on the same bridge_, so the
    // poll waiting on srv is woken.
    ASSERT_EQ(Register(Bearer(PairedToken())).status, 200);
    auto head = poll.ReadHead();
    // A 409 is still possible this late because nothing of the 200 answer has been sent; LongPoll
    // replaces it with the problem.
    ASSERT_NE(head.find(" 409 "), std::string::npos) << head;
    std::string problem;
    ASSERT_TRUE(poll.ReadToEnd(problem));
    EXPECT_EQ(Json::parse(problem)["detail"], "config: conflict: il dispositivo non è il ponte fiscale attivo");
  }
  srv.Shutdown(WithTimeout(Context::Background(), 10s).first);
}

// A device that unpairs while holding a job gives it back at once, and stops being the bridge.
TEST_P(RealBridge, UnpairingReleasesTheDevicesJobs) {
  ASSERT_EQ(Register(auth_).status, 200);
  const auto id = EnqueueIssue("fiscal_p3");
  // This poll is also the step that leases the job to the device, so the unpairing has something
  // to give back.
  ASSERT_EQ(Json::parse(Do("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=0", auth_).body)["jobs"].size(), 1u);
  EXPECT_EQ(Row(id).Status, "leased");
  ASSERT_EQ(Do("DELETE", "/api/device/v1/self", auth_).status, 204);
  auto row = Row(id);
  EXPECT_EQ(row.Status, "queued");
  // Giving the job back keeps the attempt count, which is why the next device receives it as
  // attempt 2.
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_THROW(store::GetActiveFiscalBridge(ctx_, db(), est_), std::exception);

  auto next = Bearer(PairedToken());
  ASSERT_EQ(Register(next).status, 200);
  auto jobs = Json::parse(Do("GET", "/api/device/v1/fiscal-bridge/jobs?max=10&wait=0", next).body)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["attempt"], 2);
}

// Runs each test above once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, RealBridge, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::device
