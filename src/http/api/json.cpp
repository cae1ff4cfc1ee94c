/*
 * Reads request bodies into typed values and writes JSON text for answers. ParseBody yields the
 * object, FindMember picks its members, and the ReadJSON overloads check and convert single
 * values. A value of the wrong type or form throws BodyError, while a refused content such as a
 * NUL throws MemberFaultsError. Both leave here with an empty member name where the reader does
 * not know it, and the callers prepend their own part, so a path grows from the innermost value
 * outwards. JSONWriter appends straight to its output and falls back to the JSON library's way of
 * quoting only for strings that need escapes.
 */
#include "http/api/json.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace velmora::http::api {

const errors::Sentinel ErrBodyUnreadable("api: unreadable body");
const errors::Sentinel ErrMembersRefused("api: members refused");

// The base class is initialised first, so the message is composed while member and reason still
// hold their text; only then are they moved into the fields.
BodyError::BodyError(std::string member, std::string reason, std::string need)
    : errors::Error(member.empty() ? "api: unreadable body: " + reason
                                   : "api: unreadable body: " + member + ": " + reason),
      member_(std::move(member)),
      reason_(std::move(reason)),
      need_(std::move(need)) {}

namespace {

// Two faults read as "api: members refused: a: x; b: y", with the colon before the first and
// semicolons between the rest.
std::string FaultsText(const std::vector<MemberFault>& faults) {
  std::string out = "api: members refused";
  for (std::size_t i = 0; i < faults.size(); ++i) {
    out += (i == 0 ? ": " : "; ") + faults[i].member + ": " + faults[i].message;
  }
  return out;
}

// A NUL ends text in C and cannot be stored in PostgreSQL's text or JSON, so no member holds one.
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The empty member stands for the value itself; Faults::Within later replaces it with the name
// under which the value was read.
[[noreturn]] void RefuseNUL() { throw MemberFaultsError({{"", std::string(kControlCharsMessage)}}); }

// Whether any text of a free JSON value (its member names included) holds a NUL.
bool JSONHasNUL(const Json& j) {
  if (j.is_string()) return HasNUL(j.get_ref<const std::string&>());
  if (j.is_array()) {
    for (const auto& v : j) {
      if (JSONHasNUL(v)) return true;
    }
  } else if (j.is_object()) {
    // Walked by iterator because both the key and the value are needed; the recursion goes as deep
    // as the value is nested.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (HasNUL(it.key()) || JSONHasNUL(*it)) return true;
    }
  }
  return false;
}

}  // namespace

MemberFaultsError::MemberFaultsError(std::vector<MemberFault> faults)
    : errors::Error(FaultsText(faults)), faults_(std::move(faults)) {}

// "address" and "city" give "address.city", but "lines" and "[2].price" give "lines[2].price",
// since an index takes no dot. If either side is empty, the other is returned alone.
std::string JoinMemberPath(std::string_view member, std::string_view within) {
  if (member.empty()) return std::string(within);
  if (within.empty()) return std::string(member);
  return std::string(member) + (within.front() == '[' ? "" : ".") + std::string(within);
}

void Faults::Add(std::string member, std::string message) { list_.push_back({std::move(member), std::move(message)}); }

// Takes over the faults of a nested value one by one, each with member put before its path, so
// that several levels end up in one flat list.
void Faults::Within(std::string_view member, const MemberFaultsError& e) {
  for (const auto& f : e.Faults()) list_.push_back({JoinMemberPath(member, f.member), f.message});
}

// The list is moved into the exception, so this is the last step, after the members have been read
// and checked.
void Faults::ThrowIfAny() {
  if (!list_.empty()) throw MemberFaultsError(std::move(list_));
}

namespace detail {

// Throws a new error instead of changing e, so that the message text carries the longer path as
// well; reason and need pass through unchanged.
void Rethrow(std::string_view member, const BodyError& e) {
  throw BodyError(JoinMemberPath(member, e.Member()), e.Reason(), e.Need());
}

// The member is left empty because a value reader does not know its own name; Rethrow puts it in
// front.
void Mismatch(std::string_view want, std::string_view need) {
  throw BodyError("", "want " + std::string(want), std::string(need));
}

bool HasKeyNUL(const std::string& key) { return HasNUL(key); }

}  // namespace detail

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// Mail address grammar (RFC 5322, without comments): an addr-spec, or a phrase followed by
// an addr-spec in angle brackets.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  std::optional<std::string> Parse() {
    SkipSpace();
    // AddrSpec moves pos_ even when it fails: for "Ada <a@b>" it has consumed "Ada" before missing
    // the "@". The second attempt needs this position to start over.
    size_t start = pos_;
    // A bare addr-spec first.
    if (auto a = AddrSpec(); a) {
      SkipSpace();
      // An address counts only if nothing follows it. With "a@b, c@d" the rest is not empty, and
      // the second attempt then stops at the "@", so a list of addresses is refused.
      if (pos_ == s_.size()) return a;
    }
    pos_ = start;
    // Display name (optional), then "<" addr-spec ">".
    while (pos_ < s_.size() && s_[pos_] != '<') {
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '<') break;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        if (!QuotedString()) return std::nullopt;
      } else if (!Atom(/*dots=*/true)) {
        return std::nullopt;
      }
    }
    if (pos_ >= s_.size() || s_[pos_] != '<') return std::nullopt;
    ++pos_;
    // No blanks are skipped inside the brackets, so "< a@b>" is refused.
    auto a = AddrSpec();
    if (!a || pos_ >= s_.size() || s_[pos_] != '>') return std::nullopt;
    ++pos_;
    SkipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    // Only the address is returned; the display name is checked for form and dropped.
    return a;
  }

 private:
  // Bytes from 0x80 up count as letters, which lets UTF-8 names through. That the bytes form valid
  // UTF-8 is checked in ParseMailAddress, before parsing starts.
  static bool AText(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) {
      return true;
    }
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // atoms joined by single dots when dots is set; fills word.
  bool Atom(bool dots, std::string* word = nullptr) {
    size_t start = pos_;
    // Starting as true makes a leading dot end the loop at once. In "a..b" the second dot ends it
    // with last_dot still set, so doubled and trailing dots fail the check below too.
    bool last_dot = true;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (AText(c)) {
        last_dot = false;
      } else if (c == '.' && dots && !last_dot) {
        last_dot = true;
      } else {
        break;
      }
      ++pos_;
    }
    if (pos_ == start || last_dot) return false;
    if (word) *word = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool QuotedString(std::string* content = nullptr) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_];
      // A backslash makes the next character literal, so an escaped quote does not end the string;
      // a backslash at the very end is a failure.
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        c = s_[pos_];
      } else if (c == '\r' || c == '\n') {
        return false;
      }
      out.push_back(c);
      ++pos_;
    }
    // Reaching the end here means the closing quote never came.
    if (pos_ >= s_.size()) return false;
    ++pos_;
    if (content) *content = std::move(out);
    return true;
  }

  std::optional<std::string> AddrSpec() {
    std::string local, domain;
    if (pos_ < s_.size() && s_[pos_] == '"') {
      if (!QuotedString(&local) || local.empty()) return std::nullopt;
    } else if (!Atom(true, &local)) {
      return std::nullopt;
    }
    if (pos_ >= s_.size() || s_[pos_] != '@') return std::nullopt;
    ++pos_;
    // A domain in square brackets is taken up to the first "]", and both brackets stay part of the
    // result.
    if (pos_ < s_.size() && s_[pos_] == '[') {
      size_t end = s_.find(']', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      domain = std::string(s_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
    } else if (!Atom(true, &domain)) {
      return std::nullopt;
    }
    return local + "@" + domain;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> ParseMailAddress(std::string_view text) {
  if (!ValidUTF8(text)) return std::nullopt;
  return MailParser(text).Parse();
}

// An exact match wins over one that differs in letter case, so with both "Name" and "name" present
// each can still be found. The pointer refers into object and is valid only as long as that is
// unchanged; nullptr means absent or not an object.
const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

void RequireObject(const Json& j) {
  if (!j.is_object()) detail::Mismatch("an object", "Serve un oggetto.");
}

namespace {

constexpr char kNeedInteger[] = "Serve un numero intero.";
constexpr char kNeedDate[] = "Serve una data esistente nella forma AAAA-MM-GG.";
constexpr char kNeedDateTime[] = "Serve data e ora nella forma AAAA-MM-GGThh:mm:ss con il fuso orario (Z o +02:00).";
constexpr char kNeedEmail[] = "Serve un solo indirizzo e-mail valido.";

}  // namespace

void ReadJSON(const Json& j, std::string& out) {
  if (!j.is_string()) detail::Mismatch("text", "Serve un testo.");
  out = j.get<std::string>();
  // A NUL is a member fault rather than a BodyError: the type was right, only the content is
  // refused.
  if (HasNUL(out)) RefuseNUL();
}

void ReadJSON(const Json& j, std::int64_t& out) {
  // The parser stores non-negative integers as unsigned, and these also pass is_number_integer.
  // Without this branch 9223372036854775808 would wrap to a negative number instead of being
  // refused.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      detail::Mismatch("a 64-bit integer", "Serve un numero intero tra -9223372036854775808 e 9223372036854775807.");
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  // A number written with a fraction or an exponent, such as 1.0, is stored as floating point and
  // is refused here.
  if (!j.is_number_integer()) detail::Mismatch("an integer", kNeedInteger);
  out = j.get<std::int64_t>();
}

void ReadJSON(const Json& j, int& out) {
  std::int64_t v = 0;
  // Reading through 64 bits first lets 3000000000 reach the range check below instead of being
  // truncated to an int.
  ReadJSON(j, v);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    detail::Mismatch("a 32-bit integer", "Serve un numero intero tra -2147483648 e 2147483647.");
  }
  out = static_cast<int>(v);
}

void ReadJSON(const Json& j, double& out) {
  // Integers are taken as well and converted to double.
  if (!j.is_number()) detail::Mismatch("a number", "Serve un numero.");
  out = j.get<double>();
}

void ReadJSON(const Json& j, bool& out) {
  if (!j.is_boolean()) detail::Mismatch("true or false", "Serve true o false.");
  out = j.get<bool>();
}

void ReadJSON(const Json& j, calendar::Date& out) {
  if (!j.is_string()) detail::Mismatch("a date", kNeedDate);
  auto d = calendar::Date::TryParse(j.get_ref<const std::string&>());
  if (!d) throw BodyError("", "invalid date " + Quote(j.get_ref<const std::string&>()), kNeedDate);
  // Outside these days one of the databases, or a day worked out from it, has no place for it.
  if (const auto& days = calendar::kAcceptedDays; !days.Contains(*d)) {
    throw BodyError("", "date " + Quote(j.get_ref<const std::string&>()) + " outside " + days.String(),
                    "Serve una data " + days.Italian() + ".");
  }
  out = *d;
}

void ReadJSON(const Json& j, Instant& out) {
  if (!j.is_string()) detail::Mismatch("a date-time", kNeedDateTime);
  const auto& s = j.get_ref<const std::string&>();
  // RFC 3339 proper: the date and the time are joined by "T".
  std::optional<Instant> t;
  bool out_of_range = false;
  // The date fills positions 0 to 9, so the separator is at 10; the size test has to come before
  // that access. Any other separator leaves t empty and ends as an invalid date-time.
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't')) t = ParseRFC3339(s, &out_of_range);
  // Checked before t, so that a well-formed time beyond the range gets the message naming the
  // range and not the one about the form.
  if (out_of_range) {
    throw BodyError("", "date-time " + Quote(s) + " outside " + std::string(kInstantRange),
                    "Serve data e ora tra il 1677-09-22 e il 2262-04-11.");
  }
  if (!t) throw BodyError("", "invalid date-time " + Quote(s), kNeedDateTime);
  out = *t;
}

void ReadJSON(const Json& j, Json& out) {
  if (!j.is_object()) detail::Mismatch("an object", "Serve un oggetto.");
  // The whole tree is searched before the copy, so out stays unchanged when the object is refused.
  if (JSONHasNUL(j)) RefuseNUL();
  out = j;
}

void ReadEmail(const Json& j, std::string& out) {
  if (!j.is_string()) detail::Mismatch("an e-mail address", kNeedEmail);
  const auto& text = j.get_ref<const std::string&>();
  if (HasNUL(text)) RefuseNUL();
  auto a = ParseMailAddress(text);
  if (!a) throw BodyError("", "invalid e-mail address " + Quote(text), kNeedEmail);
  // Stores the bare address, so "Ada <a@b>" is kept as "a@b".
  out = std::move(*a);
}

void ReadEmailMember(const Json& object, std::string_view name, std::string& out, Faults& faults, bool required) {
  const Json* v = FindMember(object, name);
  // Null counts as left out. When the member is not required, out keeps the value it had and no
  // fault is added.
  if (v == nullptr || v->is_null()) {
    if (required) faults.Add(std::string(name), kRequiredMember);
    return;
  }
  detail::ReadAt(name, faults, [&] { ReadEmail(*v, out); });
}

void ReadEmailMember(const Json& object, std::string_view name, std::optional<std::string>& out, Faults& faults) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return;
  std::string s;
  detail::ReadAt(name, faults, [&] { ReadEmail(*v, s); });
  out = std::move(s);
}

static_assert(kMaxMoney == 100'000'000, "the messages below name the bound");

// Adds at most one fault per value. Both bounds are inclusive: 100000000 passes and 100000001 does
// not. The sign is tested before the lower bound, so without either_sign a value of -200000000 is
// reported as negative, not as too low.
void CheckMoney(Faults& faults, std::string_view member, std::int64_t value, bool either_sign) {
  if (value > kMaxMoney) {
    faults.Add(std::string(member), "Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00).");
  } else if (!either_sign && value < 0) {
    faults.Add(std::string(member), kNegativeMoney);
  } else if (value < -kMaxMoney) {
    faults.Add(std::string(member), "Importo troppo basso: almeno -100000000 centesimi (-1.000.000,00).");
  }
}

Json ParseBody(std::string_view body) {
  // With exceptions off, malformed text, an empty body included, comes back as a discarded value,
  // which is turned into the API's own error below.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw BodyError("", "not JSON");
  if (!j.is_object()) throw BodyError("", "want an object");
  return j;
}

}  // namespace velmora::http::api

namespace velmora::http::api {

namespace {

// Bytes a string can carry as they are: printable ASCII but the quote and the backslash, and
// with the HTML-safe escapes also but <, > and &. The rest (escapes, UTF-8, bad bytes) is
// written as the tree's own dump writes it, so the text stays byte for byte the same.
constexpr auto kPlain = [] {
  std::array<std::uint8_t, 256> t{};
  // The entries are levels that String compares with its need: 3 is plain in both modes, 1 only
  // without HTML-safe escapes, 0 in neither. Control characters, DEL and bytes from 0x80 up stay
  // 0.
  for (int c = 0x20; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = 3;
  t['"'] = t['\\'] = 0;
  t['<'] = t['>'] = t['&'] = 1;  // plain only without the HTML-safe escapes
  return t;
}();

}  // namespace

void AppendHTMLSafe(std::string& out, std::string_view json) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    std::string_view esc;
    std::size_t len = 1;
    if (c == '<') {
      esc = "\\u003c";
    } else if (c == '>') {
      esc = "\\u003e";
    } else if (c == '&') {
      esc = "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are three UTF-8 bytes each, differing only in the last, so the whole
      // sequence is replaced at once.
      esc = json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      len = 3;
    } else {
      continue;
    }
    out.append(json, done, i - done);
    out.append(esc);
    // The loop adds one more itself, so i ends on the last byte replaced.
    i += len - 1;
    done = i + 1;
  }
  out.append(json, done);
}

void JSONWriter::String(std::string_view s) {
  Separate();
  // One byte below this level sends the whole string down the slower path; otherwise it is copied
  // between quotes unchanged.
  const std::uint8_t need = html_ ? 3 : 1;
  bool plain = true;
  for (unsigned char c : s) {
    if (kPlain[c] < need) {
      plain = false;
      break;
    }
  }
  if (!plain) {
    if (!html_) return AppendJSONString(out_, s);
    // The HTML-safe pass needs the quoted text complete, hence the buffer; without that pass the
    // quoting goes straight to the output.
    std::string quoted;
    AppendJSONString(quoted, s);
    return Dumped(quoted);
  }
  out_ += '"';
  out_.append(s);
  out_ += '"';
}

void JSONWriter::Int(std::int64_t v) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and ec needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JSONWriter::Double(double v) {
  Separate();
  // The library writes NaN and the infinities as null, as JSON has no form for them.
  out_ += Json(v).dump();
}

void JSONWriter::Value(const Json& v) {
  Separate();
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw in
  // the middle of an answer.
  Dumped(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void JSONWriter::Dumped(const std::string& text) {
  if (html_) {
    AppendHTMLSafe(out_, text);
  } else {
    out_ += text;
  }
}

}  // namespace velmora::http::api
