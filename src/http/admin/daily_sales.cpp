// Day sales at the desk: the establishment's day-sale settings.
#include "domain/dailysale/service.h"
#include "http/admin/handlers.h"
#include "http/api/contract/sales_types.h"

namespace velmora::http::admin {

namespace {

api::DailySaleSettings settingsToAPI(const store::DailySaleSettings& s) {
  api::DailySaleSettings out;
  out.auto_print = s.AutoPrint;
  out.footer_text = api::I18nText(s.FooterText.begin(), s.FooterText.end());
  out.print_format = api::TicketPrintFormat(s.PrintFormat);
  out.version = s.Version;
  out.zone_first_enabled = s.ZoneFirstEnabled;
  return out;
}

}  // namespace

void Handlers::GetDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!DailySale) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = DailySale->Settings(r.ctx, principalOf(r).get(), establishmentId);
    writeVersioned(w, 200, s.Version, settingsToAPI(s));
  });
}

void Handlers::UpdateDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::UpdateDailySaleSettingsParams params) {
  if (!DailySale) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::DailySaleSettingsUpdate body;
    if (!decode(w, r, body)) return;
    dailysale::SettingsInput in;
    in.PrintFormat = body.print_format.Value();
    in.AutoPrint = body.auto_print;
    in.ZoneFirstEnabled = body.zone_first_enabled;
    in.FooterText.insert(body.footer_text.begin(), body.footer_text.end());
    in.ExpectedVersion = expected;
    auto s = DailySale->UpdateSettings(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       std::move(in));
    writeVersioned(w, 200, s.Version, settingsToAPI(s));
  });
}

}  // namespace velmora::http::admin
