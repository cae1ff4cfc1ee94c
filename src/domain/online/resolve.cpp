#include "core/text.h"
#include "domain/online/service.h"
#include "store/booking_core.h"
#include "store/errors.h"

namespace velmora::online {

namespace {

constexpr std::size_t kMaxSlug = 64;  // bytes

}  // namespace

PublicEstablishment Service::ResolvePublic(const Context& ctx, std::string_view slug) const {
  const auto key = ToLowerASCII(TrimSpace(slug));
  if (key.empty() || key.size() > kMaxSlug) throw ErrEstablishmentNotFound;
  auto& db = *deps_.DB;
  PublicEstablishment out;
  try {
    out.Establishment = store::GetEstablishmentBySlug(ctx, db, key);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) throw ErrEstablishmentNotFound;
    errors::Rethrow("online: resolve");
  }
  if (out.Establishment.ArchivedAt) throw ErrEstablishmentNotFound;
  if (!out.Establishment.BookingEnabled) throw ErrBookingDisabled;
  out.Scope = store::EstablishmentScope(out.Establishment.ID, out.Establishment.OrganizationID);

  out.Flow = ParseConfig(settingsRow(ctx, db, out.Scope).Config.Text());
  out.Terms = CurrentTerms(ctx, db, out.Scope);
  bool test_mode = false;
  try {
    test_mode = store::TestModeEnabled(ctx, db, out.Scope);
  } catch (...) {
    errors::Rethrow("online: resolve");
  }

  std::optional<store::PaymentProviderSettings> row;
  try {
    row = providerForBooking(ctx, db, out.Scope, test_mode);
  } catch (...) {
    if (!errors::Is(std::current_exception(), store::ErrNotFound)) errors::Rethrow("online: resolve");
  }
  if (!row) return out;
  out.Provider = row->Provider;
  out.TestMode = row->Mode == "test";
  out.Online = providerOnline(row->Provider) && !row->Credentials.empty();
  if (row->Provider == kStripe) {
    const auto view = MakeStripeView(*row);
    out.Online = out.Online && view.Configured;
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
