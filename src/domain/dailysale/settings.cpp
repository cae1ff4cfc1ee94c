/*
 * Reads and updates the daily-sale settings of one establishment. Both entry points authorize the
 * caller first, with bookings.read for reading and establishment.configure for changing. A read
 * answers defaults when no row is stored and writes nothing. An update cleans its input before any
 * transaction is opened, then ensures, locks, version-checks, writes and audits the row inside a
 * single one.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/dailysale/service.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::dailysale {

namespace {

// Collects the problems of all fields before throwing, so one answer names them together. The
// footer is replaced only when there are none, and a text that trims to nothing is dropped, which
// is how a language is removed.
void Validate(SettingsInput& in) {
  configerr::ValidationError errs;
  if (std::find(std::begin(kPrintFormats), std::end(kPrintFormats), in.PrintFormat) == std::end(kPrintFormats))
    errs.Add("print_format", "Usa thermal_80, thermal_58, a4 o a5.");
  std::map<std::string, std::string> footer;
  for (const auto& [lang, text] : in.FooterText) {
    std::string trimmed(TrimSpace(text));
    // Counted after trimming and in characters, not bytes: 300 times "è" is 600 bytes and still
    // passes.
    if (RuneCount(trimmed) > kMaxFooter) {
      errs.Add("footer_text." + lang, fmt::format("Massimo {} caratteri.", kMaxFooter));
    } else if (HasControlChars(trimmed, true)) {
      errs.Add("footer_text." + lang, kControlCharsMessage);
    } else if (!trimmed.empty()) {
      footer.emplace(lang, std::move(trimmed));
    }
  }
  errs.ThrowIfAny();
  in.FooterText = std::move(footer);
}

}  // namespace

store::DailySaleSettings Service::Settings(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  if (auto stored = store::IfFound([&] { return store::GetDailySaleSettings(ctx, *deps_.DB, scope); })) {
    return std::move(*stored);
  }
  store::DailySaleSettings d;
  d.EstablishmentID = scope.ID();
  return d;
}

store::DailySaleSettings Service::UpdateSettings(const Context& ctx, const auth::Principal* p,
                                                 std::string_view client_ip, std::string_view establishment,
                                                 SettingsInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  Validate(in);
  store::DailySaleSettings row;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto at = deps_.Clock->Now();
    // The row has to exist before it can be locked, and the lock keeps the version compared below
    // from moving until the write.
    store::EnsureDailySaleSettings(ctx, tx, scope, at);
    row = store::LockDailySaleSettings(ctx, tx, scope);
    configerr::CheckVersion(in.ExpectedVersion, row.Version);
    const nlohmann::json before{
        {"print_format", row.PrintFormat}, {"auto_print", row.AutoPrint}, {"zone_first_enabled", row.ZoneFirstEnabled}};
    // Only these fields change on the locked row, so a stored WalkInCustomerID survives the
    // update.
    row.PrintFormat = in.PrintFormat;
    row.AutoPrint = in.AutoPrint;
    row.ZoneFirstEnabled = in.ZoneFirstEnabled;
    row.FooterText = in.FooterText;
    row.UpdatedAt = at;
    // The returned row carries the raised version (1 becomes 2), so the version read is kept apart
    // for the comparison and the conflict error.
    const auto read = row.Version;
    if (!store::UpdateDailySaleSettingsVersioned(ctx, tx, scope, row, read))
      throw configerr::VersionConflictError(read);
    if (deps_.Audit) {
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), auth::AuditActor(p, client_ip), "daily_sale.settings_updated",
                                       "daily_sale_settings", scope.ID(),
                                       nlohmann::json{{"before", before},
                                                      {"print_format", row.PrintFormat},
                                                      {"auto_print", row.AutoPrint},
                                                      {"zone_first_enabled", row.ZoneFirstEnabled}}});
    }
  });
  return row;
}

}  // namespace velmora::dailysale
