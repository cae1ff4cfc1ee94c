#pragma once
// What every administrative handler shares: reading bodies and If-Match, the list rule, writing
// JSON and versioned JSON, downloads and printable pages. A handler binds, calls one operation
// and writes its result with these; any error it meets goes to the problem writer.
//
//   void Handlers::GetSeason(ResponseWriter& w, Request& r, std::string est, std::string id) {
//     Run(w, r, Log.get(), [&] {
//       auto s = Seasons->Get(r.ctx, principalOf(r), est, id);
//       writeVersioned(w, 200, s.Version, SeasonToAPI(s));
//     });
//   }
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "core/log.h"
#include "domain/auth/auth.h"
#include "domain/report/period.h"
#include "http/api/http.h"
#include "http/api/json.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"
#include "store/page.h"

namespace velmora::http::admin {

using api::Json;
using api::Request;
using api::ResponseWriter;

// ---- Errors -------------------------------------------------------------------------------

// Runs one handler body; whatever it throws is answered by the problem writer.
template <class F>
void Run(ResponseWriter& w, Request& r, const Logger* log, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    problem::Error(w, r, log, std::current_exception());
  }
}

// What every administrative handler set shares: the problem writer's log and its run step.
class HandlerSet {
 public:
  std::shared_ptr<Logger> Log;  // handed to the problem writer

 protected:
  // Runs a handler body with every error answered through the problem writer and Log.
  template <class F>
  void run(ResponseWriter& w, Request& r, F&& body) const {
    Run(w, r, Log.get(), std::forward<F>(body));
  }
};

// The answer of an operation whose service this installation does not provide.
void notImplemented(ResponseWriter& w, const Request& r);

// ---- The caller ---------------------------------------------------------------------------

// The principal the authentication middleware stored, or null.
std::shared_ptr<const auth::Principal> principalOf(const Request& r);
// The request's information (never null; empty when the middleware stored none).
std::shared_ptr<reqctx::Info> requestInfo(const Request& r);
// The User-Agent header, empty when absent.
std::string userAgent(const Request& r);

// ---- Signing in ---------------------------------------------------------------------------

// The cookies of a new session: the session cookie (HttpOnly, SameSite Lax, Secure as
// middleware::CookieSecure decides for this request) and a fresh CSRF token, both for ttl.
void setSignInCookies(ResponseWriter& w, const Request& r, std::string_view token, Instant expires,
                      std::chrono::nanoseconds ttl, bool secure_cookies);
// The signed-in caller as the API describes it.
api::Me MeFromPrincipal(const auth::Principal& p);

// ---- JSON ---------------------------------------------------------------------------------

// The API's JSON text of a value: members in ascending order, invalid UTF-8 replaced, and
// <, >, &, U+2028 and U+2029 escaped so that the text is safe inside HTML. No line feed.
std::string EncodeJSON(const Json& j);

// The same text, written straight from the record without building the tree first.
template <class T>
std::string Encode(const T& value) {
  using api::WriteJSON;
  std::string out;
  api::JSONWriter w(out, /*html_safe=*/true);
  WriteJSON(w, value);
  return out;
}

// Content-Type application/json, the status, the text and a line feed.
void writeJSONText(ResponseWriter& w, int status, std::string_view json);

template <class T>
void writeJSON(ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, Encode(value));
}

// The row version as a strong entity tag: 7 gives "7" with its quotes.
std::string VersionETag(std::int64_t version);

template <class T>
void writeVersioned(ResponseWriter& w, int status, std::int64_t version, const T& value) {
  w.Header().Set("ETag", VersionETag(version));
  writeJSON(w, status, value);
}

// Converters leave an optional member out when the stored text is empty.
inline std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The texts of a list of API enumeration values, and the values of a list of texts.
template <class E>
std::vector<std::string> Texts(const std::vector<E>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v.Value());
  return out;
}
template <class E>
std::vector<E> Enums(const std::vector<std::string>& values) {
  std::vector<E> out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

// The value-set rule for enumerated body members: a value outside the enumeration is refused
// on its field (field[i] in a list) with the accepted values; an empty single value is absent.
void requireOneOf(std::string_view field, const std::vector<std::string>& given,
                  std::span<const std::string_view> allowed, bool list);
template <class E>
void requireKnown(std::string_view field, const std::optional<E>& value) {
  if (value) requireOneOf(field, {value->Value()}, E::kValues, false);
}
template <class E>
void requireKnown(std::string_view field, const std::optional<std::vector<E>>& values) {
  if (values) requireOneOf(field, Texts(*values), E::kValues, true);
}

// A list member the API leaves out when it is empty.
inline std::optional<std::vector<std::string>> UnlessEmpty(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Encodes source and decodes the bytes into destination, a record of the same JSON shape.
// Returns the failure ("admin: convert: ...") instead of throwing, so that a caller may keep
// what was decoded; null on success. The rules a body is held to (required members, text,
// amounts) are not a failure here: a member destination has beyond source is the caller's to set.
template <class Src, class Dst>
std::exception_ptr ConvertJSON(const Src& source, Dst& destination) {
  using api::ReadJSON;
  using api::WriteJSON;
  try {
    ReadJSON(WriteJSON(source), destination);
    return nullptr;
  } catch (const api::MemberFaultsError&) {
    return nullptr;
  } catch (const std::exception&) {
    return std::make_exception_ptr(errors::Prefix("admin: convert", std::current_exception()));
  }
}

// ---- Bodies -------------------------------------------------------------------------------

inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;
inline constexpr char kBodyTooLarge[] = "Corpo della richiesta troppo grande.";
inline constexpr char kBodyInvalid[] = "JSON non valido o campi con formato errato.";

// The one JSON value of the text, white space around it allowed. Throws api::BodyError when the
// text is not one (an empty text, or text after the value, included).
Json FirstValue(std::string_view body);

// Decodes the first JSON value of body into target; null reads as {}. Throws api::BodyError, or
// api::MemberFaultsError once the whole body is read (target then holds what could be read).
template <class T>
void DecodeInto(std::string_view body, T& target) {
  using api::ReadJSON;
  Json j = FirstValue(body);
  if (j.is_null()) j = Json::object();
  try {
    ReadJSON(j, target);
  } catch (const Json::exception& e) {
    throw api::BodyError("", e.what());
  }
}

// The refusal of a body that could not be read: "bad_request" with the detail given and, for a
// member of the wrong form, the member with the form it needs in errors.
void refuseBody(ResponseWriter& w, Request& r, const api::BodyError& e, const char* invalid);

// Decodes the required body into target. False when it could not be decoded: the refusal has
// been written (refuseBody, with too_large for an oversized body) and the handler returns at once.
template <class T>
bool DecodeOrRefuse(ResponseWriter& w, Request& r, T& target, const char* too_large, const char* invalid) {
  if (r.body.size() > kMaxBody) {
    problem::Write(w, &r, "bad_request", {problem::Detail(too_large)});
    return false;
  }
  try {
    DecodeInto(r.body, target);
    return true;
  } catch (const api::BodyError& e) {
    refuseBody(w, r, e, invalid);
  } catch (const api::MemberFaultsError&) {
    problem::Error(w, r, nullptr, std::current_exception());  // validation_failed naming each
  }
  return false;
}

// As decode, but the member faults come back in faults instead of being answered, for a handler
// that adds checks of its own before refusing them all together.
template <class T>
bool decodeKeepingFaults(ResponseWriter& w, Request& r, T& target, std::vector<api::MemberFault>& faults) {
  if (r.body.size() > kMaxBody) {
    problem::Write(w, &r, "bad_request", {problem::Detail(kBodyTooLarge)});
    return false;
  }
  try {
    DecodeInto(r.body, target);
  } catch (const api::BodyError& e) {
    refuseBody(w, r, e, kBodyInvalid);
    return false;
  } catch (const api::MemberFaultsError& e) {
    faults = e.Faults();
  }
  return true;
}

template <class T>
bool decode(ResponseWriter& w, Request& r, T& target) {
  return DecodeOrRefuse(w, r, target, kBodyTooLarge, kBodyInvalid);
}

// For a body that may be left out: no body, or one of white space only, leaves target as it was.
template <class T>
bool decodeOptional(ResponseWriter& w, Request& r, T& target) {
  if (r.body.size() > kMaxBody) {
    problem::Write(w, &r, "bad_request", {problem::Detail(kBodyTooLarge)});
    return false;
  }
  if (TrimSpace(r.body).empty()) return true;
  return decode(w, r, target);
}

// ---- If-Match -----------------------------------------------------------------------------

inline constexpr char kBadIfMatch[] = "Versione non valida: usa il valore dell'header ETag.";

struct IfMatch {
  std::int64_t Version = 0;  // at least 1 unless Any
  bool Any = false;          // the header was "*"
  bool operator==(const IfMatch&) const = default;
};

// The parsers take the header as bound (absent when the request had none) and throw the
// validation error on field "If-Match" for a value that names no version.
//
// None for no header or a blank one, Any for "*", else the version.
std::optional<IfMatch> parseIfMatch(const std::optional<std::string>& header);
// The version when one is given; none for no header, a blank one or "*".
std::optional<std::int64_t> ParseIfMatch(const std::optional<std::string>& header);
// The version, or Any for "*"; no header or a blank one throws configerr::ErrIfMatchRequired.
IfMatch RequireIfMatch(const std::optional<std::string>& header);
IfMatch RequireIfMatch(const std::string& header);
// The expected version of a booking or ticket action (none: no check). optional: ParseIfMatch;
// otherwise RequireIfMatch with "*" giving none.
std::optional<std::int64_t> bkRequireIfMatch(const std::optional<std::string>& header, bool optional);
std::optional<std::int64_t> bkRequireIfMatch(const std::string& header, bool optional);
// E-mail templates: "0" (bare, quoted or weak) expects a template never changed; anything
// else as ParseIfMatch.
std::optional<std::int64_t> templateIfMatch(const std::optional<std::string>& header);

// ---- Lists --------------------------------------------------------------------------------

inline constexpr int kDefaultLimit = 50;
inline constexpr int kMaxLimit = 200;
inline constexpr char kBadLimit[] = "Deve essere tra 1 e 200.";

// 50 when absent; a value outside 1..200 throws the validation error on field "limit".
int listLimit(const std::optional<std::int64_t>& limit);
// The opaque cursor, empty when absent.
inline std::string listCursor(const std::optional<std::string>& cursor) { return cursor.value_or(""); }

// A list record (items, next_cursor) from one page: each row mapped in order, next_cursor only
// when the service gave a non-empty one.
template <class List, class Row, class Map>
List listPage(const store::Page<Row>& page, Map&& map) {
  List out;
  out.items.reserve(page.Items.size());
  for (const auto& row : page.Items) out.items.push_back(map(row));
  if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
  return out;
}

// ---- Caching and one-time secrets ---------------------------------------------------------

// Cache-Control "no-store".
void noStore(ResponseWriter& w);
// An answer that shows a secret once: no-store, and never kept for an idempotent replay.
void showOnce(ResponseWriter& w);

// ---- Tables -------------------------------------------------------------------------------

// A fixed text table; a key that is not in it gives the empty text.
class Table {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  constexpr explicit Table(std::span<const Entry> entries) : entries_(entries) {}
  std::string_view operator[](std::string_view key) const;
  std::span<const Entry> Entries() const { return entries_; }

 private:
  std::span<const Entry> entries_;
};

// List kind ("customers", ...) to the Italian base name of its export file and sheet.
extern const Table listExportNames;
// Ticket state to its Italian label in the tickets CSV.
extern const Table ticketStateLabels;

// ---- Downloads ----------------------------------------------------------------------------

inline constexpr char kCSVType[] = "text/csv; charset=utf-8";
inline constexpr char kXLSXType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// "xlsx" when Accept names the XLSX type, else "csv" when it names text/csv, else empty.
std::string acceptedExport(const Request& r);

// A file name that can sit between the double quotes of Content-Disposition: control
// characters, double quotes and backslashes become "_".
std::string SafeFileName(std::string_view name);

// Content-Type, Content-Disposition attachment with the file name, Cache-Control no-store and
// X-Content-Type-Options nosniff. No status.
void setDownloadHeaders(ResponseWriter& w, std::string_view content_type, std::string_view file_name);

// The part of a base name before its first "_" (the whole name when it has none).
std::string sheetOf(std::string_view base_name);

// A cell guarded against formula injection: text beginning with "=", "+", "-", "@", a tab or a
// carriage return gets a leading apostrophe.
std::string GuardCSVCell(std::string_view text);

// Writes a whole CSV document into out; throws on failure.
using CSVProducer = std::function<void(std::string& out)>;

// Builds the document in memory, then sends it whole as base_name.csv, or converted to a workbook
// whose sheet is named sheetOf(base_name) as base_name.xlsx, so that a failure of either step is
// still answered as a problem.
void writeExport(ResponseWriter& w, Request& r, const Logger* log, std::string_view format,
                 std::string_view base_name, const CSVProducer& produce);

// ---- Report periods -----------------------------------------------------------------------

// The report period and its checks belong to the report service; the handlers check it first.
using report::kMaxReportDays;
using report::NewPeriod;
using report::Period;

// The period, or none when the problem has been written.
std::optional<Period> reportPeriod(ResponseWriter& w, Request& r, const Logger* log, calendar::Date from,
                                   calendar::Date to);

// ---- Printable pages ----------------------------------------------------------------------

inline constexpr char kPrintablePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

// An HTML page shown inline: Content-Type, the content-security policy, no-store and
// Content-Disposition inline with the file name; then 200 and the page.
void writePrintable(ResponseWriter& w, std::string_view file_name, std::string_view html);

// The page format of a statement or register: "json" when absent or empty, else "json", "xlsx"
// or "html"; any other value throws the validation error on "format".
std::string documentFormat(const std::optional<std::string>& format);

// A name made safe for a file name: lower-case ASCII letters and digits (accented Latin letters
// written plain), one "-" for every run of other characters, at most 40 characters; "partner"
// when nothing is left.
std::string fileSlug(std::string_view name);

}  // namespace velmora::http::admin
