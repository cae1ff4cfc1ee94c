#pragma once
// For the tests: a value each schema of the OpenAPI document takes, records holding only the
// members it requires, so that a body passes decoding and reaches its operation.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::http::api::testing {

class Samples {
 public:
  // schemas: the document's components.schemas; kept by reference.
  explicit Samples(const nlohmann::json& schemas) : schemas_(schemas) {}

  // The schema a $ref names ("#/components/schemas/X"), or s itself.
  const nlohmann::json& Resolved(const nlohmann::json& s) const {
    auto ref = s.find("$ref");
    if (ref == s.end()) return s;
    const auto& name = ref->get_ref<const std::string&>();
    return schemas_.at(name.substr(name.rfind('/') + 1));
  }

  nlohmann::json Of(const nlohmann::json& schema) const {
    const nlohmann::json& s = Resolved(schema);
    if (s.contains("anyOf")) return Of(s["anyOf"][0]);
    if (s.contains("enum")) return s["enum"][0];
    const std::string type = s.value("type", "");
    if (type == "object") {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& name : s.value("required", nlohmann::json::array())) out[name] = Of(s["properties"][name]);
      return out;
    }
    if (type == "array") return nlohmann::json::array();
    if (type == "integer") return s.value("minimum", 1);
    if (type == "number") return 1.5;
    if (type == "boolean") return true;
    const std::string format = s.value("format", "");
    if (format == "date") return "2026-07-01";
    if (format == "date-time") return "2026-07-01T10:00:00Z";
    if (format == "email") return "ada@example.com";
    // Text that also passes for an id or a code.
    return s.contains("pattern") ? "1" : "01890000-0000-7000-8000-000000000001";
  }

  // The sample of the record of that name.
  nlohmann::json OfRecord(const std::string& name) const { return Of(schemas_.at(name)); }

 private:
  const nlohmann::json& schemas_;
};

}  // namespace velmora::http::api::testing
