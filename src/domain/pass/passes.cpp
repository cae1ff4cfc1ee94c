// Passes at the desk: the sale through the booking service, the list, one pass with its
// released days, and its notes.
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/pass/service.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/seasons.h"

namespace velmora::pass {

namespace {

using configerr::ValidationError;

// Applies to each note separately, as counted by RuneCount. The error text in Update spells out
// 4000, so the two must change together.
constexpr std::size_t kMaxNotes = 4000;

bool missing(const std::exception& e) { return errors::Is(e, store::ErrNotFound); }

// Runs a read of the sale's checks: a missing row adds its field error, any other failure ends
// the sale. True when the row was found.
template <class F>
bool check(ValidationError& v, std::string_view field, std::string_view message, F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    // Without this test a database failure would reach the user as a row that does not exist.
    if (!missing(e)) errors::Rethrow("pass: create");
    v.Add(std::string(field), std::string(message));
    return false;
  }
}

// Both ends are inclusive: equal dates pass the checks below as a one-day pass.
struct interval {
  Date first, last;
};

// The pass's first and last day: the requested ones, else the season's, starting today once
// the season has opened.
interval passInterval(const store::Season& s, const CreateInput& in, Date today) {
  interval out;
  // For a season from 1 May to 30 September, a sale on 1 June starts on 1 June by default and one
  // on 1 April starts on 1 May. After closing, say on 10 October, the default start is 10 October
  // and fails the range check below.
  out.first = in.StartsOn ? *in.StartsOn : (s.OpensOn.Before(today) ? today : s.OpensOn);
  out.last = in.EndsOn ? *in.EndsOn : s.ClosesOn;
  // Errors are gathered and thrown together, and one date can break several rules: an end of 20
  // April, asked for on 1 June, is outside the season, before the default start and in the past.
  ValidationError v;
  auto outside = [&](Date d) { return d.Before(s.OpensOn) || s.ClosesOn.Before(d); };
  const auto opens = s.OpensOn.String(), closes = s.ClosesOn.String();
  if (outside(out.first))
    v.Add("starts_on", fmt::format("La data di inizio deve essere nella stagione ({} – {}).", opens, closes));
  if (outside(out.last))
    v.Add("ends_on", fmt::format("La data di fine deve essere nella stagione ({} – {}).", opens, closes));
  if (out.last.Before(out.first)) v.Add("ends_on", "La data di fine non può precedere quella di inizio.");
  // Only the end is compared with today. A requested start earlier in the season is accepted, and
  // so is a pass ending today.
  if (out.last.Before(today)) v.Add("ends_on", "L'abbonamento non può terminare nel passato.");
  v.ThrowIfAny();
  return out;
}

}  // namespace

store::Page<store::SeasonPassView> Service::List(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, const store::SeasonPassFilter& filter,
                                                 std::string_view cursor, int limit) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  try {
    return store::ListSeasonPasses(ctx, *deps_.DB, scope, filter, limit, cursor);
  } catch (const std::exception& e) {
    // A bad cursor is passed up unchanged so the caller can still recognise it; other failures go
    // through Rethrow with the list label.
    if (errors::Is(e, store::ErrInvalidCursor)) throw;
    errors::Rethrow("pass: list");
  }
}

Detail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view pass_id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  return detail(ctx, *deps_.DB, scope, pass_id);
}

ReleaseList Service::ListReleases(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view pass_id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  // The loaded pass is discarded: the call is here so that an id that fails to load ends the
  // request before the releases are read.
  loadPass(ctx, *deps_.DB, scope, pass_id);
  return releaseList(ctx, *deps_.DB, scope, pass_id);
}

// Turns a sale request into a booking request in two rounds: first the references, with their
// errors reported together, then the dates, which need the loaded season. The reads use the given
// querier, so under Create they run in its transaction.
booking::CreateInput Service::prepareCreate(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope, const CreateInput& in) const {
  ValidationError v;
  if (in.CustomerID.empty()) v.Add("customer_id", "Il cliente è obbligatorio.");
  // Empty slots mean the full day. The resolved value, not the raw text, goes into the booking and
  // the audit entry.
  const calendar::Slots slots(in.Slots.empty() ? calendar::Slots::kFull : std::string_view(in.Slots));
  if (!slots.Valid()) v.Add("slots", "Fascia non valida (AM, PM o FULL).");
  store::Season season;
  check(v, "season_id", "Stagione inesistente in questo stabilimento.",
        [&] { season = store::GetSeason(ctx, q, scope, in.SeasonID); });
  store::Spot spot;
  // The order of the two conditions matters: Active is read only once the spot has been found, so
  // a missing spot gets one error and not two.
  if (check(v, "spot_id", "Postazione inesistente in questo stabilimento.",
            [&] { spot = store::PassGetSpot(ctx, q, scope, in.SpotID); }) &&
      !spot.Active) {
    v.Add("spot_id", "La postazione è disattivata.");
  }
  check(v, "pack_id", "Pack inesistente in questo stabilimento.", [&] { store::GetPack(ctx, q, scope, in.PackID); });
  // A renewal is optional. An id that matches no booking and one that matches an ordinary booking
  // give the same error.
  if (!in.RenewalOfBookingID.empty()) {
    store::Booking source;
    if (check(v, "renewal_of_booking_id", "L'abbonamento da rinnovare non esiste.",
              [&] { source = store::PassGetBooking(ctx, q, scope, in.RenewalOfBookingID); }) &&
        !source.IsSeasonPass) {
      v.Add("renewal_of_booking_id", "L'abbonamento da rinnovare non esiste.");
    }
  }
  // Must come before the dates are worked out, because a season that was not found is still an
  // empty object here.
  v.ThrowIfAny();

  const auto days = passInterval(season, in, today(ctx, q, scope));
  booking::CreateInput out;
  out.CustomerID = in.CustomerID;
  out.Channel = "desk";
  out.Formula = "season";
  out.IsSeasonPass = true;
  out.AllocationKind = "season";
  out.StartsOn = days.first;
  out.EndsOn = days.last;
  out.Slots = slots;
  out.SeasonID = in.SeasonID;
  out.NotesInternal = in.NotesInternal;
  out.RenewalOfBookingID = in.RenewalOfBookingID;
  // The zone comes from the loaded spot, not from the request, so the line cannot name a zone that
  // disagrees with its spot.
  out.Lines = {booking::LineInput{in.PackID, spot.ZoneID, in.SpotID, 1, in.Extras, {}}};
  return out;
}

// The checks, the booking, the idempotency record and the audit entry share one transaction, so an
// exception at any step undoes the whole sale.
Detail Service::Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, CreateInput in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  Detail out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // A repeated request returns the pass already sold, as it stands now, and writes nothing. This
    // comes before validation, so a retry still succeeds if the season or spot has since stopped
    // passing the checks.
    if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kSeasonPass)) {
      out = detail(ctx, tx, scope, *id);
      return;
    }
    auto req = prepareCreate(ctx, tx, scope, in);
    const auto created = deps_.Bookings->CreateInTx(ctx, tx, p, scope, req);
    // Read through the same transaction, since the new booking is not yet committed and other
    // connections could not see it.
    out = detail(ctx, tx, scope, created.Booking.ID);
    store::RecordIdempotentEffect(ctx, tx, store::effect::kSeasonPass, created.Booking.ID);
    recordEntry e{scope, "season_pass.created", created.Booking.ID};
    // Dates and slots are taken from the prepared request, so defaults are logged as resolved: a
    // sale on 1 June without dates records 1 June and the season's closing day.
    e.Changes = {{"season_id", in.SeasonID},
                 {"spot_id", in.SpotID},
                 {"pack_id", in.PackID},
                 {"starts_on", req.StartsOn.String()},
                 {"ends_on", req.EndsOn.String()},
                 {"slots", req.Slots.String()},
                 {"total_amount", created.Booking.TotalAmount},
                 {"renewal_of_booking_id", in.RenewalOfBookingID}};
    record(ctx, tx, p, ip, e);
  });
  return out;
}

Detail Service::Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::string_view pass_id,
                       std::optional<std::int64_t> expected, const UpdateInput& in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  Detail out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto pass = loadPass(ctx, tx, scope, pass_id);
    const auto& b = pass.Booking;
    // Runs before the notes are compared, so a stale version is refused even when the edit would
    // change nothing.
    configerr::CheckVersion(expected, b.Version);
    // An absent note keeps the stored text, while a present but empty one clears it.
    const std::string customer = in.NotesCustomer.value_or(b.NotesCustomer);
    const std::string internal = in.NotesInternal.value_or(b.NotesInternal);
    // One field for either note: the panel edits both in one box.
    if (RuneCount(customer) > kMaxNotes || RuneCount(internal) > kMaxNotes)
      throw configerr::Invalid("notes_internal", "Le note possono avere al massimo 4000 caratteri.");
    // Only a changed note is checked for control characters, so old text that contains them does
    // not block an edit to the other note. The length limit above covers both notes, changed or
    // not.
    if ((customer != b.NotesCustomer && HasControlChars(customer, true)) ||
        (internal != b.NotesInternal && HasControlChars(internal, true)))
      throw configerr::Invalid("notes_internal", kControlCharsMessage);
    nlohmann::json fields = nlohmann::json::array();
    if (customer != b.NotesCustomer) fields.push_back("notes_customer");
    if (internal != b.NotesInternal) fields.push_back("notes_internal");
    // With nothing changed there is no write, no audit entry and no event.
    if (fields.empty()) {
      out = detail(ctx, tx, scope, pass_id);
      return;
    }
    // Passing the loaded version makes the write conditional: a false result means the row changed
    // after it was loaded above.
    const bool updated = errors::Prefixed("pass: update", [&] {
      return store::UpdateSeasonPassNotes(ctx, tx, scope, pass_id, b.Version, customer, internal, deps_.Clock->Now());
    });
    // Loads the pass again so the conflict error carries the current version, not the outdated one
    // in b.
    if (!updated) throw configerr::VersionConflictError(loadPass(ctx, tx, scope, pass_id).Booking.Version);
    out = detail(ctx, tx, scope, pass_id);
    recordEntry e{scope, "season_pass.updated", b.ID};
    // The audit entry names the changed fields without their text: editing just the internal note
    // records only "notes_internal". The event below is built from the pass as reread after the
    // write.
    e.Changes = {{"fields", fields}};
    e.EventType = "booking.modified";
    e.EventData = bookingChange(out.Pass.Booking, out.Pass.SpotID);
    record(ctx, tx, p, ip, e);
  });
  return out;
}

}  // namespace velmora::pass
