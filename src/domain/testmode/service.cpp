/*
 * Switches an establishment's test mode on and off, decides whether a public caller may get in
 * meanwhile, and deletes the test bookings. Staff calls are authorised first and then work inside
 * the scope they get back. Changes and purges run in one transaction with their audit entry and
 * outbox event, and are logged after it. Public callers arrive with a slug and no principal: while
 * the mode is on they pass if it is open to the public or if they hold a preview token, which
 * signPreview seals and validPreview checks.
 */
#include "domain/testmode/service.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/auth/tokens.h"
#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/booking_core.h"
#include "store/establishments.h"
#include "store/online_settings.h"
#include "store/spot_allocations.h"
#include "store/test_mode.h"

namespace velmora::testmode {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seals and opens preview tokens; the establishment id follows it in the associated data.
constexpr std::string_view kPreviewLabel = "velmora-test-mode-preview:";
// Checked before decryption, so an oversized token costs no cryptographic work.
constexpr std::size_t kMaxToken = 512;
constexpr auto kPreviewTTL = std::chrono::hours(2);

constexpr std::string_view kRead = "bookings.read";
constexpr std::string_view kConfigure = "establishment.configure";

// Takes no exception argument and relies on the one being handled, so it may only be called from a
// catch block. Being noreturn, it lets Store end its handler without a return value.
[[noreturn]] void Wrapped() { errors::Rethrow("testmode"); }

// Runs one store, audit or outbox call and passes its result through, void included. Any exception
// leaves through Wrapped.
template <class F>
auto Store(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    Wrapped();
  }
}

// Built on the first call, so it does not depend on the order in which globals of different files
// are initialised.
const errors::Error& NotActive() {
  static const errors::Error e = errors::WithDetail(configerr::ErrConfigConflict, "la modalità prova non è attiva");
  return e;
}

// Keeps ErrConfigConflict as the wrapped cause, so the error is still a conflict while its text
// carries the number of customers.
errors::Error TestCreditUsed(std::int64_t customers) {
  return errors::Wrap(std::make_exception_ptr(configerr::ErrConfigConflict),
                      fmt::format("{}: un credito generato da una prenotazione di prova è stato usato su una "
                                  "prenotazione reale: correggi i crediti di quei clienti prima di eliminare le "
                                  "prove ({} clienti)",
                                  configerr::ErrConfigConflict.Text(), customers));
}

// An API key, or a principal without a user id, stamps no user.
std::optional<std::string> StampedUser(const auth::Principal& p) {
  if (p.Kind == auth::KindAPIKey || p.UserID.empty()) return std::nullopt;
  return p.UserID;
}

// The null check comes first because callers go on to use p, as Update does with *p.
store::EstablishmentScope Authorize(const Context& ctx, store::DB& db, const auth::Principal* p,
                                    std::string_view establishment, std::string_view permission) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  return auth::Authorize(ctx, db, p, establishment, permission);
}

// Adapts the inventory service to the Releaser interface, so that Purge depends only on the
// interface.
class InventoryPort : public Releaser {
 public:
  explicit InventoryPort(std::shared_ptr<const inventory::Service> s) : s_(std::move(s)) {}
  void Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               std::string_view booking_id) const override {
    // Only the booking id is filled in. The release runs on the caller's q, which makes it part of
    // the purge transaction.
    inventory::ReleaseRequest req;
    req.BookingID = std::string(booking_id);
    s_->Release(ctx, q, scope, req);
  }

 private:
  std::shared_ptr<const inventory::Service> s_;
};

}  // namespace

std::shared_ptr<Releaser> InventoryReleaser(std::shared_ptr<const inventory::Service> inventory) {
  return std::make_shared<InventoryPort>(std::move(inventory));
}

// A null log is replaced by a discarding one, so log_ needs no checks later. Trailing slashes are
// stripped because PreviewLink appends "/b/": a base ending in "//" would otherwise give "///b/".
// A null key ring is accepted here; signPreview then throws and validPreview returns false.
Service::Service(store::DB* db, std::shared_ptr<clock::Clock> clock, std::shared_ptr<audit::Writer> audit,
                 std::shared_ptr<event::Outbox> outbox, std::shared_ptr<const crypto::KeyRing> keys,
                 std::shared_ptr<Releaser> inventory, std::string base_url, std::shared_ptr<Logger> log)
    : db_(db),
      clock_(std::move(clock)),
      audit_(std::move(audit)),
      outbox_(std::move(outbox)),
      keys_(std::move(keys)),
      inventory_(std::move(inventory)),
      base_url_(std::move(base_url)),
      log_(log ? std::move(log) : DiscardLogger()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Takes a Querier so that Update can read through its own transaction. With no settings row the
// fields keep their defaults.
Status Service::status(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  Status s;
  const auto row = Store([&] { return store::IfFound([&] { return store::GetTestModeSettings(ctx, q, scope); }); });
  if (row) {
    s.Enabled = row->Enabled;
    s.PublicEnabled = row->PublicEnabled;
    s.Version = row->Version;
    if (row->Enabled) {
      s.EnabledAt = row->EnabledAt;
      s.EnabledByUserID = row->EnabledByUserID;
    }
  }
  // Counted even when the mode is off, so bookings left from an earlier test period still show up.
  s.TestBookings = Store([&] { return store::CountTestRows(ctx, q, scope).Bookings; });
  s.StripeTestConfigured = StripeTestConfigured(ctx, q, scope);
  return s;
}

// A row with empty credentials counts as not configured. The credentials are not tried out against
// Stripe.
bool Service::StripeTestConfigured(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  const auto settings = Store([&] {
    return store::IfFound([&] { return store::GetPaymentProviderSettings(ctx, q, scope, "stripe", "test"); });
  });
  return settings && !settings->Credentials.empty();
}

Status Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  auto es = Authorize(ctx, *db_, p, establishment, kRead);
  return status(ctx, *db_, es);
}

Status Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::optional<std::int64_t> expected_version, const Input& in) const {
  auto es = Authorize(ctx, *db_, p, establishment, kConfigure);
  Status out;
  store::RunInTx(ctx, *db_, [&](store::Tx& tx) {
    const auto t = clock_->Now();
    // Ensures the row inside the transaction, so that an establishment without settings also has a
    // version to compare and update.
    auto row = Store([&] { return store::EnsureTestModeSettings(ctx, tx, es, t); });
    // A caller that read version 3 while the row is at 4 gets a conflict carrying 4. Without an
    // expected version this check is skipped, but the versioned update below still applies.
    if (expected_version && *expected_version != row.Version) throw configerr::VersionConflictError(row.Version);
    const bool was_enabled = row.Enabled, was_public = row.PublicEnabled;
    // The time and user are stamped only on the step from off to on. Saving again while the mode
    // is on, say to change public access, keeps the original stamp; switching off clears it.
    if (!in.Enabled) {
      row.EnabledAt.reset();
      row.EnabledByUserID.reset();
    } else if (!row.Enabled) {
      row.EnabledAt = t;
      row.EnabledByUserID = StampedUser(*p);
    }
    row.Enabled = in.Enabled;
    // Public access cannot outlive test mode: a request with Enabled false and PublicEnabled true
    // stores false for both.
    row.PublicEnabled = in.Enabled && in.PublicEnabled;
    row.UpdatedAt = t;
    const auto read = row.Version;
    // The update is tied to the version read above. False means it did not apply to that version,
    // so the current one is read again for the error, and the throw abandons the transaction.
    if (!Store([&] { return store::UpdateTestModeSettingsVersioned(ctx, tx, es, row, read); })) {
      auto current = Store([&] { return store::GetTestModeSettings(ctx, tx, es); });
      throw configerr::VersionConflictError(current.Version);
    }
    const auto ip = reqctx::From(ctx)->ClientIP;
    // The audit entry and the event below use the same tx as the settings, so all three commit or
    // roll back together.
    Store([&] {
      audit_->Record(ctx, tx,
                     audit::Entry{es.ID(), auth::AuditActor(p, ip), "establishment.test_mode_changed", "test_mode",
                                  es.ID(),
                                  json{{"enabled", {{"before", was_enabled}, {"after", row.Enabled}}},
                                       {"public_enabled", {{"before", was_public}, {"after", row.PublicEnabled}}},
                                       {"version", row.Version}}});
    });
    Store([&] {
      outbox_->Write(ctx, tx, "establishment.test_mode_changed", es.ID(), 1,
                     ordered_json{{"enabled", row.Enabled}, {"public_enabled", row.PublicEnabled}, {"version", row.Version}});
    });
    // Must read through tx: on *db_ the change is not yet committed and the old state could come
    // back.
    out = status(ctx, tx, es);
  });
  // Logged after RunInTx has returned, so a change that threw and rolled back is not reported.
  log_->Info("test mode changed", {{"establishment_id", es.ID()}, {"enabled", out.Enabled}, {"version", out.Version}});
  return out;
}

testmode::PreviewLink Service::PreviewLink(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment) const {
  auto es = Authorize(ctx, *db_, p, establishment, kConfigure);
  if (!Store([&] { return store::TestModeEnabled(ctx, *db_, es); })) throw NotActive();
  auto est = Store([&] { return store::GetEstablishment(ctx, *db_, es); });
  // The token stores whole seconds, so the expiry is cut to match and ExpiresAt agrees with it: a
  // link made at 10:00:00.7 expires at 12:00:00.
  const auto expires = std::chrono::floor<std::chrono::seconds>(clock_->Now() + kPreviewTTL);
  testmode::PreviewLink link;
  link.Token = signPreview(es.ID(), expires);
  link.URL = base_url_ + "/b/" + est.Slug + "?preview=" + auth::QueryEscape(link.Token);
  link.ExpiresAt = expires;
  return link;
}

// The sealed text is the id, a bar and the expiry in seconds, as in "e1|7200". The label and id
// also go in as associated data, so a token made for one establishment does not open for another.
std::string Service::signPreview(std::string_view establishment_id, Instant expires) const {
  if (!keys_) throw errors::Error("testmode: key ring not configured");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  const auto plain = fmt::format("{}|{}", establishment_id, secs);
  return errors::Prefixed("testmode: sign preview",
                          [&] { return keys_->Encrypt(plain, fmt::format("{}{}", kPreviewLabel, establishment_id)); });
}

// Every defect, from an empty token to a failed decryption or a passed expiry, gives the same
// false, and the caller is treated as having no token.
bool Service::validPreview(std::string_view establishment_id, std::string_view token) const {
  token = TrimSpace(token);
  if (token.empty() || token.size() > kMaxToken || !keys_) return false;
  std::string plain;
  try {
    plain = keys_->Decrypt(token, fmt::format("{}{}", kPreviewLabel, establishment_id));
  } catch (const std::exception&) {
    return false;
  }
  const auto bar = plain.find('|');
  if (bar == std::string::npos || std::string_view(plain).substr(0, bar) != establishment_id) return false;
  const auto rest = std::string_view(plain).substr(bar + 1);
  std::int64_t secs = 0;
  // Parsing must succeed and consume everything after the bar: "7200x" stops early and is refused,
  // and a number too large for 64 bits sets ec.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return false;
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch())
                            .count();
  // The comparison is strict and in whole seconds: an expiry of 7200 is valid at 7199.9, which
  // floors to 7199, and invalid from 7200 on.
  return now_secs < secs;
}

// Has three outcomes. With an unknown slug or the mode off it gives {false, true}, so nothing is
// held back. With the mode on, an admitted caller gets {true, true} and anyone else {false,
// false}.
PublicState Service::Public(const Context& ctx, std::string_view slug, std::string_view token) const {
  const auto est =
      Store([&] { return store::IfFound([&] { return store::GetEstablishmentBySlug(ctx, *db_, slug); }); });
  if (!est) return {false, true};
  // There is no principal to authorise here, so the scope comes from the establishment found by
  // slug.
  auto es = Store([&] { return store::SystemEstablishmentScope(ctx, *db_, est->ID); });
  const auto row = Store([&] { return store::IfFound([&] { return store::GetTestModeSettings(ctx, *db_, es); }); });
  if (!row || !row->Enabled) return {false, true};
  // When test mode is open to the public the token is not looked at, so a stale one does no harm.
  if (row->PublicEnabled || validPreview(est->ID, token)) return {true, true};
  return {false, false};
}

// Reads the state afresh, so a mode switched on since the caller last asked already applies to
// this booking.
void Service::CheckPublicCreate(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!Public(ctx, slug, token).Allowed) throw ErrPreviewTokenRequired;
}

void Service::checkCredits(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  const auto n = Store([&] { return store::TestCreditShortfall(ctx, q, scope); });
  if (n > 0) throw TestCreditUsed(n);
}

// Works whether or not test mode is still on. The order matters: list, lock, check credits,
// release inventory, then delete.
PurgeResult Service::Purge(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           bool dry_run) const {
  auto es = Authorize(ctx, *db_, p, establishment, kConfigure);
  PurgeResult out;
  // Runs the same credit check, so a conflict shows before anything is deleted. It takes no locks,
  // so a later real purge may count differently, and it leaves the ticket count at its default.
  if (dry_run) {
    auto counts = Store([&] { return store::CountTestRows(ctx, *db_, es); });
    checkCredits(ctx, *db_, es);
    out.Bookings = counts.Bookings;
    out.Payments = counts.Payments;
    return out;
  }
  store::RunInTx(ctx, *db_, [&](store::Tx& tx) {
    auto ids = Store([&] { return store::ListTestBookingIDs(ctx, tx, es); });
    // Locking comes before the credit check, so the bookings cannot change between that check and
    // their deletion.
    Store([&] { store::LockBookings(ctx, tx, es, ids); });
    checkCredits(ctx, tx, es);
    // Release gets only a booking id, so it has to run while the booking still exists. One failure
    // ends the loop, names the booking in the error and rolls back the releases already made.
    for (const auto& id : ids) {
      errors::Prefixed(fmt::format("testmode: release {}", id), [&] { inventory_->Release(ctx, tx, es, id); });
    }
    const auto t = clock_->Now();
    auto counts = Store([&] { return store::DeleteTestRows(ctx, tx, es, ids, t); });
    // The final true marks a real purge; a dry run returns without setting it.
    out = PurgeResult{counts.Bookings, counts.Payments, counts.Tickets, true};
    const auto ip = reqctx::From(ctx)->ClientIP;
    // There is no early exit for an empty list, so a purge that finds nothing still records zeros
    // here and writes its event.
    Store([&] {
      audit_->Record(ctx, tx,
                     audit::Entry{es.ID(), auth::AuditActor(p, ip), "test_bookings.purged", "test_mode", es.ID(),
                                  json{{"bookings", out.Bookings}, {"payments", out.Payments}, {"tickets", out.Tickets}}});
    });
    Store([&] {
      outbox_->Write(ctx, tx, "booking.test_bookings_purged", es.ID(), 1,
                     ordered_json{{"bookings", out.Bookings}, {"payments", out.Payments}});
    });
  });
  log_->Info("test bookings purged",
             {{"establishment_id", es.ID()}, {"bookings", out.Bookings}, {"payments", out.Payments}});
  return out;
}

}  // namespace velmora::testmode
