#pragma once
// Booking codes: "<prefix>-<year>-<number>", the prefix from the establishment's public slug, the
// year of the stay's first day, the number running per prefix and year with at least six digits.
// Unique per establishment by the bookings table's key; nothing else reserves numbers.
#include <functional>
#include <string>
#include <string_view>

#include "calendar/date.h"
#include "core/context.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::booking {

// How many conflicting inserts a creation survives before it gives up with ErrCodeContention.
inline constexpr int kCodeAttempts = 50;

// Two characters: the first letters of the slug's first two ASCII-alphanumeric runs, or the first
// two of its only run; "VM" when there is not enough. Upper case.
std::string CodePrefix(std::string_view slug);
// "<prefix>-<yyyy>-" with the year of the stay's first day (not of the creation), what every
// code of that year's stays begins with.
std::string YearPrefix(std::string_view prefix, calendar::Date starts_on);
// The year prefix followed by the last code's number plus one, at least six digits. A last code
// of another prefix, or whose rest is not a positive number, counts as number 0.
std::string NextCode(std::string_view year_prefix, std::string_view last_code);

// Inserts the booking under the given code; fails with store::ErrConflict (or a raw unique
// violation) when the code is taken.
using CodedInsert = std::function<void(store::Tx& tx, const std::string& code)>;

// Numbers a new booking and inserts it: reads the establishment's last code of the year prefix,
// runs insert with the next code on a savepoint of tx, and after a conflict reads again and tries
// a higher number (never one that already failed), numbering in turn from then on (see
// store::LockBookingNumbering). Returns the code that went in. Store failures
// and other insert failures throw "booking: <cause>"; kCodeAttempts conflicts in a row throw
// ErrCodeContention, with nothing of the attempts left in tx.
std::string InsertWithCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           std::string_view year_prefix, const CodedInsert& insert);

// Inserts the booking under the given code unless the code is taken (false), without failing the
// transaction either way.
using FreeCodeInsert = std::function<bool(store::Tx& tx, const std::string& code)>;
// As InsertWithCode, for an insert that tells a taken code apart itself: no savepoint per attempt.
// last_code reads the establishment's last code of the year prefix (a caller may fold reads of its
// own into that statement).
std::string InsertWithFreeCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               std::string_view year_prefix, const FreeCodeInsert& insert,
                               const std::function<std::string()>& last_code);

}  // namespace velmora::booking
