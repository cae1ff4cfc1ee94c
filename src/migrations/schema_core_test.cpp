// The keys, checks and ON DELETE rules of the core tables (00001) and of 00012, on the fully
// migrated schema of every test dialect. Statements are plain literals, the same text on both.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "migrations/runner.h"
#include "store/errors.h"
#include "store/testing.h"

namespace velmora::migrations {
namespace {

// Replaces each "@name" of the table below with its quoted literal.
std::string Fill(std::string sql) {
  // The order matters: "@E2" stands before "@E", as do "@U2" and "@C2" before their short forms.
  // With "@E" first, the text "@E2" would turn into the literal of "@E" followed by a stray 2.
  // That is why the pairs sit in a vector, which keeps their order, and a new name that extends
  // another must go above it.
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"@T", "'2026-07-01T08:00:00.000000Z'"},
      {"@O", "'00000000-0000-7000-8000-000000000001'"},
      {"@E2", "'00000000-0000-7000-8000-000000000003'"},
      {"@E", "'00000000-0000-7000-8000-000000000002'"},
      {"@U2", "'00000000-0000-7000-8000-000000000005'"},
      {"@U", "'00000000-0000-7000-8000-000000000004'"},
      {"@C2", "'00000000-0000-7000-8000-000000000007'"},
      {"@C", "'00000000-0000-7000-8000-000000000006'"},
      {"@B", "'00000000-0000-7000-8000-000000000008'"},
  };
  for (const auto& [name, literal] : kNames) {
    // The search resumes behind the inserted literal, so replaced text is not scanned again for
    // the same name.
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at + literal.size())) {
      sql.replace(at, name.size(), literal);
    }
  }
  // No literal contains an "@", so filling a statement a second time changes nothing. Exec relies
  // on this, as it also receives statements that Insert has already filled.
  return sql;
}

// A row id literal of its own for the rows the cases insert.
std::string Id(int n) { return fmt::format("'00000000-0000-7000-8000-{:012}'", 100 + n); }

// "INSERT INTO table (columns) VALUES (values)" from column and literal pairs.
std::string Insert(std::string_view table, const std::vector<std::pair<std::string_view, std::string>>& cells) {
  // Values are pasted in as SQL text, so a cell must never be an empty string: empty text is
  // passed as '' with its quotes, and a missing value as NULL.
  std::string cols, vals;
  for (const auto& [col, val] : cells) {
    // The separator is added only once the list has content, so {id, name} gives "id, name" with
    // no leading comma. The view is copied into a string because a char pointer and a string_view
    // cannot be added.
    cols += (cols.empty() ? "" : ", ") + std::string(col);
    vals += (vals.empty() ? "" : ", ") + val;
  }
  // Fill runs over the finished statement, so any cell may hold a name such as "@T" without the
  // builder filling it first.
  return Fill(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, vals));
}
// Adds the quotes and nothing else, so the text must not contain a single quote. Nullable columns
// don't go through here, since 'NULL' in quotes would be a word and not a missing value.
std::string Q(std::string_view text) { return fmt::format("'{}'", text); }

// The rows the cases need, one builder per table; key columns are parameters.
std::string User(int id, std::string_view email) {
  // Id adds 100 to its number, so id 1 becomes the UUID ending in 000000000101, clear of the
  // fixture rows, which end in 1 to 8.
  return Insert("users", {{"id", Id(id)}, {"email", Q(email)}, {"password_hash", "'h'"}, {"name", "'N'"},
                          {"locale", "'it'"}, {"created_at", "@T"}, {"updated_at", "@T"}});
}
// Rows built here share the organisation "@O" and the name, so two of them with different ids
// differ only in the slug.
std::string Establishment(int id, std::string_view slug) {
  return Insert("establishments", {{"id", Id(id)}, {"organization_id", "@O"}, {"slug", Q(slug)}, {"name", "'Lido'"},
                                   {"created_at", "@T"}, {"updated_at", "@T"}});
}
// Both keys are raw SQL: a name such as "@U", which Fill quotes, or NULL. A NULL establishment
// stands for a grant over the whole organisation.
std::string Membership(int id, std::string_view user, std::string_view est) {
  return Insert("memberships", {{"id", Id(id)}, {"user_id", std::string(user)}, {"organization_id", "@O"},
                                {"establishment_id", std::string(est)}, {"role", "'viewer'"}, {"created_at", "@T"},
                                {"updated_at", "@T"}});
}
// Sessions belong to "@U", which lets the user delete further down take them along.
std::string Session(int id, std::string_view hash) {
  return Insert("sessions", {{"id", Id(id)}, {"token_hash", Q(hash)}, {"user_id", "@U"}, {"expires_at", "@T"},
                             {"last_seen_at", "@T"}, {"ip", "''"}, {"user_agent", "''"}, {"created_at", "@T"},
                             {"updated_at", "@T"}});
}
// Prefix and hash are separate parameters so that a case can repeat one while the other differs.
// The creator is raw SQL and NULL unless a test needs the link to a user.
std::string APIKey(int id, std::string_view prefix, std::string_view hash, std::string_view createdBy = "NULL") {
  return Insert("api_keys", {{"id", Id(id)}, {"establishment_id", "@E"}, {"name", "'k'"}, {"prefix", Q(prefix)},
                             {"key_hash", Q(hash)}, {"created_by_user_id", std::string(createdBy)},
                             {"created_at", "@T"}, {"updated_at", "@T"}});
}
// The pairing code is raw SQL, NULL or an Id(...) literal, while the platform is plain text that
// gets quoted here.
std::string Device(int id, std::string_view hash, std::string_view code = "NULL",
                   std::string_view platform = "linux") {
  return Insert("devices", {{"id", Id(id)}, {"establishment_id", "@E"}, {"user_id", "@U"}, {"name", "'Cassa'"},
                            {"platform", Q(platform)}, {"kind", "'desktop'"}, {"token_prefix", "'abcdefgh'"},
                            {"token_hash", Q(hash)}, {"pairing_code_id", std::string(code)}, {"created_at", "@T"},
                            {"updated_at", "@T"}});
}
// Codes and devices point at each other, so one side has to be inserted with NULL and linked by an
// UPDATE afterwards.
std::string PairingCode(int id, std::string_view hash, std::string_view device = "NULL") {
  return Insert("device_pairing_codes", {{"id", Id(id)}, {"establishment_id", "@E"}, {"user_id", "@U"},
                                         {"code_hash", Q(hash)}, {"expires_at", "@T"},
                                         {"device_id", std::string(device)}, {"created_at", "@T"}});
}
// These rows take no id: scope and key are the only values that vary.
std::string IdempotencyKey(std::string_view scope, std::string_view key) {
  return Insert("idempotency_keys", {{"scope", Q(scope)}, {"key", Q(key)}, {"request_hash", "'h'"},
                                     {"created_at", "@T"}, {"expires_at", "@T"}});
}
// Establishment, booking and customer are raw SQL, so they can be NULL or an "@" name; the dedupe
// key and the status are plain text and get quoted.
std::string Message(int id, std::string_view est, std::string_view dedupe, std::string_view status = "queued",
                    std::string_view booking = "NULL", std::string_view customer = "NULL") {
  return Insert("message_log", {{"id", Id(id)}, {"establishment_id", std::string(est)},
                                {"booking_id", std::string(booking)}, {"customer_id", std::string(customer)},
                                {"channel", "'email'"}, {"template", "'booking_confirmed'"}, {"locale", "'it'"},
                                {"recipient_hash", "'r'"}, {"dedupe_key", Q(dedupe)}, {"status", Q(status)},
                                {"created_at", "@T"}, {"updated_at", "@T"}});
}
std::string Notice(int id, std::string_view dedupe) {
  return Insert("admin_notifications", {{"id", Id(id)}, {"establishment_id", "@E"}, {"kind", "'refund_failed'"},
                                        {"dedupe_key", Q(dedupe)}, {"created_at", "@T"}});
}
// Tied to the fixture booking "@B", so deleting that booking is what puts the link to the test.
std::string MagicLink(int id, std::string_view hash) {
  return Insert("magic_link_tokens", {{"id", Id(id)}, {"establishment_id", "@E"}, {"booking_id", "@B"},
                                      {"token_hash", Q(hash)}, {"expires_at", "@T"}, {"created_at", "@T"}});
}
std::string Template(int id, std::string_view locale) {
  return Insert("notification_templates", {{"id", Id(id)}, {"establishment_id", "@E"},
                                           {"template", "'booking_confirmed'"}, {"locale", Q(locale)},
                                           {"subject", "'s'"}, {"body_markdown", "'b'"}, {"created_at", "@T"},
                                           {"updated_at", "@T"}});
}
// The defaults make a row the schema accepts, so a case that changes the kind, the locale or the
// subject is judged on that change alone.
std::string Override(int id, std::string_view locale, std::string_view kind = "manage_link",
                     std::string_view subject = "Oggetto") {
  return Insert("email_template_overrides", {{"id", Id(id)}, {"establishment_id", "@E"}, {"kind", Q(kind)},
                                             {"locale", Q(locale)}, {"subject", Q(subject)}, {"opening", "''"},
                                             {"closing", "''"}, {"signature", "''"}, {"created_at", "@T"},
                                             {"updated_at", "@T"}});
}
// The hash, the size and the kind are fixed, so two jobs from here stand for the same file. The
// applied time is raw SQL, so that it can be set or left NULL independently of the status.
std::string ImportJob(int id, std::string_view status, std::string_view appliedAt) {
  return Insert("import_jobs", {{"id", Id(id)}, {"establishment_id", "@E"}, {"kind", "'customers'"},
                                {"status", Q(status)}, {"size_bytes", "10"}, {"sha256", "'f00d'"},
                                {"applied_at", std::string(appliedAt)}, {"created_at", "@T"}, {"updated_at", "@T"}});
}
// The establishment is a parameter because the same code has to be tried both within one
// establishment and across two.
std::string Category(int id, std::string_view est, std::string_view code) {
  return Insert("customer_categories", {{"id", Id(id)}, {"establishment_id", std::string(est)}, {"code", Q(code)},
                                        {"name", "'Residenti'"}, {"created_at", "@T"}, {"updated_at", "@T"}});
}
// The customer is raw SQL such as "@C", whereas the category is the number given to Category and
// goes through Id, so both calls must use the same number.
std::string Member(std::string_view customer, int category) {
  return Insert("customer_category_members", {{"establishment_id", "@E"}, {"customer_id", std::string(customer)},
                                              {"category_id", Id(category)}, {"created_at", "@T"}});
}
std::string Terms(int id, std::string_view label) {
  return Insert("terms_versions", {{"id", Id(id)}, {"establishment_id", "@E"}, {"version", Q(label)},
                                   {"published_at", "@T"}, {"created_at", "@T"}});
}
// The flag is written as the keyword TRUE or FALSE, which keeps the statement the same text on
// each dialect.
std::string Provider(int id, std::string_view provider, std::string_view mode, bool active) {
  return Insert("payment_provider_settings", {{"id", Id(id)}, {"establishment_id", "@E"}, {"provider", Q(provider)},
                                              {"mode", Q(mode)}, {"active", active ? "TRUE" : "FALSE"},
                                              {"created_at", "@T"}, {"updated_at", "@T"}});
}
// The e-mail is raw SQL here, unlike in User: a caller passes its own quotes, or leaves the
// default NULL.
std::string Partner(int id, std::string_view email = "NULL") {
  return Insert("partners", {{"id", Id(id)}, {"establishment_id", "@E"}, {"name", "'Hotel Sole'"},
                             {"kind", "'struttura_ricettiva'"}, {"email", std::string(email)}, {"created_at", "@T"},
                             {"updated_at", "@T"}});
}
// The time of voiding and the reason are both raw SQL, so a case can set either one without the
// other. The partner number must be one already inserted with Partner.
std::string PartnerPayment(int id, int partner, std::string_view voidedAt, std::string_view reason) {
  return Insert("partner_payments", {{"id", Id(id)}, {"establishment_id", "@E"}, {"partner_id", Id(partner)},
                                     {"amount", "5000"}, {"received_on", "'2026-07-01'"},
                                     {"method", "'bank_transfer'"}, {"voided_at", std::string(voidedAt)},
                                     {"void_reason", std::string(reason)}, {"created_at", "@T"},
                                     {"updated_at", "@T"}});
}
std::string Endpoint(int id) {
  return Insert("webhook_endpoints", {{"id", Id(id)}, {"establishment_id", "@E"}, {"url", "'https://example.test/h'"},
                                      {"secret", "'sealed'"}, {"active", "TRUE"}, {"created_at", "@T"},
                                      {"updated_at", "@T"}});
}
// Deliveries share one event id, the UUID ending in 000000001099, and no row with that id is
// inserted by these tests. Two deliveries of the same endpoint and event therefore have to be
// accepted by the schema.
std::string Delivery(int id, int endpoint) {
  return Insert("webhook_deliveries", {{"id", Id(id)}, {"endpoint_id", Id(endpoint)}, {"event_id", Id(999)},
                                       {"created_at", "@T"}, {"updated_at", "@T"}});
}
// Endpoint and delivery are named separately, so a caller has to pass the endpoint the delivery
// was created with.
std::string Attempt(int id, int endpoint, int delivery) {
  return Insert("webhook_delivery_attempts", {{"id", Id(id)}, {"establishment_id", "@E"}, {"endpoint_id", Id(endpoint)},
                                              {"delivery_id", Id(delivery)}, {"attempt", "1"}, {"status_code", "500"},
                                              {"duration_ms", "12"}, {"attempted_at", "@T"}});
}
std::string TestMode(bool enabled, bool publicEnabled) {
  return Insert("test_mode_settings", {{"establishment_id", "@E"}, {"enabled", enabled ? "TRUE" : "FALSE"},
                                       {"public_enabled", publicEnabled ? "TRUE" : "FALSE"}, {"created_at", "@T"},
                                       {"updated_at", "@T"}});
}

// Unique is kept apart because a duplicate and a broken rule are different answers from the
// database. Refused takes every other error and does not tell a check from a foreign key.
enum class Outcome { Accepted, Unique, Refused };

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Outcome. Without it a mismatch would not show the outcome by name.
void PrintTo(Outcome o, std::ostream* os) {
  *os << (o == Outcome::Accepted ? "accepted" : o == Outcome::Unique ? "unique violation" : "refused");
}

// The parameter is the name of a dialect. GoogleTest builds a new fixture object for each test and
// parameter, so SetUp runs anew for each one and no test depends on the rows of another.
class SchemaCore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Has to come first, since db() dereferences this pointer.
    t_ = std::make_unique<store::TestDB>(GetParam());
    // The migrations are picked by the dialect of the opened database, and all of them run before
    // the first insert, so the tests see the final schema.
    Runner(db(), Embedded(db().Dialect())).Up(ctx);
    for (const auto& sql : {
             // Parents come before the rows that refer to them: the organisation, its
             // establishments, the users, the customers and last the booking, which names "@E" and
             // "@C". "@E2", "@U2" and "@C2" are the second of each kind, for the cases that
             // compare two owners.
             Insert("organizations", {{"id", "@O"}, {"name", "'Lidi'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("establishments", {{"id", "@E"}, {"organization_id", "@O"}, {"slug", "'lido'"},
                                       {"name", "'Lido'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("establishments", {{"id", "@E2"}, {"organization_id", "@O"}, {"slug", "'mare'"},
                                       {"name", "'Mare'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("users", {{"id", "@U"}, {"email", "'anna@example.test'"}, {"password_hash", "'h'"},
                              {"name", "'Anna'"}, {"locale", "'it'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("users", {{"id", "@U2"}, {"email", "'bruno@example.test'"}, {"password_hash", "'h'"},
                              {"name", "'Bruno'"}, {"locale", "'it'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("customers", {{"id", "@C"}, {"establishment_id", "@E"}, {"last_name", "'Rossi'"},
                                  {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("customers", {{"id", "@C2"}, {"establishment_id", "@E"}, {"last_name", "'Bianchi'"},
                                  {"created_at", "@T"}, {"updated_at", "@T"}}),
             Insert("bookings", {{"id", "@B"}, {"establishment_id", "@E"}, {"code", "'VM-2026-000001'"},
                                 {"customer_id", "@C"}, {"channel", "'desk'"}, {"status", "'confirmed'"},
                                 {"starts_on", "'2026-07-01'"}, {"ends_on", "'2026-07-01'"}, {"slots", "'FULL'"},
                                 {"formula", "'day'"}, {"created_at", "@T"}, {"updated_at", "@T"}}),
         }) {
      Exec(sql);
    }
  }

  // Valid only once SetUp has created the database.
  store::DB& db() { return *t_->db; }
  // Unlike Try, this does not roll back, so the rows stay for the later steps of the test. An
  // error is not caught here and fails the test.
  void Exec(const std::string& sql) { db().Exec(ctx, Fill(sql)); }
  // For queries whose first column is a number, such as count(*); only that column is read.
  std::int64_t Count(const std::string& sql) { return db().QueryOne(ctx, Fill(sql)).Get<std::int64_t>(0); }

  // Runs the statements in one transaction that is rolled back; the outcome of the last one.
  Outcome Try(const std::vector<std::string>& statements) {
    // The list must hold at least one statement, as the last is taken with back(). Fill is not
    // applied here, so a statement written by hand must not contain "@" names; those from the
    // builders are already filled.
    auto tx = db().BeginTx(ctx);
    // Runs all but the last statement, outside the try block. With three statements, the first two
    // run here; if one of them fails, the exception leaves Try and the test fails, instead of the
    // error passing for the expected refusal.
    for (std::size_t i = 0; i + 1 < statements.size(); ++i) tx->Exec(ctx, statements[i]);
    Outcome out = Outcome::Accepted;
    try {
      tx->Exec(ctx, statements.back());
    } catch (const std::exception& e) {
      // The driver's error is sorted by the store's own helper, so the cases need no error codes
      // of a dialect.
      out = store::IsUniqueViolation(e) ? Outcome::Unique : Outcome::Refused;
    }
    // Reached whether the last statement passed or threw. It is what lets each case reuse ids 1
    // and 2 and find the fixture rows untouched.
    tx->Rollback(ctx);
    return out;
  }

  // The one context handed to every database call of the fixture.
  Context ctx = Context::Background();
  // Owns the test database for the length of one test; empty until SetUp.
  std::unique_ptr<store::TestDB> t_;
};

// One row of a test table. The statements before the last are preparation and have to succeed.
struct Case {
  const char* name;
  std::vector<std::string> statements;  // the last one is judged
  Outcome want;
};

TEST_P(SchemaCore, UniqueKeys) {
  // Rows with an id get different ones, so the primary key is not what collides, and the other
  // keys are kept apart where needed: the hash case uses two prefixes, and the provider and mode
  // pair is inactive so that the limit on active providers stays out of it. The accepted pairs
  // show where a key ends, for instance at the scope or the establishment. The organisation-wide
  // pair matters because SQL normally treats NULLs as distinct in a unique key, so a plain key
  // over user and establishment would let it through.
  const std::vector<Case> cases = {
      {"user e-mail", {User(1, "carla@example.test"), User(2, "carla@example.test")}, Outcome::Unique},
      {"establishment slug", {Establishment(1, "spiaggia"), Establishment(2, "spiaggia")}, Outcome::Unique},
      {"organisation-wide grant twice", {Membership(1, "@U", "NULL"), Membership(2, "@U", "NULL")}, Outcome::Unique},
      {"establishment grant twice", {Membership(1, "@U", "@E"), Membership(2, "@U", "@E")}, Outcome::Unique},
      {"organisation-wide and establishment grants", {Membership(1, "@U", "NULL"), Membership(2, "@U", "@E")},
       Outcome::Accepted},
      {"grants of two establishments", {Membership(1, "@U", "@E"), Membership(2, "@U", "@E2")}, Outcome::Accepted},
      {"grants of two users", {Membership(1, "@U", "NULL"), Membership(2, "@U2", "NULL")}, Outcome::Accepted},
      {"session token hash", {Session(1, "t1"), Session(2, "t1")}, Outcome::Unique},
      {"API key prefix", {APIKey(1, "abcdefgh", "h1"), APIKey(2, "abcdefgh", "h2")}, Outcome::Unique},
      {"API key hash", {APIKey(1, "abcdefgh", "h1"), APIKey(2, "bcdefghi", "h1")}, Outcome::Unique},
      {"device token hash", {Device(1, "d1"), Device(2, "d1")}, Outcome::Unique},
      {"pairing code hash", {PairingCode(1, "c1"), PairingCode(2, "c1")}, Outcome::Unique},
      {"idempotency scope and key", {IdempotencyKey("user:a", "k-12345678"), IdempotencyKey("user:a", "k-12345678")},
       Outcome::Unique},
      {"idempotency key of another scope",
       {IdempotencyKey("user:a", "k-12345678"), IdempotencyKey("user:b", "k-12345678")}, Outcome::Accepted},
      {"message dedupe key", {Message(1, "@E", "confirm:1"), Message(2, "@E", "confirm:1")}, Outcome::Unique},
      {"message dedupe key of another establishment", {Message(1, "@E", "confirm:1"), Message(2, "@E2", "confirm:1")},
       Outcome::Accepted},
      {"notice dedupe key", {Notice(1, "refund:1"), Notice(2, "refund:1")}, Outcome::Unique},
      {"magic link token hash", {MagicLink(1, "m1"), MagicLink(2, "m1")}, Outcome::Unique},
      {"template per locale", {Template(1, "it"), Template(2, "it")}, Outcome::Unique},
      {"template of another locale", {Template(1, "it"), Template(2, "en")}, Outcome::Accepted},
      {"override per kind and locale", {Override(1, "de"), Override(2, "de")}, Outcome::Unique},
      {"file applied twice", {ImportJob(1, "applied", "@T"), ImportJob(2, "applied", "@T")}, Outcome::Unique},
      {"file uploaded twice", {ImportJob(1, "uploaded", "NULL"), ImportJob(2, "uploaded", "NULL")},
       Outcome::Accepted},
      {"category code", {Category(1, "@E", "residenti"), Category(2, "@E", "residenti")}, Outcome::Unique},
      {"category code of another establishment", {Category(1, "@E", "residenti"), Category(2, "@E2", "residenti")},
       Outcome::Accepted},
      {"category member twice", {Category(1, "@E", "residenti"), Member("@C", 1), Member("@C", 1)}, Outcome::Unique},
      {"terms label", {Terms(1, "2026.1"), Terms(2, "2026.1")}, Outcome::Unique},
      {"provider and mode", {Provider(1, "stripe", "test", false), Provider(2, "stripe", "test", false)},
       Outcome::Unique},
      {"two active providers", {Provider(1, "stripe", "live", true), Provider(2, "nexi", "live", true)},
       Outcome::Unique},
      {"active and inactive providers", {Provider(1, "stripe", "live", true), Provider(2, "nexi", "live", false)},
       Outcome::Accepted},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as all cases fail on the same line below.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it.
    EXPECT_EQ(Try(c.statements), c.want);
  }
}

// Rows the services never write: the database refuses them, and not as a duplicate.
TEST_P(SchemaCore, ChecksRefuseImpossibleRows) {
  // Several cases come in opposite forms, to pin a rule from both sides. An import carries its
  // time when applied and not otherwise: "applied" with NULL and "validated" with a time are both
  // refused. A payment has a void time and a reason together or neither. The accepted rows show
  // that the refusal comes from the combination and not from the builder.
  const std::vector<Case> cases = {
      {"public test mode while test mode is off", {TestMode(false, true)}, Outcome::Refused},
      {"public test mode inside test mode", {TestMode(true, true)}, Outcome::Accepted},
      {"unknown audit actor",
       {Insert("audit_log", {{"id", Id(1)}, {"actor_type", "'device'"}, {"action", "'device.paired'"},
                             {"entity_type", "'device'"}, {"created_at", "@T"}})},
       Outcome::Refused},
      {"unknown device platform", {Device(1, "d1", "NULL", "Linux")}, Outcome::Refused},
      {"unknown message status", {Message(1, "@E", "k", "done")}, Outcome::Refused},
      {"applied import without its time", {ImportJob(1, "applied", "NULL")}, Outcome::Refused},
      {"import time on a job not applied", {ImportJob(1, "validated", "@T")}, Outcome::Refused},
      {"voided payment without a reason", {Partner(1), PartnerPayment(2, 1, "@T", "NULL")}, Outcome::Refused},
      {"reason on a valid payment", {Partner(1), PartnerPayment(2, 1, "NULL", "'doppio'")}, Outcome::Refused},
      {"voided payment with its reason", {Partner(1), PartnerPayment(2, 1, "@T", "'doppio'")}, Outcome::Accepted},
      {"partner e-mail not lower-case", {Partner(1, "'Info@Ente.it'")}, Outcome::Refused},
      {"override without a subject", {Override(1, "it", "manage_link", "")}, Outcome::Refused},
      {"override of a kind that cannot be edited", {Override(1, "it", "password_reset")}, Outcome::Refused},
      {"override of an unknown language", {Override(1, "es")}, Outcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A duplicate would come back as Unique and not match Refused, so a case cannot pass by
    // colliding with another row.
    EXPECT_EQ(Try(c.statements), c.want);
  }
}

TEST_P(SchemaCore, WebhookAttemptsGoWithTheirDelivery) {
  // Inserted parents first: endpoint 1, its deliveries 2 and 3, then attempts 4 and 5 on delivery
  // 2 and attempt 6 on delivery 3.
  for (const auto& sql : {Endpoint(1), Delivery(2, 1), Delivery(3, 1), Attempt(4, 1, 2), Attempt(5, 1, 2),
                          Attempt(6, 1, 3)}) {
    Exec(sql);
  }
  Exec("DELETE FROM webhook_deliveries WHERE id = " + Id(2));
  // Attempts 4 and 5 went with delivery 2; the one left is attempt 6.
  EXPECT_EQ(Count("SELECT count(*) FROM webhook_delivery_attempts"), 1);

  // Deleting an endpoint never fails: its deliveries and their attempts go with it.
  Exec("DELETE FROM webhook_endpoints WHERE id = " + Id(1));
  // Delivery 3 was still there, so this delete has to reach down two levels, to the delivery and
  // to attempt 6.
  EXPECT_EQ(Count("SELECT count(*) FROM webhook_deliveries"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM webhook_delivery_attempts"), 0);
}

TEST_P(SchemaCore, PairingCodesAndDevicesForgetEachOther) {
  // Builds the circle in the only order that works: the code without a device, the device naming
  // the code, then the code updated to name the device.
  Exec(PairingCode(1, "c1"));
  Exec(Device(2, "d1", Id(1)));
  Exec("UPDATE device_pairing_codes SET device_id = " + Id(2) + " WHERE id = " + Id(1));
  // A second code for the same device. Code 1 is deleted next, so this one is needed to see what
  // deleting the device does to a code.
  Exec(PairingCode(3, "c2", Id(2)));

  // The hourly cleanup deletes used codes; the device stays.
  Exec("DELETE FROM device_pairing_codes WHERE id = " + Id(1));
  // Counts the device row itself, so it proves both that the device is still there and that its
  // reference was cleared.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE pairing_code_id IS NULL"), 1);

  Exec("DELETE FROM devices");
  // The row counted is code 3, the only one left.
  EXPECT_EQ(Count("SELECT count(*) FROM device_pairing_codes WHERE device_id IS NULL"), 1);
}

TEST_P(SchemaCore, BookingCustomerAndCategoryDeletes) {
  Exec(MagicLink(1, "m1"));
  // Names the booking and the customer "@C2", who is not the booking's own customer, so the two
  // references can be cleared one after the other.
  Exec(Message(2, "@E", "k", "sent", "@B", "@C2"));
  Exec(Category(3, "@E", "residenti"));
  Exec(Category(4, "@E", "senior"));
  // Three memberships: "@C" in category 3, and "@C2" in categories 3 and 4. The deletes below take
  // them away in two steps.
  Exec(Member("@C", 3));
  Exec(Member("@C2", 3));
  Exec(Member("@C2", 4));

  // A booking takes its magic links along; its messages stay with the reference cleared.
  Exec("DELETE FROM bookings");
  // The fixture has a single booking, so the delete without a condition removes just "@B".
  EXPECT_EQ(Count("SELECT count(*) FROM magic_link_tokens"), 0);
  // The customer is checked as well, to show that only the booking reference was cleared.
  EXPECT_EQ(Count("SELECT count(*) FROM message_log WHERE booking_id IS NULL AND customer_id = @C2"), 1);

  Exec("DELETE FROM customer_categories WHERE id = " + Id(3));
  // Two memberships went with category 3; "@C2" in category 4 remains until that customer is
  // deleted.
  EXPECT_EQ(Count("SELECT count(*) FROM customer_category_members"), 1);
  Exec("DELETE FROM customers WHERE id = @C2");
  EXPECT_EQ(Count("SELECT count(*) FROM customer_category_members"), 0);
  // The message has now lost both references and is still kept.
  EXPECT_EQ(Count("SELECT count(*) FROM message_log WHERE customer_id IS NULL"), 1);
}

TEST_P(SchemaCore, RestrictingAndClearingReferences) {
  // A partner named by a payment, or an organisation with establishments, cannot be deleted.
  EXPECT_EQ(Try({Partner(1), PartnerPayment(2, 1, "NULL", "NULL"), "DELETE FROM partners"}), Outcome::Refused);
  // Try rolls back whatever the outcome, so the organisation and its establishments are still
  // there for the steps below.
  EXPECT_EQ(Try({"DELETE FROM organizations"}), Outcome::Refused);

  // Deleting the current terms version leaves the online settings without one.
  Exec(Terms(1, "2026.1"));
  // The terms version has to exist before the settings can name it.
  Exec(Insert("online_settings", {{"establishment_id", "@E"}, {"current_terms_version_id", Id(1)},
                                  {"created_at", "@T"}, {"updated_at", "@T"}}));
  Exec("DELETE FROM terms_versions");
  // The settings row must survive with the reference cleared; a count of 0 would mean that it was
  // deleted or still names the version.
  EXPECT_EQ(Count("SELECT count(*) FROM online_settings WHERE current_terms_version_id IS NULL"), 1);

  // A user's sessions, grants and devices go with the user; what the user made stays.
  Exec(Session(2, "t1"));
  // Together with the session, the device and the API key, this gives "@U" one row in each table
  // that the delete below touches in a different way.
  Exec(Membership(3, "@U", "NULL"));
  Exec(Device(4, "d1"));
  Exec(APIKey(5, "abcdefgh", "h", "@U"));
  Exec("DELETE FROM users WHERE id = @U");
  // Counts cannot be negative, so a sum of 0 means that each table is empty. No condition is
  // needed, as "@U2" was given no rows here.
  EXPECT_EQ(Count("SELECT count(*) FROM sessions") + Count("SELECT count(*) FROM memberships") +
                Count("SELECT count(*) FROM devices"),
            0);
  // The key outlives its creator, with the reference set to NULL.
  EXPECT_EQ(Count("SELECT count(*) FROM api_keys WHERE created_by_user_id IS NULL"), 1);

  // An establishment takes every row of its own along.
  Exec(Message(6, "@E", "k"));
  // The API key and the online settings from the steps above are still in place, so with this
  // endpoint and the message each of the four tables counted below holds a row of "@E".
  Exec(Endpoint(7));
  Exec("DELETE FROM establishments WHERE id = @E");
  // "@E2" owns nothing in these tables, so the plain counts must all drop to 0.
  EXPECT_EQ(Count("SELECT count(*) FROM api_keys") + Count("SELECT count(*) FROM message_log") +
                Count("SELECT count(*) FROM webhook_endpoints") + Count("SELECT count(*) FROM online_settings"),
            0);
}

// Creates every test of the suite once per dialect name; that name is what GetParam returns in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaCore, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::migrations
