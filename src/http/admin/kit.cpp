/*
 * Turns request headers and bodies into checked values, and results into JSON, downloads and
 * printable pages. Most checks throw, and the handler's Run step answers the error; writeExport
 * and reportPeriod instead catch failures and answer them on the spot, so their caller must not
 * write a second answer. The If-Match functions all rest on parseIfMatch and differ in what they
 * make of a missing header and of "*". The writers set their headers first, then the status, then
 * the body. Nothing is remembered between calls, and the two text tables are constant.
 */
#include "http/admin/kit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "http/middleware/idempotency.h"
#include "xlsx/xlsx.h"

namespace velmora::http::admin {

void notImplemented(ResponseWriter& w, const Request& r) { problem::Write(w, &r, "not_implemented"); }

std::shared_ptr<const auth::Principal> principalOf(const Request& r) { return auth::PrincipalFrom(r.ctx); }

std::shared_ptr<reqctx::Info> requestInfo(const Request& r) { return reqctx::From(r.ctx); }

std::string userAgent(const Request& r) { return std::string(r.headers.Get("User-Agent").value_or("")); }

std::string EncodeJSON(const Json& j) {
  std::string out;
  api::JSONWriter w(out, /*html_safe=*/true);
  w.Value(j);
  return out;
}

// The text and its line feed go out in a single Write, so {"a":1} is sent as eight bytes.
void writeJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  w.Write(body);
}

// Gathers every refused value before throwing, so the client sees all of them at once. With "a"
// and "b" allowed, the list a, x, y is refused on field[1] and field[2].
void requireOneOf(std::string_view field, const std::vector<std::string>& given,
                  std::span<const std::string_view> allowed, bool list) {
  configerr::ValidationError errs;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Only a single value may be empty; inside a list an empty text is checked like any other.
    if (!list && given[i].empty()) continue;
    if (std::ranges::find(allowed, given[i]) != allowed.end()) continue;
    std::string accepted;
    for (auto a : allowed) accepted += (accepted.empty() ? "" : ", ") + std::string(a);
    errs.Add(list ? std::string(field) + "[" + std::to_string(i) + "]" : std::string(field),
             "Valore non ammesso: usa uno tra " + accepted + ".");
  }
  errs.ThrowIfAny();
}

std::string VersionETag(std::int64_t version) { return "\"" + std::to_string(version) + "\""; }

Json FirstValue(std::string_view body) {
  // The whole text: a value followed by anything but white space is not a body we can read.
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // The empty member name tells refuseBody that no particular field is at fault. The parser's
    // own message stays in the exception and is not what refuseBody sends.
    throw api::BodyError("", e.what());
  }
}

void refuseBody(ResponseWriter& w, Request& r, const api::BodyError& e, const char* invalid) {
  std::vector<problem::Option> options{problem::Detail(invalid)};
  // The errors list needs both the member and the form it should have; with either one missing,
  // the answer carries the detail alone.
  if (!e.Member().empty() && !e.Need().empty()) options.push_back(problem::Fields({{e.Member(), e.Need()}}));
  problem::Write(w, &r, "bad_request", options);
}

// ---- If-Match -----------------------------------------------------------------------------

namespace {

// Being marked noreturn lets parseIfMatch use the parsed number straight after the check that
// calls this.
[[noreturn]] void BadIfMatch() { throw configerr::Invalid("If-Match", kBadIfMatch); }

// The header without blanks, a leading weak mark and surrounding quotes.
std::string_view Unwrap(std::string_view v) {
  // The weak mark sits outside the quotes, so it has to go first: W/"7" becomes "7" with quotes
  // and then 7.
  if (v.size() > 1 && v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// A base-10 signed 64-bit number (one leading sign allowed), all of the text.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the optional sign, so an empty text, a lone "-" and "+-5" all give none.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Refuses numbers too large for 64 unsigned bits as well as trailing text, as in "7a".
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMax) return std::nullopt;
  // The negative range reaches one further than the positive one, so a magnitude of 2^63 is valid
  // only with a minus sign.
  if (negative && magnitude > kMax + 1) return std::nullopt;
  // The subtraction is done unsigned, where it wraps by definition. Negating a signed 2^63 would
  // overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

// The forms 7, "7" and W/"7" all give version 7. Zero, negative numbers and anything that is not a
// number throw, since a row version is at least 1.
std::optional<IfMatch> parseIfMatch(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = TrimSpace(*header);
  if (v.empty()) return std::nullopt;
  // Compared before the quotes are removed, so only a bare star means any version; a star in
  // quotes is refused as a bad number.
  if (v == "*") return IfMatch{.Any = true};
  auto n = ParseInt64(Unwrap(v));
  if (!n || *n <= 0) BadIfMatch();
  return IfMatch{.Version = *n};
}

// Gives none both for no header and for "*", so a caller that must tell them apart needs
// parseIfMatch or RequireIfMatch.
std::optional<std::int64_t> ParseIfMatch(const std::optional<std::string>& header) {
  auto m = parseIfMatch(header);
  if (!m || m->Any) return std::nullopt;
  return m->Version;
}

// A malformed value has already thrown inside parseIfMatch, so the "required" error is left for a
// missing or blank header.
IfMatch RequireIfMatch(const std::optional<std::string>& header) {
  auto m = parseIfMatch(header);
  if (!m) throw configerr::ErrIfMatchRequired;
  return *m;
}

IfMatch RequireIfMatch(const std::string& header) { return RequireIfMatch(std::optional<std::string>(header)); }

// None tells the caller to skip the version check. When the header is not optional, a client can
// still get that, but only by sending "*" explicitly.
std::optional<std::int64_t> bkRequireIfMatch(const std::optional<std::string>& header, bool optional) {
  if (optional) return ParseIfMatch(header);
  IfMatch m = RequireIfMatch(header);
  if (m.Any) return std::nullopt;
  return m.Version;
}

std::optional<std::int64_t> bkRequireIfMatch(const std::string& header, bool optional) {
  return bkRequireIfMatch(std::optional<std::string>(header), optional);
}

// Zero is caught here because ParseIfMatch refuses anything below 1. The result 0 is an expected
// version and must not be confused with none, which means no check.
std::optional<std::int64_t> templateIfMatch(const std::optional<std::string>& header) {
  if (header) {
    std::string_view v = TrimSpace(*header);
    if (v.starts_with("W/")) v.remove_prefix(2);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (v == "0") return std::int64_t{0};
  }
  return ParseIfMatch(header);
}

// ---- Lists --------------------------------------------------------------------------------

int listLimit(const std::optional<std::int64_t>& limit) {
  if (!limit) return kDefaultLimit;
  // The range is tested before narrowing to int, so 4294967346 is refused instead of possibly
  // turning into 50.
  if (*limit < 1 || *limit > kMaxLimit) throw configerr::Invalid("limit", kBadLimit);
  return static_cast<int>(*limit);
}

// ---- Caching ------------------------------------------------------------------------------

void noStore(ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

void showOnce(ResponseWriter& w) {
  noStore(w);
  middleware::NoReplay(w);
}

// ---- Tables -------------------------------------------------------------------------------

std::string_view Table::operator[](std::string_view key) const {
  // A plain scan is enough for a handful of entries. The returned view points into the table's own
  // text, so it stays valid as long as the table's entries do.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

namespace {
// Table keeps a span and not a copy, so these arrays must have static lifetime; moving them into a
// function's locals would leave the tables dangling.
constexpr std::array<Table::Entry, 4> kListExportNames{{
    {"customers", "clienti"},
    {"bookings", "prenotazioni"},
    {"season-passes", "abbonamenti"},
    {"payments", "pagamenti"},
}};
constexpr std::array<Table::Entry, 5> kTicketStateLabels{{
    {"assigned", "assegnato"},
    {"unassigned", "da assegnare"},
    {"issued", "emesso"},
    {"entered", "entrato"},
    {"voided", "annullato"},
}};
}  // namespace

const Table listExportNames{kListExportNames};
const Table ticketStateLabels{kTicketStateLabels};

// ---- Downloads ----------------------------------------------------------------------------

std::string acceptedExport(const Request& r) {
  std::string_view accept = r.headers.Get("Accept").value_or("");
  if (accept.find(kXLSXType) != std::string_view::npos) return "xlsx";
  if (accept.find("text/csv") != std::string_view::npos) return "csv";
  return "";
}

std::string SafeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Where char is signed, the bytes of an accented letter are negative and would pass for
    // control characters. The unsigned value keeps UTF-8 names intact.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') c = '_';
  }
  return out;
}

namespace {
// Both downloads and inline pages go through here, so no file name reaches the header without
// SafeFileName. A line break in it would otherwise end the header early.
void SetDisposition(ResponseWriter& w, std::string_view kind, std::string_view file_name) {
  w.Header().Set("Content-Disposition", std::string(kind) + "; filename=\"" + SafeFileName(file_name) + "\"");
}
}  // namespace

void setDownloadHeaders(ResponseWriter& w, std::string_view content_type, std::string_view file_name) {
  auto& h = w.Header();
  h.Set("Content-Type", std::string(content_type));
  SetDisposition(w, "attachment", file_name);
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
}

// Without an underscore, find returns npos and substr then takes the whole name.
std::string sheetOf(std::string_view base_name) { return std::string(base_name.substr(0, base_name.find('_'))); }

// Looks at the first character only and knows nothing of numbers, so -5 becomes '-5. writeExport
// does not call it; a producer applies it to the cells that need it.
std::string GuardCSVCell(std::string_view text) {
  if (!text.empty()) {
    char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') return "'" + std::string(text);
  }
  return std::string(text);
}

void writeExport(ResponseWriter& w, Request& r, const Logger* log, std::string_view format,
                 std::string_view base_name, const CSVProducer& produce) {
  std::string body;
  // Any format other than "xlsx" is sent as CSV, including the empty text acceptedExport may
  // return.
  const bool workbook = format == "xlsx";
  // No header or status is set until the document is complete, so a failure in the producer or the
  // conversion can still be answered as a problem.
  try {
    produce(body);
    if (workbook) {
      std::istringstream in(body);
      std::ostringstream out;
      xlsx::FromCSV(out, in, sheetOf(base_name));
      body = std::move(out).str();
    }
  } catch (...) {
    problem::Error(w, r, log, std::current_exception());
    return;
  }
  setDownloadHeaders(w, workbook ? kXLSXType : kCSVType, std::string(base_name) + (workbook ? ".xlsx" : ".csv"));
  w.WriteHeader(200);
  w.Write(body);
}

// ---- Report periods -----------------------------------------------------------------------

std::optional<Period> reportPeriod(ResponseWriter& w, Request& r, const Logger* log, calendar::Date from,
                                   calendar::Date to) {
  try {
    // NewPeriod throws on a range it does not accept. None means the answer is already written and
    // the handler should simply return.
    return NewPeriod(from, to);
  } catch (...) {
    problem::Error(w, r, log, std::current_exception());
    return std::nullopt;
  }
}

// ---- Printable pages ----------------------------------------------------------------------

void writePrintable(ResponseWriter& w, std::string_view file_name, std::string_view html) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  // The policy blocks scripts and outside resources, so a page must carry its styles inline and
  // its images as data URIs.
  h.Set("Content-Security-Policy", kPrintablePolicy);
  h.Set("Cache-Control", "no-store");
  SetDisposition(w, "inline", file_name);
  w.WriteHeader(200);
  w.Write(html);
}

namespace {

// The plain letters of an accented Latin letter (U+00C0 to U+017F), lower case; nullptr for the
// signs of that range that are not letters.
const char* plainLetters(char32_t cp) {
  // One entry per code point from U+00C0 to U+00FF, sixteen to a row. The two null entries are the
  // multiplication and division signs.
  static constexpr std::array<const char*, 64> kLatin1 = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",         // C0
      "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",  // D0
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",         // E0
      "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "y",   // F0
  };
  // Latin Extended-A in runs: each letter stands for that many code points from U+0100 on.
  static constexpr std::pair<const char*, int> kExtendedA[] = {
      {"a", 6}, {"c", 8}, {"d", 4},  {"e", 10}, {"g", 8}, {"h", 4},  {"i", 10}, {"ij", 2},
      {"j", 2}, {"k", 3}, {"l", 10}, {"n", 9},  {"o", 6}, {"oe", 2}, {"r", 6},  {"s", 8},
      {"t", 6}, {"u", 12}, {"w", 2}, {"y", 3},  {"z", 6}, {"s", 1},
  };
  if (cp >= 0xC0 && cp < 0x100) return kLatin1[cp - 0xC0];
  // This sign lies far outside the range below but is a form of the letter K, so it is tested
  // before the range check.
  if (cp == 0x212A) return "k";  // KELVIN SIGN
  if (cp < 0x100 || cp > 0x17F) return nullptr;
  // Walks the runs, with "at" holding the end of the current one. For U+010D the "a" run ends at
  // 0x106 and the "c" run at 0x10E, so the answer is "c". The run lengths add up to 128, the whole
  // block; changing one shifts every letter after it.
  char32_t at = 0x100;
  for (const auto& [letters, n] : kExtendedA) {
    at += static_cast<char32_t>(n);
    if (cp < at) return letters;
  }
  return nullptr;
}

}  // namespace

std::string fileSlug(std::string_view name) {
  std::string out;
  // Adds a dash only after a letter or digit, so the slug never starts with one and never holds
  // two in a row.
  auto other = [&out] {
    if (!out.empty() && out.back() != '-') out.push_back('-');
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // An accented letter is written plain (Societ\u00e0 gives societa), not dropped.
    char32_t cp = 0;
    // A length above 1 means a multi-byte character; ASCII signs go straight to the dash.
    if (const auto n = DecodeRune(name, i, &cp); n > 1) {
      if (const char* plain = plainLetters(cp)) {
        out += plain;
        // The loop's own increment covers the last byte of the character, hence n - 1.
        i += n - 1;
        continue;
      }
    }
    // Bytes of one character run together: every byte of a run adds the same single "-".
    other();
  }
  // One removal is enough because dashes never come in pairs. It precedes the empty check, which
  // catches names with no usable character.
  if (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "partner";
  // Everything written so far is ASCII, so cutting at 40 bytes cannot split a character.
  if (out.size() > 40) out.resize(40);
  return out;
}

}  // namespace velmora::http::admin
