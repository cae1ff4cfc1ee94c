/*
 * Turns dynamically typed database cells into C++ values and steps through query results. An
 * accessor of Value takes its own kind and, in some cases, another kind that can carry the same
 * value; anything else, null included, throws. Rows hands out one row at a time until its source
 * ends. QueryRow and QueryOne build on it and differ in how they report an empty result: nullopt
 * or ErrNoRows.
 */
#include <fmt/format.h>

#include "core/text.h"
#include "store/db.h"
#include "store/errors.h"

namespace velmora::store {

namespace {
// The noreturn mark lets the accessors end with this call instead of a return value.
[[noreturn]] void CannotScan(const Value& v, std::string_view into) {
  throw errors::Error(fmt::format("store: cannot scan {} into {}", v.KindName(), into));
}
}  // namespace

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Real: return "real";
    case Kind::Text: return "text";
    case Kind::Blob: return "blob";
    case Kind::Instant: return "timestamp";
  }
  return "unknown";
}

bool Value::Bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // Accepts booleans stored as integers: 0 is false, 1 is true, and 2 is refused rather than read
  // as true.
  if (auto* i = std::get_if<std::int64_t>(&v_); i && (*i == 0 || *i == 1)) return *i == 1;
  CannotScan(*this, "bool");
}

std::int64_t Value::Int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  CannotScan(*this, "integer");
}

double Value::Real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  CannotScan(*this, "real");
}

const std::string& Value::Text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  CannotScan(*this, "text");
}

Bytes Value::Blob() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return *b;
  if (auto* s = std::get_if<std::string>(&v_)) return Bytes{{s->begin(), s->end()}};
  CannotScan(*this, "bytes");
}

Instant Value::Time() const {
  if (auto* t = std::get_if<Instant>(&v_)) return *t;
  if (auto* s = std::get_if<std::string>(&v_)) {
    if (auto t = ParseRFC3339(*s)) return *t;
    // SQLite's own form (CURRENT_TIMESTAMP, datetime()) is UTC without a zone.
    if (auto t = ParseRFC3339(*s + "Z")) return *t;
    throw errors::Error("store: cannot scan text " + Quote(*s) + " into timestamp");
  }
  CannotScan(*this, "timestamp");
}

void detail::ThrowOutOfRange(std::int64_t i) {
  throw errors::Error(fmt::format("store: cannot scan integer {} into a narrower integer", i));
}

const Value& Row::At(std::size_t i) const {
  if (i >= cells_.size()) {
    throw errors::Error(fmt::format("store: column {} out of range ({} columns)", i, cells_.size()));
  }
  return cells_[i];
}

std::optional<Row> Rows::Next() {
  if (!src_) return std::nullopt;
  auto row = src_->Next();
  // Dropping the source at the end makes later calls return nullopt and Columns return an empty
  // list, so column names must be read before the rows run out.
  if (!row) src_.reset();
  return row;
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return src_ ? src_->Columns() : none;
}

std::optional<Row> Querier::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  return rows.Next();
}

Row Querier::QueryOne(const Context& ctx, std::string_view sql, const Args& args) {
  auto row = QueryRow(ctx, sql, args);
  if (!row) throw ErrNoRows;
  return std::move(*row);
}

}  // namespace velmora::store
