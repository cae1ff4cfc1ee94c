// The desk's season-pass operations: list, sale, read, notes, released days and the manual
// price. Each binds, calls one operation of the pass service and maps its answer.
#include "http/admin/season_passes.h"

#include "domain/pass/service.h"
#include "http/admin/passes_handlers.h"

namespace velmora::http::admin {

// Flattens the booking row and the values the view adds to it into one API object. The sale, the
// reads and every answer carrying a pass detail go through here, so a field added here shows up in
// all of them.
api::SeasonPass SeasonPassToAPI(const store::SeasonPassView& v) {
  const auto& b = v.Booking;
  api::SeasonPass out;
  out.id = b.ID;
  out.code = b.Code;
  out.status = api::BookingStatus(b.Status);
  out.customer_id = b.CustomerID;
  out.starts_on = b.StartsOn;
  out.ends_on = b.EndsOn;
  out.slots = api::Slots(b.Slots.String());
  out.total_amount = b.TotalAmount;
  out.paid_amount = b.PaidAmount;
  out.created_at = b.CreatedAt;
  out.version = b.Version;
  out.pack_id = v.PackID;
  out.spot_id = v.SpotID;
  out.spot_label = v.SpotLabel;
  out.customer_display_name = v.CustomerDisplayName;
  out.released_days = static_cast<int>(v.ReleasedDays);
  out.credit_amount = v.CreditAmount;
  // Asked of the booking rather than subtracted here: a pass paid 100 over its total shows 0, not
  // -100.
  out.balance_due = b.BalanceDue();
  out.season_id = b.SeasonID.value_or("");
  // Both the amount and the time must be present, since both are dereferenced below. A missing
  // engine amount becomes 0 and a missing reason an empty string.
  if (b.PriceOverrideAmount && b.PriceOverrideAt)
    out.price_override = api::SeasonPassPriceOverride{*b.PriceOverrideAmount, b.PriceOverrideEngineAmount.value_or(0),
                                                      b.PriceOverrideReason.value_or(""), *b.PriceOverrideAt,
                                                      b.PriceOverrideByUserID};
  // Set only when true, so that ordinary passes leave the field out of the JSON instead of showing
  // false.
  if (b.Test) out.test = true;
  return out;
}std::vector<api::SeasonRelease> seasonReleasesToAPI(const std::vector<store::SeasonRelease>& rows,
                                                    const std::map<std::string, std::string>* resold) {
  // One entry per row, in the order given: any sorting is the caller's business.
  std::vector<api::SeasonRelease> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    api::SeasonRelease r;
    r.id = row.ID;
    r.pass_id = row.BookingID;
    r.date = row.Date;
    r.slot = api::Slot(row.Slot);
    r.credit_amount = row.CreditAmount;
    r.created_at = row.CreatedAt;
    r.revoked_at = row.RevokedAt;
    // An empty note is left out of the answer rather than sent as an empty string.
    r.note = NonEmpty(row.Note);
    // The order of the tests matters: a row both revoked and resold reads "revoked", and
    // "released" is what remains when neither mark is set.
    r.status = api::SeasonReleaseStatus(row.RevokedAt               ? "revoked"
                                        : row.ResoldBookingLineID ? "resold"
                                                                  : "released");
    // Independent of the status above, so a revoked row can still name the booking that bought the
    // day. A line id absent from the map leaves the field out, without an error.
    if (row.ResoldBookingLineID && resold != nullptr) {
      if (auto it = resold->find(*row.ResoldBookingLineID); it != resold->end()) r.resold_booking_id = it->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

api::SeasonPassDetail seasonPassDetailToAPI(const pass::Detail& d) {
  return {SeasonPassToAPI(d.Pass), seasonReleasesToAPI(d.Releases, &d.ResoldBookingIDs)};
}

void PassesHandlers::ListSeasonPasses(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::ListSeasonPassesParams params) {
  run(w, r, [&] {
    // The page size is checked before the service is called; 0 and 201 are refused, 1 and 200
    // pass.
    const int limit = listLimit(params.Limit);
    // Filled by position: season, customer, spot, status. A filter that was not sent becomes an
    // empty string, and the status goes on as received, so an unknown one gives an empty list and
    // not an error.
    store::SeasonPassFilter f{params.SeasonId.value_or(""), params.CustomerId.value_or(""),
                              params.SpotId.value_or(""), params.Status ? params.Status->Value() : ""};
    auto page = Passes->List(r.ctx, principalOf(r).get(), establishmentId, f, listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::SeasonPassList>(page, SeasonPassToAPI));
  });
}

void PassesHandlers::CreateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreateSeasonPassParams) {
  run(w, r, [&] {
    api::SeasonPassCreate body;
    // On failure decode has already written the answer, so the handler must return without writing
    // another.
    if (!decode(w, r, body)) return;
    pass::CreateInput in;
    in.CustomerID = body.customer_id;
    in.SeasonID = body.season_id;
    in.SpotID = body.spot_id;
    in.PackID = body.pack_id;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    // An empty string stands for slots not sent; the service then sells the full day.
    in.Slots = body.slots ? body.slots->Value() : "";
    // Missing extras and an empty array both add nothing. value_or yields a copy, which lives
    // until the loop ends.
    for (const auto& e : body.extras.value_or(std::vector<api::SimulateExtra>{}))
      in.Extras.push_back(booking::ExtraInput{e.extra_id, e.quantity});
    in.NotesInternal = body.notes_internal.value_or("");
    in.RenewalOfBookingID = body.renewal_of_booking_id.value_or("");
    auto d = Passes->Create(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, std::move(in));
    // The version goes out with the body as the ETag, which the client sends back in If-Match for
    // later changes.
    writeVersioned(w, 201, d.Pass.Booking.Version, seasonPassDetailToAPI(d));
  });
}

void PassesHandlers::GetSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId) {
  run(w, r, [&] {
    auto d = Passes->Get(r.ctx, principalOf(r).get(), establishmentId, passId);
    writeVersioned(w, 200, d.Pass.Booking.Version, seasonPassDetailToAPI(d));
  });
}

void PassesHandlers::UpdateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                      api::UpdateSeasonPassParams params) {
  run(w, r, [&] {
    // Read before the body, so a malformed header is reported even when the body is broken too.
    // The header may be missing here, unlike for the price.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::SeasonPassUpdate body;
    if (!decode(w, r, body)) return;
    // The optional notes are handed over as they are, which keeps two cases apart: a note not sent
    // stays unchanged, an empty one is cleared.
    auto d = Passes->Update(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, passId, expected,
                            pass::UpdateInput{body.notes_customer, body.notes_internal});
    writeVersioned(w, 200, d.Pass.Booking.Version, seasonPassDetailToAPI(d));
  });
}

void PassesHandlers::ListSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string passId) {
  run(w, r, [&] {
    auto list = Passes->ListReleases(r.ctx, principalOf(r).get(), establishmentId, passId);
    // Plain JSON without an ETag, as a list of releases has no version of its own.
    writeJSON(w, 200, api::SeasonReleaseList{seasonReleasesToAPI(list.Releases, &list.ResoldBookingIDs)});
  });
}

void PassesHandlers::CreateSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId,
                                              std::string passId, api::CreateSeasonPassReleasesParams) {
  run(w, r, [&] {
    api::SeasonReleaseCreate body;
    if (!decode(w, r, body)) return;
    pass::ReleaseInput in;
    in.Dates = body.dates;
    in.Slots = body.slots ? body.slots->Value() : "";
    in.Note = body.note.value_or("");
    // Any one of the three fields makes a range. With {"weekdays":[1]} alone both ends become
    // empty dates, which the service reports as missing "from" and "to"; without this a lone
    // weekday would be silently ignored. Dates and a range may both be set, and the choice is left
    // to the service.
    if (body.from || body.to || body.weekdays)
      in.Range = pass::ReleaseRange{body.from.value_or(calendar::Date{}), body.to.value_or(calendar::Date{}),
                                    body.weekdays};
    auto rows = Passes->Release(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, passId, in);
    // Days released a moment ago have no buyer yet, so there is no map of resold bookings to pass.
    writeJSON(w, 201, api::SeasonReleaseList{seasonReleasesToAPI(rows, nullptr)});
  });
}

void PassesHandlers::RevokeSeasonPassRelease(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string passId, std::string releaseId,
                                             api::RevokeSeasonPassReleaseParams) {
  run(w, r, [&] {
    Passes->Revoke(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, passId, releaseId);
    // Reached only when Revoke returns normally; a failure leaves the lambda before the 204 is
    // written.
    w.WriteHeader(204);
  });
}

void PassesHandlers::SetSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId,
                                                std::string passId, api::SetSeasonPassPriceOverrideParams params) {
  run(w, r, [&] {
    // Required; "*" changes the price whatever the version.
    const auto expected = bkRequireIfMatch(params.IfMatch, false);
    // Comes after the header check, so a request without If-Match gets 428 even when its body is
    // not valid JSON.
    api::SeasonPassPriceOverrideInput body;
    if (!decode(w, r, body)) return;
    // Here the expected version comes before the pass id, the reverse of Update.
    auto d = Passes->SetPriceOverride(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      expected, passId, body.amount, body.reason);
    writeVersioned(w, 200, d.Pass.Booking.Version, seasonPassDetailToAPI(d));
  });
}

void PassesHandlers::ClearSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId,
                                                  std::string passId, api::ClearSeasonPassPriceOverrideParams params) {
  run(w, r, [&] {
    // Removing the price needs If-Match as much as setting it does; there is no body to decode.
    const auto expected = bkRequireIfMatch(params.IfMatch, false);
    auto d = Passes->ClearPriceOverride(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                        expected, passId);
    // Answers with the whole pass rather than 204, so the client gets the restored total and the
    // new version at once.
    writeVersioned(w, 200, d.Pass.Booking.Version, seasonPassDetailToAPI(d));
  });
}

}  // namespace velmora::http::admin
