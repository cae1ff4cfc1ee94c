#pragma once
// Paired devices: pairing codes issued from the panel (or, when configured, for a demo user),
// the exchange of a code for a device token, device-token authentication, the device list and
// revocation.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/service.h"
#include "domain/device/codes.h"
#include "jobs/jobs.h"
#include "store/credentials.h"
#include "store/db.h"

namespace velmora::device {

inline const errors::Sentinel ErrPairingCodeInvalid("device: pairing code invalid");
inline const errors::Sentinel ErrLANModeRequired("device: lan mode required");
inline const errors::Sentinel ErrDemoPairingDisabled("device: demo pairing disabled");
inline const errors::Sentinel ErrRoleNotAllowed("device: role not allowed for this code");

struct PairingTarget {
  std::string URL;
  std::string Fingerprint;  // may be empty
};

// Ports. The identity service answers Principals and SessionsAndKeys (IdentityPorts below), the
// application's instance object Instance, the fiscal bridge BridgeRevoker.
class Principals {
 public:
  virtual ~Principals() = default;
  virtual auth::Principal PrincipalForDevice(const Context& ctx, const auth::DeviceIdentity& device) = 0;
};
class Instance {
 public:
  virtual ~Instance() = default;
  // ErrLANModeRequired in a desktop not in local-network mode.
  virtual device::PairingTarget PairingTarget(const Context& ctx) = 0;
};
class BridgeRevoker {
 public:
  virtual ~BridgeRevoker() = default;
  // Deactivates the device's fiscal-bridge registration inside the caller's transaction.
  virtual void DeactivateDevice(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                std::string_view device_id) = 0;
};
class SessionsAndKeys {
 public:
  virtual ~SessionsAndKeys() = default;
  virtual auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view key) = 0;
  virtual auth::Principal AuthenticateSession(const Context& ctx, std::string_view token) = 0;
};
class TokenAuthenticator {
 public:
  virtual ~TokenAuthenticator() = default;
  virtual auth::Principal AuthenticateDevice(const Context& ctx, std::string_view token) = 0;
};

// The identity service behind the device service's ports.
class IdentityPorts : public Principals, public SessionsAndKeys {
 public:
  explicit IdentityPorts(auth::Service& s) : s_(s) {}
  auth::Principal PrincipalForDevice(const Context& ctx, const auth::DeviceIdentity& d) override {
    return s_.PrincipalForDevice(ctx, d);
  }
  auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view key) override {
    return s_.AuthenticateAPIKey(ctx, key);
  }
  auth::Principal AuthenticateSession(const Context& ctx, std::string_view token) override {
    return s_.AuthenticateSession(ctx, token);
  }

 private:
  auth::Service& s_;
};

struct DemoPairing {
  std::string UserEmail;
  std::string EstablishmentSlug;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
  device::Principals* Principals = nullptr;
  device::Instance* Instance = nullptr;  // none: no pairing possible
  BridgeRevoker* Bridge = nullptr;       // may be absent
  std::optional<DemoPairing> Demo;
};

struct PairingCodeInput {
  std::string UserID;  // empty: the caller
  std::string Kind;    // empty, "mobile" or "desktop"
  std::chrono::nanoseconds TTL{0};  // 0: 300 s
};

struct PairingCode {
  std::string Code;  // XXXX-XXXX, shown once
  Instant ExpiresAt{};
  std::string EstablishmentID;
  std::string UserID;
  QRPayload QR;
  std::string QRText;
  std::string QRSVG;  // empty when rendering failed
};

struct PairInput {
  std::string Code;
  std::string Name;
  std::string Platform;
  std::string Kind;
  std::string AppVersion;
  std::string IP;
};

struct View {
  store::Device Device;
  std::string UserName;
  auth::Role Role;
  bool Current = false;
  bool FiscalBridge = false;
};

struct PairResult {
  std::string Token;  // the device token, shown once
  View Device;
};

struct ListFilter {
  bool IncludeRevoked = false;
  std::string Cursor;
  int Limit = 0;  // <= 0: 50; more than 200: 200
};

struct DevicePage {
  std::vector<View> Items;
  std::string NextCursor;
};

// A device token idle for more than 90 days stops authenticating.
bool IdleExpired(const store::Device& d, Instant now);

class Service : public TokenAuthenticator {
 public:
  explicit Service(Deps d);

  PairingCode CreatePairingCode(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                                const PairingCodeInput& in);
  bool DemoPairingEnabled() const;
  PairingCode CreateDemoPairingCode(const Context& ctx, std::string_view ip);
  PairResult Pair(const Context& ctx, const PairInput& in);

  auth::Principal AuthenticateDevice(const Context& ctx, std::string_view token) override;
  DevicePage List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                  const ListFilter& f);
  View Current(const Context& ctx, const auth::Principal* p);
  void Revoke(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
              std::string_view device_id);
  void UnpairCurrent(const Context& ctx, const auth::Principal* p);
  void CleanupExpiredCodes(const Context& ctx);
  std::vector<jobs::Job> Jobs();

 private:
  struct Issue;
  PairingCode IssueCode(const Context& ctx, const store::EstablishmentScope& scope, const Issue& is);
  std::vector<View> Views(const Context& ctx, store::Querier& q, const std::vector<store::DeviceRow>& rows,
                          const store::EstablishmentScope& scope, const auth::Principal* p);
  void RevokeDevice(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                    std::string_view device_id, bool manager, std::string_view reason);

  Deps deps_;
};

// Routes bearer tokens: device tokens to the device service, anything else to the identity
// service; session cookies to the identity service.
class BearerAuthenticator {
 public:
  BearerAuthenticator(SessionsAndKeys* auth, TokenAuthenticator* devices) : auth_(auth), devices_(devices) {}
  auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view token);
  auth::Principal AuthenticateSession(const Context& ctx, std::string_view cookie);

 private:
  SessionsAndKeys* auth_;
  TokenAuthenticator* devices_;
};

// The device area: only device tokens authenticate.
class DeviceOnly {
 public:
  explicit DeviceOnly(TokenAuthenticator* devices) : devices_(devices) {}
  auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view token);
  auth::Principal AuthenticateSession(const Context& ctx, std::string_view cookie);

 private:
  TokenAuthenticator* devices_;
};

}  // namespace velmora::device
