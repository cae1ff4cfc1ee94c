// The irregular forms of the description, generated from testdata/api/sample.yaml.
#include <gtest/gtest.h>

#include "http/api/sample/server.h"

namespace velmora::http::api::sample {
namespace {

// Each override turns its bound arguments into text in got, with "-" for an absent optional, so a
// test can compare the whole binding result as one string.
class Recorder : public Unimplemented {
 public:
  // Stays empty until an operation runs, so an empty value after a call means the request was
  // refused earlier.
  std::string got;

  void GetTemplate(ResponseWriter& w, Request&, TemplateKind kind, Locale locale) override {
    // Path enumerations are not refused by the binding, so the handler has to ask Valid itself;
    // the suffix shows what it would learn.
    got = kind.Value() + "/" + locale.Value() + (kind.Valid() ? " valid" : "") +
          (locale.Valid() ? " valid" : "");
    w.WriteHeader(200);
  }
  void ListItems(ResponseWriter& w, Request&, ListItemsParams p) override {
    got = "status=";
    // Brackets keep elements apart from their content: "tag=a,b&tag=" gives "[a,b][]", two values,
    // the second empty, with the comma left alone. An absent list prints nothing.
    for (const auto& s : p.Status.value_or(std::vector<ItemStatus>{})) got += "[" + s.Value() + "]";
    got += " tag=";
    for (const auto& t : p.Tag.value_or(std::vector<std::string>{})) got += "[" + t + "]";
    got += " day=" + p.Day.value_or("-") + " from=" + (p.From ? p.From->String() : "-");
    w.WriteHeader(200);
  }
  void DeleteItem(ResponseWriter& w, Request&, std::string id, DeleteItemParams p) override {
    // Equal size means that the struct holds the optional If-Match and nothing more, so a token
    // header that was added to the binding would stop the build.
    static_assert(sizeof(DeleteItemParams) == sizeof(std::optional<std::string>), "the token is not bound");
    got = id + " if-match=" + p.IfMatch.value_or("-");
    w.WriteHeader(200);
  }
  void UpdateItem(ResponseWriter& w, Request&, std::string id, UpdateItemParams p) override {
    // If-Match is required here and therefore a plain string; dry_run has three outcomes, absent,
    // true and false.
    got = id + " if-match=" + p.IfMatch + " dry=" + (p.DryRun ? (*p.DryRun ? "1" : "0") : "-");
    w.WriteHeader(200);
  }
};

TEST(SampleContractTest, IrregularParameters) {
  struct Case {
    const char* method;
    const char* target;
    // A list of pairs rather than a map, so that one header can be sent twice.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* got;
    const char* error;
  };
  // Each row gives either got or error. The indexes in messages count from 0, so the second of two
  // status values is status[1]. In the last row the repeated token does no harm because it is not
  // bound, while a repeated If-Match is refused with its count.
  const Case cases[] = {
      {"GET", "/s/templates/reminder/it", {}, "reminder/it valid valid", ""},
      // An enumeration in the path is not checked against its values.
      {"GET", "/s/templates/weekly/xx", {}, "weekly/xx", ""},
      {"GET", "/s/items?status=open&tag=a,b&status=closed&tag=", {},
       "status=[open][closed] tag=[a,b][] day=- from=-", ""},
      // An enumeration or id in the query must be one; empty text is left to the operation.
      {"GET", "/s/items?status=open&status=bogus", {}, "", "Invalid value for parameter status[1]"},
      {"GET", "/s/items?owner_id=42&shelf=low&status=", {}, "", "Invalid value for parameter owner_id"},
      {"GET", "/s/items?owner_id=&shelf=low&status=", {}, "status=[] tag= day=- from=-", ""},
      {"GET", "/s/items?layout=cards", {}, "status= tag= day=- from=-", ""},
      // A date bound as text keeps any text; a date bound as a day must be one.
      {"GET", "/s/items?day=2025-02-30&day=x", {}, "", "Invalid format for parameter day: multiple values for single value parameter 'day'"},
      {"GET", "/s/items?day=2025-02-30", {}, "status= tag= day=2025-02-30 from=-", ""},
      {"GET", "/s/items?from=2025-02-30", {}, "", "Invalid format for parameter from: calendar: invalid date \"2025-02-30\""},
      {"PATCH", "/s/items/i1", {{"If-Match", "\"3\""}}, "i1 if-match=\"3\" dry=-", ""},
      {"PATCH", "/s/items/i1?dry_run=maybe", {}, "", "Invalid format for parameter dry_run: error binding string parameter: "},
      {"PATCH", "/s/items/i1", {}, "", "Header parameter If-Match is required, but not found"},
      {"PATCH", "/s/items/i1", {{"If-Match", ""}}, "", "Invalid format for parameter If-Match: parameter 'If-Match' is empty, can't bind its value"},
      {"PATCH", "/s/items/i1", {{"If-Match", "1"}, {"if-match", "2"}}, "", "Expected one value for If-Match, got 2"},
      // Declared required, bound optional: the operation answers its absence.
      {"DELETE", "/s/items/i1", {}, "i1 if-match=-", ""},
      {"DELETE", "/s/items/i1", {{"If-Match", ""}, {"X-CSRF-Token", "a"}, {"X-CSRF-Token", "b"}}, "i1 if-match=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A fresh server per case, so that got cannot still hold the previous row's text.
    Recorder server;
    std::string error;
    RouterOptions options;
    options.ErrorHandlerFunc = [&error](ResponseWriter& w, Request&, const errors::Error& e) {
      error = e.what();
      w.WriteHeader(400);
    };
    Handler h = HandlerWithOptions(server, options);
    Request r = Request::FromTarget(c.method, c.target);
    // If-Match and if-match count as one header with two values, which the "got 2" row relies on.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(server.got, c.got);
    // Only the start is compared, which lets a row leave out the tail of a message. An empty
    // expectation matches any text, so the next check is needed to prove that no error occurred.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.empty(), std::string_view(c.error).empty()) << error;
  }
}

TEST(SampleContractTest, RefusedQueryValuesAreNamedTogetherInDeclaredOrder) {
  Recorder server;
  std::vector<ParamFault> faults;
  RouterOptions options;
  options.ErrorHandlerFunc = [&faults](ResponseWriter& w, Request&, const errors::Error& e) {
    if (const auto* bad = dynamic_cast<const InvalidParamValueError*>(&e)) faults = bad->Faults;
    w.WriteHeader(400);
  };
  Handler h = HandlerWithOptions(server, options);
  auto call = [&](std::string_view target) {
    // Both are cleared because a successful call leaves faults untouched and a refused one leaves
    // got untouched.
    faults.clear();
    server.got.clear();
    Request r = Request::FromTarget("GET", target);
    ResponseRecorder w;
    h(w, r);
    return w.Status();
  };
  // The query gives shelf first and status last, yet the faults come back as status, owner_id,
  // shelf. The valid first status produces no fault but still counts, so the bad ones are numbered
  // 1 and 2.
  EXPECT_EQ(call("/s/items?shelf=mid&owner_id=not-a-uuid&status=closed&status=x&status=y"), 400);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status[1]", "Valori ammessi: open, closed."},
      {"status[2]", "Valori ammessi: open, closed."},
      {"owner_id", "Identificativo non valido."},
      {"shelf", "Scaffale sconosciuto."},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : faults) got.emplace_back(f.Param, f.Message);
  EXPECT_EQ(got, want);
  // One refused value is enough to keep the operation from running, even though status=closed was
  // fine.
  EXPECT_EQ(server.got, "");
  // An enumeration the operation upper-cases is compared upper-cased; ids in either case.
  EXPECT_EQ(call("/s/items?shelf=top&owner_id=0190A3B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B"), 200);
  // Recorder does not print shelf or owner_id, so this shows only that the call got through with
  // nothing else bound.
  EXPECT_EQ(server.got, "status= tag= day=- from=-");
}

TEST(SampleContractTest, OperationsWithoutParametersAnswer501) {
  Unimplemented server;
  Handler h = HandlerWithOptions(server, {});
  for (const char* target : {"/s/imports", "/s/stream"}) {
    Request r = Request::FromTarget(std::string(target) == "/s/stream" ? "GET" : "POST", target);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Status(), 501) << target;
  }
  EXPECT_EQ(kOperations.size(), 6u);
}

// Each interface goes to the set given for it; a set left out answers not_implemented.
TEST(SampleContractTest, EachInterfaceReachesItsOwnSet) {
  // Overrides a single operation; the others keep the inherited 501 answer.
  struct Items : UnimplementedSample {
    int calls = 0;
    void DeleteItem(ResponseWriter& w, Request&, std::string, DeleteItemParams) override {
      ++calls;
      w.WriteHeader(204);
    }
  };
  struct Imports : ImportsOperations {
    int calls = 0;
    void ImportItems(ResponseWriter& w, Request&) override {
      ++calls;
      w.WriteHeader(202);
    }
  };
  auto status = [](const Handler& h, const char* method, const char* target) {
    Request r = Request::FromTarget(method, target);
    ResponseRecorder w;
    h(w, r);
    return w.Status();
  };
  const char* item = "/s/items/0190a3b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b";
  Items items;
  Imports imports;
  Handler items_only = HandlerWithOptions(items, {});
  EXPECT_EQ(status(items_only, "DELETE", item), 204);
  // No set was given for imports, so the route exists but answers 501 rather than 404.
  EXPECT_EQ(status(items_only, "POST", "/s/imports"), 501);

  OperationSets sets(items);
  // Stored as a pointer, so imports has to outlive the handler built from the sets.
  sets.Imports = &imports;
  Handler both = HandlerWithOptions(sets, {});
  EXPECT_EQ(status(both, "POST", "/s/imports"), 202);
  EXPECT_EQ(status(both, "DELETE", item), 204);
  // Neither set overrides this operation, so it answers 501 even with both in place.
  EXPECT_EQ(status(both, "GET", "/s/stream"), 501);
  // One deletion came through each handler, so both call this same object and not a copy of it.
  EXPECT_EQ(items.calls, 2);
  EXPECT_EQ(imports.calls, 1);
}

TEST(SampleContractTest, ThreeStateMemberRoundTrips) {
  auto absent = DecodeBody<ItemPatch>(R"({"note":"x"})");
  // extras is an optional within an optional: the outer one is empty when the key is missing, the
  // inner one when the key is null. A patch needs the difference between leaving a field alone and
  // clearing it.
  EXPECT_FALSE(absent.extras);
  EXPECT_EQ(EncodeBody(absent), R"({"note":"x"})");

  auto cleared = DecodeBody<ItemPatch>(R"({"extras":null})");
  ASSERT_TRUE(cleared.extras);
  EXPECT_FALSE(*cleared.extras);
  EXPECT_EQ(EncodeBody(cleared), R"({"extras":null})");

  // The upper-case key still finds extras, and the email loses its display name, so the text
  // encoded below differs from the input. Labels come out sorted by key.
  auto set = DecodeBody<ItemPatch>(
      R"({"EXTRAS":[{"quantity":2,"width":58},{"quantity":1}],"email":"Bob <bob@x.it>","labels":{"b":"2","a":"1"}})");
  ASSERT_TRUE(set.extras && *set.extras);
  ASSERT_EQ((*set.extras)->size(), 2u);
  EXPECT_EQ((**set.extras)[0].width, PaperWidth::N58);
  EXPECT_EQ(EncodeBody(set),
            R"({"email":"bob@x.it","extras":[{"quantity":2,"width":58},{"quantity":1}],"labels":{"a":"1","b":"2"}})");
  // Compares with the already normalized value, so a second trip through encoding must change
  // nothing more.
  EXPECT_EQ(DecodeBody<ItemPatch>(EncodeBody(set)), set);
  // The width must be a number; the same digits in quotes are refused.
  EXPECT_THROW(DecodeBody<ItemPatch>(R"({"extras":[{"width":"58"}]})"), BodyError);
}

}  // namespace
}  // namespace velmora::http::api::sample
