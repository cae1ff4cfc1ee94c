/*
 * Turns the slug of a public booking page into the data that page needs: site, scope, flow, terms
 * and payment provider. The slug's shape is checked before the database is asked, and an unknown,
 * archived or switched-off site ends the call with an exception. The test-mode switch then serves
 * twice: in picking the provider, and in deciding whether it may take real payments.
 */
#include "core/text.h"
#include "domain/online/service.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::online {

namespace {

constexpr std::size_t kMaxSlug = 64;  // bytes

}  // namespace

PublicEstablishment Service::ResolvePublic(const Context& ctx, std::string_view slug) const {
  const auto key = ToLowerASCII(TrimSpace(slug));
  if (key.empty() || key.size() > kMaxSlug) throw ErrEstablishmentNotFound;
  auto& db = *deps_.DB;
  PublicEstablishment out;
  out.Establishment = store::NotFoundAs(ErrEstablishmentNotFound, "online: resolve",
                                        [&] { return store::GetEstablishmentBySlug(ctx, db, key); });
  // Tested before the booking flag, so an archived site with booking off answers not found, not
  // disabled.
  if (out.Establishment.ArchivedAt) throw ErrEstablishmentNotFound;
  if (!out.Establishment.BookingEnabled) throw ErrBookingDisabled;
  out.Scope = store::EstablishmentScope(out.Establishment.ID, out.Establishment.OrganizationID);

  const auto row = settingsRow(ctx, db, out.Scope);
  out.Flow = ParseConfig(row.Config.Text());
  out.Terms = currentOf(ctx, db, out.Scope, row);
  bool test_mode = errors::Prefixed("online: resolve", [&] { return store::TestModeEnabled(ctx, db, out.Scope); });

  const auto provider = errors::Prefixed("online: resolve", [&] {
    return store::IfFound([&] { return providerForBooking(ctx, db, out.Scope, test_mode); });
  });
  if (!provider) return out;
  out.Provider = provider->Provider;
  out.TestMode = provider->Mode == "test";
  out.Online = providerOnline(provider->Provider) && !provider->Credentials.empty();
  if (provider->Provider == kStripe) {
    const auto view = MakeStripeView(*provider);
    out.Online = out.Online && view.Configured;
    // Embedding needs a publishable key too; without one the flag stays false and no key is handed
    // out.
    out.Embedded = view.EmbeddedMode && !view.PublishableKey.empty();
    if (out.Embedded) out.PublishableKey = view.PublishableKey;
  }
  // Real customers are never sent to a provider in test mode.
  if (out.Online && !test_mode && out.Provider != kManual && out.TestMode) {
    out.Online = false;
    out.LivePaymentsBlocked = true;
  }
  return out;
}

}  // namespace velmora::online
