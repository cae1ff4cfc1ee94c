/*
 * Pairs devices with an establishment and manages them afterwards. A code is issued for a user and
 * stored as a hash; Pair consumes it and creates the device in one transaction, returning the
 * token whose hash alone is kept. Team grants are read at issue and again at pairing, so a user
 * who loses access in between cannot finish. Later requests reach AuthenticateDevice through
 * BearerAuthenticator or DeviceOnly, which recognise a device token by its prefix. Listing and
 * revoking are limited to the caller's own devices unless the caller holds users.manage.
 */
#include "domain/device/service.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/auth/tokens.h"
#include "domain/configerr/configerr.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/page.h"
#include "store/users.h"

namespace velmora::device {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdleLimit = 90 * 24h;
// Spares a busy device a database write on each request, at the price of LastUsedAt lagging by up
// to about a minute.
constexpr auto kTouchEvery = 60s;
// Subtracted from the current time to get the cleanup cutoff, so a code is not removed the moment
// it expires.
constexpr auto kCodeRetention = 24h;
constexpr std::array<std::string_view, 2> kKinds = {"mobile", "desktop"};
constexpr std::array<std::string_view, 6> kPlatforms = {"ios", "android", "windows", "macos", "linux", "other"};
// Demo codes are issued without a principal, so the demo user may hold no role outside this list.
constexpr std::array<std::string_view, 3> kDemoRoles = {"cashier", "beach_staff", "viewer"};

template <class List>
bool OneOf(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Call it only inside a catch block, as it inspects the exception being handled.
bool CurrentIs(const errors::Sentinel& s) { return errors::Is(std::current_exception(), s); }

// Strength of a role: its position among the known roles; unknown roles rank after them all.
std::size_t Rank(std::string_view role) {
  return static_cast<std::size_t>(std::find(auth::AllRoles.begin(), auth::AllRoles.end(), role) -
                                  auth::AllRoles.begin());
}

// The strongest known role of the user among the grants, or none.
std::optional<std::string> StrongestRole(const std::vector<store::TeamGrant>& grants, std::string_view user_id) {
  // The size of AllRoles means that nothing was found. Rank gives the same value for an unknown
  // role, so such a role cannot win. Taking the minimum relies on AllRoles listing the strongest
  // role first.
  std::size_t best = auth::AllRoles.size();
  for (const auto& g : grants) {
    if (g.UserID == user_id) best = std::min(best, Rank(g.Role));
  }
  if (best == auth::AllRoles.size()) return std::nullopt;
  return std::string(auth::AllRoles[best]);
}

// StrongestRole does not look at UserActive, so code that lets a user in needs this check as well.
bool HasActiveKnownGrant(const std::vector<store::TeamGrant>& grants, std::string_view user_id) {
  return std::any_of(grants.begin(), grants.end(), [&](const store::TeamGrant& g) {
    return g.UserID == user_id && g.UserActive && auth::ValidRole(g.Role);
  });
}

// Control characters U+0000-U+001F and U+007F-U+009F (the latter as C2 80..C2 9F in UTF-8).
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In valid UTF-8 the byte after C2 is at least 80, so testing the upper end is enough. Pair
    // checks the encoding before calling this.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A device without a recorded use counts as active at its creation.
Instant Activity(const store::Device& d) { return d.LastUsedAt.value_or(d.CreatedAt); }

// The position of a device in the list: nanoseconds, a dot, then the ID, as in "1500.ab". The ID
// tells devices with the same instant apart, and ParseSortKey reads the form back.
std::string SortKey(const store::Device& d) {
  return fmt::format("{}.{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Activity(d).time_since_epoch()).count(), d.ID);
}

std::optional<store::DeviceActivityKey> ParseSortKey(std::string_view cursor) {
  auto key = store::DecodeCursor(cursor);
  // An empty cursor asks for the first page; any other text must have the form that SortKey
  // writes.
  if (key.empty()) return std::nullopt;
  // The number holds no dot, so the first one ends it and the ID may contain more.
  auto dot = key.find('.');
  std::int64_t nanos = 0;
  if (dot == std::string::npos || dot + 1 >= key.size()) throw store::ErrInvalidCursor;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + dot, nanos);
  // from_chars stops quietly at the first non-digit, so the end is compared too; "12x.ab" is
  // refused this way.
  if (ec != std::errc() || ptr != key.data() + dot) throw store::ErrInvalidCursor;
  return store::DeviceActivityKey{Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(nanos))),
                                  key.substr(dot + 1)};
}

// An API key is recorded under its own ID, any other caller under the user ID. p must not be null.
audit::Actor RevokeActor(const auth::Principal* p) {
  if (p->Kind == auth::KindAPIKey) return {"api_key", p->APIKeyID, ""};
  return {"user", p->UserID, ""};
}

}  // namespace

// What differs between a code requested by a signed-in user and a demo code; IssueCode does the
// rest alike for both. createdBy is empty for a demo code. roles, when set, lists the roles the
// user may hold, and when unset nothing is restricted.
struct Service::Issue {
  std::string userID;
  std::optional<std::string> createdBy;
  std::string kind;
  std::chrono::nanoseconds ttl{0};
  PairingTarget target;
  audit::Actor actor;
  std::string action;
  std::optional<std::vector<std::string_view>> roles;
};

// Counts from the later of creation and last use, so a last use dated before the creation cannot
// shorten the period. A device idle for exactly 90 days is still accepted.
bool IdleExpired(const store::Device& d, Instant now) {
  auto ref = d.LastUsedAt && *d.LastUsedAt > d.CreatedAt ? *d.LastUsedAt : d.CreatedAt;
  return now - ref > kIdleLimit;
}

Service::Service(Deps d) : deps_(std::move(d)) {
  // The methods below log without testing the logger, so a missing one is replaced by one that
  // discards.
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

PairingCode Service::CreatePairingCode(const Context& ctx, const auth::Principal* p,
                                       std::string_view establishment_id, const PairingCodeInput& in) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  // API keys are refused, and so is a user acting through a paired device, which keeps a device
  // from issuing codes for further devices.
  if (p->Kind != auth::KindUser || !p->DeviceID.empty()) throw auth::ErrForbidden;
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment_id, "bookings.read");
  // Zero stands for "not given" and becomes five minutes. The bounds themselves, 60 and 900
  // seconds, are accepted.
  auto ttl = in.TTL == 0ns ? std::chrono::nanoseconds(300s) : in.TTL;
  if (ttl < 60s || ttl > 900s) throw configerr::Invalid("ttl_seconds", "deve essere tra 60 e 900 secondi");
  if (!in.Kind.empty() && !OneOf(kKinds, in.Kind)) throw configerr::Invalid("kind", "tipo di dispositivo non valido");
  auto user = in.UserID.empty() ? p->UserID : in.UserID;
  // bookings.read is enough for a code of one's own; a code for another user needs users.manage.
  if (user != p->UserID && !auth::Can(p, scope.ID(), scope.OrganizationID(), "users.manage")) {
    throw auth::ErrForbidden;
  }
  // The URL and fingerprint in the QR come from Instance, so without it there is nothing for a
  // device to connect to.
  if (deps_.Instance == nullptr) throw ErrLANModeRequired;
  auto target = deps_.Instance->PairingTarget(ctx);
  return IssueCode(ctx, scope,
                   Issue{user, p->UserID, in.Kind, ttl, std::move(target), audit::Actor{"user", p->UserID, ""},
                         "device.pairing_code_created", std::nullopt});
}

// Stores the code and its audit entry in one transaction and builds the QR after it, so a drawing
// failure leaves the stored code usable. The plain code is handed out only in the result, as the
// row holds its hash.
PairingCode Service::IssueCode(const Context& ctx, const store::EstablishmentScope& scope, const Issue& is) {
  const auto now = deps_.Clock->Now();
  const auto expires = now + is.ttl;
  PairingCode out;
  errors::Prefixed("device: create pairing code", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto grants = store::ListTeamGrants(ctx, tx, scope);
      if (!HasActiveKnownGrant(grants, is.userID)) {
        throw configerr::Invalid("user_id", "l'utente non è attivo o non ha un ruolo in questo stabilimento");
      }
      if (is.roles) {
        // Each grant of the user must be on the list: a single role outside it refuses the code
        // even beside an allowed one.
        for (const auto& g : grants) {
          if (g.UserID == is.userID && !OneOf(*is.roles, g.Role)) throw ErrRoleNotAllowed;
        }
      }
      auto est = store::GetEstablishment(ctx, tx, scope);
      store::DevicePairingCode row{store::NewID(), scope.ID(), is.userID, is.createdBy,
                                   is.kind.empty() ? std::nullopt : std::optional<std::string>(is.kind),
                                   "", expires, std::nullopt, std::nullopt, now};
      std::string code;
      // A conflict, such as a hash already stored, draws a new code. The third conflict in a row
      // goes to the caller, and any other error does so at once.
      for (int attempt = 1;; ++attempt) {
        code = NewPairingCode();
        row.CodeHash = *HashPairingCode(code);
        try {
          // The inner transaction confines a failed insert, so the outer one can carry on with the
          // next attempt.
          store::RunInTx(ctx, tx, [&](store::Tx& sp) { store::InsertPairingCode(ctx, sp, scope, row); });
          break;
        } catch (const errors::Error& e) {
          if (!errors::Is(e, store::ErrConflict) || attempt == 3) throw;
        }
      }
      out.Code = code;
      out.QR = QRPayload{1, is.target.URL, code, is.target.Fingerprint, est.Name};
      deps_.Audit->Record(
          ctx, tx,
          audit::Entry{
              scope.ID(), is.actor, is.action, "device_pairing_code", row.ID,
              nlohmann::json{{"user_id", is.userID}, {"kind", is.kind}, {"expires_at", FormatRFC3339Nano(expires)}}});
    });
  });
  out.QRText = errors::Prefixed("device: encode qr", [&] { return EncodeQR(out.QR); });
  try {
    out.QRSVG = RenderQRSVG(out.QRText);
  } catch (...) {
    // The code and QRText are enough to pair, so this is logged and QRSVG stays empty, for
    // instance when a long establishment name takes the text past 1024 bytes.
    deps_.Log->Warn("device: pairing qr not rendered", {{"error", std::current_exception()}});
  }
  out.ExpiresAt = expires;
  out.EstablishmentID = scope.ID();
  out.UserID = is.userID;
  return out;
}

bool Service::DemoPairingEnabled() const {
  return deps_.Demo && !deps_.Demo->UserEmail.empty() && !deps_.Demo->EstablishmentSlug.empty();
}

// Takes the user and establishment from the configuration, not from the caller. A configuration
// that does not fit the database is logged with its cause and answered as ErrDemoPairingDisabled,
// the same as when the feature is off; other failures are passed on as errors.
PairingCode Service::CreateDemoPairingCode(const Context& ctx, std::string_view ip) {
  if (!DemoPairingEnabled()) throw ErrDemoPairingDisabled;
  if (deps_.Instance == nullptr) throw ErrLANModeRequired;
  auto target = deps_.Instance->PairingTarget(ctx);
  // Runs inside the catch blocks below, since it logs the exception being handled. It always
  // throws; the return type merely lets the handlers write it as a return.
  auto misconfigured = [&](std::string_view what) -> PairingCode {
    deps_.Log->Warn("device: demo pairing misconfigured", {{"what", what}, {"error", std::current_exception()}});
    throw ErrDemoPairingDisabled;
  };
  store::Establishment est;
  try {
    est = store::GetEstablishmentBySlug(ctx, *deps_.DB, deps_.Demo->EstablishmentSlug);
  } catch (...) {
    if (CurrentIs(store::ErrNotFound)) return misconfigured("establishment");
    errors::Rethrow("device: demo establishment");
  }
  store::EstablishmentScope scope = errors::Prefixed(
      "device: demo establishment", [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, est.ID); });
  store::User user;
  try {
    user = store::GetUserByEmail(ctx, *deps_.DB, deps_.Demo->UserEmail);
  } catch (...) {
    if (CurrentIs(store::ErrNotFound)) return misconfigured("user");
    errors::Rethrow("device: demo user");
  }
  try {
    // No creator and a system actor with the caller's address, because nobody is signed in.
    return IssueCode(ctx, scope,
                     Issue{user.ID, std::nullopt, "mobile", 300s, std::move(target),
                           audit::Actor{"system", "", std::string(ip)}, "device.demo_pairing_code_created",
                           std::vector<std::string_view>(kDemoRoles.begin(), kDemoRoles.end())});
  } catch (...) {
    // In IssueCode this error comes from the grant check: the demo user is inactive or has no
    // known role in the establishment.
    if (errors::As<configerr::ValidationError>(std::current_exception())) return misconfigured("membership");
    if (CurrentIs(ErrRoleNotAllowed)) return misconfigured("role");
    throw;
  }
}

// Exchanges a typed code for a device token. The form of the code is checked first, then the other
// fields, and the database comes last, so a wrong name or platform does not use up the code.
PairResult Service::Pair(const Context& ctx, const PairInput& in) {
  auto hash = HashPairingCode(in.Code);
  if (!hash) throw ErrPairingCodeInvalid;
  configerr::ValidationError v;
  const auto name = std::string(TrimSpace(in.Name));
  if (auto n = RuneCount(name); n < 1 || n > 80 || !ValidUTF8(name) || HasControl(name)) {
    v.Add("name", "nome del dispositivo obbligatorio, al massimo 80 caratteri");
  }
  if (!OneOf(kPlatforms, in.Platform)) v.Add("platform", "piattaforma non valida");
  if (!OneOf(kKinds, in.Kind)) v.Add("kind", "tipo di dispositivo non valido");
  const auto version = std::string(TrimSpace(in.AppVersion));
  if (version.size() > 32 || !ValidUTF8(version) || HasControl(version)) {
    v.Add("app_version", "al massimo 32 caratteri");
  }
  v.ThrowIfAny();
  auto token = NewToken();
  const auto now = deps_.Clock->Now();
  PairResult res;
  try {
    // Consuming the code and inserting the device share this transaction, so a failure in a later
    // step does not leave a spent code without a device.
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::DevicePairingCode code =
          store::NotFoundAs(ErrPairingCodeInvalid, [&] { return store::ConsumePairingCode(ctx, tx, *hash, now); });
      store::EstablishmentScope scope;
      try {
        scope = store::SystemEstablishmentScope(ctx, tx, code.EstablishmentID);
      } catch (...) {
        // A database outage keeps its own error; any other failure to open the scope reads as an
        // invalid code and tells the caller no more.
        if (store::IsUnavailable(std::current_exception())) throw;
        throw ErrPairingCodeInvalid;
      }
      // Read again because the user may have been deactivated or have lost the role since the code
      // was issued.
      auto grants = store::ListTeamGrants(ctx, tx, scope);
      auto role = StrongestRole(grants, code.UserID);
      if (!role || !HasActiveKnownGrant(grants, code.UserID)) throw ErrPairingCodeInvalid;
      auto user = store::GetUser(ctx, tx, code.UserID);
      // The row gets the token's prefix and hash; the plain token leaves through the result alone.
      store::Device d{store::NewID(), scope.ID(), code.UserID, name, in.Platform, in.Kind,
                      version.empty() ? std::nullopt : std::optional<std::string>(version), token.prefix,
                      auth::HashToken(token.token), code.ID, now, now, std::nullopt, std::nullopt};
      store::InsertDevice(ctx, tx, scope, d);
      // Follows the insert because it links the code to the new device.
      store::SetPairingCodeDevice(ctx, tx, code.ID, d.ID);
      deps_.Audit->Record(
          ctx, tx,
          audit::Entry{scope.ID(), audit::Actor{"user", code.UserID, in.IP}, "device.paired", "device", d.ID,
                       nlohmann::json{{"name", d.Name},
                                      {"platform", d.Platform},
                                      {"kind", d.Kind},
                                      {"app_version", version},
                                      {"token_prefix", std::string(TokenPrefix) + d.TokenPrefix},
                                      {"pairing_code_id", code.ID}}});
      res.Device = View{std::move(d), user.Name, *role, true, false};
    });
  } catch (...) {
    // Passed on as it is, while other errors go through Rethrow under the pairing prefix.
    if (CurrentIs(ErrPairingCodeInvalid)) throw;
    errors::Rethrow("device: pair");
  }
  res.Token = std::move(token.token);
  return res;
}

// Finds the device by the hash of its token, checks the idle time and then builds the principal.
// Malformed, unknown and idle tokens all give ErrUnauthenticated; the log alone tells the idle
// ones apart.
auth::Principal Service::AuthenticateDevice(const Context& ctx, std::string_view token) {
  auto prefix = ParseToken(token);
  if (!prefix || deps_.DB == nullptr || deps_.Principals == nullptr) throw auth::ErrUnauthenticated;
  store::Device d = store::NotFoundAs(auth::ErrUnauthenticated, "device: authenticate", [&] {
    return store::GetActiveDeviceByTokenHash(ctx, *deps_.DB, auth::HashToken(token));
  });
  // The hash already covers the whole token, so a difference here means that the stored prefix and
  // hash do not belong together.
  if (d.TokenPrefix != *prefix) throw auth::ErrUnauthenticated;
  const auto now = deps_.Clock->Now();
  // Has to run before the touch below, which would restart the idle period.
  if (IdleExpired(d, now)) {
    deps_.Log->Info("device: token expired for inactivity", {{"device_id", d.ID}});
    throw auth::ErrUnauthenticated;
  }
  auto p = deps_.Principals->PrincipalForDevice(ctx, auth::DeviceIdentity{d.ID, d.Name, d.UserID, d.EstablishmentID});
  // After 59 seconds nothing is written, after 60 the use is recorded.
  if (!d.LastUsedAt || now - *d.LastUsedAt >= kTouchEvery) {
    // The device is authenticated by now, so failing to record its use must not refuse the
    // request.
    try {
      store::TouchDevice(ctx, *deps_.DB, d.ID, now, now - kTouchEvery);
    } catch (...) {
      // The database unavailable is told by its pool; every request of the device would tell it again.
      if (!store::IsUnavailable(std::current_exception())) {
        deps_.Log->Warn("device: touch last_used_at", {{"device_id", d.ID}, {"error", std::current_exception()}});
      }
    }
  }
  return p;
}

// Reads the grants once and keeps the role found for each user, so someone with several devices is
// ranked a single time. A user left without a known role is shown as "viewer". The flag for the
// calling device is false throughout when p is null.
std::vector<View> Service::Views(const Context& ctx, store::Querier& q, const std::vector<store::DeviceRow>& rows,
                                 const store::EstablishmentScope& scope, const auth::Principal* p) {
  auto grants = store::ListTeamGrants(ctx, q, scope);
  std::map<std::string, std::string, std::less<>> roles;
  std::vector<View> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = roles.find(r.Device.UserID);
    if (it == roles.end()) {
      it = roles.emplace(r.Device.UserID, StrongestRole(grants, r.Device.UserID).value_or("viewer")).first;
    }
    out.push_back(View{r.Device, r.UserName, it->second, p != nullptr && p->DeviceID == r.Device.ID,
                       r.FiscalBridge});
  }
  return out;
}

namespace {

struct Access {
  store::EstablishmentScope scope;
  bool manager = false;
};

// An API key needs users.manage to get in at all. Others get in with bookings.read, and manager
// then tells whether they may see and revoke devices of other users.
Access CheckAccess(const Context& ctx, store::Querier& q, const auth::Principal* p,
                   std::string_view establishment_id) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  auto scope =
      auth::Authorize(ctx, q, p, establishment_id, p->Kind == auth::KindAPIKey ? "users.manage" : "bookings.read");
  return Access{scope, auth::Can(p, scope.ID(), scope.OrganizationID(), "users.manage")};
}

}  // namespace

DevicePage Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                         const ListFilter& f) {
  auto a = CheckAccess(ctx, *deps_.DB, p, establishment_id);
  auto after = ParseSortKey(f.Cursor);
  // Zero or less gives the default of 50, and larger requests are cut to 200.
  const int limit = f.Limit <= 0 ? 50 : std::min(f.Limit, 200);
  std::optional<std::string> user;
  if (!a.manager) user = p->UserID;
  // One row more than the limit shows whether another page follows. With a limit of 50 and 51
  // rows, the last is dropped and the cursor is made from the 50th, so the next page starts after
  // it.
  auto rows = store::ListDevicesByActivity(ctx, *deps_.DB, a.scope, user, f.IncludeRevoked, after, limit + 1);
  const bool more = rows.size() > static_cast<std::size_t>(limit);
  if (more) rows.resize(limit);
  DevicePage page;
  page.Items = Views(ctx, *deps_.DB, rows, a.scope, p);
  if (more && !page.Items.empty()) page.NextCursor = store::EncodeCursor(SortKey(page.Items.back().Device));
  return page;
}

namespace {

// The establishment of the calling device; unauthenticated for any other caller.
store::EstablishmentScope DeviceScope(const Context& ctx, store::Querier& q, const auth::Principal* p) {
  if (p == nullptr || p->DeviceID.empty()) throw auth::ErrUnauthenticated;
  try {
    // The establishment comes from the principal, not from a request parameter, so a device cannot
    // name another one.
    return store::SystemEstablishmentScope(ctx, q, p->DeviceEstablishmentID);
  } catch (...) {
    // Keeps an outage from looking to the device like a lost pairing.
    if (store::IsUnavailable(std::current_exception())) throw;
    throw auth::ErrUnauthenticated;
  }
}

}  // namespace

View Service::Current(const Context& ctx, const auth::Principal* p) {
  auto scope = DeviceScope(ctx, *deps_.DB, p);
  auto views =
      Views(ctx, *deps_.DB, store::ListDevices(ctx, *deps_.DB, scope, std::nullopt, p->DeviceID, false), scope, p);
  // No row, as when the device has been revoked since it authenticated, is answered like an
  // unknown device.
  if (views.size() != 1) throw auth::ErrUnauthenticated;
  return views.front();
}

void Service::Revoke(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                     std::string_view device_id) {
  auto a = CheckAccess(ctx, *deps_.DB, p, establishment_id);
  RevokeDevice(ctx, p, a.scope, device_id, a.manager, "panel");
}

void Service::UnpairCurrent(const Context& ctx, const auth::Principal* p) {
  RevokeDevice(ctx, p, DeviceScope(ctx, *deps_.DB, p), p->DeviceID, false, "self");
}

// Shared by the panel and by a device unpairing itself; reason records which. The revocation, the
// bridge change and the audit entry belong to one transaction, so none of them is kept without the
// others.
void Service::RevokeDevice(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                           std::string_view device_id, bool manager, std::string_view reason) {
  errors::Prefixed("device: revoke", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto d = store::GetDevice(ctx, tx, scope, device_id);
      // Another user's device is not revealed.
      if (!manager && d.UserID != p->UserID) throw store::ErrNotFound;
      // False means that this call changed nothing, so a repeated revocation ends quietly and adds
      // no second audit entry.
      if (!store::RevokeDevice(ctx, tx, scope, d.ID, deps_.Clock->Now())) return;
      if (deps_.Bridge != nullptr) deps_.Bridge->DeactivateDevice(ctx, tx, scope, d.ID);
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), RevokeActor(p), "device.revoked", "device", d.ID,
                                       nlohmann::json{{"user_id", d.UserID}, {"name", d.Name}, {"reason", reason}}});
    });
  });
}

void Service::CleanupExpiredCodes(const Context& ctx) {
  if (deps_.DB == nullptr) return;
  std::int64_t n = 0;
  n = errors::Prefixed("device: cleanup pairing codes", [&] {
    return store::DeleteExpiredPairingCodes(ctx, *deps_.DB, deps_.Clock->Now() - kCodeRetention);
  });
  // Silent when nothing was deleted, so the hourly job does not fill the log.
  if (n > 0) deps_.Log->Info("device: expired pairing codes deleted", {{"count", n}});
}

std::vector<jobs::Job> Service::Jobs() {
  // The job captures this, so the service must outlive whatever runs the returned jobs.
  return {jobs::Job{"device.cleanup_pairing_codes", 1h, false, 0ns, nullptr,
                    [this](const Context& ctx) { CleanupExpiredCodes(ctx); }}};
}

namespace {

// Looks at the prefix alone; whether the rest is well formed is left to AuthenticateDevice.
bool IsDeviceToken(std::string_view token) { return token.size() >= TokenPrefix.size() && token.starts_with(TokenPrefix); }

auth::Principal ByDevice(TokenAuthenticator* devices, const Context& ctx, std::string_view token) {
  // Without a device authenticator a device token is refused, not passed on to be tried as
  // something else.
  if (devices == nullptr) throw auth::ErrUnauthenticated;
  return devices->AuthenticateDevice(ctx, token);
}

}  // namespace

// The prefix decides the route for good: a device token that is refused is not tried as an API key
// afterwards.
auth::Principal BearerAuthenticator::AuthenticateAPIKey(const Context& ctx, std::string_view token) {
  if (IsDeviceToken(token)) return ByDevice(devices_, ctx, token);
  return auth_->AuthenticateAPIKey(ctx, token);
}

auth::Principal BearerAuthenticator::AuthenticateSession(const Context& ctx, std::string_view cookie) {
  return auth_->AuthenticateSession(ctx, cookie);
}

// Routes device tokens as BearerAuthenticator does but has nothing to fall back on, so API keys
// are refused here and sessions below.
auth::Principal DeviceOnly::AuthenticateAPIKey(const Context& ctx, std::string_view token) {
  if (IsDeviceToken(token)) return ByDevice(devices_, ctx, token);
  throw auth::ErrUnauthenticated;
}

auth::Principal DeviceOnly::AuthenticateSession(const Context&, std::string_view) { throw auth::ErrUnauthenticated; }

}  // namespace velmora::device
