// Device handlers through the generated router over the real device service.
#include <gtest/gtest.h>

#include "domain/device/service.h"
#include "http/admin/access_testing.h"
#include "http/admin/devices.h"

namespace velmora::http::admin {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using kittest::Answer;

// Stands in for the installation's network settings. Tests clear lan to make the target lookup
// throw, as it does when local-network mode is off.
struct FakeInstance : device::Instance {
  bool lan = true;
  device::PairingTarget PairingTarget(const Context&) override {
    if (!lan) throw device::ErrLANModeRequired;
    // Both values come back in the QR payload: the first as url, the second as fingerprint.
    return {"https://192.168.1.10:8443", "AB:CD"};
  }
};

// Puts the real device service behind the handlers, with one organization, one establishment, an
// owner whose grant covers the organization and a cashier granted only the establishment.
class DeviceHandlersTest : public accesstest::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    identity_ = NewIdentity();
    ports_ = std::make_unique<device::IdentityPorts>(*identity_);
    // The service receives plain pointers to ports_ and instance_, so the fixture holds both as
    // members. It also means that changing instance_ in the middle of a test affects the next
    // call.
    h_.Devices = std::make_shared<device::Service>(
        device::Deps{&db(), clock_, audit_, nullptr, ports_.get(), &instance_, nullptr, std::nullopt});
    org_ = Org();
    est_ = Est(org_, "sole");
    owner_user_ = AddUser("owner@example.com");
    Grant(owner_user_, org_.ID, std::nullopt, "owner");
    cashier_user_ = AddUser("cassa@example.com");
    Grant(cashier_user_, org_.ID, est_.ID(), "cashier");
    // Built after the grants are stored, so that the principals can carry them.
    owner_ = PanelPrincipal(owner_user_.ID);
    cashier_ = PanelPrincipal(cashier_user_.ID);
    base_ = "/api/admin/v1/establishments/" + est_.ID() + "/devices";
  }

  // Takes the principal a device of this user would get and blanks its device members, leaving the
  // user's rights without a device. That matters twice: the list marks no row as current, and
  // pairing codes are refused to callers acting through a device.
  auth::Principal PanelPrincipal(const std::string& user_id) {
    auto p = identity_->PrincipalForDevice(ctx_, {"", "", user_id, est_.ID()});
    p.DeviceID = p.DeviceName = p.DeviceEstablishmentID = "";
    return p;
  }

  // A device paired for the caller; its principal acts through it.
  std::pair<std::string, auth::Principal> Paired(const auth::Principal& who, const std::string& name) {
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    Answer a = Call("POST", base_ + "/pairing-codes", "", &who);
    EXPECT_EQ(a.status, 201) << a.body;
    auto res = h_.Devices->Pair(ctx_, device::PairInput{JSON(a)["code"], name, "android", "mobile", "", ""});
    // Signs in with the token from the pairing, so the returned principal is bound to the new
    // device, unlike the one passed in.
    return {res.Device.Device.ID, h_.Devices->AuthenticateDevice(ctx_, res.Token)};
  }

  // Declared before ports_, which is built on it: members are destroyed in reverse order, so the
  // ports go first.
  std::unique_ptr<auth::Service> identity_;
  std::unique_ptr<device::IdentityPorts> ports_;
  FakeInstance instance_;
  store::Organization org_;
  store::EstablishmentScope est_;
  store::User owner_user_, cashier_user_;
  auth::Principal owner_, cashier_;
  std::string base_;
};

// Covers the defaults: with no usable body the code belongs to the caller, lasts 300 seconds and
// fits either kind of device.
TEST_P(DeviceHandlersTest, PairingCodeWithoutBodyIsForTheCallerAndShownOnce) {
  // Four ways of sending nothing: empty, only white space, an empty object and null. All rounds
  // use the same idempotency key and each must still issue a code, because a code shown once must
  // not be replayed from a stored answer.
  for (const char* body : {"", "  \n\t", "{}", "null"}) {
    SCOPED_TRACE(std::string("body [") + body + "]");
    Answer a = Call("POST", base_ + "/pairing-codes", body, &cashier_, {{"Idempotency-Key", "pair-code-0001"}});
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Idempotent-Replayed"), "-");
    auto j = JSON(a);
    std::string code = j["code"];
    // Stops the test on a wrong length, so that index 4 below exists. The shape is four
    // characters, a dash and four more.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(j["user_id"], cashier_user_.ID);
    EXPECT_EQ(j["establishment_id"], est_.ID());
    // The missing ttl_seconds travels as a zero validity, for which the service takes its own 300
    // seconds: 08:00:00 becomes 08:05:00.
    EXPECT_EQ(j["expires_at"], FormatRFC3339(kT0 + 300s));
    EXPECT_EQ(j["qr_payload"]["v"], 1);
    EXPECT_EQ(j["qr_payload"]["url"], "https://192.168.1.10:8443");
    EXPECT_EQ(j["qr_payload"]["code"], code);
    EXPECT_EQ(j["qr_payload"]["fingerprint"], "AB:CD");
    EXPECT_TRUE(j["qr_text"].get<std::string>().starts_with("velmora://pair?d="));
  }
  // Not tied to a kind: either kind pairs with it.
  Answer a = Call("POST", base_ + "/pairing-codes", "", &cashier_);
  // The earlier pairings in this file are mobile, so a desktop accepted with a code asked for
  // without a kind shows that no kind was fixed.
  auto res = h_.Devices->Pair(ctx_, device::PairInput{JSON(a)["code"], "PC", "windows", "desktop", "", ""});
  EXPECT_EQ(res.Device.Device.Kind, "desktop");
}

// The validity cases sit on both sides of the limits: 60 and 900 pass, 59 and 901 don't. An
// explicit 0 must not fall back to the default, so it reaches the service as minus one nanosecond.
// The largest int still fits in nanoseconds and is refused by the service for its size alone.
TEST_P(DeviceHandlersTest, PairingCodeRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* needle;
  } cases[] = {
      {"60 seconds", R"({"ttl_seconds":60})", 201, "\"expires_at\":\"2026-06-01T08:01:00Z\""},
      {"900 seconds", R"({"ttl_seconds":900})", 201, "\"expires_at\":\"2026-06-01T08:15:00Z\""},
      {"59 seconds", R"({"ttl_seconds":59})", 400, "deve essere tra 60 e 900 secondi"},
      {"901 seconds", R"({"ttl_seconds":901})", 400, "deve essere tra 60 e 900 secondi"},
      {"0 seconds given", R"({"ttl_seconds":0})", 400, "deve essere tra 60 e 900 secondi"},
      {"negative", R"({"ttl_seconds":-300})", 400, "deve essere tra 60 e 900 secondi"},
      {"largest int", R"({"ttl_seconds":2147483647})", 400, "deve essere tra 60 e 900 secondi"},
      {"unknown kind", R"({"kind":"toaster"})", 400, "tipo di dispositivo non valido"},
      {"kind mobile", R"({"kind":"mobile"})", 201, "\"code\""},
      {"not JSON", "pairing please", 400, "JSON non valido o campi con formato errato."},
      {"too large", std::string(kMaxBody + 1, ' '), 400, "Corpo della richiesta troppo grande."},
      {"user without a role here", R"({"user_id":"nobody"})", 400,
       "l'utente non è attivo o non ha un ruolo in questo stabilimento"},
  };
  // The oversized body is all spaces, which would count as no body if it were shorter, so its 400
  // can only come from the length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", base_ + "/pairing-codes", c.body, &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << a.body;
  }
  // The same member is judged by who asks: a cashier may not name somebody else, while the owner
  // may ask on the cashier's behalf.
  Answer for_other = Call("POST", base_ + "/pairing-codes", R"({"user_id":")" + owner_user_.ID + R"("})", &cashier_);
  EXPECT_EQ(TypeOf(for_other), "forbidden");
  Answer for_cashier = Call("POST", base_ + "/pairing-codes", R"({"user_id":")" + cashier_user_.ID + R"("})", &owner_);
  ASSERT_EQ(for_cashier.status, 201) << for_cashier.body;
  EXPECT_EQ(JSON(for_cashier)["user_id"], cashier_user_.ID);

  // Without local-network mode: the caller's own checks first, the target's grant after; no
  // code is issued. (Which problem the refusal becomes is the problem writer's mapping.)
  instance_.lan = false;
  // Taken after the successful calls above, so the comparison at the end covers just the refused
  // ones.
  const auto codes = Count("device_pairing_codes");
  // Five seconds is invalid whatever the network mode, and it must be reported as such: the
  // validity check comes before the mode check.
  EXPECT_EQ(TypeOf(Call("POST", base_ + "/pairing-codes", R"({"ttl_seconds":5})", &owner_)), "validation_failed");
  EXPECT_EQ(TypeOf(Call("POST", base_ + "/pairing-codes", R"({"user_id":")" + owner_user_.ID + R"("})", &cashier_)),
            "forbidden");
  // The first body is valid and fails only on the mode. The second names an unknown user, so an
  // answer other than validation_failed shows that the mode was checked before the target's grant.
  for (const char* body : {"", R"({"user_id":"nobody"})"}) {
    SCOPED_TRACE(body);
    Answer a = Call("POST", base_ + "/pairing-codes", body, &owner_);
    EXPECT_GE(a.status, 400) << a.body;
    EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << a.body;
    EXPECT_NE(TypeOf(a), "validation_failed");
  }
  EXPECT_EQ(Count("device_pairing_codes"), codes);
}

// Two devices with different owners, seen by the panel owner, by the cashier's own device and by
// the cashier in the panel.
TEST_P(DeviceHandlersTest, ListShowsTheCurrentDeviceAndRespectsVisibility) {
  auto [tablet, through_tablet] = Paired(cashier_, "Tablet");
  auto [phone, _] = Paired(owner_, "Telefono");

  Answer panel = Call("GET", base_, "", &owner_);
  ASSERT_EQ(panel.status, 200) << panel.body;
  auto items = JSON(panel)["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const auto& d : items) EXPECT_EQ(d["current"], false);  // no device behind the panel
  // Picks the tablet by id, so the test doesn't depend on the order of the list.
  auto t = items[0]["id"] == tablet ? items[0] : items[1];
  EXPECT_EQ(t["user_id"], cashier_user_.ID);
  EXPECT_EQ(t["user_name"], cashier_user_.Name);
  EXPECT_EQ(t["role"], "cashier");
  EXPECT_EQ(t["name"], "Tablet");
  EXPECT_EQ(t["platform"], "android");
  EXPECT_EQ(t["kind"], "mobile");
  EXPECT_EQ(t["fiscal_bridge"], false);
  EXPECT_TRUE(t["token_prefix"].get<std::string>().starts_with("vm_dev_"));
  // "vm_dev_" has 7 characters and the stored prefix adds 8.
  EXPECT_EQ(t["token_prefix"].get<std::string>().size(), 15u);
  EXPECT_FALSE(t.contains("app_version"));  // never reported
  EXPECT_FALSE(t.contains("revoked_at"));

  // Without users.manage only one's own devices, the one in use marked current.
  auto own = JSON(Call("GET", base_, "", &through_tablet))["items"];
  // The owner's phone is missing for the cashier, whose list holds just the tablet the request
  // came through.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["id"], tablet);
  EXPECT_EQ(own[0]["current"], true);
  // The answer is 404, not 403, so a caller can't learn that a device outside their view exists.
  EXPECT_EQ(Call("DELETE", base_ + "/" + phone, "", &cashier_).status, 404);

  EXPECT_EQ(Call("DELETE", base_ + "/" + tablet, "", &owner_).status, 204);
  EXPECT_EQ(Call("DELETE", base_ + "/" + tablet, "", &owner_).status, 204);  // already revoked
  // Revoked devices are hidden by default, so one of two remains; include_revoked brings the other
  // back with its revoked_at.
  EXPECT_EQ(JSON(Call("GET", base_, "", &owner_))["items"].size(), 1u);
  auto all = JSON(Call("GET", base_ + "?include_revoked=true", "", &owner_))["items"];
  ASSERT_EQ(all.size(), 2u);
  int revoked = 0;
  for (const auto& d : all) revoked += d.contains("revoked_at") ? 1 : 0;
  EXPECT_EQ(revoked, 1);
  EXPECT_EQ(Call("DELETE", base_ + "/unknown", "", &owner_).status, 404);
}

// Three devices are enough to test both ends of the limit, 1 to 200, and a page boundary.
TEST_P(DeviceHandlersTest, ListPagesAndLimits) {
  Paired(owner_, "A");
  Paired(owner_, "B");
  Paired(owner_, "C");
  struct Case {
    const char* query;
    int status;
    std::size_t items;
  } cases[] = {{"", 200, 3}, {"?limit=1", 200, 1}, {"?limit=200", 200, 3}, {"?limit=0", 400, 0}, {"?limit=201", 400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", base_ + c.query, "", &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The limits 0 and 201 are refused with a field message, not silently moved into range.
    if (c.status == 400) {
      EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
    } else {
      EXPECT_EQ(JSON(a)["items"].size(), c.items);
    }
  }
  // Three devices with a limit of 2 give pages of 2 and 1. The second page carries no cursor.
  auto first = JSON(Call("GET", base_ + "?limit=2", "", &owner_));
  // Fatal on purpose: reading a missing cursor as a string below would throw and hide the real
  // failure.
  ASSERT_TRUE(first.contains("next_cursor"));
  auto last = JSON(Call("GET", base_ + "?limit=2&cursor=" + first["next_cursor"].get<std::string>(), "", &owner_));
  EXPECT_EQ(last["items"].size(), 1u);
  EXPECT_FALSE(last.contains("next_cursor"));
  Answer bad = Call("GET", base_ + "?cursor=not*valid", "", &owner_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JSON(bad)["detail"], "Cursore di paginazione non valido.");

  auto other = Est(org_, "mare");
  // Made by hand because PanelPrincipal ties its principal to est_. The empty establishment in the
  // grant makes it hold for the whole organization, the new establishment included.
  auth::Principal org_owner{.Kind = "user", .UserID = owner_user_.ID, .Grants = {{org_.ID, "", "owner"}}};
  Answer empty = Call("GET", "/api/admin/v1/establishments/" + other.ID() + "/devices", "", &org_owner);
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto none = JSON(empty);
  // An empty page must still have items as an array; null or a missing member would fail here.
  EXPECT_EQ(none["items"], nlohmann::json::array());
  EXPECT_FALSE(none.contains("next_cursor"));
}

// Refusals that depend on the caller or the path, then the answers when no device service is
// configured.
TEST_P(DeviceHandlersTest, CallersAndMissingService) {
  auto [tablet, through_tablet] = Paired(cashier_, "Tablet");
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const auth::Principal* who;
    const char* type;
  } cases[] = {
      {"code anonymously", "POST", base_ + "/pairing-codes", nullptr, "unauthorized"},
      {"list anonymously", "GET", base_, nullptr, "unauthorized"},
      {"code through a paired device", "POST", base_ + "/pairing-codes", &through_tablet, "forbidden"},
      {"unknown establishment", "GET", "/api/admin/v1/establishments/nope/devices", &owner_, "not_found"},
  };
  // A null principal sends the request without a signed-in caller.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeOf(Call(c.method, c.path, "", c.who)), c.type);
  }
  // Dropped last, because Paired needs the service to make the tablet.
  h_.Devices = nullptr;
  // The handlers look for the service before they read anything, so the malformed body here and
  // the limit of 0 below get not_implemented instead of a 400.
  EXPECT_EQ(TypeOf(Call("POST", base_ + "/pairing-codes", "not json", &owner_)), "not_implemented");
  EXPECT_EQ(TypeOf(Call("GET", base_ + "?limit=0", "", &owner_)), "not_implemented");
  EXPECT_EQ(TypeOf(Call("DELETE", base_ + "/" + tablet, "", &owner_)), "not_implemented");
}

// Tests the conversions alone, without server or database, to check that empty members disappear
// from the encoded JSON and filled ones appear.
TEST(DeviceConversionTest, OptionalMembers) {
  device::PairingCode c;
  c.Code = "ABCD-EFGH";
  // The last two members, fingerprint and establishment name, are empty, so neither may show up in
  // the payload.
  c.QR = {1, "https://x", "ABCD-EFGH", "", ""};
  auto j = nlohmann::json::parse(Encode(PairingCodeToAPI(c)));
  EXPECT_FALSE(j.contains("qr_svg"));
  EXPECT_FALSE(j["qr_payload"].contains("fingerprint"));
  EXPECT_FALSE(j["qr_payload"].contains("establishment_name"));
  c.QRSVG = "<svg/>";
  c.QR.EstablishmentName = "Bagno Sole";
  j = nlohmann::json::parse(Encode(PairingCodeToAPI(c)));
  EXPECT_EQ(j["qr_svg"], "<svg/>");
  EXPECT_EQ(j["qr_payload"]["establishment_name"], "Bagno Sole");

  device::View v;
  v.Device.ID = "d";
  v.Device.AppVersion = "1.2.0";
  v.Role = "viewer";
  j = nlohmann::json::parse(Encode(DeviceToAPI(v)));
  // The missing member also proves that "vm_dev_" isn't sent alone.
  EXPECT_FALSE(j.contains("token_prefix"));  // a row without one
  EXPECT_EQ(j["app_version"], "1.2.0");
  EXPECT_FALSE(j.contains("last_used_at"));
}

// Runs the TEST_P cases once for each test dialect; the conversion test above is a plain TEST and
// runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, DeviceHandlersTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
