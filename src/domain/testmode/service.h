#pragma once
// Test mode: one switch per establishment under which new bookings and payments carry the test
// mark, a signed two-hour link that opens the public site in test mode, the gate the public site
// asks before it creates a booking, and the purge of every test row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/event/outbox.h"
#include "errors/errors.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::inventory { class Service; }

namespace velmora::testmode {

inline const errors::Sentinel ErrPreviewTokenRequired("testmode: preview token required");

// Frees every allocation of one booking inside the caller's transaction.
class Releaser {
 public:
  virtual ~Releaser() = default;
  virtual void Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view booking_id) const = 0;
};

// The inventory service as the releaser.
std::shared_ptr<Releaser> InventoryReleaser(std::shared_ptr<const inventory::Service> inventory);

struct Status {
  bool Enabled = false;
  bool PublicEnabled = false;
  std::optional<Instant> EnabledAt;            // only while enabled
  std::optional<std::string> EnabledByUserID;  // only while enabled
  std::int64_t TestBookings = 0;
  bool StripeTestConfigured = false;
  std::int64_t Version = 1;
};

struct Input {
  bool Enabled = false;
  bool PublicEnabled = false;
};

struct PreviewLink {
  std::string URL;
  std::string Token;  // unescaped
  Instant ExpiresAt{};
};

struct PublicState {
  bool Active = false;
  bool Allowed = true;
};

struct PurgeResult {
  std::int64_t Bookings = 0;
  std::int64_t Payments = 0;
  std::int64_t Tickets = 0;
  bool Deleted = false;
};

class Service {
 public:
  // A missing logger discards; trailing "/" are cut from the base URL.
  Service(store::DB* db, std::shared_ptr<clock::Clock> clock, std::shared_ptr<audit::Writer> audit,
          std::shared_ptr<event::Outbox> outbox, std::shared_ptr<const crypto::KeyRing> keys,
          std::shared_ptr<Releaser> inventory, std::string base_url, std::shared_ptr<Logger> log);

  Status Get(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  Status Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                std::optional<std::int64_t> expected_version, const Input& in) const;
  testmode::PreviewLink PreviewLink(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  PurgeResult Purge(const Context& ctx, const auth::Principal* p, std::string_view establishment, bool dry_run) const;

  PublicState Public(const Context& ctx, std::string_view slug, std::string_view token) const;
  // ErrPreviewTokenRequired when test mode is on for the site and neither public test bookings
  // nor the token open it.
  void CheckPublicCreate(const Context& ctx, std::string_view slug, std::string_view token) const;

  bool StripeTestConfigured(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;

  // Exposed for tests: the token sealing and its check.
  std::string signPreview(std::string_view establishment_id, Instant expires) const;
  bool validPreview(std::string_view establishment_id, std::string_view token) const;

 private:
  Status status(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  void checkCredits(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;

  store::DB* db_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<event::Outbox> outbox_;
  std::shared_ptr<const crypto::KeyRing> keys_;
  std::shared_ptr<Releaser> inventory_;
  std::string base_url_;
  std::shared_ptr<Logger> log_;
};

}  // namespace velmora::testmode
