/*
 * Runs the webhook deliverer against a test database and checks what it posts, what it records and
 * when it tries again. A test seals an endpoint's secrets with Hook, queues events with Queue,
 * which puts them through the real outbox and dispatcher, then calls DeliverDue or AttemptNow and
 * reads the rows back. Tests about the wire use a real HTTP server on a loopback port, while tests
 * about counting and outcomes use a fake client that answers in process. Time comes from the
 * fixture's clock, so leases, retry delays and expiries pass when a test moves that clock. The
 * endpoint has to exist before its event is queued, because dispatching is what creates the
 * delivery rows.
 */
#include "domain/event/deliverer.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "domain/event/dispatcher.h"
#include "domain/event/fake_http_client_testing.h"
#include "domain/event/fixture_testing.h"
#include "domain/event/loopback_testing.h"
#include "domain/event/outbox.h"
#include "domain/event/webhook.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

using namespace std::chrono_literals;
using testing::kT0;

// One request as it came off the socket. Header names keep the case they were sent in, so lookups
// must match it exactly. All three fields stay empty when the peer closes before the head is
// complete.
struct Received {
  std::string line;  // "POST /hook HTTP/1.1"
  std::map<std::string, std::string> headers;
  std::string body;
};

// Each line in extra_headers must bring its own CRLF, since the format adds just the blank line
// that ends the head. Content-Length is counted from body, and "Connection: close" matches Serve,
// which closes the socket after one answer.
std::string Answer(int status, std::string_view body = "", std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

// An HTTP receiver on a loopback port: serves connections one after the other until it is
// destroyed, keeps every request and answers with answer(number of the request).
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::function<std::string(int)> answer) : answer_(std::move(answer)) {
    auto l = testing::ListenLoopback();
    listener_ = l.fd;
    port_ = l.port;
    // Started in the constructor's body, when all members, also those declared after answer_, are
    // ready for Serve to use.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackReceiver() {
    // The order matters: the flag ends the loop, the join waits for a request still being served,
    // and the listener is closed last so that Serve never polls a descriptor that is already
    // closed.
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string URL(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}/hook", host, port_);
  }
  // Returns a copy taken under the lock, so a test can look through it while the thread goes on
  // serving.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      // The 20 ms timeout lets an idle server notice stop_; a blocking accept would keep the
      // destructor waiting in join for a connection that never comes.
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      auto req = Read(c);
      int n;
      {
        std::lock_guard lock(mu_);
        // Stored before the answer is written, so once a client has its response the request
        // already shows in Requests().
        requests_.push_back(req);
        n = static_cast<int>(requests_.size());
      }
      // Called outside the lock, so an answer function may take its time or call Requests()
      // without a deadlock. n counts from 1.
      auto out = answer_(n);
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  // Reads until the head and as many body bytes as Content-Length announces have arrived, or until
  // the peer closes or the read fails. The body can come in later packets than the head, so a
  // single read would not do.
  static Received Read(int c) {
    std::string got;
    char buf[8192];
    std::size_t head_end = std::string::npos, want = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        // Lower-casing keeps positions unchanged, so the offset found here also fits got. The 16
        // is the length of "content-length: ", and stoul stops at the CR after the digits. Without
        // the header want stays 0 and the request ends with its head.
        auto cl = ToLowerASCII(got.substr(0, head_end)).find("content-length: ");
        want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      }
      if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
      auto n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    Received r;
    if (head_end == std::string::npos) return r;
    auto head = got.substr(0, head_end);
    r.body = got.substr(head_end + 4);
    std::size_t at = head.find("\r\n");
    r.line = head.substr(0, at);
    // at stands on the CRLF that ends the previous line, so each field starts two characters after
    // it. The last field has no CRLF behind it, because head was cut before the blank line, and
    // therefore runs to the end of the string.
    while (at != std::string::npos) {
      auto next = head.find("\r\n", at + 2);
      auto field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (auto colon = field.find(": "); colon != std::string::npos) {
        // A header sent twice keeps its last value.
        r.headers[field.substr(0, colon)] = field.substr(colon + 2);
      }
      at = next;
    }
    return r;
  }

  std::function<std::string(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::vector<Received> requests_;
  std::thread thread_;
};

// Computes the expected signature independently of the deliverer: HMAC-SHA256 gives 32 bytes,
// written as 64 lower-case hex digits.
std::string HexHMAC(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

class DelivererTest : public testing::DBTest {
 protected:
  // An endpoint with a sealed current secret and, when given, a previous one valid until until.
  store::WebhookEndpoint Hook(const std::string& url, bool active = true,
                              std::optional<std::pair<std::string, Instant>> previous = std::nullopt) {
    auto ep = Endpoint(est_, {"*"}, active, url);
    // Each secret is sealed together with a text of its own, the endpoint's ID for the current one
    // and the ID plus ":previous" for the older one. This is why Endpoint must have assigned the
    // ID first.
    ep.Secret = keys_.Encrypt(kSecret, ep.ID);
    if (previous) {
      ep.PreviousSecret = keys_.Encrypt(previous->first, ep.ID + ":previous");
      ep.PreviousSecretExpiresAt = previous->second;
    }
    store::UpdateWebhookEndpoint(ctx_, db(), store::EstablishmentScope(est_, org_), ep,
                                 {"secret", "previous_secret", "previous_secret_expires_at"});
    return ep;
  }

  // Writes an event and dispatches it: one delivery per active endpoint, due now.
  Event Queue(std::string_view type = "booking.created") {
    // The filter "*" set by Hook lets any event type through. The dispatcher stamps the deliveries
    // with the clock's present time, so DeliverDue can claim them without the clock being moved.
    auto e = outbox_.Write(ctx_, db(), type, est_, 1, nlohmann::json{{"booking_id", "b1"}});
    Dispatcher(db(), clock_, {}, nullptr, log_).DispatchPending(ctx_);
    return e;
  }

  // A test delivery as the endpoint service makes one: its event born dispatched, no next attempt.
  store::WebhookDelivery TestDelivery(const store::WebhookEndpoint& ep) {
    // Inserts the rows directly because the dispatcher creates deliveries for active endpoints,
    // and a paused one would get none. Having DispatchedAt set from the start also keeps the
    // dispatcher from taking up the event.
    auto now = clock_->Now();
    store::OutboxEvent row{store::NewID(), est_, "webhook.test", store::JSON(R"({"message":"prova"})"), 1, now, now,
                           now, false};
    store::InsertOutboxEvent(ctx_, db(), row);
    store::WebhookDelivery d{.ID = store::NewID(), .EndpointID = ep.ID, .EventID = row.ID, .CreatedAt = now,
                             .UpdatedAt = now};
    store::InsertWebhookDelivery(ctx_, db(), d);
    return d;
  }

  // Reads one page of at most 200 rows, which is enough for the 38 deliveries of the largest test.
  std::vector<store::WebhookDelivery> Deliveries(const store::WebhookEndpoint& ep) {
    auto items = store::ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "", 200, "").Items;
    std::reverse(items.begin(), items.end());  // oldest first
    return items;
  }
  store::WebhookDelivery Only(const store::WebhookEndpoint& ep) {
    auto ds = Deliveries(ep);
    // EXPECT instead of ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns one. The empty delivery below avoids indexing an empty
    // vector after the failure is reported.
    EXPECT_EQ(ds.size(), 1u);
    return ds.empty() ? store::WebhookDelivery{} : ds[0];
  }
  std::vector<store::WebhookDeliveryAttempt> Attempts(const store::WebhookDelivery& d) {
    return store::ListWebhookDeliveryAttempts(ctx_, db(), store::EstablishmentScope(est_, org_), 200, d.ID, "")
        .Items;
  }
  // The endpoint returned by Hook is a snapshot from before any attempt, so counters and the
  // active flag have to be read again.
  store::WebhookEndpoint Reload(const store::WebhookEndpoint& ep) {
    return store::GetWebhookEndpointByID(ctx_, db(), ep.ID);
  }

  // A null client makes NewDeliverer build its real one. Each deliverer made here shares the
  // fixture's database, clock and keys, so a second one carries on from the rows the first has
  // left.
  std::shared_ptr<Deliverer> New(std::shared_ptr<HTTPClient> client, DelivererOptions opts = {}) {
    return NewDeliverer(db(), clock_, keys_, std::move(client), std::make_shared<audit::Writer>(clock_), log_, opts);
  }
  std::shared_ptr<Deliverer> NewWithOwnClient(bool allow_private) {
    return New(nullptr, {.Egress = {.AllowPrivate = allow_private}});
  }

  static constexpr std::string_view kSecret = "vmwhs_current";
  // The same ring seals the secrets in Hook and is given to the deliverer in New; with another key
  // the attempts could not open them.
  crypto::KeyRing keys_ = crypto::NewKeyRing({std::string(32, 'k')});
  Outbox outbox_{clock_};
  std::shared_ptr<FakeHTTPClient> fake_ = std::make_shared<FakeHTTPClient>();
};

TEST_P(DelivererTest, SignedPostToALoopbackReceiver) {
  LoopbackReceiver r([](int) { return Answer(200, "thanks"); });
  auto ep = Hook(r.URL(), true, std::pair{std::string("vmwhs_previous"), kT0 + 1h});
  auto e = Queue();
  // Sets the attempt apart from the queueing, so that a recorded time of kT0 + 1.5 s can't be the
  // creation time taken by mistake.
  clock_->Advance(1500ms);
  EXPECT_EQ(NewWithOwnClient(true)->DeliverDue(ctx_, 100), 1);

  auto reqs = r.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  auto d = Only(ep);
  EXPECT_EQ(req.line, "POST /hook HTTP/1.1");
  auto t = std::to_string(UnixSeconds(kT0 + 1500ms));
  EXPECT_EQ(req.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.at("User-Agent"), "Velmora-Webhooks/1");
  EXPECT_EQ(req.headers.at("Velmora-Event-Id"), e.ID);
  EXPECT_EQ(req.headers.at("Velmora-Event-Type"), "booking.created");
  EXPECT_EQ(req.headers.at("Velmora-Delivery-Id"), d.ID);
  EXPECT_EQ(req.headers.at("Velmora-Timestamp"), t);
  // Both secrets sign "<t>.<body>" while the rotation's grace lasts.
  EXPECT_EQ(req.headers.at("Velmora-Signature"), "t=" + t + ",v1=" + HexHMAC(kSecret, t + "." + req.body) +
                                                     ",v1=" + HexHMAC("vmwhs_previous", t + "." + req.body));
  // Event IDs carry a four-character prefix before the row ID, which substr(4) removes. The posted
  // body must equal the envelope built from the stored row byte for byte, since the signature
  // covers those bytes.
  EXPECT_EQ(req.body, EnvelopeJSON(EventFromRow(store::GetOutboxEvent(ctx_, db(), e.ID.substr(4)))));
  EXPECT_EQ(nlohmann::json::parse(req.body).at("data"), (nlohmann::json{{"booking_id", "b1"}}));

  EXPECT_EQ(d.DeliveredAt, kT0 + 1500ms);
  EXPECT_FALSE(d.FailedAt || d.NextAttemptAt || d.LastError);
  EXPECT_EQ(d.Attempt, 1);
  EXPECT_EQ(d.StatusCode, 200);
  EXPECT_EQ(d.ResponseExcerpt, "thanks");
  auto attempts = Attempts(d);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].Attempt, 1);
  EXPECT_EQ(attempts[0].StatusCode, 200);
  EXPECT_EQ(attempts[0].EndpointID, ep.ID);
  EXPECT_EQ(attempts[0].EstablishmentID, est_);
  EXPECT_EQ(attempts[0].AttemptedAt, kT0 + 1500ms);
  EXPECT_FALSE(attempts[0].Error);
  EXPECT_EQ(Reload(ep).LastDeliveryAt, kT0 + 1500ms);

  // Once the grace is over only the current secret signs.
  clock_->Set(kT0 + 2h);
  Queue();
  EXPECT_EQ(NewWithOwnClient(true)->DeliverDue(ctx_, 100), 1);
  ASSERT_EQ(r.Requests().size(), 2u);
  auto second = r.Requests()[1];
  auto t2 = std::to_string(UnixSeconds(kT0 + 2h));
  EXPECT_EQ(second.headers.at("Velmora-Signature"), "t=" + t2 + ",v1=" + HexHMAC(kSecret, t2 + "." + second.body));
}

TEST_P(DelivererTest, RetriesDoublingUpToSixHoursAndGivesUpAfterADay) {
  LoopbackReceiver r([](int) { return Answer(500, "down"); });
  auto ep = Hook(r.URL());
  Queue();
  // The loop may make up to 30 attempts, so the failure limit is raised well above that to keep
  // disabling out of this test.
  auto deliverer = New(nullptr, {.MaxFailures = 1000, .Egress = {.AllowPrivate = true}});
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(deliverer->DeliverDue(ctx_, 100), 1) << i;
    auto d = Only(ep);
    EXPECT_EQ(d.Attempt, i + 1);
    EXPECT_EQ(d.StatusCode, 500);
    EXPECT_EQ(d.LastError, "unexpected status 500");
    EXPECT_EQ(d.ResponseExcerpt, "down");
    if (d.FailedAt) {
      EXPECT_GE(*d.FailedAt, kT0 + 24h);
      EXPECT_FALSE(d.NextAttemptAt);
      break;
    }
    ASSERT_TRUE(d.NextAttemptAt);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*d.NextAttemptAt - clock_->Now()));
    // Checks both sides of the due time: one second early nothing is claimed, and at the exact
    // instant the next round of the loop must claim the delivery.
    clock_->Set(*d.NextAttemptAt - 1s);
    EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 0);  // not due yet
    clock_->Set(*d.NextAttemptAt);
  }
  // The tenth delay is 30 s x 2^9 = 15360 s; the eleventh would be 30720 s and is cut to 21600 s.
  // The thirteenth attempt runs 73890 s (about 20.5 h) after creation and is still given a delay.
  // The fourteenth runs at 95490 s (about 26.5 h), past the 86400 s of a day, and fails for good.
  std::vector<std::chrono::seconds> want{30s,   60s,   120s,  240s,  480s,  960s,  1920s,
                                         3840s, 7680s, 15360s, 21600s, 21600s, 21600s};
  EXPECT_EQ(delays, want);
  auto d = Only(ep);
  EXPECT_TRUE(d.FailedAt);
  // One more than the delays, as the final failure is followed by none.
  EXPECT_EQ(Attempts(d).size(), want.size() + 1);
  EXPECT_EQ(r.Requests().size(), want.size() + 1);
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 0);
  // 2^999999 fits no integer type, so the cap has to hold without the doubling being computed in
  // full.
  EXPECT_EQ(RetryDelay(1000000), 6h);
}

TEST_P(DelivererTest, RedirectsAreNotFollowed) {
  // The redirect's target, which must stay unvisited. It is declared first because the other
  // receiver's answer refers to it, and locals are destroyed in reverse order.
  LoopbackReceiver r([](int) { return std::string(); });
  LoopbackReceiver redirecting([&](int) { return Answer(302, "", "Location: " + r.URL() + "\r\n"); });
  auto ep = Hook(redirecting.URL());
  Queue();
  EXPECT_EQ(NewWithOwnClient(true)->DeliverDue(ctx_, 100), 1);
  EXPECT_EQ(redirecting.Requests().size(), 1u);
  EXPECT_TRUE(r.Requests().empty());
  auto d = Only(ep);
  // A redirect counts as an ordinary failed post, with its status kept and the first retry after
  // 30 s.
  EXPECT_EQ(d.StatusCode, 302);
  EXPECT_EQ(d.LastError, "unexpected status 302");
  EXPECT_EQ(d.NextAttemptAt, kT0 + 30s);
}

TEST_P(DelivererTest, EgressPolicyRefusesLoopbackUnlessPrivateIsAllowed) {
  LoopbackReceiver r([](int) { return Answer(200); });
  // One endpoint names the address and the other a host that resolves to it, so checking the URL's
  // text for an IP address would not be enough to refuse both.
  auto by_ip = Hook(r.URL());
  auto by_name = Hook(r.URL("localhost"));
  Queue();
  // Refused attempts are still counted as attempted, hence 2.
  EXPECT_EQ(NewWithOwnClient(false)->DeliverDue(ctx_, 100), 2);
  EXPECT_TRUE(r.Requests().empty());
  for (const auto& ep : {by_ip, by_name}) {
    auto d = Only(ep);
    ASSERT_TRUE(d.LastError);
    EXPECT_NE(d.LastError->find("destination address refused"), std::string::npos) << *d.LastError;
    // No connection means no HTTP status, yet the refusal is retried and raises the endpoint's
    // failure count like any failed post.
    EXPECT_FALSE(d.StatusCode);
    EXPECT_EQ(d.NextAttemptAt, kT0 + 30s);
    EXPECT_EQ(Reload(ep).ConsecutiveFailures, 1);
  }
}

TEST_P(DelivererTest, DisablesAfterTwentyConsecutiveFailuresWithTheHook) {
  auto ep = Hook("https://hooks.example/in");
  int answered = 0;
  fake_->Answer = [&](const HTTPPost&) {
    ++answered;
    // Posts 1 to 17 fail, the 18th succeeds and posts 19 to 38 fail, so the twentieth failure in a
    // row is the 38th post. Without the reset the limit would be reached at the 20th.
    return HTTPResponse{.Status = answered == 18 ? 204 : 503};  // the 18th resets the count
  };
  for (int i = 0; i < 38; ++i) Queue();
  auto deliverer = New(fake_);
  std::vector<std::tuple<std::string, std::int64_t, Instant, bool>> hooked;
  deliverer->OnEndpointDisabled([&](const Context&, store::Querier& tx, const store::WebhookEndpoint& before,
                                    std::int64_t failures, Instant at) {
    // Reads the endpoint through tx, because the disabling isn't committed yet when the hook runs.
    // The false expected below shows that it was written beforehand.
    hooked.emplace_back(before.ID, failures, at, store::GetWebhookEndpointByID(ctx_, tx, before.ID).Active);
  });
  // Stops one post short of the limit: 37 posts leave 19 failures since the success.
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 37), 37);
  EXPECT_TRUE(hooked.empty());
  EXPECT_EQ(Reload(ep).ConsecutiveFailures, 19);
  EXPECT_TRUE(Reload(ep).Active);

  clock_->Advance(5s);
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 1);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], std::make_tuple(ep.ID, std::int64_t{20}, kT0 + 5s, false));
  auto got = Reload(ep);
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.DisabledAt, kT0 + 5s);
  EXPECT_EQ(got.DisabledReason, "disabled after 20 consecutive failed deliveries");
  EXPECT_TRUE(log_sink_->Has("webhook endpoint disabled"));
  auto audit = db().QueryOne(ctx_, "SELECT actor_type, action, entity_id FROM audit_log WHERE entity_type = $1",
                             {"webhook_endpoint"});
  EXPECT_EQ(audit.Get<std::string>(0), "system");
  EXPECT_EQ(audit.Get<std::string>(1), "webhook.disabled");
  EXPECT_EQ(audit.Get<std::string>(2), ep.ID);

  // The retries of a disabled endpoint are not posted; they wait until they give up.
  auto posts = fake_->Posts().size();
  // The clock now stands at kT0 + 35 s. The 36 early failures were due again at 30 s and the last
  // one, which failed at 5 s, is due at exactly 35 s, which makes 37.
  clock_->Advance(30s);
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 37);  // one was delivered
  EXPECT_EQ(fake_->Posts().size(), posts);
  auto waiting = Deliveries(ep)[0];
  EXPECT_EQ(waiting.LastError, "endpoint inactive");
  // Finding the endpoint inactive sets the error and a new due time but doesn't count as an
  // attempt, so the number stays at that of the one real post.
  EXPECT_EQ(waiting.Attempt, 1);
  EXPECT_TRUE(waiting.NextAttemptAt && !waiting.FailedAt);
  // Past the 24 h maximum age, so the waiting deliveries now fail for good instead of being put
  // off again.
  clock_->Set(kT0 + 25h);
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 37);
  for (const auto& d : Deliveries(ep)) EXPECT_TRUE(d.DeliveredAt || d.FailedAt);
}

TEST_P(DelivererTest, AHookErrorRollsTheDisablingBack) {
  auto ep = Hook("https://hooks.example/in");
  fake_->Answer = [](const HTTPPost&) { return HTTPResponse{.Status = 500}; };
  // One event more than the limit of 20, so that a delivery is left over for the second call after
  // the hook has thrown.
  for (int i = 0; i < 21; ++i) Queue();
  auto deliverer = New(fake_);
  std::vector<std::int64_t> counts;
  deliverer->OnEndpointDisabled([&](const Context&, store::Querier& tx, const store::WebhookEndpoint&,
                                    std::int64_t failures, Instant) {
    counts.push_back(failures);
    EXPECT_FALSE(store::GetWebhookEndpointByID(ctx_, tx, ep.ID).Active);  // written before the hook
    throw errors::Error("notify: webhook disabled: down");
  });
  try {
    // The hook's error leaves DeliverDue at the 20th post, and the 21st delivery is not attempted
    // in this call.
    deliverer->DeliverDue(ctx_, 100);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "notify: webhook disabled: down");
  }
  auto got = Reload(ep);
  EXPECT_TRUE(got.Active);
  EXPECT_FALSE(got.DisabledAt);
  EXPECT_EQ(got.DisabledReason, "");
  EXPECT_EQ(got.ConsecutiveFailures, 20);  // the attempt itself stays recorded
  // The audit entry must not outlive the disabling it describes.
  EXPECT_FALSE(db().QueryRow(ctx_, "SELECT 1 FROM audit_log WHERE entity_id = $1", {ep.ID}));
  // The next failure tries again.
  deliverer->OnEndpointDisabled(nullptr);
  // The clock hasn't moved, so the 20 failed deliveries wait for their retry and just the 21st is
  // due. Its failure makes the count 21, which means the limit has to be tested as "at least", not
  // "equal to". An empty hook doesn't stop the disabling.
  EXPECT_EQ(deliverer->DeliverDue(ctx_, 100), 1);
  EXPECT_FALSE(Reload(ep).Active);
  EXPECT_EQ(Reload(ep).DisabledReason, "disabled after 21 consecutive failed deliveries");
  EXPECT_EQ(counts, std::vector<std::int64_t>{20});
}

TEST_P(DelivererTest, AttemptNowPostsTestEventsOnceEvenToPausedEndpoints) {
  auto paused = Hook("https://hooks.example/in", false);
  fake_->Answer = [](const HTTPPost&) { return HTTPResponse{.Status = 500, .Body = "no"}; };
  auto deliverer = New(fake_);
  auto d = TestDelivery(paused);
  deliverer->AttemptNow(ctx_, d.ID);  // a failed post is not an error
  ASSERT_EQ(fake_->Posts().size(), 1u);
  auto got = Only(paused);
  // The delivery's age is zero here, so it is the event type and not the maximum age that ends it
  // after one attempt.
  EXPECT_EQ(got.FailedAt, kT0);  // never retried
  EXPECT_FALSE(got.NextAttemptAt);
  EXPECT_EQ(got.LastError, "unexpected status 500");
  EXPECT_EQ(got.Attempt, 1);

  auto not_pending = [&](const std::string& id) {
    try {
      deliverer->AttemptNow(ctx_, id);
      ADD_FAILURE() << id;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrDeliveryNotPending));
      EXPECT_EQ(e.Text(), "event: webhook delivery is not pending");
    }
  };
  not_pending(d.ID);           // finished
  not_pending(store::NewID());  // unknown
  // An ID that isn't well formed must give the same error as an unknown one, not a store error.
  not_pending("garbage");
  auto held = TestDelivery(paused);
  // Takes the claim a running attempt would hold. The lease of 50 s is 2 x 10 s + 30 s, the value
  // for the default timeout.
  ASSERT_TRUE(store::ClaimPendingWebhookDelivery(ctx_, db(), held.ID, kT0, kT0 + 50s));
  not_pending(held.ID);  // a running attempt holds it
  EXPECT_EQ(fake_->Posts().size(), 1u);

  fake_->Answer = [](const HTTPPost&) { return HTTPResponse{.Status = 200}; };
  auto ok = TestDelivery(paused);
  deliverer->AttemptNow(ctx_, ok.ID);
  // Fetched by ID because the endpoint has three deliveries by now and Only expects exactly one.
  EXPECT_EQ(store::GetWebhookDelivery(ctx_, db(), ok.ID).DeliveredAt, kT0);
  // Looks the header up by position, so this check also depends on the order in which the
  // deliverer adds its headers.
  EXPECT_EQ(fake_->Posts().back().Headers[3], (std::pair<std::string, std::string>{"Velmora-Event-Type", "webhook.test"}));
}

TEST_P(DelivererTest, OversizedPayloadsFailAtOnceAndExcerptsStayShortValidText) {
  auto ep = Hook("https://hooks.example/in");
  // The invalid first byte, 1022 letters and the two bytes of è make 1025 bytes, so a cut of the
  // raw answer at 1024 would split the è. Dropping the invalid byte first leaves exactly 1024
  // bytes with the è whole, which is the excerpt expected below.
  std::string answer = "\xff" + std::string(1022, 'a') + "\xc3\xa8" + std::string(100, 'b');  // è straddles 1 KiB
  fake_->Answer = [&](const HTTPPost&) { return HTTPResponse{.Status = 400, .Body = answer}; };
  Queue();
  New(fake_)->DeliverDue(ctx_, 100);
  auto d = Only(ep);
  EXPECT_EQ(d.ResponseExcerpt, std::string(1022, 'a') + "\xc3\xa8");
  EXPECT_EQ(Attempts(d)[0].ResponseExcerpt, d.ResponseExcerpt);

  auto small = New(fake_, {.MaxPayload = 64});
  auto big = outbox_.Write(ctx_, db(), "booking.created", est_, 1, nlohmann::json{{"note", std::string(100, 'x')}});
  Dispatcher(db(), clock_, {}, nullptr, log_).DispatchPending(ctx_);
  auto posts = fake_->Posts().size();
  // The first delivery's retry is due at kT0 + 30 s and the clock still shows kT0, so the one
  // claimed is the oversized one. It counts as attempted although nothing is posted.
  EXPECT_EQ(small->DeliverDue(ctx_, 100), 1);
  EXPECT_EQ(fake_->Posts().size(), posts);
  auto failed = Deliveries(ep).back();
  EXPECT_EQ(failed.EventID, big.ID.substr(4));
  EXPECT_EQ(failed.LastError, "payload too large");
  // Failed for good on the first try, as the stored event would be just as large on a retry.
  EXPECT_EQ(failed.FailedAt, kT0);
  EXPECT_EQ(Reload(ep).ConsecutiveFailures, 1);  // only the post that was made counts
}

// Each TEST_P above runs once for every database dialect that TestDialects lists.
INSTANTIATE_TEST_SUITE_P(Dialects, DelivererTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::event
