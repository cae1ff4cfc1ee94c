/*
 * Stores and reads the undo entries of one establishment in move_undo_log. An entry goes in
 * through InsertMoveUndo, is found again by id, as a user's newest or in the list of active ones,
 * and is closed by MarkMoveUndone. Reads share one column list and one row reader. Each function
 * first requires a valid scope and then binds its id into the SQL, so an entry of another
 * establishment behaves like a missing one.
 */
#include "store/move_undo.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// ScanMove reads these by position, so a column added or moved here needs the same change there.
constexpr std::string_view kMoveColumns =
    "mul.id, mul.establishment_id, mul.user_id, mul.kind, mul.payload, mul.booking_ids, mul.created_at, "
    "mul.expires_at, mul.undone_at";

// The braces fill MoveUndoEntry in the order its fields are declared, so reordering the struct
// would put values in the wrong fields. The user id and undone_at may be NULL and are read as
// optionals.
MoveUndoEntry ScanMove(const Row& r) {
  return MoveUndoEntry{r.Get<std::string>(0),
                       r.Get<std::string>(1),
                       r.Get<std::optional<std::string>>(2),
                       r.Get<std::string>(3),
                       r.Get<JSON>(4),
                       FromJSONColumn<std::vector<std::string>>(r.At(5)),
                       r.Get<Instant>(6),
                       r.Get<Instant>(7),
                       r.Get<std::optional<Instant>>(8)};
}

}  // namespace

void InsertMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, MoveUndoEntry& row) {
  scope.MustBeValid();
  // The scope decides the owner, whatever the caller had set. As row is a reference, the caller
  // sees the new value too.
  row.EstablishmentID = scope.ID();
  Write("insert move undo", [&] {
    q.Exec(ctx,
           "INSERT INTO move_undo_log (id, establishment_id, user_id, kind, payload, booking_ids, created_at, "
           "expires_at, undone_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
           {row.ID, row.EstablishmentID, row.UserID, row.Kind, row.Payload, JSONText(row.BookingIDs), row.CreatedAt,
            row.ExpiresAt, row.UndoneAt});
  });
}

MoveUndoEntry GetMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto r = errors::Prefixed("store: get move undo", [&] {
    return q.QueryRow(ctx,
                      fmt::format("SELECT {} FROM move_undo_log AS mul WHERE mul.id = $1 AND mul.establishment_id = $2",
                                  kMoveColumns),
                      {id, scope.ID()});
  });
  // Thrown outside the Prefixed call, so the caller gets ErrNotFound without the prefix.
  if (!r) throw ErrNotFound;
  return ScanMove(*r);
}

MoveUndoEntry LastMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view user_id,
                           Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(user_id)) throw ErrNotFound;
  auto r = errors::Prefixed("store: last move undo", [&] {
    return q.QueryRow(
        ctx,
        fmt::format("SELECT {} FROM move_undo_log AS mul WHERE mul.establishment_id = $1 AND mul.user_id = "
                    "$2 AND mul.undone_at IS NULL AND mul.expires_at > $3 ORDER BY mul.created_at DESC, "
                    "mul.id DESC LIMIT 1",
                    kMoveColumns),
        {scope.ID(), user_id, now});
  });
  if (!r) throw ErrNotFound;
  return ScanMove(*r);
}

// The conditions sit in the UPDATE itself, so checking and marking are one step: of two calls for
// the same entry, the later one finds undone_at set, changes 0 rows and returns false. The
// comparison is strict, so an entry expiring at 12:00:00 can't be marked with now at 12:00:00.
bool MarkMoveUndone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                    Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return Write("mark move undone", [&] {
    return q.Exec(ctx,
                  "UPDATE move_undo_log SET undone_at = $1 WHERE id = $2 AND establishment_id = $3 AND undone_at IS "
                  "NULL AND expires_at > $1",
                  {now, id, scope.ID()}) == 1;
  });
}

std::vector<MoveUndoEntry> ListActiveMoveUndos(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               Instant now) {
  scope.MustBeValid();
  std::vector<MoveUndoEntry> out;
  errors::Prefixed("store: active move undos", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM move_undo_log AS mul WHERE mul.establishment_id = $1 AND "
                                  "mul.undone_at IS NULL AND mul.expires_at > $2 ORDER BY mul.created_at DESC, mul.id "
                                  "DESC",
                                  kMoveColumns),
                      {scope.ID(), now});
    while (auto r = rs.Next()) out.push_back(ScanMove(*r));
  });
  return out;
}

}  // namespace velmora::store
