// The reset of an establishment's configuration, or of everything it holds.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/records.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/setup.h"

namespace velmora::setup {
namespace {

// Deletes an establishment's configuration, or all its data, once the caller's rights, the typed
// name and the state of the establishment allow it. The name comparison decodes UTF-8 and folds
// case by hand, so a difference in capitals or outer spaces does not block the reset. Name check,
// state checks, deletion, events and audit row share one transaction, in that order, so a refusal
// comes before anything is deleted.
constexpr std::string_view kEventMapChanged = "config.map_changed";

// One code point's simple lower case for the scripts a name is written in here (Latin, Greek,
// Cyrillic); other code points stay as they are.
char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // In these two stretches the capital has the odd code point, so 0x139 becomes 0x13A; outside
    // them the even one is taken as the capital, so 0x100 becomes 0x101.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Decodes to code points so that Fold sees whole letters: the bytes C3 80 give 0xC0, folded to
// 0xE0. A stray or cut-off byte is taken as its own value, and the index still moves on by one, so
// the loop ends on malformed text too.
std::u32string Folded(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    out.push_back(Fold(c));
    i += n;
  }
  return out;
}

// Ignores case and outer spaces only; accents, punctuation and inner spaces must match.
bool SameName(std::string_view typed, std::string_view name) {
  return Folded(TrimSpace(typed)) == Folded(TrimSpace(name));
}

}  // namespace

ResetResult Service::Reset(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           const ResetInput& in) const {
  auto es = authorize(ctx, p, establishment, "establishment.configure");
  // The configure permission alone is not enough: the caller must be a user without a device id
  // and also hold the rights to manage users and configure payments. The null test comes first
  // because the others read p.
  if (!p || p->Kind != "user" || !p->DeviceID.empty() ||
      !auth::Can(p, es.ID(), es.OrganizationID(), "users.manage") ||
      !auth::Can(p, es.ID(), es.OrganizationID(), "payments.configure")) {
    throw auth::ErrForbidden;
  }
  if (in.Scope != "configuration" && in.Scope != "everything")
    throw configerr::Invalid("scope", "Valore non valido (configuration, everything).");
  const bool everything = in.Scope == "everything";
  ResetResult out;
  out.Scope = in.Scope;
  errors::Prefixed("setup: reset", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto est = store::GetEstablishment(ctx, tx, es);
      if (!SameName(in.ConfirmName, est.Name))
        throw configerr::Invalid("confirm_name", "Scrivi il nome dello stabilimento esattamente come appare.");
      // The wider scope is stopped by payments in progress or fiscal records, the narrower one by
      // any operational data, which it would otherwise leave without its configuration.
      if (everything) {
        if (store::HasPaymentsInFlight(ctx, tx, es)) throw ErrPaymentsInFlight;
        if (store::HasFiscalRecords(ctx, tx, es)) throw ErrFiscalRecords;
      } else if (store::HasOperations(ctx, tx, es)) {
        throw ErrHasOperationalData;
      }
      const auto at = deps_.Clock->Now();
      out.Deleted = store::ResetEstablishment(ctx, tx, es, everything, at);
      event::ConfigChange c;
      c.Entity = "setup";
      c.EntityID = es.ID();
      c.Change = "deleted";
      c.Reason = "setup_reset";
      // Both the map and the prices are gone, so each event is written, with the same content.
      deps_.Outbox->Write(ctx, tx, kEventMapChanged, es.ID(), 1, c);
      deps_.Outbox->Write(ctx, tx, establishment::EventPricingChanged, es.ID(), 1, c);
      nlohmann::json changes{{"scope", in.Scope}, {"booking_enabled", false}};
      // Adds the number of deleted rows per table beside the scope, so the audit row shows what
      // the reset removed.
      for (const auto& [table, n] : out.Deleted) changes[table] = n;
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{es.ID(), auth::AuditActor(p, in.IP), "setup.reset", "establishment", es.ID(),
                                       std::move(changes)});
    });
  });
  return out;
}

}  // namespace velmora::setup
