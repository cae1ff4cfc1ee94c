#include "http/api/json.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace velmora::http::api {

const errors::Sentinel ErrBodyUnreadable("api: unreadable body");

BodyError::BodyError(std::string member, std::string reason)
    : errors::Error(member.empty() ? "api: unreadable body: " + reason
                                   : "api: unreadable body: " + member + ": " + reason),
      member_(std::move(member)),
      reason_(std::move(reason)) {}

namespace detail {

void Rethrow(std::string_view member, const BodyError& e) {
  std::string path(member);
  if (!e.Member().empty()) path += (e.Member().front() == '[' ? "" : ".") + e.Member();
  throw BodyError(std::move(path), e.Reason());
}

void Mismatch(std::string_view want) { throw BodyError("", "want " + std::string(want)); }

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
    size_t start = pos_;
    // A bare addr-spec first.
    if (auto a = AddrSpec(); a) {
      SkipSpace();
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
    auto a = AddrSpec();
    if (!a || pos_ >= s_.size() || s_[pos_] != '>') return std::nullopt;
    ++pos_;
    SkipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    return a;
  }

 private:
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
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        c = s_[pos_];
      } else if (c == '\r' || c == '\n') {
        return false;
      }
      out.push_back(c);
      ++pos_;
    }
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

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

void RequireObject(const Json& j) {
  if (!j.is_object()) detail::Mismatch("an object");
}

void ReadJSON(const Json& j, std::string& out) {
  if (!j.is_string()) detail::Mismatch("text");
  out = j.get<std::string>();
}

void ReadJSON(const Json& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      detail::Mismatch("a 64-bit integer");
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) detail::Mismatch("an integer");
  out = j.get<std::int64_t>();
}

void ReadJSON(const Json& j, int& out) {
  std::int64_t v = 0;
  ReadJSON(j, v);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    detail::Mismatch("a 32-bit integer");
  }
  out = static_cast<int>(v);
}

void ReadJSON(const Json& j, double& out) {
  if (!j.is_number()) detail::Mismatch("a number");
  out = j.get<double>();
}

void ReadJSON(const Json& j, bool& out) {
  if (!j.is_boolean()) detail::Mismatch("true or false");
  out = j.get<bool>();
}

void ReadJSON(const Json& j, calendar::Date& out) {
  if (!j.is_string()) detail::Mismatch("a date");
  auto d = calendar::Date::TryParse(j.get_ref<const std::string&>());
  if (!d) throw BodyError("", "invalid date " + Quote(j.get_ref<const std::string&>()));
  out = *d;
}

void ReadJSON(const Json& j, Instant& out) {
  if (!j.is_string()) detail::Mismatch("a date-time");
  const auto& s = j.get_ref<const std::string&>();
  // RFC 3339 proper: the date and the time are joined by "T".
  std::optional<Instant> t;
  bool out_of_range = false;
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't')) t = ParseRFC3339(s, &out_of_range);
  if (out_of_range) {
    throw BodyError("", "date-time " + Quote(s) + " outside " + std::string(kInstantRange));
  }
  if (!t) throw BodyError("", "invalid date-time " + Quote(s));
  out = *t;
}

void ReadJSON(const Json& j, Json& out) {
  if (!j.is_object()) detail::Mismatch("an object");
  out = j;
}

void ReadEmail(const Json& j, std::string& out) {
  if (!j.is_string()) detail::Mismatch("an e-mail address");
  auto a = ParseMailAddress(j.get_ref<const std::string&>());
  if (!a) throw BodyError("", "invalid e-mail address " + Quote(j.get_ref<const std::string&>()));
  out = std::move(*a);
}

void ReadEmailMember(const Json& object, std::string_view name, std::string& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return;
  try {
    ReadEmail(*v, out);
  } catch (const BodyError& e) {
    detail::Rethrow(name, e);
  }
}

void ReadEmailMember(const Json& object, std::string_view name, std::optional<std::string>& out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return;
  std::string s;
  try {
    ReadEmail(*v, s);
  } catch (const BodyError& e) {
    detail::Rethrow(name, e);
  }
  out = std::move(s);
}

Json ParseBody(std::string_view body) {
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
      esc = json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      len = 3;
    } else {
      continue;
    }
    out.append(json, done, i - done);
    out.append(esc);
    i += len - 1;
    done = i + 1;
  }
  out.append(json, done);
}

void JSONWriter::String(std::string_view s) {
  Separate();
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
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JSONWriter::Double(double v) {
  Separate();
  out_ += Json(v).dump();
}

void JSONWriter::Value(const Json& v) {
  Separate();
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
