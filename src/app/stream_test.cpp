// The live stream of a `velmora serve` whose panels of one establishment stop reading, on SQLite
// (its dispatcher feeds the stream) and on PostgreSQL (its feed does): another establishment's
// panel and the e-mail of its booking come in time, a panel that reads misses nothing, and a
// stalled one is dropped and resumes with Last-Event-ID. SQLite always; PostgreSQL when a test
// database is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/beach_testing.h"
#include "app/servers_testing.h"
#include "core/uuid.h"
#include "http/server/testing.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apptest::Caller;
using http::server::testing::Client;

// Far more than a server here takes to bring another establishment's event through the burst
// below, far less than the ten seconds ten stalled panels once held it (a second each).
constexpr auto kInTime = 7s;

// The ids of the whole frames of a stream's body, in order.
std::vector<std::string> FrameIds(const std::string& body) {
  std::vector<std::string> ids;
  for (auto at = body.find("id: "); at != std::string::npos; at = body.find("id: ", at + 1)) {
    if (at != 0 && body[at - 1] != '\n') continue;
    const auto eol = body.find('\n', at);
    if (eol == std::string::npos || body.find("\n\n", eol) == std::string::npos) break;
    ids.push_back(body.substr(at + 4, eol - at - 4));
  }
  return ids;
}

// Whether an e-mail to the address is in the mail folder.
bool MailTo(const fs::path& dir, const std::string& address) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    if (f.path().extension() != ".eml" || f.path().filename().string().starts_with(".")) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(address) != std::string::npos) return true;
  }
  return false;
}

// The most a TCP socket of this system buffers for sending (the last of tcp_wmem): what the
// server's socket of a panel that stops reading comes to hold.
std::size_t SocketSendLimit() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, most = 0;
  return in >> low >> initial >> most && most > 0 ? most : std::size_t{4} << 20;
}

// Whether done came to hold by the deadline.
bool By(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class StalledPanels : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    dir_ = fs::temp_directory_path() / ("velmora-stalled-" + NewUUIDv7());
    fs::create_directories(dir_ / "data");
    std::map<std::string, std::string> env{{"VELMORA_MAIL_DIR", (dir_ / "mail").string()},
                                           {"VELMORA_MAIL_FROM", "noreply@aurora.example"}};
    if (GetParam() == "postgres") {
      pg_ = std::make_unique<store::TestDB>("postgres");
      env["DATABASE_URL"] = pg_->url;
    }
    server_ = std::make_unique<apptest::ServerProcess>(testing::ServedEnv(dir_ / "data", env), dir_);
    addr_ = server_->WaitListening();
    ASSERT_FALSE(addr_.empty()) << server_->Err();
    if (!pg_) db_ = store::Open(ctx_, "", (dir_ / "data" / "velmora.db").string(), false);
  }
  void TearDown() override {
    server_.reset();
    db_.reset();
    pg_.reset();
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  // One committed transaction of n events of the establishment, each on the stream a 250th of
  // what a socket holds of a panel that stops reading, so that such a panel takes a few hundred
  // of a burst of 500 and leaves the rest; their ids.
  std::vector<std::string> Write(const std::string& est, int n) {
    static const auto data = nlohmann::json{{"booking_id", std::string(SocketSendLimit() / 250, 'b')}}.dump();
    std::vector<std::string> ids;
    const auto now = std::chrono::system_clock::now();
    store::RunInTx(ctx_, pg_ ? *pg_->db : *db_, [&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) {
        const auto id = store::NewID();
        ids.push_back("evt_" + id);
        store::InsertOutboxEvent(ctx_, tx, {id, est, "customer.updated", store::JSON(data), 1, now, now});
      }
    });
    return ids;
  }

  Context ctx_ = Context::Background();
  fs::path dir_;
  std::unique_ptr<store::TestDB> pg_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<apptest::ServerProcess> server_;
  std::string addr_;
};

// Ten panels of one establishment stop reading during a burst of its events. An event of another
// establishment written right behind the burst reaches that establishment's panel in time, and
// so does the e-mail of its booking; the first establishment's panel that reads gets the whole
// burst in order, and a stalled one is dropped and resumes with Last-Event-ID where it ended.
TEST_P(StalledPanels, HoldOnlyThemselves) {
  Caller panel(addr_);
  panel.SignIn();
  const auto beach = apptest::SetUpBeach(panel);
  ASSERT_FALSE(beach.spot.empty());
  const auto stalled_est = testing::CreateEstablishment(addr_, panel.Headers());
  ASSERT_FALSE(stalled_est.empty());
  std::this_thread::sleep_for(2s);  // the set-up's events out of the way of the streams

  const std::string stream = "/api/admin/v1/stream?establishment=";
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<Client>(addr_, 4096));
    stalled.back()->Request("GET", stream + stalled_est, panel.Headers());
    ASSERT_NE(stalled.back()->ReadHead().find(" 200 "), std::string::npos);
  }
  apptest::StaffStream reading(addr_, stalled_est, panel.Headers(), 30s);
  apptest::StaffStream other(addr_, beach.est, panel.Headers(), 30s);
  ASSERT_TRUE(reading.Open());
  ASSERT_TRUE(other.Open());

  const auto burst = Write(stalled_est, 500);
  const auto other_event = Write(beach.est, 1);
  const auto wrote = std::chrono::steady_clock::now();
  auto booking = apptest::DeskBooking(beach);
  booking["customer"]["email"] = "anna@example.com";
  ASSERT_STATUS(panel.Do("POST", beach.api + "/bookings", booking), 201);
  const auto booked = std::chrono::steady_clock::now();

  EXPECT_TRUE(other.Until(other_event.back()));
  EXPECT_LT(std::chrono::steady_clock::now() - wrote, kInTime);
  EXPECT_TRUE(By(booked + kInTime, [&] { return MailTo(dir_ / "mail", "anna@example.com"); }));
  EXPECT_EQ(reading.IdsUntil(burst.back()), burst);

  // More of its events, one every half second for a while after the burst: a stalled panel takes
  // a few more as the system grows its socket's buffer, then none, and the next one drops it.
  std::vector<std::string> more;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    more.push_back(Write(stalled_est, 1).back());
  }
  ASSERT_TRUE(reading.Until(more.back()));
  // Read again, it ends after what it took (with its last chunk, or closed once its write
  // timed out).
  std::string body;
  stalled.front()->ReadTimeout(20s);
  stalled.front()->ReadToEnd(body);
  auto got = FrameIds(body);
  ASSERT_FALSE(got.empty()) << body.size() << " bytes";
  ASSERT_LT(got.size(), burst.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), burst.begin()));
  apptest::StaffStream resumed(addr_, stalled_est, panel.Headers() + "Last-Event-ID: " + got.back() + "\r\n", 30s);
  ASSERT_TRUE(resumed.Open());
  auto rest = resumed.IdsUntil(more.back());
  got.insert(got.end(), rest.begin(), rest.end());
  auto want = burst;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StalledPanels, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
