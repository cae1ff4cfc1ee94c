#pragma once
// Calendar days in SQL: TEXT "YYYY-MM-DD" on SQLite, date on PostgreSQL (written and read as the
// same text). The zero day is NULL.
#include "calendar/date.h"
#include "store/db.h"

namespace velmora::store {

template <>
struct SQLValue<calendar::Date> {
  static Value ToSQL(const calendar::Date& d) { return d.IsZero() ? Value() : Value(calendar::ToSQLText(d)); }
  static calendar::Date FromSQL(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: return calendar::Date();
      case Value::Kind::Text: return calendar::FromSQLText(v.Text());
      case Value::Kind::Instant: return calendar::FromSQLText(FormatRFC3339(v.Time()));
      default: throw calendar::CannotScan(v.KindName());
    }
  }
};

}  // namespace velmora::store
