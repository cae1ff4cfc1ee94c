/*
 * Turns the raw text of path, query and header parameters into typed values, and reports failures
 * as exceptions that carry an English text and an Italian one. ParseQuery splits the query into
 * lists of values by key, and CheckQuery tests such lists against known values or the UUID form.
 * The converters throw ValueRefusal without knowing the parameter's name; ThrowInvalid, called
 * while that exception is being handled, wraps it in an error that names the parameter. The
 * refusal's Italian reason survives the wrapping and ends up in the final message.
 */
#include "http/api/bind.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"

namespace velmora::http::api {
namespace {

// A query with more pairs than this is treated as empty, not cut short: 10000 pairs are still
// read, 10001 give no values.
constexpr size_t kMaxQueryPairs = 10000;

std::exception_ptr Plain(std::string text) {
  return std::make_exception_ptr(errors::Error(std::move(text)));
}

// The pointer must not be null and must hold a type derived from std::exception; another type
// would pass straight through the catch.
std::string ErrText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Folds only A to Z, whatever the locale. Other bytes, including those of accented UTF-8 letters,
// must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::exception_ptr EmptyValue(std::string_view name) {
  return std::make_exception_ptr(
      ValueRefusal(fmt::format("parameter '{}' is empty, can't bind its value", name), "il valore è vuoto"));
}

}  // namespace

// The base class is initialized before the members, so the message is formatted while name still
// holds its text. Only then is name moved into ParamName.
RequiredParamError::RequiredParamError(std::string name)
    : BindError(fmt::format("Query argument {} is required, but not found", name)),
      ParamName(std::move(name)) {}

std::string RequiredParamError::Italian() const {
  return fmt::format("Manca il parametro obbligatorio {}.", ParamName);
}

// The text is given twice, as the message and as a cause. Err is read back from Causes(), so both
// refer to the same exception object and the cause list must not be empty.
RequiredHeaderError::RequiredHeaderError(std::string name)
    : BindError(fmt::format("Header parameter {} is required, but not found", name),
                {Plain(fmt::format("Header parameter {} is required, but not found", name))}),
      ParamName(std::move(name)),
      Err(Causes().front()) {}

std::string RequiredHeaderError::Italian() const {
  return fmt::format("Manca l'header obbligatorio {}.", ParamName);
}

// err is copied into the cause list before it is moved into Err, so both keep the same exception
// alive.
InvalidParamFormatError::InvalidParamFormatError(std::string name, std::exception_ptr err)
    : BindError(fmt::format("Invalid format for parameter {}: {}", name, ErrText(err)), {err}),
      ParamName(std::move(name)),
      Err(std::move(err)) {}

std::string InvalidParamFormatError::Italian() const {
  // Only a ValueRefusal has a reason written in Italian. For other causes the general sentence is
  // used, which keeps their English text out of the answer.
  if (const auto* refusal = errors::As<ValueRefusal>(Err))
    return fmt::format("Formato non valido per il parametro {}: {}.", ParamName, refusal->Reason);
  return fmt::format("Formato non valido per il parametro {}.", ParamName);
}

TooManyValuesForParamError::TooManyValuesForParamError(std::string name, int count)
    : BindError(fmt::format("Expected one value for {}, got {}", name, count)),
      ParamName(std::move(name)),
      Count(count) {}

std::string TooManyValuesForParamError::Italian() const {
  return fmt::format("Un solo valore ammesso per {}, ricevuti {}.", ParamName, Count);
}

// faults must hold at least one entry, because the message is taken from the first. The rest can
// be reached only through Faults.
InvalidParamValueError::InvalidParamValueError(std::vector<ParamFault> faults)
    : BindError(fmt::format("Invalid value for parameter {}", faults.front().Param)),
      Faults(std::move(faults)) {}

std::string InvalidParamValueError::Italian() const { return Faults.front().Message; }

// Gathers every fault before throwing, in the order of checks and then of the values, so the
// caller can report them together. Absent parameters and empty values pass, so a required
// parameter has to be enforced elsewhere.
void CheckQuery(const QueryValues& q, std::span<const QueryCheck> checks) {
  static constexpr std::string_view kBadID = "Identificativo non valido.";
  std::vector<ParamFault> faults;
  for (const auto& c : checks) {
    auto it = q.find(c.name);
    if (it == q.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      const std::string& v = it->second[i];
      if (v.empty()) continue;
      // A check without a list of known values means that the parameter must be a UUID.
      bool ok = c.values.empty() ? IsUUID(v) : std::ranges::any_of(c.values, [&](std::string_view known) {
        return c.nocase ? EqualFoldASCII(known, v) : known == v;
      });
      if (ok) continue;
      // List parameters name the failing position, counted from zero over all values including
      // skipped empty ones: pack_ids=p1 gives pack_ids[0]. Other parameters use the bare name.
      std::string param = c.list ? fmt::format("{}[{}]", c.name, i) : std::string(c.name);
      // The check's own message wins. Without one, the text for identifiers or the list of
      // accepted values is used.
      std::string message = !c.message.empty() ? std::string(c.message)
                            : c.values.empty()  ? std::string(kBadID)
                                                : fmt::format("Valori ammessi: {}.", fmt::join(c.values, ", "));
      faults.push_back({std::move(param), std::move(message)});
    }
  }
  if (!faults.empty()) throw InvalidParamValueError(std::move(faults));
}

// Malformed pairs are dropped without an error and the others are kept. For example "a=1&&b;c=2&d"
// gives a with "1" and d with an empty value: the empty pair and the one containing a semicolon
// are skipped.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  if (raw.empty()) return out;
  if (static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxQueryPairs) return out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // After the last pair raw becomes empty, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Without "=" the position is npos, so the whole pair is the key. Splitting comes before
    // unescaping, so an escaped "=" or "&" stays part of its key or value.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    // Values of a repeated key keep the order of the query. Converters that read only the front
    // value depend on this.
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

// An empty segment is refused, so the caller gets a non-empty piece of the path, unescaped when
// the request has a raw path.
std::string BindPath(const Request& r, std::string_view name) {
  std::string_view value = r.PathValue(name);
  if (value.empty()) throw InvalidParamFormatError(std::string(name), EmptyValue(name));
  // With no raw path the value is returned as matched. Unescaping it here would change a value
  // that contains a literal percent sign.
  if (r.raw_path.empty()) return std::string(value);
  auto decoded = PathUnescape(value);
  if (!decoded) {
    // Name the first escape that is not "%" and two hexadecimal digits.
    size_t bad = value.find('%');
    // Skips well-formed escapes three characters at a time. In "a%20b%zz" it passes "%20" and
    // stops at "%zz"; an escape cut short at the end, such as "%4", fails the length test and is
    // quoted as it stands.
    while (bad + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[bad + 1])) &&
           std::isxdigit(static_cast<unsigned char>(value[bad + 2]))) {
      bad = value.find('%', bad + 3);
    }
    const auto escape = Quote(value.substr(bad, 3));
    throw InvalidParamFormatError(
        std::string(name),
        std::make_exception_ptr(ValueRefusal(
            fmt::format("error unescaping path parameter '{}': invalid URL escape {}", name, escape),
            fmt::format("codifica URL non valida {}", escape))));
  }
  return std::move(*decoded);
}

namespace {

// Returns the single value, nullptr when absent; throws on several lines or a required empty one.
const std::string_view* HeaderValue(const Request& r, std::string_view name, bool required,
                                    std::vector<std::string_view>& values) {
  // The caller owns this vector because the returned pointer refers to its first element. It must
  // stay alive and unchanged while the pointer is in use.
  values = r.headers.Values(name);
  if (values.empty()) {
    if (required) throw RequiredHeaderError(std::string(name));
    return nullptr;
  }
  // Several lines of one header are refused even when the header is optional, rather than choosing
  // one of them.
  if (values.size() != 1) {
    throw TooManyValuesForParamError(std::string(name), static_cast<int>(values.size()));
  }
  // Only a required header may not be empty. An optional one that is sent empty counts as present
  // and is bound as an empty string.
  if (required && values.front().empty()) {
    throw InvalidParamFormatError(std::string(name), EmptyValue(name));
  }
  return &values.front();
}

}  // namespace

// A missing optional header leaves out as it was, so its earlier value acts as the default.
void BindHeader(const Request& r, std::string_view name, bool required, std::string& out) {
  std::vector<std::string_view> values;
  if (const auto* v = HeaderValue(r, name, required, values)) out = std::string(*v);
}

// The optional is set only when the header was sent, which keeps an empty header distinct from a
// missing one.
void BindHeader(const Request& r, std::string_view name, bool required,
                std::optional<std::string>& out) {
  std::vector<std::string_view> values;
  if (const auto* v = HeaderValue(r, name, required, values)) out = std::string(*v);
}

namespace detail {

void ConvertQueryValue(std::string_view text, std::string& out) { out = std::string(text); }

// Accepts an optional sign followed by decimal digits, and tells bad syntax apart from a number
// that is too large. out is written only on success.
void ConvertQueryValue(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // std::from_chars would stop at the first other character and still report success, and it does
  // not accept a leading plus. Hence the sign is removed and the digits are checked first: "+5"
  // becomes 5, while "5x", "-" and "" are refused.
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) {
    throw ValueRefusal(
        fmt::format("error binding string parameter: strconv.ParseInt: parsing {}: invalid syntax", Quote(text)),
        fmt::format("{} non è un numero intero", Quote(text)));
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  // The digits are known to be valid here, so a failure means overflow: 9223372036854775808 is
  // refused, while the same digits with a minus sign fit.
  if (ec != std::errc{} || end != signed_digits.data() + signed_digits.size()) {
    throw ValueRefusal(
        fmt::format("error binding string parameter: strconv.ParseInt: parsing {}: value out of range", Quote(text)),
        fmt::format("{} è fuori dall'intervallo ammesso", Quote(text)));
  }
  out = v;
}

// Only these exact spellings count. Mixed forms such as "tRue" and words such as "yes" are
// refused.
void ConvertQueryValue(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
  } else if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
  } else {
    throw ValueRefusal(
        fmt::format("error binding string parameter: strconv.ParseBool: parsing {}: invalid syntax", Quote(text)),
        fmt::format("{} non è un valore ammesso (usa true o false)", Quote(text)));
  }
}

// Binds the first value and ignores later ones, so values must not be empty. The day is parsed
// into a local and then checked against the accepted range; out changes only when both steps
// succeed.
void BindQueryValues(std::string_view, const std::vector<std::string>& values, calendar::Date& out) {
  const std::string& text = values.front();
  calendar::Date day;
  try {
    day.Bind(text);
  } catch (const errors::Error& e) {
    // The parser's English text is kept and an Italian reason is added. The original exception
    // becomes the cause, which has to be captured while still inside this catch block.
    throw ValueRefusal(e.Text(), fmt::format("{} non è una data valida (AAAA-MM-GG)", Quote(text)),
                       {std::current_exception()});
  }
  const auto& accepted = calendar::kAcceptedDays;
  if (!accepted.Contains(day)) {
    throw ValueRefusal(fmt::format("calendar: date {} outside {}", Quote(text), accepted.String()),
                       fmt::format("{} è fuori dall'intervallo ammesso, {}", Quote(text), accepted.Italian()));
  }
  out = day;
}

void ThrowMultipleValues(std::string_view name) {
  throw ValueRefusal(fmt::format("multiple values for single value parameter '{}'", name),
                     "va indicato una sola volta");
}

// Wraps the failure of one list element. A ValueRefusal passes its Italian reason on to the new
// refusal, and other causes get a general one.
void ThrowArrayElement(std::exception_ptr cause) {
  const auto* refusal = errors::As<ValueRefusal>(cause);
  throw ValueRefusal("error setting array element: " + ErrText(cause), refusal ? refusal->Reason : "valore non valido",
                     {cause});
}

// Call this only from inside a catch block. Elsewhere std::current_exception() returns null, and
// building the message needs a live exception to rethrow.
void ThrowInvalid(std::string_view name) {
  throw InvalidParamFormatError(std::string(name), std::current_exception());
}

}  // namespace detail
}  // namespace velmora::http::api
