#pragma once
// The cash desk's rows: registers, the sessions between opening and closing one, and the cash
// put in or taken out during a session. The cash desk service computes every total; the store
// writes what it is given.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "money/money.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

// Payment method -> cents; a JSON object of integer members.
using MethodTotals = std::map<std::string, money::Cents>;

struct CashSession {
  std::string ID;
  std::string EstablishmentID;
  std::string Register = "main";
  std::optional<std::string> RegisterID;
  std::optional<std::string> OpenedBy;
  std::optional<std::string> ClosedBy;
  Instant OpenedAt{};
  std::optional<Instant> ClosedAt;
  money::Cents OpeningFloat = 0;
  MethodTotals ExpectedTotals;
  std::optional<MethodTotals> CountedTotals;
  std::optional<money::Cents> Difference;
  std::string Notes;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::string RegisterName;  // not a column: filled by the cash desk for display
};

struct CashMovement {
  std::string ID;
  std::string EstablishmentID;
  std::string CashSessionID;
  std::string Kind;  // "in" or "out"
  money::Cents Amount = 0;
  std::string Reason;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
};

struct CashRegister {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  std::string Name;
  bool Active = true;
  bool IsDefault = false;
  int SortOrder = 0;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct CashSessionFilter {
  std::optional<bool> Open;
  std::string Register;    // code; empty: any
  std::string RegisterID;  // empty: any
  std::optional<Instant> OpenedFrom;    // included
  std::optional<Instant> OpenedBefore;  // excluded
};

// A second open session of the register (by id or by code) is ErrConflict under
// "insert cash session".
void InsertCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashSession row);
// ErrNotFound itself when missing.
CashSession GetCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
CashSession GetOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view register_code);
CashSession GetOpenCashSessionOfRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view register_id);
// Holds the open session's row lock for the rest of the transaction; false for a closed,
// foreign or missing session.
bool LockOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// As LockOpenCashSession, but a share lock on PostgreSQL (SQLite writes one transaction at a time):
// the payments of one session go on side by side, while a movement or a close, which take the row's
// write lock, wait for them and they for it.
bool ShareOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Writes the closing columns from row where the session is still open at version expected.
bool CloseCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, const CashSession& row,
                      std::int64_t expected);
// Newest first; a limit below 1 is 50.
Page<CashSession> ListCashSessions(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                   const CashSessionFilter& filter, std::string_view cursor);

void InsertCashMovement(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashMovement row);
// In the order they were added.
std::vector<CashMovement> ListCashMovements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view session_id);

// The default register first, then sort order, name and id.
std::vector<CashRegister> ListCashRegisters(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            bool include_inactive);
CashRegister GetCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
CashRegister GetCashRegisterByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view code);
// A code already used in the establishment, or a second default, is ErrConflict.
void InsertCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashRegister row);
// Any clash leaves the table unchanged, without error; the caller reads the register back.
void InsertCashRegisterIfAbsent(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashRegister row);
// Writes name, active, sort order, version and updated_at where the stored version is expected.
bool UpdateCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, const CashRegister& row,
                        std::int64_t expected);
// Row lock of an active register; false when missing or inactive.
bool LockActiveCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Never the default register; a register with sessions is refused by the database.
bool DeleteCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::int64_t expected);
std::int64_t CountCashRegisterSessions(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       std::string_view register_id);
// Register id -> its open session's id.
std::map<std::string, std::string> OpenCashSessionsByRegister(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope);
std::vector<std::string> CashSessionIDsOfRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view register_id);

}  // namespace velmora::store
