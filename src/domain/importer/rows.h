#pragma once
// Import rows: each decoded record parsed into what the customer and season-pass services take,
// checked on its own and against the earlier rows of its file, and the report of issues.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "domain/customer/normalize.h"
#include "domain/importer/decode.h"

namespace velmora::importer {

inline constexpr std::size_t kMaxIssues = 500;

struct Issue {
  int Row = 0;
  std::string Column;   // "column", left out when empty
  std::string Code;
  std::string Message;  // "message", left out when empty
  bool operator==(const Issue&) const = default;
};

struct Report {
  int Rows = 0;
  int Valid = 0;
  int Invalid = 0;
  int ToCreate = 0, ToUpdate = 0, ToSkip = 0;
  std::optional<int> Created, Updated, Skipped;  // only after an apply
  std::vector<Issue> Errors;
  std::vector<Issue> Warnings;
  std::vector<std::string> Columns;  // recognised, in header order

  // Appends under the cap of 500 per list; later ones are dropped.
  void AddError(Issue i);
  void AddWarning(Issue i);
};

struct row {
  int line = 0;
  customer::Input customer;
  std::set<std::string> has;  // columns with a value in this record
  std::optional<bool> consent;
  std::optional<Instant> consentAt;
  std::string consentTV;
  std::string email;
  std::string phone;
  std::string spotLabel, packRef, passNotes;
  std::optional<calendar::Date> startsOn, endsOn;
  std::string slots = "FULL";
};

// The report of a freshly decoded file: counts, columns and the file-level warnings.
Report fileReport(const table& t);
std::pair<row, std::vector<Issue>> parseRow(std::string_view kind, int line, const record& values, Instant now);
// The valid rows in file order; the errors of the others go into the report, counted in Invalid.
std::vector<row> validateRows(std::string_view kind, const table& t, Instant now, Report& report);

std::pair<bool, bool> parseBool(std::string_view cell);                      // value, accepted
std::pair<calendar::Date, bool> parseDate(std::string_view cell);            // day, accepted
std::pair<std::string, bool> parseSlots(std::string_view cell);              // "AM", "PM" or "FULL", accepted
// The issue of an error raised while a row was written; false when the error is not one a row
// may cause (the run then fails as a whole).
std::pair<Issue, bool> rowIssue(int line, const std::exception_ptr& e);

}  // namespace velmora::importer
