// Taking back a user's move, swap or group move within its window, and the user's last one.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/authorize.h"
#include "domain/booking/moves.h"
#include "domain/booking/reassign.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/move_undo.h"

namespace velmora::booking {
namespace {

// The null test must come first because the others read through p. API keys have no user id to
// match an undo entry against, so they do not count as users.
bool isUser(const auth::Principal* p) { return p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty(); }

// A missing key, a wrong type or a bad date throws here; decodeUndoPayload turns that into its one
// error. An empty list gives no segments.
std::vector<SegmentInput> segmentsFromJSON(const nlohmann::json& list) {
  std::vector<SegmentInput> out;
  for (const auto& s : list) {
    out.push_back({s.at("spot_id").get<std::string>(), calendar::Date::Parse(s.at("starts_on").get<std::string>()),
                   calendar::Date::Parse(s.at("ends_on").get<std::string>())});
  }
  return out;
}

// The refusals of the reassignment that mean the bookings moved on since: the undo is no longer possible.
bool staleUndo(const std::exception& e) {
  return errors::Is(e, configerr::ErrVersionConflict) || errors::Is(e, ErrNotModifiable) ||
         errors::Is(e, ErrLineNotFound) || errors::As<availability::ConflictError>(e) != nullptr;
}

}  // namespace

undoPayload decodeUndoPayload(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    undoPayload out;
    for (const auto& l : j.at("lines")) {
      undoLine line;
      line.BookingID = l.at("booking_id").get<std::string>();
      line.LineID = l.at("line_id").get<std::string>();
      line.From = calendar::Date::Parse(l.at("from").get<std::string>());
      line.Before = segmentsFromJSON(l.at("before"));
      line.After = segmentsFromJSON(l.at("after"));
      // The two spot ids may be absent and then read as empty. The fields read with at() are
      // required.
      line.FromSpotID = l.value("from_spot_id", std::string());
      line.ToSpotID = l.value("to_spot_id", std::string());
      out.Lines.push_back(std::move(line));
    }
    for (const auto& [id, version] : j.at("versions").items()) out.Versions[id] = version.get<std::int64_t>();
    return out;
  } catch (const std::exception&) {
    errors::Rethrow("booking: undo payload");
  }
}

std::optional<UndoInfo> Service::LastMove(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment) const {
  // The permission is checked before the kind of caller, so a caller without the right gets the
  // refusal and not an empty answer.
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  if (!isUser(p)) return std::nullopt;
  // The current time goes into the lookup, and an entry that is not found becomes an empty result
  // instead of an error.
  const auto e =
      store::IfFound([&] { return store::LastMoveUndo(ctx, *deps_.DB, scope, p->UserID, deps_.Clock->Now()); });
  if (!e) return std::nullopt;
  return UndoInfo{e->ID, e->Kind, e->ExpiresAt, e->BookingIDs};
}

std::vector<Detail> Service::UndoMove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view move_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  const store::MoveUndoEntry entry =
      store::NotFoundAs(ErrBookingNotFound, [&] { return store::GetMoveUndo(ctx, *deps_.DB, scope, move_id); });
  // Someone else's entry is not shown to exist.
  if (!isUser(p) || !entry.UserID || *entry.UserID != p->UserID) throw ErrBookingNotFound;
  const Instant at = deps_.Clock->Now();
  // Tested before the expiry, so an entry already undone answers ErrNotUndoable even after its
  // window has ended.
  if (entry.UndoneAt) throw ErrNotUndoable;
  // The end is exclusive: with a window of 300 seconds, second 299 still works and second 300 is
  // too late.
  if (!(at < entry.ExpiresAt)) throw ErrUndoExpired;
  const auto payload = decodeUndoPayload(entry.Payload.Text());

  reassignSpec spec;
  for (const auto& l : payload.Lines) {
    // A line without earlier segments has no spot to return to, so the whole undo is refused
    // before anything is written.
    if (l.Before.empty()) throw ErrNotUndoable;
    spec.Changes.push_back(lineChange{l.BookingID, l.LineID, l.From, l.Before});
  }
  // These are the versions the move left behind. A booking changed since then has a different one,
  // and the reassignment fails instead of overwriting that change.
  for (const auto& [id, version] : payload.Versions) spec.Expected[id] = version;
  spec.Action = "booking.move_undone";
  spec.Diff = {{"move_id", entry.ID}, {"kind", entry.Kind}};

  std::vector<Detail> out;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Two undos at once can both pass the checks above, but only one gets true here. For the
      // other, the time decides which refusal it sees. Marking shares the transaction with the
      // reassignment, so if that fails the entry stays undoable.
      if (!store::MarkMoveUndone(ctx, tx, scope, entry.ID, at)) {
        if (at < entry.ExpiresAt) throw ErrNotUndoable;
        throw ErrUndoExpired;
      }
      auto done = reassignInTx(ctx, tx, p, scope, spec);
      for (const auto& id : done.Order) out.push_back(std::move(done.Results.at(id).Detail));
    });
  } catch (const std::exception& e) {
    // Errors that do not mean a stale booking, ErrUndoExpired among them, pass unchanged, and one
    // that already is ErrNotUndoable is not wrapped again.
    if (!staleUndo(e) || errors::Is(e, ErrNotUndoable)) throw;
    // The joined error answers to ErrNotUndoable and to its cause, so a caller can still tell a
    // version conflict from a taken spot.
    throw errors::Join({std::make_exception_ptr(ErrNotUndoable), std::current_exception()},
                       fmt::format("{}: {}", ErrNotUndoable.Text(), e.what()));
  }
  return out;
}

}  // namespace velmora::booking
