// Device pairing and paired devices on every test dialect with a fake clock.
#include "domain/device/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/auth/authorize.h"
#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "store/errors.h"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;

// Tests clear lan to make PairingTarget throw ErrLANModeRequired, which stands for a desktop
// outside local-network mode.
struct FakeInstance : Instance {
  bool lan = true;
  device::PairingTarget PairingTarget(const Context&) override {
    if (!lan) throw ErrLANModeRequired;
    return {"https://192.168.1.10:8443", "AB:CD"};
  }
};

// Records the ids it is given and ignores the transaction, so an entry stays in the list even if
// the caller's transaction is rolled back later.
struct FakeBridge : BridgeRevoker {
  std::vector<std::string> deactivated;
  void DeactivateDevice(const Context&, store::Tx&, const store::EstablishmentScope&, std::string_view id) override {
    deactivated.emplace_back(id);
  }
};

class DeviceTest : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip raised in World::SetUp ends that function but not this one, so without the check the
    // setup would go on against a skipped world.
    if (IsSkipped()) return;
    identity_ = NewIdentity();
    ports_ = std::make_unique<IdentityPorts>(*identity_);
    log_ = std::make_shared<MemorySink>();
    org_ = Org();
    e1_ = Est(org_, "sole");
    owner_user_ = AddUser("owner@example.com");
    // The owner's grant names no establishment while the cashier's names e1_; the refusals and
    // list results below rest on this difference.
    Grant(owner_user_, org_.ID, std::nullopt, "owner");
    cashier_user_ = AddUser("cassa@example.com");
    Grant(cashier_user_, org_.ID, e1_.ID(), "cashier");
    // Both principals are built through the device path and then stripped of their device fields,
    // so that they act as panel users. With a DeviceID left in, CreatePairingCode would answer
    // ErrForbidden, as CreatePairingCodeChecks shows.
    owner_ = identity_->PrincipalForDevice(ctx_, {"", "", owner_user_.ID, e1_.ID()});
    owner_.DeviceID = owner_.DeviceName = owner_.DeviceEstablishmentID = "";
    cashier_ = identity_->PrincipalForDevice(ctx_, {"", "", cashier_user_.ID, e1_.ID()});
    cashier_.DeviceID = cashier_.DeviceName = cashier_.DeviceEstablishmentID = "";
    svc_ = NewService({});
  }

  // Every service built here shares the database, clock and log_ of the fixture, so records
  // written by several services end up in one sink. A nullopt demo leaves demo pairing disabled.
  std::unique_ptr<Service> NewService(std::optional<DemoPairing> demo) {
    return std::make_unique<Service>(Deps{&db(), clock_, audit_, std::make_shared<Logger>(log_, LogLevel::Debug),
                                          ports_.get(), &instance_, &bridge_, std::move(demo)});
  }

  // Supplies valid device fields so that the code alone decides the outcome; tests of bad fields
  // call Pair directly.
  PairResult PairCode(const std::string& code, std::string name = "Tablet") {
    return svc_->Pair(ctx_, PairInput{code, std::move(name), "android", "desktop", "1.2.0", "10.0.0.2"});
  }

  // Declaration order matters: ports_ holds a reference to identity_, and svc_ holds raw pointers
  // to ports_, instance_ and bridge_. Members are destroyed in reverse order, so svc_ goes first.
  std::unique_ptr<auth::Service> identity_;
  std::unique_ptr<IdentityPorts> ports_;
  std::shared_ptr<MemorySink> log_;
  FakeInstance instance_;
  FakeBridge bridge_;
  std::unique_ptr<Service> svc_;
  store::Organization org_;
  store::EstablishmentScope e1_;
  store::User owner_user_, cashier_user_;
  auth::Principal owner_, cashier_;
};

TEST_P(DeviceTest, PairingEndToEnd) {
  auto code = svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), PairingCodeInput{.Kind = "mobile"});
  EXPECT_EQ(code.ExpiresAt, kT0 + 300s);
  EXPECT_EQ(code.UserID, cashier_user_.ID);
  EXPECT_EQ(DecodeQR(code.QRText), code.QR);
  EXPECT_EQ(code.QR.EstablishmentName, "Bagno sole");
  EXPECT_FALSE(code.QRSVG.empty());

  // Typed in lower case with blanks; the device's declared kind wins.
  std::string typed = code.Code;
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto paired = PairCode(" " + typed + " ");
  EXPECT_EQ(paired.Device.Device.Kind, "desktop");
  EXPECT_EQ(paired.Device.Role, "cashier");
  EXPECT_TRUE(paired.Device.Current);
  EXPECT_EQ(paired.Token.rfind("vm_dev_", 0), 0u);
  // The lower-case spelling above already spent this code, so the original spelling must fail too.
  ExpectIs([&] { PairCode(code.Code); }, ErrPairingCodeInvalid, "second pairing");

  auto p = svc_->AuthenticateDevice(ctx_, paired.Token);
  EXPECT_EQ(p.UserID, cashier_user_.ID);
  EXPECT_EQ(p.DeviceID, paired.Device.Device.ID);
  EXPECT_EQ(auth::Scope(&p).EstablishmentIDs, std::vector<std::string>{e1_.ID()});
  EXPECT_EQ(svc_->Current(ctx_, &p).Device.ID, p.DeviceID);

  // The bearer routing sends device tokens to the device service only.
  BearerAuthenticator bearer(ports_.get(), svc_.get());
  EXPECT_EQ(bearer.AuthenticateAPIKey(ctx_, paired.Token).DeviceID, p.DeviceID);
  // Carries the device prefix but was not issued by the service, so it must be refused.
  ExpectIs([&] { bearer.AuthenticateAPIKey(ctx_, "vm_dev_AAAA_BBBB"); }, auth::ErrUnauthenticated, "bad device");
  DeviceOnly only(svc_.get());
  ExpectIs([&] { only.AuthenticateSession(ctx_, "cookie"); }, auth::ErrUnauthenticated, "cookie on device area");
  ExpectIs([&] { only.AuthenticateAPIKey(ctx_, "vm_live_x"); }, auth::ErrUnauthenticated, "key on device area");

  svc_->UnpairCurrent(ctx_, &p);
  svc_->UnpairCurrent(ctx_, &p);  // already revoked: success, nothing written
  ExpectIs([&] { svc_->AuthenticateDevice(ctx_, paired.Token); }, auth::ErrUnauthenticated, "revoked");
  ExpectIs([&] { svc_->Current(ctx_, &p); }, auth::ErrUnauthenticated, "current after revoke");
  // UnpairCurrent ran twice, yet the bridge holds one id and the audit trail one device.revoked.
  // The refused second pairing left no audit action either.
  EXPECT_EQ(bridge_.deactivated, std::vector<std::string>{p.DeviceID});
  auto acts = Actions();
  EXPECT_EQ(acts, (std::vector<std::string>{"device.pairing_code_created", "device.paired", "device.revoked"}));
}

// Two threads redeem the same code: one must win, and the loser must see ErrPairingCodeInvalid,
// not a database error.
TEST_P(DeviceTest, ACodePairsOnceWhenTwoPairsRace) {
  auto code = svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {});
  std::atomic<int> ok = 0, invalid = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      // An exception leaving a thread's function would terminate the whole test program, so each
      // outcome is caught and counted here.
      try {
        PairCode(code.Code, "Tablet " + std::to_string(i));
        ++ok;
      } catch (const std::exception& e) {
        if (errors::Is(e, ErrPairingCodeInvalid)) ++invalid;
        else ADD_FAILURE() << e.what();
      }
    });
  }
  // Joining comes before the counters are read, and before the locals captured by reference go out
  // of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(invalid, 1);
  // The losing pair must not leave a device row behind.
  EXPECT_EQ(Count("devices"), 1);
}

TEST_P(DeviceTest, CreatePairingCodeChecks) {
  ExpectIs([&] { svc_->CreatePairingCode(ctx_, nullptr, e1_.ID(), {}); }, auth::ErrUnauthenticated, "none");
  // The same cashier with a DeviceID set counts as a paired device, which may not issue codes.
  auto dev = cashier_;
  dev.DeviceID = "d";
  ExpectIs([&] { svc_->CreatePairingCode(ctx_, &dev, e1_.ID(), {}); }, auth::ErrForbidden, "device");
  ExpectIs([&] { svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {.UserID = owner_user_.ID}); },
           auth::ErrForbidden, "colleague");
  // What the cashier may not do for a colleague, the owner may.
  svc_->CreatePairingCode(ctx_, &owner_, e1_.ID(), {.UserID = cashier_user_.ID});
  // The accepted range is 60 to 900 s, so 59 and 901 lie just outside. Zero is left out because it
  // selects the default. Kind is wrong here as well, yet ttl_seconds is the one field reported, so
  // a bad TTL ends the check before the kind is looked at.
  for (auto ttl : {59s, 901s, -60s}) {
    try {
      svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {.Kind = "tv", .TTL = ttl});
      ADD_FAILURE() << "accepted";
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"ttl_seconds", "deve essere tra 60 e 900 secondi"}}));
    }
  }
  // The upper bound itself is accepted.
  EXPECT_EQ(svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {.TTL = 900s}).ExpiresAt, kT0 + 900s);
  ExpectIs([&] { svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {.Kind = "tv"}); },
           configerr::ErrValidationFailed, "kind");
  instance_.lan = false;
  // Counted beforehand to show that a refusal by the instance leaves no stored code.
  auto codes = Count("device_pairing_codes");
  ExpectIs([&] { svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {}); }, ErrLANModeRequired, "lan");
  EXPECT_EQ(Count("device_pairing_codes"), codes);
}

TEST_P(DeviceTest, PairRefusals) {
  auto code = svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {});
  ExpectIs([&] { PairCode("no"); }, ErrPairingCodeInvalid, "not a code");
  try {
    // Blank name, unknown platform and a 33-byte version are reported together, with app_version
    // last. The failed attempt does not spend the code, which is redeemed further down.
    svc_->Pair(ctx_, PairInput{code.Code, "  ", "symbian", "mobile", std::string(33, 'v'), ""});
    ADD_FAILURE() << "accepted";
  } catch (const configerr::ValidationError& e) {
    ASSERT_EQ(e.Fields().size(), 3u);
    EXPECT_EQ(e.Fields()[2].Field, "app_version");
  }
  std::string eleven, seventeen;
  // Each é takes two bytes in UTF-8, so eleven is 22 bytes and seventeen is 34. The second is
  // refused although it has just 17 characters: the version's length is measured in bytes.
  for (int i = 0; i < 11; ++i) eleven += "é";
  seventeen = eleven + "éééééé";
  ExpectIs([&] { svc_->Pair(ctx_, PairInput{code.Code, "T", "ios", "mobile", seventeen, ""}); },
           configerr::ErrValidationFailed, "34 bytes");

  // A code whose user is deactivated meanwhile is refused and stays unused.
  store::TeamSetUserActive(ctx_, db(), cashier_user_.ID, false, kT0);
  ExpectIs([&] { PairCode(code.Code); }, ErrPairingCodeInvalid, "inactive user");
  store::TeamSetUserActive(ctx_, db(), cashier_user_.ID, true, kT0);
  svc_->Pair(ctx_, PairInput{code.Code, "T", "ios", "mobile", eleven, ""});

  auto late = svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {});
  clock_->Advance(301s);
  ExpectIs([&] { PairCode(late.Code); }, ErrPairingCodeInvalid, "expired");
  // Cleanup keeps codes for a day after their expiry.
  clock_->Set(late.ExpiresAt + 23h);
  svc_->CleanupExpiredCodes(ctx_);
  // The redeemed code and the late one were both issued at kT0 with the default TTL, so they
  // expire together. At 23 h both remain, and at 25 h both go, used or not.
  EXPECT_EQ(Count("device_pairing_codes"), 2);
  clock_->Set(late.ExpiresAt + 25h);
  svc_->CleanupExpiredCodes(ctx_);
  EXPECT_EQ(Count("device_pairing_codes"), 0);
  EXPECT_TRUE(log_->Has("device: expired pairing codes deleted"));
  EXPECT_EQ(svc_->Jobs().at(0).Name, "device.cleanup_pairing_codes");
}

TEST_P(DeviceTest, IdleExpiryAndTouch) {
  auto paired = PairCode(svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {}).Code);
  auto id = paired.Device.Device.ID;
  // Reads the row straight from the store, so that checking the time does not itself count as use
  // of the token.
  auto last_used = [&] { return store::GetDevice(ctx_, db(), e1_, id).LastUsedAt; };
  clock_->Set(kT0 + 90 * 24h);  // never used: measured from creation, 90 days exactly still works
  svc_->AuthenticateDevice(ctx_, paired.Token);
  const auto first = clock_->Now();
  EXPECT_EQ(last_used(), first);
  clock_->Advance(30s);
  svc_->AuthenticateDevice(ctx_, paired.Token);
  // Last use is not rewritten on each call: 30 s after the first touch it stays put, while at 61 s
  // (30 + 31) it moves.
  EXPECT_EQ(last_used(), first);
  clock_->Advance(31s);
  svc_->AuthenticateDevice(ctx_, paired.Token);
  EXPECT_EQ(last_used(), clock_->Now());
  // Idle time now runs from the last touch, not from creation, and 91 days exceeds the limit of
  // 90.
  clock_->Advance(91 * 24h);
  ExpectIs([&] { svc_->AuthenticateDevice(ctx_, paired.Token); }, auth::ErrUnauthenticated, "idle");
  EXPECT_TRUE(log_->Has("device: token expired for inactivity"));
}

TEST_P(DeviceTest, ListPagesNewestFirstAndRevocationRights) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Distinct creation times make the order certain: mine, ids[2], ids[1], ids[0].
    clock_->Advance(1s);
    ids.push_back(PairCode(svc_->CreatePairingCode(ctx_, &cashier_, e1_.ID(), {}).Code).Device.Device.ID);
  }
  clock_->Advance(1s);
  auto mine = PairCode(svc_->CreatePairingCode(ctx_, &owner_, e1_.ID(), {}).Code).Device.Device.ID;

  auto first = svc_->List(ctx_, &owner_, e1_.ID(), ListFilter{.Limit = 2});
  ASSERT_EQ(first.Items.size(), 2u);
  EXPECT_EQ(first.Items[0].Device.ID, mine);
  EXPECT_EQ(first.Items[0].Role, "owner");
  EXPECT_EQ(first.Items[1].Device.ID, ids[2]);
  auto second = svc_->List(ctx_, &owner_, e1_.ID(), ListFilter{.Cursor = first.NextCursor, .Limit = 2});
  ASSERT_EQ(second.Items.size(), 2u);
  EXPECT_EQ(second.Items[1].Device.ID, ids[0]);
  // The second page is full too, yet its cursor is empty: the end is found without an extra empty
  // page.
  EXPECT_TRUE(second.NextCursor.empty());
  EXPECT_EQ(svc_->List(ctx_, &cashier_, e1_.ID(), {}).Items.size(), 3u);  // only their own
  // Both cursors are properly encoded but lack a part of their content, first the dot and then the
  // id after it.
  ExpectIs([&] { svc_->List(ctx_, &owner_, e1_.ID(), ListFilter{.Cursor = store::EncodeCursor("12345")}); },
           store::ErrInvalidCursor, "no dot");
  ExpectIs([&] { svc_->List(ctx_, &owner_, e1_.ID(), ListFilter{.Cursor = store::EncodeCursor("12.")}); },
           store::ErrInvalidCursor, "no id");

  // A colleague's device is reported as missing, not as forbidden.
  ExpectIs([&] { svc_->Revoke(ctx_, &cashier_, e1_.ID(), mine); }, store::ErrNotFound, "colleague's device");
  svc_->Revoke(ctx_, &cashier_, e1_.ID(), ids[0]);
  svc_->Revoke(ctx_, &owner_, e1_.ID(), ids[1]);
  EXPECT_EQ(svc_->List(ctx_, &owner_, e1_.ID(), {}).Items.size(), 2u);
  auto all = svc_->List(ctx_, &owner_, e1_.ID(), ListFilter{.IncludeRevoked = true});
  EXPECT_EQ(all.Items.size(), 4u);
  // Two revocations succeeded, and the refused one did not reach the bridge.
  EXPECT_EQ(bridge_.deactivated.size(), 2u);
}

TEST_P(DeviceTest, DemoPairing) {
  EXPECT_FALSE(svc_->DemoPairingEnabled());
  ExpectIs([&] { svc_->CreateDemoPairingCode(ctx_, "1.1.1.1"); }, ErrDemoPairingDisabled, "off");
  auto demo = NewService(DemoPairing{"cassa@example.com", "sole"});
  auto code = demo->CreateDemoPairingCode(ctx_, "1.1.1.1");
  // No principal is passed in; the user comes from the configured email.
  EXPECT_EQ(code.UserID, cashier_user_.ID);
  EXPECT_EQ(Actions().back(), "device.demo_pairing_code_created");

  // Callers get the same error for a misconfigured demo as for a disabled one; the reason goes to
  // the log, which is read below.
  ExpectIs([&] { NewService(DemoPairing{"owner@example.com", "sole"})->CreateDemoPairingCode(ctx_, ""); },
           ErrDemoPairingDisabled, "owner");
  ExpectIs([&] { NewService(DemoPairing{"cassa@example.com", "nope"})->CreateDemoPairingCode(ctx_, ""); },
           ErrDemoPairingDisabled, "slug");
  // Collects the reasons in log order. The refusal with demo pairing switched off adds none, so
  // two entries are expected.
  auto whats = std::vector<std::string>{};
  for (const auto& r : log_->Records()) {
    if (r.message != "device: demo pairing misconfigured") continue;
    for (const auto& f : r.fields) {
      if (f.key == "what") whats.push_back(std::get<std::string>(f.value));
    }
  }
  EXPECT_EQ(whats, (std::vector<std::string>{"role", "establishment"}));
}

// Runs each test above once per test dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, DeviceTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::device
