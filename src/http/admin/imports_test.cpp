// Import jobs over HTTP: uploads made by Python's csv module, templates, reads, discards and the
// retention, on every test dialect.
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/hash.h"
#include "domain/importer/service.h"
#include "domain/importer/writers.h"
#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "http/admin/bookings_fixture_testing.h"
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
  // A shell that cannot be started yields an empty string, which the caller then uploads or
  // compares as an empty file.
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
  // The header and rows are pasted in as Python source, so a comprehension works as well as a
  // literal list. The text is built in memory, encoded, and written to the binary output, which
  // keeps the \r\n line ends and the byte order mark of utf-8-sig exactly as made.
  return Python("import csv, io, sys\n"
                "b = io.StringIO()\n"
                "w = csv.writer(b, delimiter=\"" + sep + "\", lineterminator=\"\\r\\n\")\n"
                "w.writerow(" + header + ")\n"
                "w.writerows(" + rows + ")\n"
                "sys.stdout.buffer.write(b.getvalue().encode(\"" + encoding + "\"))\n");
}

// On the priced season of the booking panel: spots A1..A4, packs "std" and "vip" (approval),
// both named "Pack".
class ImportsOverHTTP : public paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    // Returning here keeps a dialect skipped by the base fixture from building services on a
    // database that was not set up.
    if (IsSkipped()) return;
    // The pass service comes first because the importer writes season passes through it. It is
    // wired to the panel's own booking, inventory and customer services, so imported rows obey the
    // same rules as manual ones.
    deps_.Passes = pass::NewService(pass::Deps{&db(), clock_, audit_, outbox_, nullptr, pass::BookingsPort(deps_.Bookings),
                                               pass::InventoryPort(deps_.Inventory), pass::CreditsPort(deps_.Customers)});
    // Shares the panel's clock_, so advancing the clock in a test also ages the import jobs.
    imports_ = std::make_shared<importer::Service>(importer::Deps{
        &db(), clock_, audit_, nullptr, importer::CustomerWriters(deps_.Customers), importer::PassWriters(deps_.Passes)});
    deps_.Imports = imports_;
    // The server is built last, from the completed deps_, and replaces the one the base fixture
    // made.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  std::string Path(const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/imports" + rest;
  }
  // The content type is appended to the header lines in who, so who must end with a line break.
  // The file name goes into the URL as it stands and must already be percent-encoded, as in
  // C%3A%5Cdati.
  http::testing::Answer Upload(const std::string& kind, const std::string& bytes, const std::string& who = "",
                               const std::string& filename = "clienti.csv") {
    return srv_->Do("POST", Path("?kind=" + kind + "&filename=" + filename), (who.empty() ? owner_ : who) +
                        "Content-Type: text/csv\r\n", bytes);
  }

  // Uploaded and previewed with the options; the previewed job.
  json Previewed(const std::string& kind, const std::string& bytes, const json& options) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    auto up = Upload(kind, bytes);
    EXPECT_EQ(up.status, 201) << up.body;
    auto a = Do("POST", Path("/" + JSON(up)["id"].get<std::string>() + "/preview"), owner_, options.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return JSON(a);
  }
  http::testing::Answer Apply(const json& job, const std::string& extra = "") {
    // The body is empty, and no expected version is sent unless the caller passes an If-Match
    // header as extra.
    return Do("POST", Path("/" + job["id"].get<std::string>() + "/apply"), owner_, "", extra);
  }
  // Expects a query that gives a single integer in its first column, such as a COUNT.
  std::int64_t Rows(const std::string& sql) { return db().QueryOne(ctx_, sql).Get<std::int64_t>(0); }
  // Everything a written row leaves behind.
  std::int64_t Written() {
    // The sum is compared before and after an operation. import_jobs is left out because a preview
    // or a failed apply changes the job itself, and the test looks at the job separately.
    return Rows("SELECT COUNT(*) FROM customers") + Rows("SELECT COUNT(*) FROM bookings") +
           Rows("SELECT COUNT(*) FROM audit_log") + Rows("SELECT COUNT(*) FROM outbox_events");
  }
  // Flattens each issue to "row column code", for example "3 email invalid_email", so a whole list
  // can be compared at once. An issue without a column leaves that part empty.
  static std::vector<std::string> Codes(const json& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(std::to_string(i["row"].get<int>()) + " " + i.value("column", "") + " " + i["code"].get<std::string>());
    return out;
  }
  // Creates a customer through the API rather than by SQL, so its audit row and events exist as
  // they would in real use.
  std::string Customer(const json& body) {
    auto a = Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + "/customers", owner_, body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a)["id"];
  }

  // Kept next to deps_.Imports because the retention test calls the service directly, without a
  // request.
  std::shared_ptr<importer::Service> imports_;
};

TEST_P(ImportsOverHTTP, APreviewReportsWhatAnApplyWouldDoAndLeavesNothing) {
  // Bianchi is stored with both an email and a phone: one row of the file will match the email and
  // another will share just the phone.
  Customer({{"last_name", "Bianchi"}, {"email", "bianchi@example.com"}, {"phone", "+39 333 1112222"}});
  // Taken after the customer is created, so the rows that creation wrote are part of the baseline.
  const auto before = Written();
  const auto file = CSVFile(
      "[\"cognome\", \"email\", \"telefono\"]",
      "[[\"Verdi\", \"verdi@example.com\", \"\"], [\"Neri\", \"non-valida\", \"\"],"
      " [\"Bianchi\", \"bianchi@example.com\", \"\"], [\"Gialli\", \"\", \"+39 333 1112222\"],"
      " [\"Rossi\", \"\", \"\"]]");
  // A season is sent although a customers import has no use for it, to show that such an option is
  // dropped.
  auto job = Previewed("customers", file, {{"update_existing", false}, {"season_id", season_}});
  EXPECT_EQ(job["status"], "validated");
  EXPECT_EQ(job["options"], json::object()) << "a customers job keeps no season";
  const auto& r = job["report"];
  // The five rows split as follows: Verdi, Gialli and Rossi would be created, Bianchi matches by
  // email and is skipped because update_existing is false, and Neri has an invalid email. That
  // gives 3 + 0 + 1 = 4 valid rows and 1 invalid.
  EXPECT_EQ(r["rows"], 5);
  EXPECT_EQ(r["valid"], 4);
  EXPECT_EQ(r["invalid"], 1);
  EXPECT_EQ(r["to_create"], 3);
  EXPECT_EQ(r["to_update"], 0);
  EXPECT_EQ(r["to_skip"], 1);
  EXPECT_FALSE(r.contains("created"));
  // Rows are numbered as in the file with the header as row 1, so Neri, the second data row, is
  // row 3.
  EXPECT_EQ(Codes(r["errors"]), (std::vector<std::string>{"3 email invalid_email"}));
  // Gialli and Rossi have no email to match on. Gialli also has Bianchi's phone, which is a
  // warning and not a match, so both rows still count as new.
  EXPECT_EQ(Codes(r["warnings"]), (std::vector<std::string>{"5 email no_match_key", "5 telefono possible_duplicate",
                                                            "6 email no_match_key"}));
  EXPECT_EQ(Written(), before) << "no customer, audit row or event survives a preview";

  // The expected version is read before the body; a stale one is refused.
  const std::string path = Path("/" + job["id"].get<std::string>() + "/preview");
  EXPECT_EQ(Do("POST", path, owner_, "{not json", IfMatch("nonsense")).status, 400);
  // The upload was version 1 and the preview moved the job on, so "1" is out of date.
  EXPECT_EQ(Do("POST", path, owner_, "{}", IfMatch("\"1\"")).status, 412);
  EXPECT_EQ(Do("POST", path, owner_, "{not json").status, 400);
  auto bad = Do("POST", path, owner_, R"({"match_by":"external_ref"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("codice esterno"), std::string::npos) << bad.body;
  EXPECT_EQ(JSON(Do("GET", Path("/" + job["id"].get<std::string>()), owner_))["version"], job["version"])
      << "a refused preview leaves the job as it was";

  // Invalid rows refuse the apply before any write; the job fails and keeps no file.
  auto refused = Apply(job);
  // One invalid row is enough to refuse the whole file, although the other four are valid.
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("righe non valide"), std::string::npos) << refused.body;
  auto failed = JSON(Do("GET", Path("/" + job["id"].get<std::string>()), owner_));
  // The failure is stored on the job even though none of the file's rows was written, and the
  // report still tells which row was wrong.
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(Codes(failed["report"]["errors"]), (std::vector<std::string>{"3 email invalid_email"}));
  EXPECT_EQ(Written(), before);
  // The options are fine this time. The 409 comes from the file, which a failed job no longer has,
  // so another attempt needs a new upload.
  auto gone = Do("POST", path, owner_, "{}");
  EXPECT_EQ(gone.status, 409);
  EXPECT_NE(gone.body.find("non è più disponibile"), std::string::npos) << gone.body;
}

TEST_P(ImportsOverHTTP, AnApplyMatchesMergesAndKeepsConsentOnce) {
  // The stored consent is dated January with text v1, while the file brings a yes dated May for
  // the same person. The older one has to survive.
  const auto a = Customer({{"last_name", "Bianchi"}, {"email", "bianchi@example.com"},
                           {"marketing_consent", {{"given_at", "2026-01-10T00:00:00Z"}, {"source", "desk"}, {"text_version", "v1"}}}});
  const auto b = Customer({{"last_name", "Verdi"}, {"first_name", "Lia"}, {"email", "verdi@example.com"},
                           {"tags", {"vip"}}});
  // Neri's email and phone are the same as in the file, and the row refuses consent, so nothing is
  // left to change.
  const auto c = Customer({{"last_name", "Neri"}, {"email", "neri@example.com"}, {"phone", "+39 333 0000001"}});
  const auto file = CSVFile(
      "[\"cognome\", \"nome\", \"email\", \"telefono\", \"consenso_marketing\", \"data_consenso\"]",
      "[[\"Bianchi\", \"\", \"bianchi@example.com\", \"\", \"sì\", \"2026-05-01\"],"
      " [\"Verdi\", \"\", \"verdi@example.com\", \"+39 333 0000002\", \"\", \"\"],"
      " [\"Neri\", \"\", \"neri@example.com\", \"+39 333 0000001\", \"no\", \"\"],"
      " [\"Nuovi\", \"Ugo\", \"nuovi@example.com\", \"\", \"\", \"\"]]");
  // The consent default is on, but the file has a consent column of its own. The checks below show
  // that the column then decides, even where its cell is empty.
  auto job = Previewed("customers", file, {{"update_existing", true}, {"marketing_consent_default", true}});
  EXPECT_EQ(job["report"]["to_create"], 1);
  EXPECT_EQ(job["report"]["to_update"], 1) << "only Verdi's phone changes";
  // The skipped rows are Bianchi, whose consent is kept, and Neri, who is unchanged. A matched row
  // without a difference counts as skipped, not as updated.
  EXPECT_EQ(job["report"]["to_skip"], 2);
  // The job has not reached version 9, so this is refused; the apply below then succeeds, which
  // shows that the refusal did not use the job up.
  EXPECT_EQ(Apply(job, IfMatch("\"9\"")).status, 412);
  auto applied = Apply(job);
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto j = JSON(applied);
  EXPECT_EQ(j["status"], "applied");
  EXPECT_TRUE(j.contains("applied_at"));
  // The counts of the apply repeat the preview: created matches to_create, updated matches
  // to_update and skipped matches to_skip.
  EXPECT_EQ(j["report"]["created"], 1);
  EXPECT_EQ(j["report"]["updated"], 1);
  EXPECT_EQ(j["report"]["skipped"], 2);
  // The file's content is dropped once the job has been applied.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM import_jobs WHERE content IS NOT NULL"), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM audit_log WHERE action = 'import.applied'"), 1);

  auto get = [&](const std::string& id) {
    return JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers/" + id, owner_))["customer"];
  };
  EXPECT_EQ(get(a)["marketing_consent"]["text_version"], "v1") << "an existing consent keeps its date and text";
  auto verdi = get(b);
  EXPECT_EQ(verdi["first_name"], "Lia") << "an empty cell keeps the stored value";
  // The braces build an array with one string, which is the shape of tags, and not a plain string.
  EXPECT_EQ(verdi["tags"], json{"vip"});
  // The phone was typed with spaces in the file and is stored without them.
  EXPECT_EQ(verdi["phone"], "+393330000002");
  EXPECT_FALSE(verdi.contains("marketing_consent")) << "an empty cell in the consent column never consents";
  EXPECT_FALSE(get(c).contains("marketing_consent"));
  // The apply answers with counts and no ids, so the new customer has to be found by searching for
  // the name.
  auto fresh = JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers?q=Nuovi", owner_))["items"];
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh[0].contains("marketing_consent"));

  // Applied once: again answers it unchanged, even stale; the same bytes in a new job are refused.
  auto again = Apply(job, IfMatch("\"1\""));
  EXPECT_EQ(again.status, 200);
  // An unchanged version shows that the second apply wrote nothing to the job.
  EXPECT_EQ(JSON(again)["version"], j["version"]);
  // The twin has the same bytes but other options. Upload and preview both accept it, so the
  // repeat is detected at apply, and different options do not get round it.
  auto twin = Previewed("customers", file, json::object());
  auto dup = Apply(twin);
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_NE(dup.body.find("import_already_applied"), std::string::npos) << dup.body;

  // Without the consent column the default applies, dated now and sourced "import".
  auto other = Previewed("customers", CSVFile("[\"cognome\", \"email\"]", "[[\"Blu\", \"blu@example.com\"]]"),
                         {{"marketing_consent_default", true}});
  // A file with one new row and no invalid ones, so the apply goes through and its consent can be
  // examined.
  ASSERT_EQ(Apply(other).status, 200);
  auto blu = JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers?q=Blu", owner_))["items"][0];
  EXPECT_EQ(blu["marketing_consent"]["source"], "import");
  EXPECT_EQ(blu["marketing_consent"]["text_version"], "import");
}

TEST_P(ImportsOverHTTP, SeasonPassRowsFindTheirSpotPackAndHolder) {
  const auto header = "[\"cognome\", \"email\", \"posto\", \"pacchetto\"]";
  // A live pass of the known customer on A4 and a cancelled one on A3 for another customer.
  auto sold = Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + "/season-passes", owner_,
                 json{{"customer_id", Customer({{"last_name", "Bruni"}, {"email", "bruni@example.com"}})},
                      {"season_id", season_}, {"spot_id", spots_[3]}, {"pack_id", pack_}}.dump());
  ASSERT_EQ(sold.status, 201) << sold.body;

  // Adds a free spot for the vip row, so that it can fail on its pack and not on its spot.
  AddSpot("A5");
  // Row 2 shows that spot and pack codes match in any letter case, and row 3 that an empty pack
  // cell takes the pack_id option. Row 4 names an unknown spot, row 5 a name shared by two packs,
  // row 6 the spot of row 5 again, row 7 a pack that needs approval, and row 8 a pass that already
  // exists.
  auto job = Previewed("season_passes",
                       CSVFile(header, "[[\"Mori\", \"mori@example.com\", \"a1\", \"STD\"],"
                                       " [\"Mori\", \"mori@example.com\", \"A2\", \"\"],"
                                       " [\"Sala\", \"sala@example.com\", \"Z9\", \"std\"],"
                                       " [\"Sala\", \"sala@example.com\", \"A3\", \"Pack\"],"
                                       " [\"Sala\", \"sala@example.com\", \"a3\", \"std\"],"
                                       " [\"Sala\", \"sala@example.com\", \"A5\", \"vip\"],"
                                       " [\"Bruni\", \"bruni@example.com\", \"A4\", \"std\"]]"),
                       {{"season_id", season_}, {"pack_id", pack_}});
  // Validation refuses row 6 (spot of row 5), the run the others; one list in row order.
  EXPECT_EQ(Codes(job["report"]["errors"]),
            (std::vector<std::string>{"4 posto unknown_spot", "5 pacchetto unknown_pack", "6 posto duplicate_in_file",
                                      "7 pacchetto pack_requires_approval"}))
      << job["report"].dump();
  EXPECT_NE(job["report"].dump().find("Più pacchetti hanno questo nome: usa il codice."), std::string::npos);
  // Rows 2 and 3 are the two passes. They share the email of Mori, so one holder serves both.
  EXPECT_EQ(job["report"]["to_create"], 2) << "one new holder, two passes";
  EXPECT_EQ(job["report"]["to_skip"], 1) << "Bruni already holds A4";

  // The rows that passed are uploaded again in a file of their own, because a file with invalid
  // rows cannot be applied.
  auto passes = Previewed("season_passes",
                          CSVFile(header, "[[\"Mori\", \"mori@example.com\", \"a1\", \"STD\"],"
                                          " [\"Mori\", \"mori@example.com\", \"A2\", \"\"],"
                                          " [\"Bruni\", \"bruni@example.com\", \"A4\", \"std\"]]"),
                          {{"season_id", season_}, {"pack_id", pack_}});
  const auto before = Rows("SELECT COUNT(*) FROM customers");
  auto applied = Apply(passes);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM customers"), before + 1);
  // The pass sold on A4 at the start plus the new ones on A1 and A2. Bruni's skipped row adds
  // none.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM bookings WHERE is_season_pass = TRUE"), 3);

  // A taken spot refuses its row and the whole file.
  auto taken = Previewed("season_passes",
                         CSVFile(header, "[[\"Sala\", \"sala@example.com\", \"A3\", \"std\"],"
                                         " [\"Gori\", \"gori@example.com\", \"A1\", \"std\"]]"),
                         {{"season_id", season_}, {"create_missing_customers", true}});
  EXPECT_EQ(Codes(taken["report"]["errors"]), (std::vector<std::string>{"3 posto spot_unavailable"}));
  // Counted after the preview, so a difference could only come from the apply.
  const auto written = Written();
  auto refused = Apply(taken);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("nessuna modifica"), std::string::npos) << refused.body;
  EXPECT_EQ(Written(), written) << "not even Sala's pass on A3 is kept";
  EXPECT_EQ(JSON(Do("GET", Path("/" + taken["id"].get<std::string>()), owner_))["status"], "failed");

  // A holder that is not found is refused when creating customers is off.
  auto missing = Previewed("season_passes", CSVFile(header, "[[\"Tosi\", \"tosi@example.com\", \"A3\", \"std\"]]"),
                           {{"season_id", season_}, {"create_missing_customers", false}});
  EXPECT_EQ(Codes(missing["report"]["errors"]), (std::vector<std::string>{"2 email customer_not_found"}));
}

TEST_P(ImportsOverHTTP, OptionsAndTestModeAreCheckedFirst) {
  // The file has no pack column, so the season and any pack must come from the options, and each
  // case below can set them separately.
  auto up = JSON(Upload("season_passes", CSVFile("[\"cognome\", \"posto\"]", "[[\"Mori\", \"A1\"]]")));
  const std::string path = Path("/" + up["id"].get<std::string>());
  struct Case {
    json options;
    std::string detail;
  };
  // Each case gets one check further than the one before: no season, an unknown season, an unknown
  // pack in a known season, then a known pack that needs approval. NewID gives a well-formed id
  // that no row has.
  const std::vector<Case> cases = {
      {json::object(), "Scegli la stagione degli abbonamenti."},
      {{{"season_id", store::NewID()}}, "Stagione inesistente in questo stabilimento."},
      {{{"season_id", season_}, {"pack_id", store::NewID()}}, "Pacchetto inesistente in questo stabilimento."},
      {{{"season_id", season_}, {"pack_id", approval_pack_}}, "richiede l'approvazione del gestore"},
  };
  // All cases use the same job, which works because a refused preview leaves it in place.
  for (const auto& c : cases) {
    auto a = Do("POST", path + "/preview", owner_, c.options.dump());
    EXPECT_EQ(a.status, 400) << c.options.dump() << ": " << a.body;
    EXPECT_NE(a.body.find(c.detail), std::string::npos) << a.body;
  }
  auto bare = Do("POST", path + "/preview", owner_);
  EXPECT_EQ(bare.status, 400) << "the options are required, an empty object at least: " << bare.body;
  EXPECT_NE(bare.body.find("bad_request"), std::string::npos) << bare.body;
  // None of the previews above succeeded, so the job is still just uploaded and cannot be applied.
  EXPECT_EQ(Do("POST", path + "/apply", owner_).status, 409) << "preview first";
  EXPECT_EQ(Do("POST", path + "/preview", viewer_, "{}").status, 403);

  // Test mode is switched on straight in the table. $3 is used twice, so created_at and updated_at
  // get the same time.
  db().Exec(ctx_,
            "INSERT INTO test_mode_settings (establishment_id, enabled, created_at, updated_at) VALUES ($1, $2, $3, $3)",
            {sole_.ID(), true, paneltest::kT0});
  // These options are valid and would pass outside test mode, so the 409 is due to the mode alone.
  auto on = Do("POST", path + "/preview", owner_, json{{"season_id", season_}}.dump());
  EXPECT_EQ(on.status, 409) << on.body;
  EXPECT_NE(on.body.find("modalità prova"), std::string::npos) << on.body;
  EXPECT_EQ(Upload("customers", CSVFile("[\"cognome\"]", "[[\"Mori\"]]")).status, 201) << "uploads still work";
}

TEST_P(ImportsOverHTTP, AnUploadIsKeptWithItsFingerprintAndFirstReport) {
  // The headers vary in case and punctuation to show that they are normalised, as E-Mail becomes
  // email, and the last column is one the importer does not know.
  const auto file = CSVFile("[\"Cognome\", \"Nome\", \"E-Mail\", \"Colonna libera\"]",
                            "[[\"Rossi\", \"Anna\", \"anna@example.com\", \"x\"], [\"D\\u2019Amico\", \"Lia\", \"\", \"y\"]]");
  // Makes sure that Python ran and wrote the byte order mark, since the checks below depend on a
  // file that starts with one.
  ASSERT_EQ(file.substr(0, 3), "\xEF\xBB\xBF");
  // The name decodes to a full Windows path, of which the job keeps the last part.
  auto a = Upload("customers", file, "", "C%3A%5Cdati%5Cclienti.csv");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"1\"");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  EXPECT_EQ(j["status"], "uploaded");
  EXPECT_EQ(j["kind"], "customers");
  EXPECT_EQ(j["filename"], "clienti.csv");
  // The hash and the size cover the bytes as uploaded, byte order mark included.
  EXPECT_EQ(j["sha256"], crypto::Sha256Hex(file));
  EXPECT_EQ(j["size_bytes"], file.size());
  EXPECT_EQ(j["options"], json::object());
  EXPECT_TRUE(j.contains("created_by_user_id"));
  EXPECT_FALSE(j.contains("content"));
  EXPECT_EQ(j["report"]["rows"], 2);
  // The rows are counted at upload but not validated until the preview, so valid is still 0.
  EXPECT_EQ(j["report"]["valid"], 0);
  EXPECT_EQ(j["report"]["columns"], (json{"cognome", "nome", "email"}));
  // Comparing with an empty array also shows that the member is present and not left out.
  EXPECT_EQ(j["report"]["errors"], json::array());
  // Row 1 is the header line, where the unknown column was found. It is a warning, so the upload
  // is still accepted.
  EXPECT_EQ(j["report"]["warnings"],
            (json{{{"row", 1}, {"column", "Colonna libera"}, {"code", "unknown_column"}, {"message", "Colonna ignorata."}}}));

  // The legacy encoding is read with its warning first.
  auto legacy = Upload("customers", CSVFile("[\"cognome\", \"note\"]", "[[\"D\\u2019Amico\", \"Citt\\u00e0\"]]", ",", "cp1252"));
  ASSERT_EQ(legacy.status, 201) << legacy.body;
  EXPECT_EQ(JSON(legacy)["report"]["warnings"][0]["code"], "converted_encoding");

  // The viewer could list spot blocks but is refused here.
  auto list = Do("GET", Path("?limit=1"), viewer_);
  EXPECT_EQ(list.status, 403) << "imports need the configuration right";
  list = Do("GET", Path("?limit=1"), owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto l = JSON(list);
  ASSERT_EQ(l["items"].size(), 1u);
  // The later of the two uploads comes first in the list.
  EXPECT_EQ(l["items"][0]["id"], JSON(legacy)["id"]);
  EXPECT_TRUE(l.contains("next_cursor"));
  EXPECT_EQ(Do("GET", Path("?limit=0"), owner_).status, 400);

  auto got = Do("GET", Path("/" + j["id"].get<std::string>()), owner_);
  ASSERT_EQ(got.status, 200) << got.body;
  // The report survives being stored as JSON and read back without a change.
  EXPECT_EQ(JSON(got)["report"], j["report"]);
  EXPECT_EQ(Do("GET", Path("/" + j["id"].get<std::string>()), stranger_).status, 404);
}

TEST_P(ImportsOverHTTP, FilesThatCannotBeImportedAreRefusedWhole) {
  // Python source for 2001 rows, one above the limit for customers; the line below makes 501, one
  // above the limit for passes. The header line is not counted.
  std::string many = "[[\"Rossi%d\" % i] for i in range(2001)]";
  std::string passes = "[[\"Rossi\", \"A%d\" % i] for i in range(501)]";
  struct Case {
    std::string name, kind, bytes;
    int status;
    std::string detail;
  };
  // Faults in the file give 422 and an unknown kind gives 400. The first two cases share a message
  // but not a path: an empty body is stopped in the handler, while blank lines after a byte order
  // mark are refused by the importer.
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
  // No refused upload leaves a job behind, so there is nothing to discard after a failure.
  EXPECT_EQ(Count("import_jobs"), 0);
  // Exactly at the limits the files are kept.
  EXPECT_EQ(Upload("customers", CSVFile("[\"cognome\"]", "[[\"Rossi%d\" % i] for i in range(2000)]")).status, 201);
  // The two kinds have limits of their own: 2000 rows for customers and 500 for season passes.
  EXPECT_EQ(Upload("season_passes", CSVFile("[\"cognome\", \"posto\"]", "[[\"Rossi\", \"A%d\" % i] for i in range(500)]")).status,
            201);
}

TEST_P(ImportsOverHTTP, TemplatesDownloadAndJobsAreDiscardedOrExpire) {
  auto t = Do("GET", Path("/templates/season_passes"), owner_);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(t.Header("Content-Disposition"), "attachment; filename=\"velmora-season_passes.csv\"");
  // The download is compared byte for byte with the template the importer itself produces.
  EXPECT_EQ(t.body, importer::Template("season_passes"));
  EXPECT_EQ(Do("GET", Path("/templates/clients"), owner_).status, 400);

  // Both jobs use the same bytes, which is allowed because a repeat is refused at apply and not at
  // upload.
  auto file = CSVFile("[\"cognome\"]", "[[\"Rossi\"]]");
  const std::string first = JSON(Upload("customers", file))["id"];
  // A day between the uploads gives the two jobs different retention deadlines.
  clock_->Advance(24h);
  const std::string second = JSON(Upload("customers", file))["id"];

  EXPECT_EQ(Do("DELETE", Path("/" + first), owner_).status, 204);
  EXPECT_EQ(Do("DELETE", Path("/" + first), owner_).status, 204) << "discarding again succeeds";
  auto j = JSON(Do("GET", Path("/" + first), owner_));
  EXPECT_EQ(j["status"], "discarded");
  // The upload made version 1 and the first discard version 2. The repeated discard left it there.
  EXPECT_EQ(j["version"], 2);
  // The discarded job keeps its row and loses its content, while the second job still has its
  // file.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM import_jobs WHERE content IS NULL").Get<std::int64_t>(0), 1);
  // Two delete requests leave one audit row, because the second had nothing to do.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'import.discarded'").Get<std::int64_t>(0), 1);
  EXPECT_EQ(Do("DELETE", Path("/" + first), stranger_).status, 404);

  // Seven days after its upload the file of the second job is dropped, not a moment before.
  clock_->Advance(7 * 24h - 1s);
  // This is one second before the second job's deadline. The first job's seven days have already
  // passed, but a discard has emptied it, so it is not counted.
  EXPECT_EQ(imports_->ClearExpired(ctx_), 0);
  // Moves from one second before the deadline to one second after it, so the call that follows
  // clears one job.
  clock_->Advance(2s);
  EXPECT_EQ(imports_->ClearExpired(ctx_), 1);
  // (read from the store: the sessions have expired by now)
  auto expired = store::GetImportJob(ctx_, db(), sole_, second);
  // Expiry leaves the job in the same state as a manual discard: status discarded, no content,
  // version raised from 1 to 2.
  EXPECT_EQ(expired.Status, "discarded");
  EXPECT_FALSE(expired.Content);
  EXPECT_EQ(expired.Version, 2);
  // The clean-up is offered as a single named job, which a scheduler can run without knowing about
  // ClearExpired.
  ASSERT_EQ(imports_->Jobs().size(), 1u);
  EXPECT_EQ(imports_->Jobs()[0].Name, "imports.retention");
}

// Runs every test above once for each dialect, so the SQL behind uploads, applies and retention is
// exercised on all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, ImportsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
