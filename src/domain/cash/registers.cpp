// Registers: the default "main" made on first need, codes derived from names, and the rules
// that keep a register with history or an open session in place.
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/cash/internal.h"
#include "domain/cash/service.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::cash {

namespace {

using configerr::ValidationError;
using nlohmann::json;

// Counted in bytes, which equals characters here because codes hold ASCII alone.
constexpr std::size_t kMaxCode = 40;
// The plain base is the first attempt, so the suffixes run from -2 to -50.
constexpr int kCodeAttempts = 50;
constexpr std::string_view kCodeMsg = "Codice cassa: lettere minuscole, cifre, - e _ (massimo 40).";

// One code point of s from i (advanced); an invalid byte is returned as U+FFFD.
char32_t NextRune(std::string_view s, std::size_t& i) {
  // Read as unsigned, so that the shifts below bring in no sign bits for bytes from 0x80 up.
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0xA0 matches none and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte. For è (C3 A8) the mask is 0x7F >> 2 = 0x1F, leaving
  // 3; the loop then makes (3 << 6) | 0x28 = 0xE8.
  char32_t r = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // A broken sequence uses up its first byte alone, so C3 followed by "a" yields U+FFFD and then
    // still the "a".
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += len;
  return r;
}

// Lower case for what can end up a letter of a code: ASCII, Latin-1 and the few capitals
// elsewhere whose lower case is one of them.
char32_t Lower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // In this block a capital sits 32 below its small letter: È 0xC8 becomes è 0xE8. 0xD7 is the
  // multiplication sign, which has no case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x178) return 0xFF;   // Ÿ
  if (r == 0x1E9E) return 0xDF;  // ẞ
  if (r == 0x212A) return 'k';   // Kelvin sign
  if (r == 0x130) return 'i';    // İ (its combining dot is a separator anyway)
  return r;
}

// Gives the ASCII letter or digit for r, or 0 for a separator. It expects input already through
// Lower: a plain 'A' would come back as 0. Accented letters not listed, such as ã (0xE3), are
// separators too.
char Fold(char32_t r) {
  switch (r) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE4: return 'a';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF2: case 0xF3: case 0xF4: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    case 0xE7: return 'c';
    case 0xDF: return 's';
    case 0xF1: return 'n';
    case 0xFF: return 'y';
    default: break;
  }
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  return 0;
}

// Only the end needs trimming, since RegisterCode writes no dash before the first letter or digit.
std::string TrimDashes(std::string s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// The k-th candidate of a base code: base, then base-2, base-3 ... within 40 characters.
std::string Candidate(const std::string& base, int k) {
  if (k == 1) return base;
  const std::string suffix = fmt::format("-{}", k);
  // The base gives way to the suffix: "-2" leaves it 38 characters, "-10" leaves 37. Trimming
  // after the cut avoids a double dash such as "bar--2".
  return TrimDashes(base.substr(0, kMaxCode - suffix.size())) + suffix;
}

// Trims the fields in place, so callers store the trimmed text, and gathers the faults of all
// fields before throwing, so that one answer names them together.
void Validate(RegisterInput& in, bool creating) {
  ValidationError errs;
  in.Name = std::string(TrimSpace(in.Name));
  if (in.Name.empty()) {
    errs.Add("name", "Indica il nome della cassa.");
  } else if (RuneCount(in.Name) > 60) {
    errs.Add("name", fmt::format("Massimo {} caratteri.", 60));
  } else if (HasControlChars(in.Name)) {
    errs.Add("name", kControlCharsMessage);
  }
  // An absent order passes; 0 and 10000 themselves are allowed.
  if (in.SortOrder && (*in.SortOrder < 0 || *in.SortOrder > 10000)) {
    errs.Add("sort_order", fmt::format("L'ordine deve essere tra 0 e {}.", 10000));
  }
  // On an update the code is neither trimmed nor checked, because UpdateRegister ignores it. A
  // blank code passes on creation and makes CreateRegister derive one from the name.
  if (creating && in.Code) {
    in.Code = std::string(TrimSpace(*in.Code));
    if (!in.Code->empty() && !ValidRegisterCode(*in.Code)) errs.Add("code", std::string(kCodeMsg));
  }
  errs.ThrowIfAny();
}

// A taken code can surface as the store's own conflict or as the database's unique violation;
// CreateRegister must react alike to both.
bool CodeClash(const std::exception_ptr& e) {
  return errors::Is(e, store::ErrConflict) || store::IsUniqueViolation(e);
}

// The audited fields are those an update can change, hence no code here.
json RegisterState(const store::CashRegister& r) {
  return json{{"name", r.Name}, {"active", r.Active}, {"sort_order", r.SortOrder}};
}

// missing keeps its own type when thrown, so that it still matches ErrConfigNotFound.
template <class T>
T OrNotFound(const establishment::NotFoundError& missing, const std::function<T()>& read) {
  // T can't be deduced from a lambda passed as std::function, so callers have to name it.
  return store::NotFoundAs(missing, [&] { return read(); });
}

}  // namespace

bool ValidRegisterCode(std::string_view c) {
  // Explicit ranges keep the answer independent of the locale and refuse bytes outside ASCII.
  auto alnum = [](char x) { return (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9'); };
  if (c.empty() || c.size() > kMaxCode || !alnum(c[0])) return false;
  for (char x : c) {
    if (!alnum(x) && x != '-' && x != '_') return false;
  }
  return true;
}

std::string RegisterCode(std::string_view name) {
  std::string out;
  // Each pass adds at most one character, so the loop ends with at most 40. With 39 letters
  // followed by " b", the dash becomes the 40th, "b" is not reached, and trimming leaves 39.
  for (std::size_t i = 0; i < name.size() && out.size() < kMaxCode;) {
    const char c = Fold(Lower(NextRune(name, i)));
    if (c != 0) {
      // Separators count only after a letter or digit, and once per run: "  Caffè & Gelati  "
      // becomes "caffe-gelati-" here, and the last dash is trimmed below.
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  out = TrimDashes(std::move(out));
  if (out.size() > kMaxCode) out = TrimDashes(out.substr(0, kMaxCode));
  return out.empty() ? "cassa" : out;
}

store::CashRegister Service::EnsureDefaultRegister(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope) const {
  return Wrapped([&] {
    auto read = [&]() -> std::optional<store::CashRegister> {
      return store::IfFound([&] { return store::GetCashRegisterByCode(ctx, q, scope, DefaultRegisterCode); });
    };
    // Once the register exists, this read is all that happens and nothing is written.
    if (auto r = read()) return *r;
    const Instant t = deps_.Clock->Now();
    store::CashRegister row{.ID = store::NewID(), .EstablishmentID = scope.ID(),
                            .Code = std::string(DefaultRegisterCode), .Name = std::string(DefaultRegisterName),
                            .Active = true, .IsDefault = true, .SortOrder = 0, .Version = 1, .CreatedAt = t,
                            .UpdatedAt = t};
    // Two first calls at once: the loser's insert does nothing and both read the winner's row.
    store::InsertCashRegisterIfAbsent(ctx, q, scope, row);
    // Reads back instead of returning row, whose fresh ID is not in the table if the insert did
    // nothing. A missing row is an error at this point, so IfFound is not used.
    return store::GetCashRegisterByCode(ctx, q, scope, DefaultRegisterCode);
  });
}

// An id wins over a code; when both are given the code is not looked at. A register that can't be
// found is reported against the input field that named it, not as ErrRegisterNotFound.
store::CashRegister Service::resolveRegister(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, std::string_view register_id,
                                             std::string_view register_code) const {
  auto read = [&](auto fn, std::string_view field, std::string_view msg) {
    return Wrapped([&] { return store::NotFoundAs(configerr::Invalid(std::string(field), std::string(msg)), fn); });
  };
  if (!register_id.empty()) {
    return read([&] { return store::GetCashRegister(ctx, q, scope, register_id); }, "register_id",
                "Cassa sconosciuta.");
  }
  // The default may not exist yet, so it goes through the call that creates it instead of a plain
  // lookup by code.
  if (register_code.empty() || register_code == DefaultRegisterCode) return EnsureDefaultRegister(ctx, q, scope);
  return read([&] { return store::GetCashRegisterByCode(ctx, q, scope, register_code); }, "register",
              "Cassa sconosciuta: creala in Configurazione → Casse.");
}

std::map<std::string, std::string> Service::registerNames(const Context& ctx, store::Querier& q,
                                                          const store::EstablishmentScope& scope) const {
  return Wrapped([&] {
    std::map<std::string, std::string> names;
    // The last argument asks for inactive registers too, so that sessions of a deactivated
    // register still find its name.
    for (auto& r : store::ListCashRegisters(ctx, q, scope, true)) names.emplace(std::move(r.ID), std::move(r.Name));
    return names;
  });
}

RegisterView Service::registerView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view id) const {
  return Wrapped([&] {
    RegisterView v{OrNotFound<store::CashRegister>(ErrRegisterNotFound,
                                                   [&] { return store::GetCashRegister(ctx, q, scope, id); })};
    // Having no open session is a normal state: IfFound leaves the field empty instead of failing.
    v.OpenSessionID = store::IfFound([&] { return store::GetOpenCashSessionOfRegister(ctx, q, scope, v.ID).ID; });
    return v;
  });
}

std::vector<RegisterView> Service::ListRegisters(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, bool include_inactive) const {
  // Holding one of the three permissions is enough.
  const auto scope = authorize(ctx, p, establishment, {"cash.operate", "reports.read", "establishment.configure"});
  // Comes before the listing, so a new establishment shows "main" even when its first caller may
  // only read.
  EnsureDefaultRegister(ctx, *deps_.DB, scope);
  return Wrapped([&] {
    auto rows = store::ListCashRegisters(ctx, *deps_.DB, scope, include_inactive);
    // One read fetches the open sessions of all registers, in place of a query per row.
    const auto open = store::OpenCashSessionsByRegister(ctx, *deps_.DB, scope);
    std::vector<RegisterView> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      RegisterView v{std::move(r)};
      // Looks up v.ID, because r has already been moved from.
      if (auto it = open.find(v.ID); it != open.end()) v.OpenSessionID = it->second;
      out.push_back(std::move(v));
    }
    return out;
  });
}

RegisterView Service::GetRegister(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, {"cash.operate", "reports.read", "establishment.configure"});
  return registerView(ctx, *deps_.DB, scope, id);
}

RegisterView Service::CreateRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, RegisterInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  // Runs before anything is written, so refused input doesn't even create the default register.
  Validate(in, true);
  // "main" has to be taken before the insert below; otherwise a new register given or deriving
  // that code would occupy the default's place.
  EnsureDefaultRegister(ctx, *deps_.DB, scope);
  const bool given = in.Code && !in.Code->empty();
  const std::string base = given ? *in.Code : RegisterCode(in.Name);
  const Instant t = deps_.Clock->Now();
  // The ID is drawn once and kept over the attempts; only the code changes.
  store::CashRegister row{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Name = in.Name,
                          .Active = in.Active.value_or(true), .IsDefault = false, .SortOrder = in.SortOrder.value_or(0),
                          .Version = 1, .CreatedAt = t, .UpdatedAt = t};
  for (int k = 1; k <= kCodeAttempts; ++k) {
    row.Code = Candidate(base, k);
    try {
      // Each attempt has its own transaction, because a database such as PostgreSQL accepts no
      // further statements in one after a failed insert. The audit entry and the created-resource
      // record share it with the register, so a failed attempt keeps none of them.
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
        store::InsertCashRegister(ctx, tx, scope, row);
        record(ctx, tx, p, ip, scope, "cash_register.created", "cash_register", row.ID,
               json{{"code", row.Code}, {"name", row.Name}, {"active", row.Active}, {"sort_order", row.SortOrder}});
        store::RecordCreatedResource(ctx, tx, store::effect::kCashRegisters, row.ID);
      });
      return RegisterView{row};
    } catch (...) {
      // Wrapped can't enclose this, since the clash has to be recognised first; other failures
      // follow the same rule as there.
      auto e = std::current_exception();
      if (!CodeClash(e)) {
        if (PassThrough(e)) throw;
        throw errors::Prefix("cash", e);
      }
      // A code the caller chose is refused at the first clash. Only a derived one moves on: with
      // "cassa-bar" and "cassa-bar-2" taken, the third attempt stores "cassa-bar-3".
      if (given) throw ErrRegisterCodeTaken;
    }
  }
  throw ErrRegisterCodeTaken;
}

// The name is replaced on every update, while an absent active flag or order keeps its stored
// value. The code stays as created, whatever the input holds.
RegisterView Service::UpdateRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, std::string_view id,
                                     std::optional<std::int64_t> expected, RegisterInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  Validate(in, false);
  RegisterView out;
  Wrapped([&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      const auto before = OrNotFound<store::CashRegister>(ErrRegisterNotFound,
                                                          [&] { return store::GetCashRegister(ctx, tx, scope, id); });
      configerr::CheckVersion(expected, before.Version);
      store::CashRegister after = before;
      after.Name = in.Name;
      if (in.Active) after.Active = *in.Active;
      if (in.SortOrder) after.SortOrder = *in.SortOrder;
      if (before.IsDefault && !after.Active) throw ErrDefaultRegisterProtected;
      after.Version = before.Version + 1;
      after.UpdatedAt = deps_.Clock->Now();
      // The version read above is a condition of the write; false means another change came in
      // between.
      if (!store::UpdateCashRegister(ctx, tx, scope, after, before.Version)) {
        throw configerr::VersionConflictError(before.Version);
      }
      // Checked after the update, whose row lock makes a concurrent opening wait for this answer.
      if (before.Active && !after.Active) {
        if (store::IfFound([&] { return store::GetOpenCashSessionOfRegister(ctx, tx, scope, before.ID); })) {
          // Throwing rolls back the update already made, so the register keeps its old values and
          // version.
          throw ErrSessionAlreadyOpen;
        }
      }
      record(ctx, tx, p, ip, scope, "cash_register.updated", "cash_register", before.ID,
             json{{"before", RegisterState(before)}, {"after", RegisterState(after)}});
      // Read again inside the transaction, so the answer shows the stored row together with its
      // open session.
      out = registerView(ctx, tx, scope, before.ID);
    });
  });
  return out;
}

// Refusals come in a fixed order: unknown register, stale version, default register, history. The
// caller gets the first that applies.
void Service::DeleteRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                             std::string_view establishment, std::string_view id,
                             std::optional<std::int64_t> expected) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  Wrapped([&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      const auto r = OrNotFound<store::CashRegister>(ErrRegisterNotFound,
                                                     [&] { return store::GetCashRegister(ctx, tx, scope, id); });
      configerr::CheckVersion(expected, r.Version);
      if (r.IsDefault) throw ErrDefaultRegisterProtected;
      // Closed sessions count as well as open ones.
      if (store::CountCashRegisterSessions(ctx, tx, scope, r.ID) > 0) throw ErrRegisterHasHistory;
      bool deleted = false;
      try {
        deleted = store::DeleteCashRegister(ctx, tx, scope, r.ID, r.Version);
      } catch (...) {
        // Still referred to: a session opened meanwhile, or another row.
        throw ErrRegisterHasHistory;
      }
      if (!deleted) throw configerr::VersionConflictError(r.Version);
      // The row is gone after this, so the entry keeps the code and name that identified it.
      record(ctx, tx, p, ip, scope, "cash_register.deleted", "cash_register", r.ID,
             json{{"code", r.Code}, {"name", r.Name}});
    });
  });
}

}  // namespace velmora::cash
