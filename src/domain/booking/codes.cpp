#include "domain/booking/codes.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "domain/booking/status.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"

namespace velmora::booking {

namespace {

bool IsASCIIAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The number the last code carries, 0 when it carries none.
std::int64_t LastNumber(std::string_view year_prefix, std::string_view last_code) {
  if (last_code.empty() || !last_code.starts_with(year_prefix)) return 0;
  auto rest = last_code.substr(year_prefix.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || n <= 0) return 0;
  // One past the largest number cannot be written; counting from 0 again at least stays defined.
  if (n == std::numeric_limits<std::int64_t>::max()) return 0;
  return n;
}

std::string Format(std::string_view year_prefix, std::int64_t n) { return fmt::format("{}{:06}", year_prefix, n); }

bool IsCodeConflict(const std::exception_ptr& e) {
  return errors::Is(e, store::ErrConflict) || store::IsUniqueViolation(e);
}

}  // namespace

std::string CodePrefix(std::string_view slug) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < slug.size()) {
    if (!IsASCIIAlnum(slug[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < slug.size() && IsASCIIAlnum(slug[i])) ++i;
    fields.push_back(slug.substr(start, i - start));
    if (fields.size() == 2) break;
  }
  std::string out;
  if (fields.size() >= 2) {
    out = {UpperASCII(fields[0][0]), UpperASCII(fields[1][0])};
  } else if (fields.size() == 1 && fields[0].size() >= 2) {
    out = {UpperASCII(fields[0][0]), UpperASCII(fields[0][1])};
  } else {
    out = "VM";
  }
  return out;
}

std::string YearPrefix(std::string_view prefix, calendar::Date starts_on) {
  return fmt::format("{}-{:04}-", prefix, starts_on.Year());
}

std::string NextCode(std::string_view year_prefix, std::string_view last_code) {
  return Format(year_prefix, LastNumber(year_prefix, last_code) + 1);
}

namespace {

// Numbers with attempt (true: the code went in, false: it is taken) until one goes in, reading
// the last code before each; in_turn takes the numbering lock after the first loss.
std::string Numbered(std::string_view year_prefix, const std::function<void()>& in_turn,
                     const std::function<std::string()>& last_code,
                     const std::function<bool(const std::string&)>& attempt) {
  std::int64_t tried = 0;
  for (int i = 0; i < kCodeAttempts; ++i) {
    const std::string last = errors::Prefixed("booking", [&] {
      // Every creation in flight reads the same last code, so on PostgreSQL (creations side by
      // side) one that lost could lose again to each of them, and under a dozen desks some lost
      // every try. Having lost once, it numbers in turn with the others that lost, each seeing
      // the code of the one before; the first try stays free of the wait.
      if (i == 1) in_turn();
      return last_code();
    });
    // A last code that does not move past the number that just failed (one that is not a
    // number, or one the read cannot see) would give that number again.
    std::int64_t n = std::max(LastNumber(year_prefix, last), tried) + 1;
    std::string code = Format(year_prefix, n);
    if (attempt(code)) return code;
    tried = n;
  }
  throw ErrCodeContention;
}

}  // namespace

std::string InsertWithCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           std::string_view year_prefix, const CodedInsert& insert) {
  auto in_turn = [&] { store::LockBookingNumbering(ctx, tx, scope, year_prefix); };
  auto last_code = [&] { return store::LastBookingCode(ctx, tx, scope, year_prefix); };
  return Numbered(year_prefix, in_turn, last_code, [&](const std::string& code) {
    try {
      auto savepoint = tx.BeginTx(ctx);
      insert(*savepoint, code);
      savepoint->Commit(ctx);
      return true;
    } catch (...) {
      auto e = std::current_exception();
      if (!IsCodeConflict(e)) errors::Rethrow("booking");
    }
    return false;
  });
}

std::string InsertWithFreeCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               std::string_view year_prefix, const FreeCodeInsert& insert,
                               const std::function<std::string()>& last_code) {
  scope.MustBeValid();
  auto in_turn = [&] { store::LockBookingNumbering(ctx, tx, scope, year_prefix); };
  return Numbered(year_prefix, in_turn, last_code, [&](const std::string& code) {
    return errors::Prefixed("booking", [&] { return insert(tx, code); });
  });
}

}  // namespace velmora::booking
