// Import jobs over HTTP: uploads made by Python's csv module, templates, reads, discards and the
// retention, on every test dialect.
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/hash.h"
#include "domain/importer/service.h"
#include "http/admin/panel_testing.h"
#include "store/import_jobs.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using namespace std::chrono_literals;

// The bytes a Python script writes to its standard output.
std::string Python(const std::string& script) {
  const std::string cmd = "python3 -c '" + script + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A CSV file of the rows (lists of Python literals) under the header, written by the csv module
// with the separator and encoding given.
std::string CSVFile(const std::string& header, const std::string& rows, const std::string& sep = ";",
                    const std::string& encoding = "utf-8-sig") {
  return Python("import csv, io, sys\n"
                "b = io.StringIO()\n"
                "w = csv.writer(b, delimiter=\"" + sep + "\", lineterminator=\"\\r\\n\")\n"
                "w.writerow(" + header + ")\n"
                "w.writerows(" + rows + ")\n"
                "sys.stdout.buffer.write(b.getvalue().encode(\"" + encoding + "\"))\n");
}

class ImportsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    imports_ = std::make_shared<importer::Service>(importer::Deps{&db(), clock_, audit_, nullptr});
    deps_.Imports = imports_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  std::string Path(const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/imports" + rest;
  }
  http::testing::Answer Upload(const std::string& kind, const std::string& bytes, const std::string& who = "",
                               const std::string& filename = "clienti.csv") {
    return srv_->Do("POST", Path("?kind=" + kind + "&filename=" + filename), (who.empty() ? owner_ : who) +
                        "Content-Type: text/csv\r\n", bytes);
  }

  std::shared_ptr<importer::Service> imports_;
};

TEST_P(ImportsOverHTTP, AnUploadIsKeptWithItsFingerprintAndFirstReport) {
  const auto file = CSVFile("[\"Cognome\", \"Nome\", \"E-Mail\", \"Colonna libera\"]",
                            "[[\"Rossi\", \"Anna\", \"anna@example.com\", \"x\"], [\"D\\u2019Amico\", \"Lia\", \"\", \"y\"]]");
  ASSERT_EQ(file.substr(0, 3), "\xEF\xBB\xBF");
  auto a = Upload("customers", file, "", "C%3A%5Cdati%5Cclienti.csv");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"1\"");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  EXPECT_EQ(j["status"], "uploaded");
  EXPECT_EQ(j["kind"], "customers");
  EXPECT_EQ(j["filename"], "clienti.csv");
  EXPECT_EQ(j["sha256"], crypto::Sha256Hex(file));
  EXPECT_EQ(j["size_bytes"], file.size());
  EXPECT_EQ(j["options"], json::object());
  EXPECT_TRUE(j.contains("created_by_user_id"));
  EXPECT_FALSE(j.contains("content"));
  EXPECT_EQ(j["report"]["rows"], 2);
  EXPECT_EQ(j["report"]["valid"], 0);
  EXPECT_EQ(j["report"]["columns"], (json{"cognome", "nome", "email"}));
  EXPECT_EQ(j["report"]["errors"], json::array());
  EXPECT_EQ(j["report"]["warnings"],
            (json{{{"row", 1}, {"column", "Colonna libera"}, {"code", "unknown_column"}, {"message", "Colonna ignorata."}}}));

  // The legacy encoding is read with its warning first.
  auto legacy = Upload("customers", CSVFile("[\"cognome\", \"note\"]", "[[\"D\\u2019Amico\", \"Citt\\u00e0\"]]", ",", "cp1252"));
  ASSERT_EQ(legacy.status, 201) << legacy.body;
  EXPECT_EQ(JSON(legacy)["report"]["warnings"][0]["code"], "converted_encoding");

  auto list = Do("GET", Path("?limit=1"), viewer_);
  EXPECT_EQ(list.status, 403) << "imports need the configuration right";
  list = Do("GET", Path("?limit=1"), owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto l = JSON(list);
  ASSERT_EQ(l["items"].size(), 1u);
  EXPECT_EQ(l["items"][0]["id"], JSON(legacy)["id"]);
  EXPECT_TRUE(l.contains("next_cursor"));
  EXPECT_EQ(Do("GET", Path("?limit=0"), owner_).status, 400);

  auto got = Do("GET", Path("/" + j["id"].get<std::string>()), owner_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(JSON(got)["report"], j["report"]);
  EXPECT_EQ(Do("GET", Path("/" + j["id"].get<std::string>()), stranger_).status, 404);
}

TEST_P(ImportsOverHTTP, FilesThatCannotBeImportedAreRefusedWhole) {
  std::string many = "[[\"Rossi%d\" % i] for i in range(2001)]";
  std::string passes = "[[\"Rossi\", \"A%d\" % i] for i in range(501)]";
  struct Case {
    std::string name, kind, bytes;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no body", "customers", "", 422, "Il file è vuoto."},
      {"blank lines", "customers", "\xEF\xBB\xBF\r\n\r\n", 422, "Il file è vuoto."},
      {"header only", "customers", CSVFile("[\"cognome\"]", "[]"), 422, "Il file non contiene righe da importare."},
      {"column twice", "customers", CSVFile("[\"cognome\", \"email\", \"Mail\"]", "[[\"Rossi\", \"a@b.it\", \"c@d.it\"]]"),
       422, "La colonna email compare più di una volta."},
      {"no last name", "customers", CSVFile("[\"nome\"]", "[[\"Anna\"]]"), 422,
       "Manca la colonna obbligatoria cognome."},
      {"no spot", "season_passes", CSVFile("[\"cognome\"]", "[[\"Rossi\"]]"), 422,
       "Manca la colonna obbligatoria posto."},
      {"2001 customers", "customers", CSVFile("[\"cognome\"]", many), 422, "Il file supera le 2000 righe."},
      {"501 passes", "season_passes", CSVFile("[\"cognome\", \"posto\"]", passes), 422, "Il file supera le 500 righe."},
      {"unknown kind", "clients", CSVFile("[\"cognome\"]", "[[\"Rossi\"]]"), 400, "Tipo di importazione non valido."},
  };
  for (const auto& c : cases) {
    auto a = Upload(c.kind, c.bytes);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.detail), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("import_jobs"), 0);
  // Exactly at the limits the files are kept.
  EXPECT_EQ(Upload("customers", CSVFile("[\"cognome\"]", "[[\"Rossi%d\" % i] for i in range(2000)]")).status, 201);
  EXPECT_EQ(Upload("season_passes", CSVFile("[\"cognome\", \"posto\"]", "[[\"Rossi\", \"A%d\" % i] for i in range(500)]")).status,
            201);
}

TEST_P(ImportsOverHTTP, TemplatesDownloadAndJobsAreDiscardedOrExpire) {
  auto t = Do("GET", Path("/templates/season_passes"), owner_);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(t.Header("Content-Disposition"), "attachment; filename=\"velmora-season_passes.csv\"");
  EXPECT_EQ(t.body, importer::Template("season_passes"));
  EXPECT_EQ(Do("GET", Path("/templates/clients"), owner_).status, 400);

  auto file = CSVFile("[\"cognome\"]", "[[\"Rossi\"]]");
  const std::string first = JSON(Upload("customers", file))["id"];
  clock_->Advance(24h);
  const std::string second = JSON(Upload("customers", file))["id"];

  EXPECT_EQ(Do("DELETE", Path("/" + first), owner_).status, 204);
  EXPECT_EQ(Do("DELETE", Path("/" + first), owner_).status, 204) << "discarding again succeeds";
  auto j = JSON(Do("GET", Path("/" + first), owner_));
  EXPECT_EQ(j["status"], "discarded");
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM import_jobs WHERE content IS NULL").Get<std::int64_t>(0), 1);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'import.discarded'").Get<std::int64_t>(0), 1);
  EXPECT_EQ(Do("DELETE", Path("/" + first), stranger_).status, 404);

  // Seven days after its upload the file of the second job is dropped, not a moment before.
  clock_->Advance(7 * 24h - 1s);
  EXPECT_EQ(imports_->ClearExpired(ctx_), 0);
  clock_->Advance(2s);
  EXPECT_EQ(imports_->ClearExpired(ctx_), 1);
  // (read from the store: the sessions have expired by now)
  auto expired = store::GetImportJob(ctx_, db(), sole_, second);
  EXPECT_EQ(expired.Status, "discarded");
  EXPECT_FALSE(expired.Content);
  EXPECT_EQ(expired.Version, 2);
  ASSERT_EQ(imports_->Jobs().size(), 1u);
  EXPECT_EQ(imports_->Jobs()[0].Name, "imports.retention");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ImportsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
