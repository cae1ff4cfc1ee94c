/*
 * Runs a blocking HTTP server on a loopback port and keeps sessions, intents, charges and refunds
 * as JSON objects in memory. One thread accepts connections and gives each its own thread, which
 * records a request, applies the first matching fault and otherwise routes it by method and path
 * to create, read or change an object. Test code works on the same objects directly: it moves
 * their states and turns them into signed events. One mutex guards the objects, keys, faults,
 * stored answers and recorded requests, so both sides may run at once. An object must be created
 * over HTTP before a test can move it, and an intent must have succeeded before it can be
 * refunded.
 */
#pragma once
// For tests: a stand-in for the card-payment provider, our own HTTP server on 127.0.0.1 that
// answers every call the driver makes (bearer keys, form bodies, Idempotency-Key replay and
// conflict, the checkout expiry window), records the requests, injects failures, moves
// payments on command and writes signed notifications about them.
//
//   stripe::testing::StandIn provider(clock);
//   auto driver = stripe::Driver::New({.BaseURL = provider.URL(), .Clock = clock});
//   auto r = driver->CreatePayment(ctx, req);          // req.Credentials = provider.Credentials()
//   provider.Pay(r.ProviderRef);
//   auto n = provider.Notify("checkout.session.completed", r.ProviderRef);
//   provider.Deliver(webhook_url, n);                 // or driver->ParseWebhook(ctx, n.Request(), creds)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/http_request.h"
#include "core/time.h"
#include "crypto/hash.h"
#include "domain/event/http_client.h"

namespace velmora::stripe::testing {

// The constructor registers this key, and Respond compares it with the text after "Bearer ".
inline constexpr std::string_view kSecretKey = "sk_test_standin000000000000";
// Notify and Stale sign with this secret, so a receiver has to be configured with the same one to
// accept them.
inline constexpr std::string_view kWebhookSecret = "whsec_standin_0000000000";

// One request as the stand-in received it.
struct Recorded {
  std::string Method;
  // The request target up to "?", not percent-decoded. Fault prefixes and routes are compared with
  // exactly this text.
  std::string Path;
  // A header name that occurs twice keeps its last value.
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  // Parsed from the body whatever its content type. A name sent twice keeps the last value.
  std::map<std::string, std::string> Form;     // decoded names: "metadata[booking_id]"
  std::vector<std::string> Expand;             // the query's "expand[]" values

  // The name must already be in lower case. An absent header and an empty one both give "".
  std::string Header(const std::string& lower_name) const {
    auto it = Headers.find(lower_name);
    return it == Headers.end() ? "" : it->second;
  }
  // Gives "" for an absent field as well as an empty one; Has tells the two apart.
  std::string Param(const std::string& name) const {
    auto it = Form.find(name);
    return it == Form.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return Form.contains(name); }
  // The entries "<prefix>[key]" as key → value ("metadata", "payment_intent_data[metadata]").
  std::map<std::string, std::string> Map(const std::string& prefix) const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : Form) {
      // With prefix "metadata", the 20 characters of "metadata[booking_id]" give substr(9, 10),
      // which is "booking_id". An empty key such as "metadata[]" fails the length test, and a
      // further "[" after the first marks a deeper level, which is left out.
      if (k.size() > prefix.size() + 2 && k.starts_with(prefix + "[") && k.ends_with("]") &&
          k.find('[', prefix.size() + 1) == std::string::npos) {
        out[k.substr(prefix.size() + 1, k.size() - prefix.size() - 2)] = v;
      }
    }
    return out;
  }
};

// A signed notification, as the provider would post it.
struct Notification {
  std::string EventID;
  std::string Type;
  std::string Body;
  std::string Signature;  // the "Stripe-Signature" header

  // Builds the request in memory, so a parser can be tried without a socket. Body has to stay byte
  // for byte what was signed, or the signature no longer matches.
  HTTPRequestView Request() const {
    HTTPRequestView r;
    r.method = "POST";
    r.path = "/webhooks/payments";
    r.headers = {{"Content-Type", "application/json"}, {"Stripe-Signature", Signature}};
    r.body = Body;
    return r;
  }
};

// What GET /v1/account reports for a key. An empty name is left out of the answer instead of being
// sent as "".
struct Account {
  std::string ID = "acct_standin";
  std::string DisplayName;
  std::string BusinessName;
};

class StandIn {
 public:
  // Port 0 lets the system choose a free port, so several instances can run side by side. The
  // acceptor is already listening once it is constructed, so URL() can be used as soon as the
  // constructor returns.
  explicit StandIn(std::shared_ptr<clock::Clock> clk = clock::System())
      : clock_(std::move(clk)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Written without the lock because no other thread exists yet; the accept thread must start
    // last.
    keys_[std::string(kSecretKey)] = Account{.ID = "acct_standin", .DisplayName = "Stand-in beach"};
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: the flag is set first, then the accept thread is woken and joined so that
  // no connection can be added, then the sockets are shut down, and only then are the connection
  // threads joined.
  ~StandIn() {
    stopping_ = true;
    {
      boost::system::error_code ec;
      // The accept thread sits in a blocking accept. A throwaway connection makes that call
      // return, after which the loop sees stopping_ and ends.
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      accept_.join();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& s : open_) {
        // open_ also holds sockets whose connection has already ended. The error code absorbs the
        // failed shutdown of those, where the throwing overload would escape the destructor.
        boost::system::error_code ec;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
      // The threads are moved out so that they can be joined without mu_. A connection thread may
      // still need mu_ to finish its request, and joining it under the lock would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // The running threads hold a pointer to this object, so it must stay at one address. Deleting
  // the copies also rules out moves.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Credentials the stand-in accepts: its test key and its signing secret.
  static std::map<std::string, std::string> Credentials() {
    return {{"secret_key", std::string(kSecretKey)}, {"webhook_secret", std::string(kWebhookSecret)}};
  }
  // Replaces the account if the key is already known. Keys do not divide the objects: each
  // accepted key sees the same sessions, intents and refunds, and only the account answer and the
  // idempotency slot depend on it.
  void AddKey(const std::string& key, Account a) {
    std::lock_guard lock(mu_);
    keys_[key] = std::move(a);
  }

  // ---- failures, each for the next `times` requests whose path starts with path_prefix ----
  void Refuse(int status, std::string type, std::string code = "", std::string path_prefix = "", int times = 1) {
    // An empty prefix matches every path. The refused request is recorded but not carried out, so
    // no object changes.
    Push(Fault{.kind = Fault::Status, .status = status, .type = std::move(type), .code = std::move(code),
               .prefix = std::move(path_prefix), .times = times});
  }
  // Answers 401 even to a registered key, because faults are applied before the key is looked up.
  void Unauthorized(std::string path_prefix = "", int times = 1) {
    Refuse(401, "invalid_request_error", "", std::move(path_prefix), times);
  }
  void CardDeclined(std::string code = "card_declined", std::string path_prefix = "", int times = 1) {
    Refuse(402, "card_error", std::move(code), std::move(path_prefix), times);
  }
  void RateLimit(std::string path_prefix = "", int times = 1) { Refuse(429, "rate_limit_error", "rate_limit", std::move(path_prefix), times); }
  // An injected error bypasses Respond and is not stored under the idempotency key, so a retry
  // with the same key is carried out as if it were the first.
  void ServerError(int status = 500, std::string path_prefix = "", int times = 1) {
    Refuse(status, "api_error", "", std::move(path_prefix), times);
  }
  // Holds the answer back (past the driver's 20 s time-out, or less for a shorter client).
  void Delay(std::chrono::milliseconds d, std::string path_prefix = "", int times = 1) {
    // The request is still carried out once the wait is over, even if the client has given up by
    // then.
    Push(Fault{.kind = Fault::Delay, .delay = d, .prefix = std::move(path_prefix), .times = times});
  }
  // Drops the connection with a reset instead of answering.
  void Reset(std::string path_prefix = "", int times = 1) {
    // Nothing is carried out, so a retry meets unchanged objects.
    Push(Fault{.kind = Fault::Reset, .prefix = std::move(path_prefix), .times = times});
  }
  // Does what was asked, then drops the connection with a reset: the answer is lost.
  void LoseAnswer(std::string path_prefix = "", int times = 1) {
    // A POST with an Idempotency-Key leaves its stored answer behind, so a retry with the same key
    // gets that answer marked as replayed and creates no second object.
    Push(Fault{.kind = Fault::Lose, .prefix = std::move(path_prefix), .times = times});
  }

  // ---- what was asked ----
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Recorded> RequestsTo(const std::string& method, const std::string& path) const {
    std::vector<Recorded> out;
    // Works on the snapshot Requests() takes, so it needs no lock of its own. The path must match
    // in full and without a query.
    for (auto& r : Requests()) {
      if (r.Method == method && r.Path == path) out.push_back(r);
    }
    return out;
  }
  // Forgets the recorded requests only; waiting faults, stored answers and objects remain.
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // ---- objects (copies of the provider's view) ----
  nlohmann::json Object(const std::string& id) {
    // The copy includes the internal "_" members that HTTP answers leave out. Looking up an open
    // session past its expires_at marks it expired first.
    std::lock_guard lock(mu_);
    auto* o = Find(id);
    if (!o) throw std::runtime_error("stand-in: no object " + id);
    return *o;
  }

  // ---- moving payments on command ----
  // A session paid at once, or an intent that succeeds; a charge is recorded.
  void Pay(const std::string& ref) {
    std::lock_guard lock(mu_);
    if (ref.starts_with("cs_")) {
      auto& cs = Must(ref);
      ExpireIfDue(cs);
      if (cs["status"] != "open") throw std::runtime_error("stand-in: session " + ref + " is " + cs["status"].get<std::string>());
      // A session gets its intent on the first payment attempt. The references cs and pi stay
      // valid while Succeed adds a charge, because inserting into a std::map moves no element.
      auto& pi = IntentOfSession(cs);
      Succeed(pi);
      cs["status"] = "complete";
      cs["payment_status"] = "paid";
    } else {
      auto& pi = Must(ref);
      // An intent in "processing" or "requires_payment_method" can still be paid; the two final
      // states cannot.
      if (pi["status"] == "succeeded" || pi["status"] == "canceled") throw std::runtime_error("stand-in: intent " + ref + " is final");
      Succeed(pi);
    }
  }
  // A session completed with a delayed method: unpaid until Settle or FailPayment.
  void PayLater(const std::string& cs_ref) {
    std::lock_guard lock(mu_);
    auto& cs = Must(cs_ref);
    ExpireIfDue(cs);
    if (cs["status"] != "open") throw std::runtime_error("stand-in: session " + cs_ref + " is not open");
    // The intent stops at "processing" and has no charge yet, so a refund is refused until Settle
    // lets it succeed.
    auto& pi = IntentOfSession(cs);
    pi["status"] = "processing";
    cs["status"] = "complete";
    cs["payment_status"] = "unpaid";
  }
  // A delayed session payment arrives, or a pending refund goes through.
  void Settle(const std::string& ref) {
    std::lock_guard lock(mu_);
    if (ref.starts_with("re_")) {
      auto& re = Must(ref);
      // A second call returns here, so the refund is added to the charge only once.
      if (re["status"] == "succeeded") return;
      re["status"] = "succeeded";
      auto& ch = ChargeOf(re["payment_intent"].get<std::string>());
      // The charge counts a refund only when it goes through. With 5000 captured, settling 2000
      // and then 3000 brings the total to 5000 and sets "refunded" to true.
      ch["amount_refunded"] = ch["amount_refunded"].get<std::int64_t>() + re["amount"].get<std::int64_t>();
      ch["refunded"] = ch["amount_refunded"] == ch["amount_captured"];
      return;
    }
    auto& cs = Must(ref);
    if (cs["status"] != "complete" || cs["payment_status"] != "unpaid") throw std::runtime_error("stand-in: nothing to settle");
    Succeed(Must(cs["payment_intent"].get<std::string>()));
    cs["payment_status"] = "paid";
  }
  // An attempt refused with the card's code (the intent stays open for another attempt).
  void FailPayment(const std::string& ref, const std::string& code = "card_declined") {
    // For a session the intent is created if there is none yet, and the session's own status is
    // left as it was. A later success clears the recorded error.
    std::lock_guard lock(mu_);
    auto* o = &Must(ref);
    if (ref.starts_with("cs_")) o = &IntentOfSession(*o);
    (*o)["status"] = "requires_payment_method";
    (*o)["last_payment_error"] = {{"code", code}, {"type", "card_error"}};
  }
  // A session expired (also what the clock does past expires_at), or an intent cancelled.
  void Expire(const std::string& ref) {
    // A session that is no longer open and an intent that has succeeded are left unchanged without
    // an error.
    std::lock_guard lock(mu_);
    auto& o = Must(ref);
    if (ref.starts_with("cs_")) {
      if (o["status"] == "open") o["status"] = "expired";
    } else if (o["status"] != "succeeded") {
      o["status"] = "canceled";
    }
  }
  // New refunds answer this status ("succeeded" until changed; "pending", "requires_action", ...).
  void SetRefundStatus(std::string status) {
    // Refunds that already exist keep their status. With another value than "succeeded", new
    // refunds leave the charge's totals alone until Settle.
    std::lock_guard lock(mu_);
    refund_status_ = std::move(status);
  }
  void FailRefund(const std::string& re_ref, const std::string& reason = "") {
    // A failed refund no longer counts towards the amount already claimed, so the same sum can be
    // requested again.
    std::lock_guard lock(mu_);
    auto& re = Must(re_ref);
    re["status"] = "failed";
    re["failure_reason"] = reason;
  }

  // ---- notifications ----
  // The provider event of that type about ref's current state, signed now. The object is the
  // session, intent or refund ref names; for "payment_intent.*" a session's intent; for
  // "charge.refunded" the charge of ref's intent.
  Notification Notify(const std::string& type, const std::string& ref) {
    nlohmann::json obj;
    // One reading of the clock serves both the event's "created" and the signature's time, so the
    // two agree.
    std::int64_t created = UnixSeconds(clock_->Now());
    std::string id;
    {
      std::lock_guard lock(mu_);
      auto* o = &Must(ref);
      // A session that no payment attempt has touched has no intent, so Must throws here.
      if (type.starts_with("payment_intent.") && ref.starts_with("cs_")) o = &Must(IdText((*o)["payment_intent"]));
      if (type == "charge.refunded") {
        std::string pi = ref.starts_with("pi_") ? ref : IdText((*o)["payment_intent"]);
        o = &ChargeOf(pi);
      }
      obj = nlohmann::json::parse(Public(*o));
      // Each call takes a new event id. To imitate a repeated delivery, send the same Notification
      // twice instead of calling Notify again. Next has to run under mu_ because it advances the
      // shared counter.
      id = "evt_" + Next();
    }
    nlohmann::json evt = {{"id", id}, {"object", "event"}, {"type", type}, {"created", created},
                          {"livemode", false}, {"data", {{"object", obj}}}};
    Notification n{.EventID = id, .Type = type, .Body = evt.dump()};
    // Signed over the exact text kept in Body; dumping the JSON again elsewhere could change the
    // bytes.
    n.Signature = SignatureHeader(n.Body, created, kWebhookSecret);
    return n;
  }
  // Copies that must be refused: signed with another secret, signed long ago (valid signature,
  // stale time), or changed after signing.
  static Notification BadlySigned(Notification n) {
    // The original time is kept, so the wrong secret is the only reason for a refusal.
    auto t = TimeOf(n.Signature);
    n.Signature = SignatureHeader(n.Body, t, "whsec_someone_else");
    return n;
  }
  Notification Stale(Notification n, std::chrono::seconds age = std::chrono::seconds(301)) const {
    // The default age is one second past five minutes. Only the signature's time moves back; the
    // event's "created" stays as Notify wrote it.
    n.Signature = SignatureHeader(n.Body, UnixSeconds(clock_->Now()) - age.count(), kWebhookSecret);
    return n;
  }
  static Notification Altered(Notification n) {
    // The extra member goes before the first name that begins with "amount", or right after the
    // opening brace if there is none, so the body remains valid JSON: {"amount":5} becomes
    // {"x":1,"amount":5}. The signature is left alone and no longer fits.
    auto at = n.Body.find("\"amount");
    n.Body.insert(at == std::string::npos ? 1 : at, "\"x\":1,");
    return n;
  }
  // "t=<t>,v1=<hmac>" over "<t>.<body>".
  static std::string SignatureHeader(const std::string& body, std::int64_t t, std::string_view secret) {
    // For time 1700000000 and body {} the signed text is "1700000000.{}". The time is part of it,
    // so it cannot be altered without breaking the signature.
    return "t=" + std::to_string(t) + ",v1=" + crypto::HmacSha256Hex(secret, std::to_string(t) + "." + body);
  }

  // Posts the notification to url (the system's webhook route) and answers its reply.
  static event::HTTPResponse Deliver(const std::string& url, const Notification& n) {
    event::CurlClientOptions o;
    o.Egress.AllowPrivate = true;
    event::CurlClient c(o);
    return c.Post(Context::Background(),
                  event::HTTPPost{.URL = url,
                                  .Headers = {{"Content-Type", "application/json"}, {"Stripe-Signature", n.Signature}},
                                  .Body = n.Body});
  }
  // The same notification posted `count` times at once.
  static std::vector<event::HTTPResponse> DeliverParallel(const std::string& url, const Notification& n, int count) {
    std::promise<void> go;
    // Each task blocks on this shared future until set_value releases them together, so the posts
    // overlap instead of following the pace at which threads start.
    auto start = go.get_future().share();
    std::vector<std::future<event::HTTPResponse>> f;
    for (int i = 0; i < count; ++i) {
      // launch::async forces a thread per post; a deferred task would run only at get(), one after
      // another. url and n may be captured by reference because the get() calls below wait for the
      // tasks.
      f.push_back(std::async(std::launch::async, [&, start] {
        start.wait();
        return Deliver(url, n);
      }));
    }
    go.set_value();
    std::vector<event::HTTPResponse> out;
    for (auto& x : f) out.push_back(x.get());
    return out;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Fault {
    // Status and Reset leave the request undone, Delay carries it out late, and Lose carries it
    // out but sends no answer.
    enum Kind { Status, Delay, Reset, Lose } kind = Status;
    int status = 0;
    std::string type, code;
    std::chrono::milliseconds delay{0};
    std::string prefix;
    // How many more matching requests this fault applies to; Handle counts it down and removes the
    // fault when it is used up.
    int times = 1;
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool replayed = false;
  };
  struct Stored {
    std::string request;  // method, path and body the key was first used with
    Answer answer;
  };

  // Faults wait in the order they were added, and a request takes only the first whose prefix
  // fits. Two faults for the same path therefore act one after the other.
  void Push(Fault f) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(f));
  }

  static std::int64_t TimeOf(const std::string& header) {
    // Reading stops at the first character that is not a digit, so "t=1700000000,v1=ab" gives
    // 1700000000.
    auto at = header.find("t=");
    return at == std::string::npos ? 0 : std::stoll(header.substr(at + 2));
  }
  // Accepts a plain id or an expanded object, and gives "" for null, which is how a session
  // without an intent is recognised.
  static std::string IdText(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("id")) return j["id"].get<std::string>();
    return "";
  }

  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // Tested before the error, because the connection made by the destructor arrives here as a
      // normal one and must not be served.
      if (stopping_) return;
      if (ec) continue;
      // The socket and its thread are added under one lock, and the destructor reads both lists
      // under the same lock.
      std::lock_guard lock(mu_);
      open_.push_back(sock);
      threads_.emplace_back([this, sock] { Serve(sock); });
    }
  }

  void Serve(const std::shared_ptr<tcp::socket>& sock) {
    namespace http = boost::beast::http;
    // Lives outside the loop because a read may already have taken in the start of the next
    // request on a kept-alive connection.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*sock, buf, req, ec);
      // Reached when the client closes the connection and also when the destructor shuts the
      // socket down, which is how a waiting thread ends.
      if (ec) break;
      auto answer = Handle(req);
      if (!answer) {
        // A linger time of zero makes close send a reset instead of an orderly end, so the client
        // sees a broken connection.
        sock->set_option(boost::asio::socket_base::linger(true, 0), ec);
        sock->close(ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer->status), req.version()};
      res.set(http::field::content_type, "application/json");
      if (answer->replayed) res.set("Idempotent-Replayed", "true");
      res.keep_alive(req.keep_alive());
      res.body() = answer->body;
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  // Turns "a%5Bb%5D+c" into "a[b] c". A "%" without two hex digits after it is copied as it
  // stands.
  static std::string Decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  static std::map<std::string, std::string> ParseForm(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
      auto amp = body.find('&');
      auto pair = body.substr(0, amp);
      auto eq = pair.find('=');
      // Names and values are decoded only after splitting, so an encoded "&" or "=" stays inside
      // its value: "a%26b=c%3Dd" gives the name "a&b" with the value "c=d". A name without "="
      // gets "".
      out[Decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
    return out;
  }

  // Builds {"error": {"type", "message", "code"}} and omits "code" when it is empty.
  static Answer Error(int status, const std::string& type, const std::string& code, const std::string& message) {
    nlohmann::json e = {{"error", {{"type", type}, {"message", message}}}};
    if (!code.empty()) e["error"]["code"] = code;
    return Answer{.status = status, .body = e.dump()};
  }

  // Records the request, picks a fault and hands over to Respond. An empty result tells Serve to
  // reset the connection instead of answering.
  template <class Request>
  std::optional<Answer> Handle(const Request& req) {
    Recorded rec;
    rec.Method = std::string(req.method_string());
    std::string target(req.target());
    rec.Path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) {
      std::string_view query(target);
      query.remove_prefix(q + 1);
      while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The name is compared after decoding, so "expand%5B%5D=" is recognised as well as
        // "expand[]=".
        if (eq != std::string_view::npos && Decode(pair.substr(0, eq)) == "expand[]") {
          rec.Expand.push_back(Decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.Headers[name] = std::string(h.value());
    }
    rec.Body = req.body();
    rec.Form = ParseForm(rec.Body);

    std::optional<Fault> fault;
    {
      // The lock covers only recording and choosing the fault. Respond takes mu_ again, which
      // would deadlock if it were still held, and a delayed request must not hold up the others.
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!rec.Path.starts_with(it->prefix)) continue;
        // Copied before the count goes down, since erase destroys the entry. The break after it is
        // needed because erase also invalidates the iterator.
        fault = *it;
        if (--it->times <= 0) faults_.erase(it);
        break;
      }
    }
    if (fault && fault->kind == Fault::Lose) {
      // The answer is thrown away, but the changed objects and the stored idempotent answer
      // remain.
      Respond(rec);
      return std::nullopt;
    }
    if (fault) {
      if (fault->kind == Fault::Reset) return std::nullopt;
      if (fault->kind == Fault::Status) {
        return Error(fault->status, fault->type, fault->code, "stand-in: injected failure");
      }
      // Real time is used, not the injected clock, so a test clock that stands still cannot stall
      // the wait. The short sleeps let the destructor cut a long delay short.
      auto until = std::chrono::steady_clock::now() + fault->delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Respond(rec);
  }

  Answer Respond(const Recorded& rec) {
    const auto auth = rec.Header("authorization");
    // Held for the whole answer, so requests take effect one at a time and two parallel posts with
    // the same key cannot both create an object.
    std::lock_guard lock(mu_);
    if (!auth.starts_with("Bearer ") || !keys_.contains(auth.substr(7))) {
      return Error(401, "invalid_request_error", "", "Invalid API Key provided");
    }
    const auto key = rec.Header("idempotency-key");
    if (!key.empty() && rec.Method == "POST") {
      // The key is scoped to the authorization value, so two accounts may use the same idempotency
      // key without clashing.
      const auto slot = auth + "\n" + key;
      // Compares the raw body, so the same fields in another order count as a different request
      // and are refused.
      const auto fingerprint = rec.Method + " " + rec.Path + "\n" + rec.Body;
      if (auto it = idem_.find(slot); it != idem_.end()) {
        if (it->second.request != fingerprint) {
          return Error(400, "idempotency_error", "",
                       "Keys for idempotent requests can only be used with the same parameters they were first used with.");
        }
        // Returns the body as first sent, even if the object has changed since then.
        auto a = it->second.answer;
        a.replayed = true;
        return a;
      }
      auto a = Route(rec);
      // Refusals below 500 are stored too: repeating a POST that got a 400 with the same key
      // replays the 400, even if the request would succeed by now.
      if (a.status < 500) idem_[slot] = Stored{fingerprint, a};
      return a;
    }
    return Route(rec);
  }

  // One counter serves all kinds of object, so the numbers never repeat: the first value is
  // "1standin", the next "2standin". Needs mu_.
  std::string Next() { return std::to_string(++seq_) + "standin"; }

  // Returns null for an unknown id. No timer expires sessions; an overdue one is changed when it
  // is looked up, so callers see its status as the clock has it now. Needs mu_.
  nlohmann::json* Find(const std::string& id) {
    auto it = objects_.find(id);
    if (it == objects_.end()) return nullptr;
    if (id.starts_with("cs_")) ExpireIfDue(it->second);
    return &it->second;
  }
  nlohmann::json& Must(const std::string& id) {
    auto* o = Find(id);
    if (!o) throw std::runtime_error("stand-in: no object " + id);
    return *o;
  }
  void ExpireIfDue(nlohmann::json& cs) {
    // The session is already expired in the second expires_at itself. Completed sessions are left
    // alone.
    if (cs["status"] == "open" && UnixSeconds(clock_->Now()) >= cs["expires_at"].get<std::int64_t>()) cs["status"] = "expired";
  }
  nlohmann::json& NewIntent(std::int64_t amount, const std::string& currency, const nlohmann::json& metadata,
                            const std::string& description) {
    const auto id = "pi_" + Next();
    // The reference handed back stays valid while other objects are added. The intent has no
    // "latest_charge" member until it succeeds, and ChargeOf relies on that.
    auto& pi = objects_[id];
    pi = {{"id", id},          {"object", "payment_intent"},
          {"amount", amount},  {"amount_received", 0},
          {"currency", currency}, {"description", description},
          {"metadata", metadata}, {"status", "requires_payment_method"},
          {"client_secret", id + "_secret_" + Next()}, {"last_payment_error", nullptr}};
    return pi;
  }
  // Returns the session's intent, or creates it from the amount, currency and "_intent_" members
  // saved when the session was opened. Storing the new id makes later attempts use the same
  // intent.
  nlohmann::json& IntentOfSession(nlohmann::json& cs) {
    if (auto pi = IdText(cs["payment_intent"]); !pi.empty()) return Must(pi);
    auto& pi = NewIntent(cs["amount_total"].get<std::int64_t>(), cs["currency"].get<std::string>(),
                         cs["_intent_metadata"], cs["_intent_description"].get<std::string>());
    cs["payment_intent"] = pi["id"];
    return pi;
  }
  // Marks the whole amount as received and records a new charge that copies the intent's amount,
  // currency and metadata as they are now. Refund totals are kept on that charge.
  void Succeed(nlohmann::json& pi) {
    pi["status"] = "succeeded";
    pi["amount_received"] = pi["amount"];
    pi["last_payment_error"] = nullptr;
    const auto id = "ch_" + Next();
    objects_[id] = {{"id", id},
                    {"object", "charge"},
                    {"payment_intent", pi["id"]},
                    {"amount", pi["amount"]},
                    {"amount_captured", pi["amount"]},
                    {"amount_refunded", 0},
                    {"refunded", false},
                    {"currency", pi["currency"]},
                    {"metadata", pi["metadata"]}};
    pi["latest_charge"] = id;
  }
  nlohmann::json& ChargeOf(const std::string& pi_id) {
    auto& pi = Must(pi_id);
    if (!pi.contains("latest_charge")) throw std::runtime_error("stand-in: intent " + pi_id + " has no charge");
    return Must(pi["latest_charge"].get<std::string>());
  }

  // Accepts only a whole number above zero: "12abc" stops after two characters, and an empty or
  // overflowing text throws, so each gives false. out may have been overwritten even when the
  // result is false.
  static bool Positive(const std::string& s, std::int64_t& out) {
    try {
      std::size_t used = 0;
      out = std::stoll(s, &used);
      return used == s.size() && out > 0;
    } catch (...) {
      return false;
    }
  }

  // Under mu_.
  Answer Route(const Recorded& r) {
    const auto& p = r.Path;
    auto missing = [&](const std::string& what) {
      return Error(400, "invalid_request_error", "parameter_missing", "Missing required param: " + what + ".");
    };
    auto get = [&](const std::string& id) -> Answer {
      auto* o = Find(id);
      if (!o) return Error(404, "invalid_request_error", "resource_missing", "No such object: '" + id + "'");
      // Expanding works on this parsed copy, so the stored object keeps plain ids.
      auto j = nlohmann::json::parse(Public(*o));
      for (const auto& path : r.Expand) Expand(j, path);
      return Answer{.body = j.dump()};
    };
    auto tail = [&](const std::string& prefix) { return p.substr(prefix.size()); };
    const std::int64_t now = UnixSeconds(clock_->Now());

    if (r.Method == "POST" && p == "/v1/checkout/sessions") {
      std::int64_t amount = 0;
      if (r.Param("mode") != "payment") return missing("mode");
      if (!Positive(r.Param("line_items[0][price_data][unit_amount]"), amount)) return missing("line_items[0][price_data][unit_amount]");
      if (r.Param("success_url").empty()) return missing("success_url");
      // Without expires_at a session lasts 24 hours, that is 86400 seconds.
      std::int64_t expires = now + 24 * 3600;
      if (r.Has("expires_at")) {
        // Both ends are allowed: at time 1000000 the accepted values run from 1001800 to 1086400.
        if (!Positive(r.Param("expires_at"), expires) || expires < now + 30 * 60 || expires > now + 24 * 3600) {
          return Error(400, "invalid_request_error", "parameter_invalid_integer",
                       "expires_at must be between 30 minutes and 24 hours from now.");
        }
      }
      const auto id = "cs_" + Next();
      auto& cs = objects_[id];
      // The session has no intent until someone tries to pay. What the intent will need is kept in
      // the "_intent_" members, which Public strips from answers, so session metadata and intent
      // metadata stay separate.
      cs = {{"id", id},
            {"object", "checkout.session"},
            {"mode", "payment"},
            {"status", "open"},
            {"payment_status", "unpaid"},
            {"amount_total", amount},
            {"currency", r.Param("line_items[0][price_data][currency]")},
            {"client_reference_id", r.Has("client_reference_id") ? nlohmann::json(r.Param("client_reference_id")) : nlohmann::json()},
            {"customer_email", r.Has("customer_email") ? nlohmann::json(r.Param("customer_email")) : nlohmann::json()},
            {"locale", r.Param("locale")},
            {"metadata", r.Map("metadata")},
            {"payment_intent", nullptr},
            {"success_url", r.Param("success_url")},
            {"cancel_url", r.Param("cancel_url")},
            {"expires_at", expires},
            {"url", URL() + "/pay/" + id},
            {"_intent_metadata", r.Map("payment_intent_data[metadata]")},
            {"_intent_description", r.Param("payment_intent_data[description]")}};
      return Answer{.body = Public(cs)};
    }
    if (r.Method == "POST" && p == "/v1/payment_intents") {
      std::int64_t amount = 0;
      if (!Positive(r.Param("amount"), amount)) return missing("amount");
      if (r.Param("currency").empty()) return missing("currency");
      auto& pi = NewIntent(amount, r.Param("currency"), r.Map("metadata"), r.Param("description"));
      // Added only when it was sent, so the member is absent rather than empty otherwise.
      if (r.Has("receipt_email")) pi["receipt_email"] = r.Param("receipt_email");
      return Answer{.body = Public(pi)};
    }
    if (r.Method == "POST" && p.starts_with("/v1/checkout/sessions/") && p.ends_with("/expire")) {
      // 22 is the length of "/v1/checkout/sessions/" and 7 that of "/expire". For
      // "/v1/checkout/sessions/cs_1standin/expire", 40 characters long, the 11 in between are the
      // id.
      const auto id = p.substr(22, p.size() - 22 - 7);
      auto* cs = Find(id);
      // The object is known to be absent, so get only builds the usual 404.
      if (!cs) return get(id);
      if ((*cs)["status"] != "open") {
        return Error(400, "invalid_request_error", "checkout_session_not_open", "Only open sessions can be expired.");
      }
      (*cs)["status"] = "expired";
      return Answer{.body = Public(*cs)};
    }
    if (r.Method == "POST" && p.starts_with("/v1/payment_intents/") && p.ends_with("/cancel")) {
      // Cuts the id out in the same way, with the 20 characters of "/v1/payment_intents/" before
      // it and the 7 of "/cancel" after it.
      const auto id = p.substr(20, p.size() - 20 - 7);
      auto* pi = Find(id);
      if (!pi) return get(id);
      if ((*pi)["status"] == "succeeded" || (*pi)["status"] == "canceled") {
        return Error(400, "invalid_request_error", "payment_intent_unexpected_state", "This intent cannot be canceled.");
      }
      (*pi)["status"] = "canceled";
      return Answer{.body = Public(*pi)};
    }
    if (r.Method == "POST" && p == "/v1/refunds") {
      std::int64_t amount = 0;
      auto* pi = Find(r.Param("payment_intent"));
      if (!pi) return Error(404, "invalid_request_error", "resource_missing", "No such payment_intent");
      if ((*pi)["status"] != "succeeded") {
        return Error(400, "invalid_request_error", "charge_not_refundable", "The payment has not succeeded.");
      }
      auto& ch = ChargeOf(r.Param("payment_intent"));
      // Sums what earlier refunds have claimed. Pending ones count although the charge does not
      // show them yet; failed and canceled ones do not.
      std::int64_t open = 0;
      for (auto& [id, o] : objects_) {
        // The id prefix is tested first because operator[] on an object without the member would
        // insert a null into it.
        if (id.starts_with("re_") && o["payment_intent"] == (*pi)["id"] && o["status"] != "failed" && o["status"] != "canceled") {
          open += o["amount"].get<std::int64_t>();
        }
      }
      // With 5000 captured and 2000 claimed, leaving out the amount refunds the remaining 3000,
      // while asking for 3500 is refused because 5500 exceeds 5000. When nothing remains the
      // amount becomes 0 and is refused too.
      if (!r.Has("amount")) amount = ch["amount_captured"].get<std::int64_t>() - open;
      else if (!Positive(r.Param("amount"), amount)) return missing("amount");
      if (amount <= 0 || open + amount > ch["amount_captured"].get<std::int64_t>()) {
        return Error(400, "invalid_request_error", "amount_too_large", "Refund amount is greater than the unrefunded amount.");
      }
      const auto id = "re_" + Next();
      auto& re = objects_[id];
      re = {{"id", id},
            {"object", "refund"},
            {"amount", amount},
            {"currency", (*pi)["currency"]},
            {"payment_intent", (*pi)["id"]},
            {"reason", r.Param("reason")},
            {"status", refund_status_},
            {"failure_reason", nullptr},
            {"metadata", r.Map("metadata")}};
      // A refund created in another status reaches the charge's totals only through Settle.
      if (refund_status_ == "succeeded") {
        ch["amount_refunded"] = ch["amount_refunded"].get<std::int64_t>() + amount;
        ch["refunded"] = ch["amount_refunded"] == ch["amount_captured"];
      }
      return Answer{.body = Public(re)};
    }
    if (r.Method == "GET" && p.starts_with("/v1/checkout/sessions/")) return get(tail("/v1/checkout/sessions/"));
    if (r.Method == "GET" && p.starts_with("/v1/payment_intents/")) return get(tail("/v1/payment_intents/"));
    if (r.Method == "GET" && p.starts_with("/v1/refunds/")) return get(tail("/v1/refunds/"));
    if (r.Method == "GET" && p == "/v1/account") {
      // The entry exists, because Respond has already checked this key.
      const auto& a = keys_[r.Header("authorization").substr(7)];
      nlohmann::json j = {{"id", a.ID}, {"object", "account"}};
      if (!a.DisplayName.empty()) j["settings"] = {{"dashboard", {{"display_name", a.DisplayName}}}};
      if (!a.BusinessName.empty()) j["business_profile"] = {{"name", a.BusinessName}};
      return Answer{.body = j.dump()};
    }
    return Error(404, "invalid_request_error", "", "Unrecognized request URL (" + r.Method + ": " + p + ")");
  }

  // Under mu_: the id at the dotted path replaced by its object, as the provider's "expand[]" does.
  void Expand(nlohmann::json& o, std::string_view path) {
    // For "payment_intent.latest_charge" the session's intent id is replaced by the intent, and
    // the rest of the path then replaces the charge id inside it. Without a dot the whole path is
    // the name.
    const auto dot = path.find('.');
    const std::string head(path.substr(0, dot));
    // Unknown names, null members and ids without an object are skipped without an error.
    if (!o.is_object() || !o.contains(head)) return;
    auto& member = o[head];
    // A member expanded by an earlier path is no longer a string and is kept, so several paths
    // through the same member add up.
    if (member.is_string()) {
      auto* x = Find(member.get<std::string>());
      if (!x) return;
      member = nlohmann::json::parse(Public(*x));
    }
    if (dot != std::string_view::npos) Expand(member, path.substr(dot + 1));
  }

  // Without the stand-in's own bookkeeping members ("_...").
  static std::string Public(const nlohmann::json& o) {
    // Starts as an empty object, so an input without members gives "{}" and not "null".
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : o.items()) {
      if (!k.starts_with("_")) j[k] = v;
    }
    return j.dump();
  }

  std::shared_ptr<clock::Clock> clock_;
  // Declared before the acceptor and the sockets, which refer to it, so it is destroyed after
  // them. It is never run, because the sockets are used only with blocking calls.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Atomic because the accept and connection threads read it without holding mu_.
  std::atomic<bool> stopping_{false};
  std::thread accept_;

  // Not recursive: public methods and Respond take it, while helpers such as Find, Must and Route
  // expect it to be held already. It is mutable so that const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> threads_;
  std::map<std::string, Account> keys_;
  std::deque<Fault> faults_;
  std::vector<Recorded> requests_;
  // Keyed by the authorization value and the idempotency key, joined by a line break that cannot
  // occur within a header value.
  std::map<std::string, Stored> idem_;
  // Holds all kinds of object under their ids, told apart by prefix. The code keeps references
  // across insertions, which a std::map allows and a vector or flat map would not.
  std::map<std::string, nlohmann::json> objects_;
  std::string refund_status_ = "succeeded";
  std::uint64_t seq_ = 0;
};

}  // namespace velmora::stripe::testing
