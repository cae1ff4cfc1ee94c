#pragma once
// Reading and writing the contract records.
//
// Written: members in ascending byte order of their names (nlohmann::json keeps objects
// sorted), required members always, optional ones only when present (never as null).
// Read: unknown members are ignored and names match without regard to letter case. A member of
// the wrong type, an impossible date or an e-mail address that is not exactly one address makes
// the body unreadable (BodyError, naming the member and the form it needs). A readable body is
// still refused, once it has been read whole, for every required member left out or null, text
// holding a NUL and an amount of money beyond its bounds (MemberFaultsError); null reads as
// absent, and a member with a default keeps it when absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "core/time.h"
#include "errors/errors.h"
#include "calendar/date.h"
#include "http/api/enum.h"

namespace velmora::http::api {

using Json = nlohmann::json;

// A member where null is a value of its own: absent (nullopt), null (a present, empty inner
// optional) or a value.
template <class T>
using Tristate = std::optional<std::optional<T>>;

extern const errors::Sentinel ErrBodyUnreadable;  // "api: unreadable body"

// A body that is not JSON or does not fit the record: "api: unreadable body: <member>: <why>".
// need is the Italian sentence saying the form the member takes, when a member is at fault.
class BodyError : public errors::Error {
 public:
  BodyError(std::string member, std::string reason, std::string need = "");
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return &s == &ErrBodyUnreadable || errors::Error::Matches(s);
  }
  // The member's path ("lines[0].pack_id"), empty when the body as a whole is unreadable.
  const std::string& Member() const { return member_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Need() const { return need_; }

 private:
  std::string member_;
  std::string reason_;
  std::string need_;
};

// A member that a readable body may not hold as it is, with the Italian sentence saying why.
struct MemberFault {
  std::string member;  // its path: "lines[0].pack_id", "footer_text.it"
  std::string message;
  bool operator==(const MemberFault&) const = default;
};

extern const errors::Sentinel ErrMembersRefused;  // "api: members refused"

// The members a readable body is refused for: "api: members refused: <member>: <message>; ...".
class MemberFaultsError : public errors::Error {
 public:
  explicit MemberFaultsError(std::vector<MemberFault> faults);
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return &s == &ErrMembersRefused || errors::Error::Matches(s);
  }
  const std::vector<MemberFault>& Faults() const { return faults_; }

 private:
  std::vector<MemberFault> faults_;
};

inline constexpr char kRequiredMember[] = "Campo obbligatorio.";
inline constexpr char kNegativeMoney[] = "Importo non valido: non può essere negativo.";
// The most an amount of money may be, in cents (1.000.000,00): the bound of the cash desk too.
inline constexpr std::int64_t kMaxMoney = 100'000'000;

// The member faults met while one record or list is read; thrown together at its end.
class Faults {
 public:
  void Add(std::string member, std::string message);
  // The faults within a member's value (a record, a list, a text), named under the member.
  void Within(std::string_view member, const MemberFaultsError& e);
  bool Empty() const { return list_.empty(); }
  void ThrowIfAny();

 private:
  std::vector<MemberFault> list_;
};

// "a" and "b" give "a.b", "a" and "[0]" give "a[0]"; either may be empty.
std::string JoinMemberPath(std::string_view member, std::string_view within);

// The one mail address in text ("Ada <ada@example.com>" gives "ada@example.com"), or nullopt.
std::optional<std::string> ParseMailAddress(std::string_view text);

// The member of that name: exact first, then without regard to letter case; nullptr if none.
const Json* FindMember(const Json& object, std::string_view name);

// Values.
void ReadJSON(const Json& j, std::string& out);
void ReadJSON(const Json& j, int& out);
void ReadJSON(const Json& j, std::int64_t& out);
void ReadJSON(const Json& j, double& out);
void ReadJSON(const Json& j, bool& out);
void ReadJSON(const Json& j, calendar::Date& out);
void ReadJSON(const Json& j, Instant& out);
void ReadJSON(const Json& j, Json& out);  // a free JSON object
void ReadEmail(const Json& j, std::string& out);
void RequireObject(const Json& j);

template <class E>
  requires IsTextEnum<E>
void ReadJSON(const Json& j, E& out) {
  std::string s;
  ReadJSON(j, s);
  out = E(std::move(s));
}
template <class E>
  requires IsIntEnum<E>
void ReadJSON(const Json& j, E& out) {
  int v = 0;
  ReadJSON(j, v);
  out = E(v);
}
template <class T>
void ReadJSON(const Json& j, std::vector<T>& out);
template <class T>
void ReadJSON(const Json& j, std::map<std::string, T>& out);

namespace detail {
[[noreturn]] void Rethrow(std::string_view member, const BodyError& e);
// want in English for the log, need as the Italian sentence of the form.
[[noreturn]] void Mismatch(std::string_view want, std::string_view need);
bool HasKeyNUL(const std::string& key);

// Reads one value that sits at member: its faults go to faults under that name.
template <class Read>
void ReadAt(std::string_view member, Faults& faults, Read&& read) {
  try {
    read();
  } catch (const BodyError& e) {
    detail::Rethrow(member, e);
  } catch (const MemberFaultsError& e) {
    faults.Within(member, e);
  }
}
}  // namespace detail

template <class T>
void ReadJSON(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) detail::Mismatch("a list", "Serve una lista.");
  out.clear();
  out.reserve(j.size());
  Faults faults;
  for (size_t i = 0; i < j.size(); ++i) {
    T v{};
    if (!j[i].is_null()) detail::ReadAt("[" + std::to_string(i) + "]", faults, [&] { ReadJSON(j[i], v); });
    out.push_back(std::move(v));
  }
  faults.ThrowIfAny();
}

template <class T>
void ReadJSON(const Json& j, std::map<std::string, T>& out) {
  if (!j.is_object()) detail::Mismatch("an object", "Serve un oggetto.");
  out.clear();
  Faults faults;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (detail::HasKeyNUL(it.key())) faults.Add("", std::string(kControlCharsMessage));
    T v{};
    if (!it->is_null()) detail::ReadAt(it.key(), faults, [&] { ReadJSON(*it, v); });
    out.emplace(it.key(), std::move(v));
  }
  faults.ThrowIfAny();
}

// Members of a record. A required member left out or null is a fault; so is a fault of its value.
template <class T>
void ReadMember(const Json& object, std::string_view name, T& out, Faults& faults) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) {
    faults.Add(std::string(name), kRequiredMember);
    return;
  }
  detail::ReadAt(name, faults, [&] { ReadJSON(*v, out); });
}

// A member with a default: left out or null, out keeps the value it was made with.
template <class T>
void ReadDefaulted(const Json& object, std::string_view name, T& out, Faults& faults) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return;
  detail::ReadAt(name, faults, [&] { ReadJSON(*v, out); });
}

template <class T>
void ReadMember(const Json& object, std::string_view name, std::optional<T>& out, Faults& faults) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return;
  T value{};
  detail::ReadAt(name, faults, [&] { ReadJSON(*v, value); });
  out = std::move(value);
}

template <class T>
void ReadMember(const Json& object, std::string_view name, Tristate<T>& out, Faults& faults) {
  const Json* v = FindMember(object, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.emplace(std::nullopt);
    return;
  }
  T value{};
  detail::ReadAt(name, faults, [&] { ReadJSON(*v, value); });
  out.emplace(std::move(value));
}

void ReadEmailMember(const Json& object, std::string_view name, std::string& out, Faults& faults,
                     bool required = true);
void ReadEmailMember(const Json& object, std::string_view name, std::optional<std::string>& out, Faults& faults);

// Amounts of money in cents: at most kMaxMoney, and at least 0, or -kMaxMoney when either sign is
// taken. A value out of bounds is a fault of its member.
void CheckMoney(Faults& faults, std::string_view member, std::int64_t value, bool either_sign);
inline void CheckMoney(Faults& faults, std::string_view member, const std::optional<std::int64_t>& value,
                       bool either_sign) {
  if (value) CheckMoney(faults, member, *value, either_sign);
}
inline void CheckMoney(Faults& faults, std::string_view member, const std::vector<std::int64_t>& values,
                       bool either_sign) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    CheckMoney(faults, JoinMemberPath(member, "[" + std::to_string(i) + "]"), values[i], either_sign);
  }
}
inline void CheckMoney(Faults& faults, std::string_view member, const std::map<std::string, std::int64_t>& values,
                       bool either_sign) {
  for (const auto& [key, v] : values) CheckMoney(faults, JoinMemberPath(member, key), v, either_sign);
}
template <class C>
void CheckMoney(Faults& faults, std::string_view member, const std::optional<C>& values, bool either_sign) {
  if (values) CheckMoney(faults, member, *values, either_sign);
}

// Values, written.
inline Json WriteJSON(const std::string& v) { return v; }
inline Json WriteJSON(int v) { return v; }
inline Json WriteJSON(std::int64_t v) { return v; }
inline Json WriteJSON(double v) { return v; }
inline Json WriteJSON(bool v) { return v; }
inline Json WriteJSON(const Json& v) { return v; }
inline Json WriteJSON(const calendar::Date& v) { return v.String(); }
inline Json WriteJSON(Instant v) { return FormatRFC3339Nano(v); }
template <class E>
  requires IsTextEnum<E>
Json WriteJSON(const E& v) {
  return v.Value();
}
template <class E>
  requires IsIntEnum<E>
Json WriteJSON(const E& v) {
  return v.Value();
}
template <class T>
Json WriteJSON(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(WriteJSON(x));
  return out;
}
template <class T>
Json WriteJSON(const std::map<std::string, T>& v) {
  Json out = Json::object();
  for (const auto& [k, x] : v) out[k] = WriteJSON(x);
  return out;
}

template <class T>
void WriteMember(Json& object, const char* name, const T& v) {
  object[name] = WriteJSON(v);
}
template <class T>
void WriteMember(Json& object, const char* name, const std::optional<T>& v) {
  if (v) object[name] = WriteJSON(*v);
}
template <class T>
void WriteMember(Json& object, const char* name, const Tristate<T>& v) {
  if (!v) return;
  object[name] = *v ? WriteJSON(**v) : Json(nullptr);
}

// Written straight to text, without the tree: the bytes the tree's dump would give (the
// generated records list their members in ascending order, as the tree keeps them), so a
// large answer costs no node per member. html_safe also escapes <, >, &, U+2028 and U+2029 as
// the panel's answers do (HTMLSafe).
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out, bool html_safe = false) : out_(out), html_(html_safe) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view name) {
    String(name);
    out_ += ':';
    first_ = true;
  }
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Double(double v);
  void Bool(bool v) {
    Separate();
    out_ += v ? "true" : "false";
  }
  void Null() {
    Separate();
    out_ += "null";
  }
  void Value(const Json& v);

 private:
  void Separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void Open(char c) {
    Separate();
    out_ += c;
    first_ = true;
  }
  void Close(char c) {
    out_ += c;
    first_ = false;
  }
  // Text as dumped, with the HTML-safe escapes when asked for.
  void Dumped(const std::string& text);

  std::string& out_;
  bool html_;
  bool first_ = true;
};

// Appends dumped JSON text with <, >, & (as \u003c, \u003e, \u0026), U+2028 and U+2029 escaped.
// Outside strings these bytes never occur, so escaping every one is escaping in strings.
void AppendHTMLSafe(std::string& out, std::string_view json);

inline void WriteJSON(JSONWriter& w, const std::string& v) { w.String(v); }
inline void WriteJSON(JSONWriter& w, int v) { w.Int(v); }
inline void WriteJSON(JSONWriter& w, std::int64_t v) { w.Int(v); }
inline void WriteJSON(JSONWriter& w, double v) { w.Double(v); }
inline void WriteJSON(JSONWriter& w, bool v) { w.Bool(v); }
inline void WriteJSON(JSONWriter& w, const Json& v) { w.Value(v); }
inline void WriteJSON(JSONWriter& w, const calendar::Date& v) { w.String(v.String()); }
inline void WriteJSON(JSONWriter& w, Instant v) { w.String(FormatRFC3339Nano(v)); }
template <class E>
  requires IsTextEnum<E>
void WriteJSON(JSONWriter& w, const E& v) {
  w.String(v.Value());
}
template <class E>
  requires IsIntEnum<E>
void WriteJSON(JSONWriter& w, const E& v) {
  w.Int(v.Value());
}
template <class T>
void WriteJSON(JSONWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& x : v) WriteJSON(w, x);
  w.EndArray();
}
template <class T>
void WriteJSON(JSONWriter& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [k, x] : v) {
    w.Key(k);
    WriteJSON(w, x);
  }
  w.EndObject();
}

template <class T>
void WriteMember(JSONWriter& w, const char* name, const T& v) {
  w.Key(name);
  WriteJSON(w, v);
}
template <class T>
void WriteMember(JSONWriter& w, const char* name, const std::optional<T>& v) {
  if (!v) return;
  w.Key(name);
  WriteJSON(w, *v);
}
template <class T>
void WriteMember(JSONWriter& w, const char* name, const Tristate<T>& v) {
  if (!v) return;
  w.Key(name);
  if (*v) {
    WriteJSON(w, **v);
  } else {
    w.Null();
  }
}

// A whole body: JSON text holding one object, read into a record. Throws BodyError or
// MemberFaultsError.
Json ParseBody(std::string_view body);

template <class T>
T DecodeBody(std::string_view body) {
  Json j = ParseBody(body);
  T out{};
  ReadJSON(j, out);
  return out;
}

// A body that may be left out: empty or blank reads as the empty record.
template <class T>
T DecodeOptionalBody(std::string_view body) {
  if (TrimSpace(body).empty()) return T{};
  return DecodeBody<T>(body);
}

// Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
template <class T>
std::string EncodeBody(const T& record) {
  return WriteJSON(record).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmora::http::api
