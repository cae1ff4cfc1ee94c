// The generated readers held to the OpenAPI document written from the same description: every
// record takes a body holding only the members the document requires, refuses each of them left
// out or null, keeps its amounts within the declared bounds and refuses a NUL in its texts.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/freetext.h"
#include "http/api/contract/server.h"
#include "http/api/samples_testing.h"

namespace velmora::http::api {
namespace {

Json Document() {
  std::ifstream in(VELMORA_OPENAPI_JSON);
  return Json::parse(in);
}

// The member faults of reading body (none when it is read); a body that cannot be read at all
// fails the test.
std::vector<MemberFault> FaultsOf(const RecordReader& reader, const Json& body) {
  try {
    reader.read(body);
  } catch (const MemberFaultsError& e) {
    return e.Faults();
  } catch (const BodyError& e) {
    ADD_FAILURE() << body.dump() << ": " << e.what();
  }
  return {};
}

// Whether a member is plain text (an enumeration of texts included), whatever format aside.
bool Text(const testing::Samples& samples, const Json& s) {
  if (s.contains("$ref")) {
    const Json& target = samples.Resolved(s);
    return target.contains("enum") && target.value("type", "") == "string";
  }
  return s.value("type", "") == "string" && !s.contains("format") && !s.contains("pattern");
}

TEST(DescriptionTest, EveryReaderTakesWhatTheDocumentDeclares) {
  const Json doc = Document();
  const Json& schemas = doc["components"]["schemas"];
  const testing::Samples samples(schemas);
  std::set<std::string> records;
  for (const auto& reader : kRecordReaders) {
    const std::string name(reader.name);
    SCOPED_TRACE(name);
    records.insert(name);
    ASSERT_TRUE(schemas.contains(name));
    const Json& schema = schemas[name];
    ASSERT_TRUE(schema.contains("properties"));
    const Json sample = samples.Of(schema);
    EXPECT_EQ(FaultsOf(reader, sample), std::vector<MemberFault>{}) << sample.dump();

    // Left out, then null: refused on exactly the required members.
    std::vector<MemberFault> required;
    for (const auto& m : schema.value("required", Json::array())) required.push_back({m, kRequiredMember});
    EXPECT_EQ(FaultsOf(reader, Json::object()), required);
    for (const auto& f : required) {
      Json body = sample;
      body[f.member] = nullptr;
      EXPECT_EQ(FaultsOf(reader, body), std::vector<MemberFault>{f}) << body.dump();
    }

    for (const auto& [member, s] : schema["properties"].items()) {
      SCOPED_TRACE(member);
      auto with = [&](Json value) {
        Json body = sample;
        body[member] = std::move(value);
        return FaultsOf(reader, body);
      };
      if (Text(samples, s)) {
        EXPECT_EQ(with(std::string("a\0b", 3)), (std::vector<MemberFault>{{member, kControlCharsMessage}}));
      }
      // Amounts: the bounds are taken, one cent beyond either is refused, as is any item of a map.
      const Json& bounded = s.contains("additionalProperties") ? s["additionalProperties"] : s;
      if (!bounded.contains("maximum")) continue;
      const bool map = &bounded != &s;
      const auto max = bounded["maximum"].get<std::int64_t>(), min = bounded["minimum"].get<std::int64_t>();
      auto value = [&](std::int64_t v) { return map ? Json{{"cash", v}} : Json(v); };
      const std::string at = map ? member + ".cash" : member;
      EXPECT_EQ(max, kMaxMoney);
      EXPECT_TRUE(with(value(max)).empty());
      EXPECT_TRUE(with(value(min)).empty());
      EXPECT_EQ(with(value(max + 1)).size(), 1u);
      EXPECT_EQ(with(value(max + 1)).at(0).member, at);
      EXPECT_EQ(with(value(min - 1)).at(0).member, at);
    }
  }
  // And no record of the document is left without a reader.
  for (const auto& [name, s] : schemas.items()) {
    if (s.contains("properties")) {
      EXPECT_TRUE(records.contains(name)) << name;
    }
  }
}

}  // namespace
}  // namespace velmora::http::api
