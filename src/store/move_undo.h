#pragma once
// The short-lived log that lets a user undo a move, swap or group move of booking lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/json.h"
#include "store/scope.h"

namespace velmora::store {

struct MoveUndoEntry {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> UserID;
  std::string Kind;  // "move", "swap" or "group"
  JSON Payload;      // the booking service's own shape
  std::vector<std::string> BookingIDs;
  Instant CreatedAt{};
  Instant ExpiresAt{};
  std::optional<Instant> UndoneAt;
};

void InsertMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, MoveUndoEntry& row);
// Undone or expired entries too; ErrNotFound itself when missing.
MoveUndoEntry GetMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// The user's newest entry not undone and expiring after now; ErrNotFound when none.
MoveUndoEntry LastMoveUndo(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view user_id,
                           Instant now);
// Compare-and-set: true for the one caller that marked an undoable entry.
bool MarkMoveUndone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant now);
// Every undoable entry of the establishment, newest first.
std::vector<MoveUndoEntry> ListActiveMoveUndos(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               Instant now);

}  // namespace velmora::store
