/*
 * Holds the answers given by the servers under test to the API description. At program start
 * Record is installed as the server's observer; it notes each answer by method, pattern, status,
 * problem type and media, and checks its first bodies against the declared schema. When all tests
 * are done, the environment's TearDown reports undeclared answers and broken schemas as failures.
 * What was seen is shared under seen_mu and the validator under validator_mu; Record takes the
 * second while holding the first, so the opposite order would risk a deadlock.
 */
#include "http/httpserver/answers_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "core/time.h"
#include "core/uuid.h"
#include "http/api/contract/server.h"
#include "http/httpserver/observe.h"

namespace velmora::http::testing {

namespace {

using nlohmann::json;

// A binary search, so DeclaredAnswers must be sorted by operation, status and type in that order.
// The result is a range because one such answer may be declared with several media.
auto Of(std::string_view operation, int status, std::string_view type) {
  const auto key = [](const DeclaredAnswer& a) { return std::tuple(a.operation, a.status, a.type); };
  return std::ranges::equal_range(DeclaredAnswers(), std::tuple(operation, status, type), {}, key);
}

// Compares with the route's pattern, not the path requested. Null means that the description has
// no such operation.
const api::OperationInfo* OperationOf(std::string_view method, std::string_view pattern) {
  const auto op = std::ranges::find_if(
      api::kOperations, [&](const api::OperationInfo& o) { return o.method == method && o.path == pattern; });
  return op == api::kOperations.end() ? nullptr : &*op;
}

// The subset of JSON Schema the document uses: $ref, allOf, anyOf, oneOf, type, enum, const,
// properties, required, additionalProperties, items, pattern and the formats.
class Validator {
 public:
  // The schemas are hung under components/schemas so that references such as
  // "#/components/schemas/Booking" resolve as they do in the full document.
  Validator() { document_["components"]["schemas"] = json::parse(DeclaredSchemas()); }

  // The first place where value breaks schema, as "where: what", or empty.
  std::string Check(const json& schema, const json& value, const std::string& at = "") {
    // A reference replaces the schema: keywords standing beside $ref are not looked at.
    if (auto it = schema.find("$ref"); it != schema.end()) {
      const auto* target = it->is_string() ? Resolve(it->get_ref<const std::string&>()) : nullptr;
      if (target == nullptr) return Where(at) + "$ref " + it->dump() + " names no schema of the document";
      return Check(*target, value, at);
    }
    if (auto it = schema.find("allOf"); it != schema.end()) {
      for (const auto& s : *it) {
        if (auto e = Check(s, value, at); !e.empty()) return e;
      }
    }
    // Every alternative is tried and the fits are counted. With none, the complaint of the first
    // failing alternative is returned; with two, anyOf is content and oneOf is not. The keywords
    // beside the list are still checked afterwards.
    for (const char* key : {"anyOf", "oneOf"}) {
      auto it = schema.find(key);
      if (it == schema.end()) continue;
      std::size_t kept = 0;
      std::string first;
      for (const auto& s : *it) {
        auto e = Check(s, value, at);
        if (e.empty()) ++kept;
        else if (first.empty()) first = std::move(e);
      }
      if (kept == 0) return first;
      if (kept > 1 && std::string_view(key) == "oneOf") return Where(at) + "matches more than one of oneOf";
    }
    // Stands before the type check, since a nullable string holding null would otherwise fail as
    // "no string". Type, enum and const are skipped for it, but the combinations above have
    // already been applied.
    if (value.is_null() && schema.value("nullable", false)) return {};
    // Type may be a list: with ["string","null"] one fitting name is enough.
    if (auto it = schema.find("type"); it != schema.end()) {
      const bool fits = it->is_array() ? std::ranges::any_of(*it, [&](const json& t) { return Is(t, value); })
                                       : Is(*it, value);
      if (!fits) return Where(at) + value.dump() + " is no " + it->dump();
    }
    if (auto it = schema.find("enum"); it != schema.end() && std::ranges::find(*it, value) == it->end()) {
      return Where(at) + value.dump() + " is none of " + it->dump();
    }
    if (auto it = schema.find("const"); it != schema.end() && *it != value) {
      return Where(at) + value.dump() + " is not " + it->dump();
    }
    if (value.is_string()) return String(schema, value.get_ref<const std::string&>(), at);
    if (value.is_number_integer()) return Integer(schema, value, at);
    if (value.is_array()) {
      if (auto it = schema.find("items"); it != schema.end()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (auto e = Check(*it, value[i], at + "/" + std::to_string(i)); !e.empty()) return e;
        }
      }
    }
    if (value.is_object()) return Object(schema, value, at);
    return {};
  }

 private:
  static std::string Where(const std::string& at) { return (at.empty() ? "/" : at) + ": "; }

  // A reference within the document ("#/components/schemas/Booking", or any deeper pointer);
  // null for one that points outside it or at nothing.
  const json* Resolve(std::string_view ref) const {
    if (!ref.starts_with('#')) return nullptr;
    // What follows the # must be empty, meaning the whole document, or a JSON pointer starting
    // with a slash; "#Booking" is refused.
    ref.remove_prefix(1);
    if (!ref.empty() && ref.front() != '/') return nullptr;
    try {
      const json::json_pointer pointer{std::string(ref)};
      return document_.contains(pointer) ? &document_.at(pointer) : nullptr;
    } catch (const json::exception&) {  // no pointer: it names nothing
      return nullptr;
    }
  }

  static bool Is(const json& type, const json& v) {
    const auto t = type.get<std::string>();
    // A float without a fraction counts as an integer: 3.0 equals its floor, 3.5 does not.
    if (t == "integer") return v.is_number_integer() || (v.is_number_float() && v == std::floor(v.get<double>()));
    if (t == "number") return v.is_number();
    if (t == "string") return v.is_string();
    if (t == "boolean") return v.is_boolean();
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    // A type name not listed here fits no value, so a misspelt type in a schema shows up as a
    // violation.
    return t == "null" && v.is_null();
  }

  std::string Object(const json& schema, const json& value, const std::string& at) {
    if (auto it = schema.find("required"); it != schema.end()) {
      for (const auto& name : *it) {
        if (!value.contains(name.get<std::string>())) return Where(at) + "lacks " + name.dump();
      }
    }
    const auto props = schema.find("properties");
    const auto more = schema.find("additionalProperties");
    // A member not listed under properties passes unless additionalProperties is false, and is
    // checked when that is a schema. At "/device" a bad "name" is reported at "/device/name".
    for (const auto& [name, v] : value.items()) {
      const std::string where = at + "/" + name;
      if (props != schema.end() && props->contains(name)) {
        if (auto e = Check((*props)[name], v, where); !e.empty()) return e;
      } else if (more != schema.end()) {
        if (more->is_boolean() && !more->get<bool>()) return Where(where) + "is not declared";
        if (more->is_object()) {
          if (auto e = Check(*more, v, where); !e.empty()) return e;
        }
      }
    }
    return {};
  }

  std::string String(const json& schema, const std::string& s, const std::string& at) {
    if (auto it = schema.find("pattern"); it != schema.end()) {
      const auto& p = it->get_ref<const std::string&>();
      auto re = patterns_.find(p);
      // Compiled patterns are kept by their text, as building a regex is costly. This changes the
      // validator during a check, which is one reason its callers hold validator_mu.
      if (re == patterns_.end()) re = patterns_.emplace(p, std::regex(p)).first;
      // Searches rather than matches: a pattern without ^ and $ may fit anywhere in the string.
      if (!std::regex_search(s, re->second)) return Where(at) + json(s).dump() + " does not match " + p;
    }
    const auto format = schema.value("format", "");
    // The project's own parsers: a day and an instant must exist, not only look like one.
    const bool fits = format == "date"        ? calendar::Date::TryParse(s).has_value()
                      : format == "date-time" ? IsDateTime(s) && ParseRFC3339(s).has_value()
                      : format == "uuid"      ? IsUUID(s)
                      : format == "email"     ? s.find('@') != std::string::npos
                                              : true;
    return fits ? std::string() : Where(at) + json(s).dump() + " is no " + format;
  }

  // By hand: std::regex costs more than the rest of the check.
  static bool Digits(std::string_view s, std::size_t from, std::size_t n) {
    // The length is tested first, so the iterators below stay within the string.
    if (s.size() < from + n) return false;
    return std::all_of(s.begin() + from, s.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
  }
  // RFC 3339's own form, which the instant parser reads more loosely (a blank for "T", "+00").
  static bool IsDateTime(std::string_view s) {
    // The shortest valid form, "2024-01-01T00:00:00Z", has 20 characters. The seconds end at index
    // 18, so index 19 exists and holds either the dot of a fraction or the start of the zone.
    if (s.size() < 20 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
        (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
        !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
      return false;
    }
    std::size_t i = 19;
    if (s[i] == '.') {
      // For ".250Z" the dot is at 19 and end becomes 23, the Z. An end right after the dot means
      // no digits; npos means that no zone follows.
      const auto end = s.find_first_not_of("0123456789", i + 1);
      if (end == i + 1 || end == std::string_view::npos) return false;
      i = end;
    }
    const auto zone = s.substr(i);
    return zone == "Z" || zone == "z" ||
           (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
            Digits(zone, 4, 2));
  }

  // An integer against a signed bound; a value read as unsigned may lie beyond every int64.
  static bool Above(const json& v, std::int64_t bound) {
    // The JSON parser reads integers without a minus sign as unsigned. Any such value lies above a
    // negative bound, which must be settled before the cast: -1 would turn into
    // 18446744073709551615 and nothing would exceed it.
    if (v.is_number_unsigned()) return bound < 0 || v.get<std::uint64_t>() > static_cast<std::uint64_t>(bound);
    return v.get<std::int64_t>() > bound;
  }
  static bool Below(const json& v, std::int64_t bound) {
    // No unsigned value lies below zero or a negative bound, so the cast is made for positive
    // bounds alone.
    if (v.is_number_unsigned()) return bound > 0 && v.get<std::uint64_t>() < static_cast<std::uint64_t>(bound);
    return v.get<std::int64_t>() < bound;
  }

  static std::string Integer(const json& schema, const json& v, const std::string& at) {
    // Both bounds are inclusive: with a minimum of 1, 1 passes and 0 is reported.
    if (auto it = schema.find("minimum"); it != schema.end() && Below(v, it->get<std::int64_t>())) {
      return Where(at) + v.dump() + " is below " + it->dump();
    }
    if (auto it = schema.find("maximum"); it != schema.end() && Above(v, it->get<std::int64_t>())) {
      return Where(at) + v.dump() + " is above " + it->dump();
    }
    if (schema.value("format", "") != "int32") return {};
    // The two readings need separate tests: 2147483648 arrives unsigned and is one too large,
    // while a negative number arrives signed and is held to INT32_MIN as well.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT32_MAX
                                             : v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
    return fits ? std::string() : Where(at) + v.dump() + " is no int32";
  }

  json document_;  // the document's schemas under their own pointer
  std::map<std::string, std::regex, std::less<>> patterns_;
};

// Held around every use of the validator, because a check may add to its pattern cache.
std::mutex validator_mu;
Validator& TheValidator() {
  static auto* v = new Validator;  // the schemas are parsed once
  return *v;
}

std::mutex seen_mu;

}  // namespace

bool Declared(std::string_view operation, int status, std::string_view type) {
  return !Of(operation, status, type).empty();
}

std::vector<std::string> Undeclared(const std::set<SeenAnswer>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) {
    const auto* op = OperationOf(s.method, s.pattern);
    // Routes outside the API description are not judged.
    if (op == nullptr) continue;
    const std::string answer = std::string(op->name) + " (" + s.method + " " + s.pattern + ") answered " +
                               std::to_string(s.status) + (s.type.empty() ? std::string(" without a problem") : " " + s.type);
    const auto declared = Of(op->name, s.status, s.type);
    if (declared.empty()) {
      out.push_back(answer + ", which the API description does not declare");
      continue;
    }
    // The status and type are declared, so one matching media settles it; otherwise the message
    // joins the declared ones, as in "application/json or no body".
    if (std::ranges::any_of(declared, [&](const DeclaredAnswer& a) { return a.media == s.media; })) continue;
    std::string media;
    for (const auto& a : declared) media += (media.empty() ? "" : " or ") + std::string(a.media.empty() ? "no body" : a.media);
    out.push_back(answer + " as " + (s.media.empty() ? "no body" : s.media) + ", which the API description declares as " +
                  media);
  }
  return out;
}

// Both arguments must be valid JSON, since parse throws here; BodyViolation reports a malformed
// body instead.
std::string SchemaViolation(std::string_view schema, std::string_view value) {
  std::lock_guard lock(validator_mu);
  return TheValidator().Check(json::parse(schema), json::parse(value));
}

std::string BodyViolation(std::string_view operation, int status, std::string_view type, std::string_view media,
                          std::string_view body) {
  const auto declared = Of(operation, status, type);
  const auto a = std::ranges::find(declared, media, &DeclaredAnswer::media);
  // An answer that is not declared gives no violation here: Undeclared reports it, and one cause
  // should not fail twice.
  if (a == declared.end() || a->schema.empty()) return {};
  const auto head = std::string(operation) + " " + std::to_string(status) + ": ";
  // The last argument turns exceptions off: a malformed body yields a discarded value, tested
  // next.
  const auto value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return head + "the body is no JSON";
  {
    std::lock_guard lock(validator_mu);
    if (auto e = TheValidator().Check(json::parse(a->schema), value); !e.empty()) return head + e;
  }
  // The document's problem schema leaves these to each answer.
  if (media == "application/problem+json" && (value.value("status", 0) != status || value.value("type", "") != type)) {
    return head + "the problem names another status or type";
  }
  return {};
}

namespace {

// Each answer's first bodies are held to its schema: enough to meet every shape the tests give
// it, without holding every list the suite reads.
constexpr int kBodiesPerAnswer = 20;

// Guarded by seen_mu. Violations are a set, so the same complaint from many requests is reported
// once.
struct Seen {
  std::set<SeenAnswer> answers;
  std::map<SeenAnswer, int> bodies;
  std::set<std::string> violations;
};

Seen& TheSeen() {
  static auto* seen = new Seen;  // outlives every server of the program
  return *seen;
}

void Record(const httpserver::ObservedAnswer& a) {
  // 499: the client went away and saw nothing.
  if (a.pattern.empty() || a.status == 499) return;
  SeenAnswer s{std::string(a.method), std::string(a.pattern), a.status, std::string(a.problem_type),
               std::string(a.media)};
  std::lock_guard lock(seen_mu);
  auto& seen = TheSeen();
  // The count is compared before it rises: the twentieth body reads 19 and is checked, the next
  // reads 20 and is not. Empty bodies are not counted.
  if (!a.body.empty() && seen.bodies[s]++ < kBodiesPerAnswer) {
    if (const auto* op = OperationOf(s.method, s.pattern)) {
      if (auto v = BodyViolation(op->name, s.status, s.type, s.media, a.body); !v.empty()) {
        seen.violations.insert(std::move(v));
      }
    }
  }
  // Comes last because s is moved away, and noted even when the body went unchecked, so that
  // Undeclared sees every kind of answer.
  seen.answers.insert(std::move(s));
}

class HoldAnswersToTheDescription : public ::testing::Environment {
 public:
  // googletest calls this after the last test, when the record is complete; the failures added
  // here fail the whole run.
  void TearDown() override {
    std::lock_guard lock(seen_mu);
    for (const auto& line : Undeclared(TheSeen().answers)) ADD_FAILURE() << line;
    for (const auto& line : TheSeen().violations) {
      ADD_FAILURE() << line << ", which breaks the schema the API description declares";
    }
  }
};

// Initialised before main, so a test program needs no call of its own, and the environment is
// registered before the tests run. googletest takes ownership of it, so it must not be deleted
// here.
[[maybe_unused]] const bool installed = [] {
  httpserver::ObserveAnswers(&Record);
  ::testing::AddGlobalTestEnvironment(new HoldAnswersToTheDescription);
  return true;
}();

}  // namespace
}  // namespace velmora::http::testing
