/*
 * Runs the problem responses against an in-memory recorder and compares status, headers and body
 * with the expected document. Small helpers make a request with a chosen id and wrap errors in
 * prefixes, so that Error has to find the cause inside a chain. Two large tables carry the main
 * checks: one fixes the code and members that each listed error is answered with, the other joins
 * neighbouring errors to show the order in which they are tried. The remaining tests cover the
 * code table, the options, logging, a departed client and binding failures. The tests share no
 * changing state, so their order does not matter.
 */
#include "http/problem/problem.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/errors.h"
#include "domain/auth/auth.h"
#include "domain/availability/availability.h"
#include "domain/booking/status.h"
#include "domain/cash/service.h"  // cash sessions
#include "domain/checkout/service.h"  // the public site's checkout
#include "domain/auth/conflict.h"
#include "domain/credit/service.h"
#include "domain/device/service.h"
#include "domain/establishment/service.h"
#include "domain/establishment/validate.h"
#include "domain/customer/service.h"
#include "domain/notify/texts.h"
#include "domain/partner/service.h"
#include "domain/payment/service.h"
#include "domain/configerr/configerr.h"
#include "domain/gateway/webhook.h"
#include "domain/policy/validate.h"
#include "domain/pricingcfg/service.h"
#include "domain/renewal/service.h"  // renewals
#include "domain/waitlist/service.h"  // waitlist
#include "domain/rollover/service.h"
#include "domain/setup/service.h"
#include "domain/ticketing/errors.h"
#include "ext/errors.h"
#include "http/api/bind.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/idempotency.h"

namespace velmora::http::problem {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Makes a POST request whose context carries the id, which is where New looks for it. An empty id
// gives a request that has the context info but no id, the case in which request_id must be left
// out of the document.
api::Request RequestWithID(std::string target, std::string id) {
  auto r = api::Request::FromTarget("POST", target);
  reqctx::Info info;
  info.RequestID = std::move(id);
  r.ctx = reqctx::With(Context::Background(), std::move(info));
  return r;
}

// Returns the top-level member names in the order in which they stand in the text. Parsing
// supplies the names, and their positions in the raw body supply the order.
std::vector<std::string> Keys(const std::string& body) {
  // The raw text order, not a parsed (sorted) map: members must be sent in ascending order.
  std::vector<std::string> keys;
  // The default Json object is a sorted map, so this loop yields the names alphabetically whatever
  // the body's order was. Comparing these names directly would make the order check pass every
  // time.
  auto j = Json::parse(body);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::pair<std::size_t, std::string>> at;
  // The quotes and the colon keep a name from matching inside a longer name or a plain text value.
  // The search takes the first hit in the whole body, so it suits flat documents, where no nested
  // object repeats a top-level name further up. It also relies on there being no space before the
  // colon.
  for (const auto& k : keys) at.emplace_back(body.find("\"" + k + "\":"), k);
  // Pairs compare by their first part, so this sorts by position in the body.
  std::sort(at.begin(), at.end());
  keys.clear();
  for (auto& [pos, k] : at) keys.push_back(k);
  return keys;
}

// Compares the table with the contract's list of types in both directions, then spot-checks some
// rows for status and exact title. A new code needs the contract value, the table row, the array
// size and the count below to change together.
TEST(CodeTable, HoldsEveryContractCodeOnceWithItsStatusAndTitle) {
  std::set<std::string_view> seen;
  // insert reports false in second when the type is already there, so a duplicate row fails here
  // and names itself. The set alone would silently swallow it.
  for (const auto& c : Codes()) EXPECT_TRUE(seen.insert(c.type).second) << c.type;
  std::set<std::string_view> contract(std::begin(api::ProblemType::kValues), std::end(api::ProblemType::kValues));
  // Equality of the sets catches both a contract type without a row and a row whose type the
  // contract does not know.
  EXPECT_EQ(seen, contract);
  // The literal makes a change in the number of codes a deliberate one: whoever adds or removes a
  // row has to come here as well.
  EXPECT_EQ(Codes().size(), 72u);

  struct Case {
    std::string_view type;
    int status;
    std::string_view title;
  };
  // Only a sample of the rows is repeated here. The titles are compared byte for byte, accents and
  // apostrophes included, because clients show them as they are.
  for (const Case& c : {Case{"setup_token_invalid", 403, "Collegamento di configurazione non valido: riapri Velmora dal menu"},
                        Case{"concurrent_update", 409, "Un'altra modifica è in corso sugli stessi dati: riprova"},
                        Case{"idempotency_key_reused", 422, "Chiave di idempotenza già usata con un'altra richiesta"},
                        Case{"payment_provider_unavailable", 503, "Servizio di pagamento non raggiungibile, riprova tra poco"},
                        Case{"service_unavailable", 503, "Servizio momentaneamente non disponibile, riprova tra poco"},
                        Case{"payment_in_progress", 409, "Un pagamento per questa prenotazione è già in corso"},
                        Case{"precondition_required", 428, "Header If-Match obbligatorio"},
                        Case{"ticket_owned", 409, "La prenotazione appartiene a un biglietto: usa le azioni del biglietto"}}) {
    const Code* code = Lookup(c.type);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer: a missing code
    // ends the test instead of crashing it.
    ASSERT_NE(code, nullptr) << c.type;
    EXPECT_EQ(code->status, c.status) << c.type;
    EXPECT_EQ(code->title, c.title) << c.type;
  }
}

// Follows one complete answer through headers, status line and body, with a request that has both
// a path and an id.
TEST(Write, DocumentMembersAscendingWithHeadersInstanceAndRequestID) {
  // The query string is there to be dropped: instance is expected below to be the path alone,
  // without the cursor.
  auto r = RequestWithID("/api/admin/v1/x?cursor=abc", "req-1");
  api::ResponseRecorder w;
  // A handler may have set a content type for its normal answer before it failed. The problem
  // response must replace that value, so a wrong one is put in place first.
  w.Header().Set("Content-Type", "text/plain");
  Write(w, &r, "unsupported_media_type", {Detail("Usa Content-Type: application/json.")});
  EXPECT_EQ(w.Status(), 415);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-store");
  // No option set a delay, so the header must be missing altogether rather than sent as zero or
  // empty.
  EXPECT_FALSE(w.Sent().Get("Retry-After"));
  // back() on an empty string is undefined, so the test has to stop here if nothing was written.
  ASSERT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');
  // The list is exact: besides the ascending order it shows that members nobody set, such as
  // retry_after or errors, are left out rather than sent as null.
  EXPECT_EQ(Keys(w.Body()), (std::vector<std::string>{"detail", "instance", "request_id", "status", "title", "type"}));
  auto j = Json::parse(w.Body());
  EXPECT_EQ(j["instance"], "/api/admin/v1/x");
  EXPECT_EQ(j["request_id"], "req-1");
  EXPECT_EQ(j["status"], 415);
  EXPECT_EQ(j["type"], "unsupported_media_type");
  EXPECT_EQ(j["title"], "Formato del contenuto non supportato");
}

// Covers the two fallbacks of New: a type that is not in the table, and a request that is null or
// has no id.
TEST(Write, UnknownCodeIsInternalErrorAndNoRequestLeavesOutInstance) {
  api::ResponseRecorder w;
  Write(w, nullptr, "no_such_code");
  EXPECT_EQ(w.Status(), 500);
  // The whole body is compared, so instance and request_id are shown to be absent without a
  // request, and the unknown code itself is shown not to leak into the answer.
  EXPECT_EQ(Json::parse(w.Body()), Json::parse(R"({"status":500,"title":"Errore interno","type":"internal_error"})"));

  // Here the request exists but its id is empty, which must leave the member out instead of
  // sending an empty string.
  auto r = RequestWithID("/a", "");
  api::ResponseRecorder w2;
  Write(w2, &r, "not_found");
  EXPECT_FALSE(Json::parse(w2.Body()).contains("request_id"));
}

// Checks the rounding of the delay and that header and member carry the same number, since a
// client may read either one.
TEST(Write, RetryAfterRoundsUpToWholeSecondsInHeaderAndMember) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Zero and a negative delay are raised to 1. One nanosecond rounds up to 1 and 1500 ms to 2,
  // while exactly 30 s stays 30, which shows that whole seconds gain nothing. 90200 ms is 90.2 s
  // and becomes 91.
  for (const Case& c : {Case{0ns, "1"}, Case{-5s, "1"}, Case{1ns, "1"}, Case{1500ms, "2"}, Case{30s, "30"},
                        Case{90200ms, "91"}}) {
    api::ResponseRecorder w;
    Write(w, nullptr, "rate_limited", {RetryAfter(c.in)});
    EXPECT_EQ(w.Sent().Get("Retry-After"), c.want) << c.in.count();
    // The member is read as an integer, so a number sent as a JSON string would fail here.
    EXPECT_EQ(Json::parse(w.Body())["retry_after"].get<int>(), std::stoi(c.want));
    EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-store");
  }
}

// Checks that unset parts inside list entries disappear from the JSON, not only unset members at
// the top level.
TEST(Write, OptionalNestedMembersLeftOutWhenEmpty) {
  // Only the pool is named here; the spot and the zone are left unset, and the expected entry
  // below has neither spot_id nor zone_id.
  api::AllocationConflict c;
  c.date = calendar::Date::Parse("2025-07-05");
  c.pool_id = "pool-1";
  c.reason = api::AllocationConflictReason("pool_exhausted");
  c.slot = api::Slot("AM");
  api::ResponseRecorder w;
  // The first violation has a params map that exists but is empty, the second a map with one
  // entry. Violations has to reset the first and keep the second, so the expected JSON shows
  // params only for "x".
  Write(w, nullptr, "pool_exhausted",
        {Conflicts({c}), Violations({{"min_days", std::map<std::string, std::string>{}}, {"x", {{{"n", "2"}}}}})});
  auto j = Json::parse(w.Body());
  EXPECT_EQ(j["conflicts"][0], Json::parse(R"({"date":"2025-07-05","pool_id":"pool-1","reason":"pool_exhausted","slot":"AM"})"));
  EXPECT_EQ(j["violations"], Json::parse(R"([{"code":"min_days"},{"code":"x","params":{"n":"2"}}])"));
}

// Several layers of wrapping around the error, as services and stores add their prefixes.
std::exception_ptr Deep(std::exception_ptr e) {
  // Adds two layers, so the text of an error that says "auth: invalid input" becomes "handler:
  // service: save: auth: invalid input". The expected details below that begin with "handler:"
  // come from here. The layers also mean that looking only at the outermost error's type would
  // match nothing.
  return std::make_exception_ptr(errors::Prefix("handler", std::make_exception_ptr(errors::Prefix("service: save", e))));
}
template <class E>
std::exception_ptr Deep(const E& e) {
  // The argument is now an exception_ptr, for which the plain overload above is preferred to this
  // template, so the call does not recurse. The copy is made with the static type E, so the error
  // must be passed as its own type and not through a base reference, or the derived part would be
  // lost.
  return Deep(std::make_exception_ptr(e));
}

// A conflict with a name and text of its own that appears in no row of the order test below. It is
// expected to be answered as a general "conflict", with its text in the detail.
const auth::ConflictSentinel kRevoked("chiave API revocata");

// Makes a conflict error with one pool refusal in the morning and one zone quota refusal in the
// afternoon, under a cause chosen by the caller. The same list is used with two causes and must
// give two codes, which shows that the cause decides and not the entries. The first three values
// of an entry are the spot, pool and zone ids; empty ones are left out of the JSON.
availability::ConflictError PoolAndQuota(const errors::Sentinel& cause) {
  auto day = calendar::Date::Parse("2026-07-01");
  return availability::ConflictError(cause, {{"", "p1", "", day, calendar::Slot::AM, "pool_exhausted"},
                                             {"", "", "z1", day, calendar::Slot::PM, "quota_exceeded"}});
}

// Sends each error through Error inside two layers of wrapping and compares the code, the status
// and every additional member. Many errors wrap a more general one, for instance a named conflict
// around the shared conflict, so a case can also fail because a broader row was tried too early.
// The names of such cases say which row they have to stay ahead of.
TEST(Error, TableMapsWrappedErrorsToCodesAndMembers) {
  struct Case {
    std::string name;
    std::exception_ptr err;
    std::string type;
    int status;
    Json members;  // the members beyond status/title/type/instance/request_id, exactly
  };
  // Two faults, one of them on a list element, to show that the errors member keeps the order in
  // which they were added and passes field paths such as ranges[2].to through unchanged.
  configerr::ValidationError two;
  two.Add("name.it", "Obbligatorio.");
  two.Add("ranges[2].to", "Data non valida.");
  // An empty expectation is written Json::object() because a bare {} would be null, and null does
  // not equal the empty object left after the common members are erased. Three kinds of detail
  // occur: a fixed Italian sentence, the text of the whole chain with its "handler: service:
  // save:" prefixes, and, for the duplicate customer, the text of the matched error alone, without
  // them. retry_after is expected wherever repeating the request may help: 1 for a busy store, 5
  // for an unavailable one, 30 for the payment provider, and the rounded delay for a rate limit.
  std::vector<Case> cases = {
      {"rate limit", Deep(auth::RateLimitError(90200ms)), "rate_limited", 429, {{"retry_after", 91}}},
      {"webhook signature", Deep(errors::Suffix(std::make_exception_ptr(ext::ErrInvalidWebhookSignature), "unreadable body")),
       "webhook_signature_invalid", 400, Json::object()},
      {"gateway signature", Deep(gateway::ErrWebhookSignature), "webhook_signature_invalid", 400, Json::object()},
      // card payments: the test-mode refusal, not the conflict it wraps
      {"provider test mode", Deep(gateway::ErrTestModeRealBooking), "payment_provider_test_mode", 409, Json::object()},
      {"provider unavailable", Deep(errors::WithDetail(gateway::ErrProviderUnavailable, "reference not known yet")),
       "payment_provider_unavailable", 503, {{"retry_after", 30}}},
      {"setup token", Deep(desktop::ErrSetupTokenInvalid), "setup_token_invalid", 403, Json::object()},
      {"setup completed", Deep(desktop::ErrSetupCompleted), "setup_completed", 409, Json::object()},
      {"backup not found", Deep(desktop::ErrBackupNotFound), "not_found", 404, Json::object()},
      {"backup in progress", Deep(desktop::ErrBackupInProgress), "conflict", 409,
       {{"detail", "Un backup o un ripristino è già in corso."}}},
      {"desktop settings", Deep(errors::WithDetail(desktop::ErrInvalidSettings, "backup_dir is not writable")),
       "validation_failed", 400, {{"detail", "handler: service: save: desktop: invalid settings: backup_dir is not writable"}}},
      // device pairing and the desktop program's loopback guard
      {"pairing code", Deep(device::ErrPairingCodeInvalid), "pairing_code_invalid", 400, Json::object()},
      {"demo pairing off", Deep(device::ErrDemoPairingDisabled), "not_found", 404, Json::object()},
      {"lan mode", Deep(device::ErrLANModeRequired), "lan_mode_required", 409, Json::object()},
      {"loopback", Deep(desktop::ErrLoopbackRequired), "loopback_required", 403, Json::object()},
      {"unauthenticated", Deep(auth::ErrUnauthenticated), "unauthorized", 401, Json::object()},
      {"totp code missing", Deep(auth::ErrTOTPRequired), "totp_required", 401, Json::object()},
      {"totp code wrong", Deep(auth::ErrInvalidTOTP), "invalid_totp", 401, Json::object()},
      {"totp already on", Deep(auth::ErrTOTPAlreadyEnabled), "totp_already_enabled", 409, Json::object()},
      {"establishment missing", Deep(establishment::ErrNoEstablishment), "not_found", 404, Json::object()},
      {"currency in use", Deep(establishment::ErrCurrencyInUse), "conflict", 409,
       {{"detail", "La valuta non si può più cambiare: lo stabilimento ha già prezzi, prenotazioni, incassi o crediti "
                   "registrati nella valuta attuale."}}},
      {"establishment cursor", Deep(establishment::ErrInvalidListCursor), "bad_request", 400,
       {{"detail", "Cursore di paginazione non valido."}}},
      {"auth input", Deep(auth::ErrInvalidInput), "validation_failed", 400,
       {{"detail", "handler: service: save: auth: invalid input"}}},
      {"slug", Deep(establishment::ErrInvalidSlug), "validation_failed", 400,
       {{"detail", "handler: service: save: establishment: invalid slug"}}},
      {"credentials", Deep(auth::ErrInvalidCredentials), "invalid_credentials", 401, Json::object()},
      {"totp enrolment", Deep(auth::ErrTOTPEnrolmentRequired), "totp_enrolment_required", 403, Json::object()},
      {"totp not started", Deep(auth::ErrTOTPNotStarted), "conflict", 409,
       {{"detail", "Avvia prima l'attivazione della verifica in due passaggi."}}},
      {"forbidden", Deep(auth::ErrForbidden), "forbidden", 403, Json::object()},
      {"store not found", Deep(store::ErrNotFound), "not_found", 404, Json::object()},
      {"cursor", Deep(store::ErrInvalidCursor), "bad_request", 400, {{"detail", "Cursore di paginazione non valido."}}},
      {"weak password", Deep(auth::ErrWeakPassword), "validation_failed", 400,
       {{"detail", "handler: service: save: auth: password does not meet policy"}}},
      {"validation fields", Deep(two), "validation_failed", 400,
       {{"errors", Json::parse(R"([{"field":"name.it","message":"Obbligatorio."},
                                   {"field":"ranges[2].to","message":"Data non valida."}])")}}},
      {"bare validation", Deep(configerr::ErrValidationFailed), "validation_failed", 400,
       {{"detail", "handler: service: save: config: validation failed"}}},
      {"template texts", Deep(notify::TemplateError({{"subject", "Una riga sola."}, {"opening", "Segnaposto {email} sconosciuto."}})),
       "email_template_invalid", 422,
       {{"errors", Json::parse(R"([{"field":"subject","message":"Una riga sola."},
                                   {"field":"opening","message":"Segnaposto {email} sconosciuto."}])")}}},
      {"version typed", Deep(configerr::VersionConflictError(7)), "version_conflict", 412, {{"current_version", 7}}},
      {"version bare", Deep(configerr::ErrVersionConflict), "version_conflict", 412, Json::object()},
      {"if-match", Deep(configerr::ErrIfMatchRequired), "precondition_required", 428, Json::object()},
      {"spots allocated", Deep(configerr::SpotsAllocatedError({"s1", "s2"})), "spot_has_future_allocations", 409,
       {{"spot_ids", {"s1", "s2"}}}},
      {"spots allocated bare", Deep(configerr::ErrSpotsHaveAllocations), "spot_has_future_allocations", 409,
       Json::object()},
      {"config not found", Deep(configerr::ErrConfigNotFound), "not_found", 404, Json::object()},
      {"credit insufficient", Deep(credit::ErrInsufficientBalance), "credit_insufficient", 422, Json::object()},
      // the public site's checkout
      {"checkout session", Deep(checkout::ErrSessionNotFound), "checkout_not_found", 404, Json::object()},
      {"checkout agreement", Deep(checkout::ErrAgreementNotFound), "not_found", 404, Json::object()},
      {"checkout unbuilt", Deep(checkout::ErrNotBuilt), "not_implemented", 501, Json::object()},
      // renewals
      {"renewal expired", Deep(renewal::ErrProposalExpired), "renewal_expired", 410, Json::object()},
      {"renewal no longer open", Deep(renewal::ErrNotOpen), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: la proposta di rinnovo non è più aperta"}}},
      {"renewal unbuilt", Deep(renewal::ErrNotBuilt), "not_implemented", 501, Json::object()},
      // waitlist
      {"waitlist offer expired", Deep(waitlist::ErrOfferExpired), "waitlist_offer_expired", 410, Json::object()},
      {"waitlist disabled", Deep(waitlist::ErrDisabled), "waitlist_disabled", 409, Json::object()},
      {"waitlist entry missing", Deep(waitlist::ErrEntryNotFound), "not_found", 404, Json::object()},
      {"waitlist no offer", Deep(waitlist::ErrNoActiveOffer), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: nessuna offerta attiva"}}},
      {"rollover conflict", Deep(rollover::ErrTargetSeasonExists), "season_rollover_conflict", 409, Json::object()},
      // the guards of an establishment reset
      {"reset payments in flight", Deep(setup::ErrPaymentsInFlight), "conflict", 409,
       {{"detail", "Ci sono pagamenti online o rimborsi ancora in corso: attendi che si concludano, poi riprova."}}},
      {"reset fiscal records", Deep(setup::ErrFiscalRecords), "conflict", 409,
       {{"detail",
         "Lo stabilimento ha scontrini emessi dal registratore telematico: i documenti fiscali vanno conservati, "
         "quindi non si può azzerare. Per ripartire crea un nuovo stabilimento."}}},
      {"reset operational data", Deep(setup::ErrHasOperationalData), "conflict", 409,
       {{"detail",
         "Lo stabilimento ha prenotazioni, incassi o altri dati operativi: per ricominciare va azzerato tutto."}}},
      {"partner in use", Deep(partner::ErrInUse), "partner_in_use", 409, Json::object()},
      {"category in use", Deep(partner::ErrCategoryInUse), "customer_category_in_use", 409, Json::object()},
      {"customer duplicate", Deep(std::make_exception_ptr(customer::DuplicateError("c-1", "phone"))), "conflict", 409,
       {{"detail", "config: conflict: esiste già un cliente con lo stesso telefono (existing_customer_id=c-1)"},
        {"existing_customer_id", "c-1"}}},
      {"payment voided twice", Deep(partner::ErrPaymentAlreadyVoided), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: payment already voided"}}},
      {"anonymised customer", Deep(customer::errCustomerAnonymized), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: cliente anonimizzato, non modificabile"}}},
      {"config conflict keeps prefixes", Deep(errors::WithDetail(configerr::ErrConfigConflict, "slug in use")), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: slug in use"}}},
      {"named service conflict", Deep(kRevoked), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: chiave API revocata"}}},
      {"policy violations", Deep(policy::ViolationError({{"too_many_spots", {{"spots", "5"}, {"max_spots", "4"}}},
                                                         {"cancellation_closed", {}}})),
       "policy_violation", 422,
       {{"violations", Json::parse(R"([{"code":"too_many_spots","params":{"max_spots":"4","spots":"5"}},
                                       {"code":"cancellation_closed"}])")},
        {"detail", "Troppe postazioni: al massimo 4, richieste 5. La prenotazione non si può più annullare."}}},
      {"price changed", Deep(ticketing::ErrPriceChanged), "price_changed", 409, Json::object()},
      // tickets
      {"zone full", Deep(ticketing::ErrZoneFull), "zone_full", 409, Json::object()},
      {"assignment conflict", Deep(ticketing::ErrAssignmentConflict), "assignment_conflict", 409, Json::object()},
      {"ticket number conflict", Deep(ticketing::ErrTicketNumberConflict), "ticket_number_conflict", 409,
       Json::object()},
      {"ticket voided", Deep(ticketing::ErrTicketVoided), "ticket_voided", 409, Json::object()},
      {"ticket already entered", Deep(ticketing::ErrTicketAlreadyEntered), "ticket_already_entered", 409,
       Json::object()},

      {"agreement not applicable, before the validation rows", Deep(pricingcfg::ErrAgreementNotApplicable),
       "agreement_not_applicable", 422, Json::object()},
      {"duplicate promo code", Deep(pricingcfg::ErrDuplicatePromoCode), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: a promo code with the same code (ignoring case) exists"}}},
      {"no price, pack", Deep(pricing::NoPriceError("pack", "p1", "std", "A", calendar::Date::Parse("2026-07-04"), "AM")),
       "no_price", 422,
       {{"detail", "Nessun prezzo per il pack \"std\" nella categoria di prezzo \"A\" il 04/07/2026, mattina: aggiungi "
                   "una regola base o un prezzo fisso in Prezzi."}}},
      {"no price, extra", Deep(pricing::NoPriceError("extra", "e1", "telo", "", calendar::Date::Parse("2026-08-15"), "X")),
       "no_price", 422,
       {{"detail", "Nessun prezzo per l'extra \"telo\" il 15/08/2026: aggiungi una regola base o un prezzo fisso in "
                   "Prezzi."}}},
      {"no price, whole day", Deep(pricing::NoPriceError("pack", "p1", "P1", "", calendar::Date::Parse("2025-07-05"), "FULL")),
       "no_price", 422,
       {{"detail", "Nessun prezzo per il pack \"P1\" il 05/07/2025, giornata intera: aggiungi una regola base o un "
                   "prezzo fisso in Prezzi."}}},
      {"no price, no slots", Deep(pricing::NoPriceError("pack", "p1", "P1", "", calendar::Date::Parse("2025-07-05"), "")),
       "no_price", 422,
       {{"detail", "Nessun prezzo per il pack \"P1\" il 05/07/2025: aggiungi una regola base o un prezzo fisso in "
                   "Prezzi."}}},
      {"no price, bare", Deep(pricing::ErrNoPrice), "no_price", 422, Json::object()},
      {"not implemented", Deep(configerr::ErrNotImplemented), "not_implemented", 501, Json::object()},
      {"price changed", Deep(errors::Prefix("findspot", std::make_exception_ptr(ticketing::ErrPriceChanged))),
       "price_changed", 409, Json::object()},
      {"pool exhausted with a quota conflict", Deep(PoolAndQuota(availability::ErrPoolExhausted)), "pool_exhausted", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-01","pool_id":"p1","reason":"pool_exhausted","slot":"AM"},
                                      {"date":"2026-07-01","reason":"quota_exceeded","slot":"PM","zone_id":"z1"}])")}}},
      {"online quota", Deep(PoolAndQuota(availability::ErrOnlineQuotaExceeded)), "quota_exceeded", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-01","pool_id":"p1","reason":"pool_exhausted","slot":"AM"},
                                      {"date":"2026-07-01","reason":"quota_exceeded","slot":"PM","zone_id":"z1"}])")}}},
      {"spot taken", Deep(availability::ConflictError(availability::ErrSpotUnavailable,
                                                      {{"s1", "", "", calendar::Date::Parse("2026-07-02"), calendar::Slot::PM,
                                                        "spot_unavailable"}})),
       "spot_unavailable", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-02","reason":"spot_unavailable","slot":"PM","spot_id":"s1"}])")}}},
      {"agreement quota", Deep(availability::ConflictError(availability::ErrAgreementQuotaExceeded,
                                                           {{"", "", "z1", calendar::Date::Parse("2026-07-02"), calendar::Slot::AM,
                                                             "agreement_reserved"}})),
       "agreement_quota_exceeded", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-02","reason":"agreement_reserved","slot":"AM","zone_id":"z1"}])")}}},
      {"ticket holder's spot", Deep(availability::SpotUnavailableError("s9", {{calendar::Date::Parse("2026-07-03"), calendar::Slot::AM}})),
       "spot_unavailable", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-03","reason":"spot_unavailable","slot":"AM","spot_id":"s9"}])")}}},
      // A taken spot joined with another service's bare pool refusal: the conflict's own cause decides.
      {"spot taken beside a pool refusal",
       Deep(errors::Error("x", {std::make_exception_ptr(availability::ConflictError(
                                    availability::ErrSpotUnavailable,
                                    {{"s1", "", "", calendar::Date::Parse("2026-07-02"), calendar::Slot::PM, "spot_unavailable"}})),
                                std::make_exception_ptr(availability::ErrPoolExhausted)})),
       "spot_unavailable", 409,
       {{"conflicts", Json::parse(R"([{"date":"2026-07-02","reason":"spot_unavailable","slot":"PM","spot_id":"s1"}])")}}},
      {"bare sentinels", Deep(availability::ErrOnlineQuotaExceeded), "quota_exceeded", 409, Json::object()},
      {"bare pool", Deep(availability::ErrPoolExhausted), "pool_exhausted", 409, Json::object()},
      {"bare agreement quota", Deep(availability::ErrAgreementQuotaExceeded), "agreement_quota_exceeded", 409, Json::object()},
      {"lock wait or deadlock", Deep(errors::Error("store: conflict: store: busy: transaction aborted",
                                                   {std::make_exception_ptr(store::ErrConflict),
                                                    std::make_exception_ptr(store::ErrBusy)})),
       "concurrent_update", 409, {{"retry_after", 1}}},
      {"bare spot", Deep(availability::ErrSpotUnavailable), "spot_unavailable", 409, Json::object()},
      {"hold expired", Deep(availability::ErrHoldExpired), "hold_expired", 410, Json::object()},
      {"ticket owned", Deep(booking::ErrTicketOwned), "ticket_owned", 409, Json::object()},
      // swaps and move undo
      {"swap not possible", Deep(booking::ErrSwapNotPossible), "swap_conflict", 409, Json::object()},
      {"undo expired", Deep(booking::ErrMoveUndoExpired), "move_undo_expired", 410, Json::object()},
      {"undo refused, ahead of the shared conflict", Deep(errors::Error("booking: undo: booking: move cannot be undone",
                                                             {std::make_exception_ptr(booking::ErrMoveNotUndoable),
                                                              std::make_exception_ptr(store::ErrConflict)})),
       "move_undo_conflict", 409, Json::object()},
      {"approval required, ahead of the conflict it wraps", Deep(booking::ErrApprovalRequired), "approval_required", 409,
       Json::object()},
      {"booking not modifiable stays a conflict", Deep(booking::ErrNotModifiable), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: booking not modifiable in its status"}}},
      {"booking not found", Deep(booking::ErrBookingNotFound), "not_found", 404, Json::object()},
      {"transition typed", Deep(booking::TransitionError("cancelled", "confirmed")), "invalid_transition", 409,
       {{"current_status", "cancelled"}}},
      {"transition bare", Deep(booking::ErrInvalidTransition), "invalid_transition", 409, Json::object()},
      {"outside the stay typed",
       Deep(booking::OutsidePeriodError("check-in", calendar::Date::Parse("2026-07-09"), calendar::Date::Parse("2026-07-01"),
                                        calendar::Date::Parse("2026-07-05"))),
       "booking_outside_period", 422,
       {{"period", {{"today", "2026-07-09"}, {"starts_on", "2026-07-01"}, {"ends_on", "2026-07-05"}}}}},
      {"outside the stay bare", Deep(booking::ErrOutsideStay), "booking_outside_period", 422, Json::object()},
      // cash sessions
      {"cash session closed", Deep(cash::ErrSessionClosed), "cash_session_closed", 409, Json::object()},
      {"cash session already open", Deep(cash::ErrSessionAlreadyOpen), "cash_session_already_open", 409,
       Json::object()},
      {"cash register protected stays a conflict", Deep(cash::ErrDefaultRegisterProtected), "conflict", 409,
       {{"detail", "handler: service: save: config: conflict: la cassa predefinita non si può disattivare né eliminare"}}},
      {"cash session missing", Deep(cash::ErrSessionNotFound), "not_found", 404, Json::object()},
      // payments
      {"refund in progress, ahead of the store's rows", Deep(payment::ErrRefundInProgress), "refund_in_progress", 409,
       Json::object()},
      {"payment in progress, ahead of the conflict it wraps", Deep(gateway::ErrPaymentInProgress),
       "payment_in_progress", 409, Json::object()},
      {"busy", Deep(store::ErrBusy), "concurrent_update", 409, {{"retry_after", 1}}},
      // the database unavailable, whatever else the chain holds
      {"database unavailable", Deep(store::ErrUnavailable), "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres connection lost", Deep(store::DatabaseError::Postgres("server closed the connection", {{'C', "08006"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres out of connection slots",
       Deep(store::DatabaseError::Postgres("FATAL: sorry, too many clients already", {{'C', "53300"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres shutting down",
       Deep(store::DatabaseError::Postgres("FATAL: terminating connection due to administrator command", {{'C', "57P01"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"sqlite disk full", Deep(store::DatabaseError::SQLite(13 /* SQLITE_FULL */, "database or disk is full")), "service_unavailable",
       503, {{"retry_after", 5}}},
      {"unavailable ahead of a not-found it wraps",
       Deep(errors::Join({std::make_exception_ptr(store::ErrUnavailable), std::make_exception_ptr(store::ErrNotFound)})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres disk full", Deep(store::DatabaseError::Postgres("ERROR: could not extend file", {{'C', "53100"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres read-only",
       Deep(store::DatabaseError::Postgres("ERROR: cannot execute INSERT in a read-only transaction", {{'C', "25006"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"postgres statement time-out",
       Deep(store::DatabaseError::Postgres("ERROR: canceling statement due to statement timeout", {{'C', "57014"}})),
       "service_unavailable", 503, {{"retry_after", 5}}},
      {"a constraint of the request stays its own",
       Deep(store::DatabaseError::Postgres("ERROR: value too long for type", {{'C', "22001"}})), "internal_error", 500,
       Json::object()},
      {"store conflict", Deep(store::ErrConflict), "conflict", 409, Json::object()},
      {"idempotency claim lost", Deep(store::ErrIdempotencyClaimLost), "conflict", 409,
       {{"detail", "La richiesta è durata oltre il tempo della sua chiave di idempotenza e una sua ripetizione l'ha "
                   "sostituita: questa esecuzione non ha registrato nulla."}}},
      {"unknown", Deep(std::make_exception_ptr(std::runtime_error("pq: connection refused"))), "internal_error", 500,
       Json::object()},
  };
  // A new request and recorder for each case, so that no header or body is left over from the one
  // before.
  for (const auto& c : cases) {
    auto r = RequestWithID("/api/x", "rid");
    api::ResponseRecorder w;
    // The null logger is deliberate: Error has to cope without one, and the unknown error at the
    // end of the list takes the path that would otherwise log.
    Error(w, r, nullptr, c.err);
    // EXPECT lets the remaining cases run after a failure, and the streamed name tells which case
    // it was.
    EXPECT_EQ(w.Status(), c.status) << c.name;
    auto j = Json::parse(w.Body());
    EXPECT_EQ(j["type"], c.type) << c.name;
    // These members are in every document or depend only on the request and the code. Once they
    // are gone, what is left must equal the expectation exactly, so an unexpected detail or
    // retry_after fails just as a missing one does.
    for (const char* k : {"status", "title", "type", "instance", "request_id"}) j.erase(k);
    EXPECT_EQ(j, c.members) << c.name;
  }
}

// The rows of the table in their order, one error each (a row with alternatives once per
// alternative). What each answers is checked above; here only that the table is tried in this
// order: joined with the next row's error, a row's error still decides the answer, and a client
// that went away does not take the place of any known error.
TEST(Error, RowsAreTriedInTheirOrderAndTheClientGoneTestAfterThemAll) {
  // One step of the order under test. The number is only a label for failure messages and repeats
  // where one row accepts several errors; the position in the list is what counts. The error is
  // kept unwrapped here and gets its layers later, so that it can also be joined with its
  // neighbour first.
  struct Row {
    std::string_view number;
    std::string_view type;
    std::exception_ptr err;
  };
  // Copies the error into an exception_ptr under its own static type, which keeps the list below
  // short.
  auto e = [](const auto& err) { return std::make_exception_ptr(err); };
  auto day = calendar::Date::Parse("2026-07-01");
  // Makes conflict errors that differ only in their cause. With identical entries under all of
  // them, the code of the answer can come from nothing but the cause.
  auto conflict = [&](const errors::Sentinel& cause) {
    return e(availability::ConflictError(cause, {{"s1", "p1", "z1", day, calendar::Slot::AM, "spot_unavailable"}}));
  };
  // Needs at least one field, so that this row's errors member has content and can be told apart
  // from the bare validation failure in the row after it.
  configerr::ValidationError fields;
  fields.Add("name", "Obbligatorio.");
  // The order of this list is the thing being tested, so a new row belongs at the place it has in
  // the error table, not at the end. Several neighbours share a code, a typed error followed by
  // its bare form, such as 49 and 50. There the members tell them apart: the typed version
  // conflict brings current_version 3, the bare one brings nothing. In 61 and 62 it is the
  // presence of a detail.
  const std::vector<Row> rows = {
      {"0", "service_unavailable", e(store::ErrUnavailable)},
      {"1", "zone_full", e(ticketing::ErrZoneFull)},
      {"2", "assignment_conflict", e(ticketing::ErrAssignmentConflict)},
      {"3", "ticket_number_conflict", e(ticketing::ErrTicketNumberConflict)},
      {"4", "ticket_voided", e(ticketing::ErrTicketVoided)},
      {"5", "ticket_already_entered", e(ticketing::ErrTicketAlreadyEntered)},
      {"6", "price_changed", e(ticketing::ErrPriceChanged)},
      {"7", "ticket_owned", e(booking::ErrTicketOwned)},
      {"8", "agreement_quota_exceeded", conflict(availability::ErrAgreementQuotaExceeded)},
      {"9", "agreement_quota_exceeded", e(availability::ErrAgreementQuotaExceeded)},
      {"10", "agreement_not_applicable", e(pricingcfg::ErrAgreementNotApplicable)},
      {"11", "swap_conflict", e(booking::ErrSwapNotPossible)},
      {"12", "move_undo_expired", e(booking::ErrMoveUndoExpired)},
      {"13", "move_undo_conflict", e(booking::ErrMoveNotUndoable)},
      {"14", "partner_in_use", e(partner::ErrInUse)},
      {"15", "customer_category_in_use", e(partner::ErrCategoryInUse)},
      {"16", "email_template_invalid", e(notify::TemplateError(std::vector<configerr::FieldError>{{"subject", "Una riga sola."}}))},
      {"17", "rate_limited", e(auth::RateLimitError(2s))},
      {"18", "checkout_not_found", e(checkout::ErrSessionNotFound)},
      {"19", "renewal_expired", e(renewal::ErrProposalExpired)},
      {"20", "waitlist_offer_expired", e(waitlist::ErrOfferExpired)},
      {"21", "waitlist_disabled", e(waitlist::ErrDisabled)},
      {"22", "credit_insufficient", e(credit::ErrInsufficientBalance)},
      {"23", "season_rollover_conflict", e(rollover::ErrTargetSeasonExists)},
      {"24", "payment_provider_test_mode", e(gateway::ErrTestModeRealBooking)},
      {"24+", "payment_in_progress", e(gateway::ErrPaymentInProgress)},
      {"25", "payment_provider_unavailable", e(gateway::ErrProviderUnavailable)},
      {"26", "webhook_signature_invalid", e(ext::ErrInvalidWebhookSignature)},
      {"27", "pairing_code_invalid", e(device::ErrPairingCodeInvalid)},
      {"28", "not_found", e(device::ErrDemoPairingDisabled)},
      {"29", "lan_mode_required", e(device::ErrLANModeRequired)},
      {"30", "loopback_required", e(desktop::ErrLoopbackRequired)},
      {"31", "setup_token_invalid", e(desktop::ErrSetupTokenInvalid)},
      {"32", "setup_completed", e(desktop::ErrSetupCompleted)},
      {"33", "not_found", e(desktop::ErrBackupNotFound)},
      {"34", "conflict", e(desktop::ErrBackupInProgress)},
      {"35", "validation_failed", e(desktop::ErrInvalidSettings)},
      {"36", "unauthorized", e(auth::ErrUnauthenticated)},
      {"37", "invalid_credentials", e(auth::ErrInvalidCredentials)},
      {"38", "totp_required", e(auth::ErrTOTPRequired)},
      {"39", "invalid_totp", e(auth::ErrInvalidTOTP)},
      {"40", "totp_enrolment_required", e(auth::ErrTOTPEnrolmentRequired)},
      {"41", "totp_already_enabled", e(auth::ErrTOTPAlreadyEnabled)},
      {"42", "conflict", e(auth::ErrTOTPNotStarted)},
      {"43", "forbidden", e(auth::ErrForbidden)},
      {"44", "not_found", e(store::ErrNotFound)},
      {"44", "not_found", e(establishment::ErrNoEstablishment)},
      {"44a", "conflict", e(establishment::ErrCurrencyInUse)},
      {"45", "bad_request", e(store::ErrInvalidCursor)},
      {"45", "bad_request", e(establishment::ErrInvalidListCursor)},
      {"46", "validation_failed", e(auth::ErrInvalidInput)},
      {"46", "validation_failed", e(auth::ErrWeakPassword)},
      {"46", "validation_failed", e(establishment::ErrInvalidSlug)},
      {"47", "validation_failed", e(fields)},
      {"48", "validation_failed", e(configerr::ErrValidationFailed)},
      {"49", "version_conflict", e(configerr::VersionConflictError(3))},
      {"50", "version_conflict", e(configerr::ErrVersionConflict)},
      {"51", "precondition_required", e(configerr::ErrIfMatchRequired)},
      {"52", "spot_has_future_allocations", e(configerr::SpotsAllocatedError({"s1"}))},
      {"53", "spot_has_future_allocations", e(configerr::ErrSpotsHaveAllocations)},
      {"54", "not_found", e(configerr::ErrConfigNotFound)},
      {"55", "conflict", e(customer::DuplicateError("c-1", "phone"))},
      {"56", "conflict", e(setup::ErrPaymentsInFlight)},
      {"57", "conflict", e(setup::ErrFiscalRecords)},
      {"58", "conflict", e(setup::ErrHasOperationalData)},
      {"59", "approval_required", e(booking::ErrApprovalRequired)},
      {"60", "conflict", e(configerr::ErrConfigConflict)},
      {"61", "no_price", e(pricing::NoPriceError("pack", "p1", "P1", "", day, "AM"))},
      {"62", "no_price", e(pricing::ErrNoPrice)},
      {"63", "policy_violation", e(policy::ViolationError(std::vector<policy::Violation>{{"min_days", {}}}))},
      {"64", "not_implemented", e(configerr::ErrNotImplemented)},
      {"65", "pool_exhausted", conflict(availability::ErrPoolExhausted)},
      {"65", "quota_exceeded", conflict(availability::ErrOnlineQuotaExceeded)},
      {"65", "spot_unavailable", conflict(availability::ErrSpotUnavailable)},
      {"66", "spot_unavailable", e(availability::SpotUnavailableError("s9", {{day, calendar::Slot::PM}}))},
      {"67", "spot_unavailable", e(availability::ErrSpotUnavailable)},
      {"68", "pool_exhausted", e(availability::ErrPoolExhausted)},
      {"69", "quota_exceeded", e(availability::ErrOnlineQuotaExceeded)},
      {"70", "hold_expired", e(availability::ErrHoldExpired)},
      {"71", "invalid_transition", e(booking::TransitionError("cancelled", "confirmed"))},
      {"72", "invalid_transition", e(booking::ErrInvalidTransition)},
      {"73", "booking_outside_period", e(booking::OutsidePeriodError("check-in", day, day, day))},
      {"74", "booking_outside_period", e(booking::ErrOutsideStay)},
      {"75", "cash_session_closed", e(cash::ErrSessionClosed)},
      {"76", "cash_session_already_open", e(cash::ErrSessionAlreadyOpen)},
      {"77", "refund_in_progress", e(payment::ErrRefundInProgress)},
      {"78", "concurrent_update", e(store::ErrBusy)},
      {"79", "conflict", e(store::ErrConflict)},
  };
  // What one run of Error produced, cut down to the parts that can be compared between an error
  // alone and the same error joined with another.
  struct Answered {
    int status;
    std::string type;
    Json members;  // without detail, which may hold the whole error's text
    // Only whether a detail was sent is compared. Its text may differ legitimately, since joining
    // changes the text of the whole error.
    bool detail;
    // The raw text, used where two answers must be identical down to the byte.
    std::string body;
  };
  // Runs Error once and records the answer. With gone set, the request's context is cancelled and
  // the recorder reports that its client has left; both are needed to reach the 499 answer.
  auto answer = [](const std::exception_ptr& err, bool gone) {
    // Path and id are the same in every run, so the bodies of two runs can be compared as they
    // are.
    auto r = RequestWithID("/api/x", "rid");
    CancelFunc cancel;
    if (gone) {
      auto [ctx, c] = WithCancel(r.ctx);
      r.ctx = ctx;
      cancel = c;
      // Cancelled before Error is called, so the context is already done when it is looked at.
      cancel();
    }
    api::ResponseRecorder w;
    // A cancelled context alone is not enough: with a client still connected, an unknown error is
    // answered with a 503, as the client-gone test further down shows.
    if (gone) w.SetClientGone();
    Error(w, r, nullptr, err);
    // A 499 has no body, and parsing empty text would throw, so an empty object stands in for it.
    // The type then reads as an empty string.
    auto j = w.Body().empty() ? Json::object() : Json::parse(w.Body());
    Answered a{w.Status(), j.value("type", ""), j, j.contains("detail"), w.Body()};
    // detail goes as well here, because its presence was already noted in the line above. The
    // erase works on the copy in a, not on j.
    for (const char* k : {"detail", "status", "title", "type", "instance", "request_id"}) a.members.erase(k);
    return a;
  };
  // Checks each row three ways: alone, alone with the client gone, and joined with the row that
  // follows it. Comparing neighbours is enough to pin the order of the list, as each link hands on
  // to the next, and it keeps the number of runs proportional to the rows instead of to their
  // pairs.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Attaches the row to every failure in this pass of the loop, which matters because the checks
    // below look alike for all rows.
    SCOPED_TRACE("row " + std::string(row.number) + " " + std::string(row.type));
    // The answer to the error by itself, which serves as the reference for the two comparisons
    // that follow.
    const Answered alone = answer(Deep(row.err), false);
    EXPECT_EQ(alone.type, row.type);
    // If the client-gone test were made before the rows, this answer would be a 499 with an empty
    // body and would differ from the reference.
    EXPECT_EQ(answer(Deep(row.err), true).body, alone.body) << "the client-gone test came first";
    // The last row has no successor to be joined with. Without this check the next line would read
    // past the end of the vector.
    if (i + 1 == rows.size()) continue;
    // This trace is added to the one above rather than replacing it, so a failure in the joined
    // checks names both rows.
    SCOPED_TRACE("joined with row " + std::string(rows[i + 1].number) + " " + std::string(rows[i + 1].type));
    // Both errors now sit in one chain, so both rows match and the earlier one has to win. For row
    // 0 joined with row 1 the answer must stay "service_unavailable" although "zone_full" is in
    // the chain too.
    const Answered joined = answer(Deep(std::make_exception_ptr(errors::Error("joined", {row.err, rows[i + 1].err}))), false);
    EXPECT_EQ(joined.status, alone.status);
    EXPECT_EQ(joined.type, alone.type);
    // This is the check that separates neighbours with the same code: 52 joined with 53 must still
    // carry spot_ids, which the bare error of 53 could not supply.
    EXPECT_EQ(joined.members, alone.members);
    EXPECT_EQ(joined.detail, alone.detail);
  }
  // After every known row: a client gone, then anything else.
  EXPECT_EQ(answer(Deep(std::make_exception_ptr(std::runtime_error("read: reset"))), true).status, 499);
  // The same error with the client still there gives the general 500, so the 499 before it came
  // from the departed client and not from the error's text.
  EXPECT_EQ(answer(Deep(std::make_exception_ptr(std::runtime_error("read: reset"))), false).type, "internal_error");
}

// Busy and unavailable both invite the client to repeat the request, after 1 and 5 seconds. The
// large table checks the retry_after member; this test checks the header that goes with it.
TEST(Error, BusyAndUnavailableStoreSendRetryAfterHeader) {
  // The loop takes its type from the pairs, so both sentinels have to be of the same type for this
  // list to compile.
  for (const auto& [err, want] : {std::pair{store::ErrBusy, "1"}, std::pair{store::ErrUnavailable, "5"}}) {
    auto r = RequestWithID("/api/x", "");
    api::ResponseRecorder w;
    // Wrapped like the others, so the delay must be chosen from the cause in the chain.
    Error(w, r, nullptr, Deep(err));
    EXPECT_EQ(w.Sent().Get("Retry-After"), want) << err.what();
  }
}

// The text of an unknown error may hold anything, connection strings included. It belongs in the
// log, with the request id to find it by, and the client gets only the general document.
TEST(Error, UnknownErrorIsLoggedButNeverShown) {
  // The sink is shared with the logger, so the records can be read here after Error has returned.
  auto sink = std::make_shared<MemorySink>();
  // The lowest level in use here, so that nothing is filtered out: the count of one below then
  // also rules out an extra debug record.
  Logger log(sink, LogLevel::Debug);
  auto r = RequestWithID("/api/x", "rid-9");
  api::ResponseRecorder w;
  Error(w, r, &log, Deep(std::make_exception_ptr(std::runtime_error("pq: password=hunter2"))));
  // Searches the whole raw body rather than one member, so the text may not turn up in detail,
  // title or anywhere else.
  EXPECT_EQ(w.Body().find("hunter2"), std::string::npos);
  auto records = sink->Records();
  // Must stop the test on failure, because the following lines index into the records.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].message, "request failed");
  // The log gets the complete text with its prefixes, which show the path the error took. The
  // fields are read by position: the error comes first and the request id second, so a change in
  // their order fails here.
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "handler: service: save: pq: password=hunter2");
  EXPECT_EQ(std::get<std::string>(records[0].fields[1].value), "rid-9");
}

// Sends one cancelled request through Error three times and changes one thing each time: first the
// client is gone and the error unknown, then the error is a known one, then the client is still
// connected. The end of the test calls ClientGone directly for the cases in which a deadline
// passed or there is no request.
TEST(Error, ClientGoneAnswers499WithoutBody) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, LogLevel::Debug);
  auto r = RequestWithID("/api/x", "rid");
  auto [ctx, cancel] = WithCancel(r.ctx);
  r.ctx = ctx;
  // The cancellation stays in force for all three answers below, since they use the same request.
  cancel();

  api::ResponseRecorder gone;
  // Marks the connection itself as closed. Together with the cancelled context this is what leads
  // to a 499 instead of a 503.
  gone.SetClientGone();
  Error(gone, r, &log, Deep(std::make_exception_ptr(std::runtime_error("read: broken pipe"))));
  EXPECT_EQ(gone.Status(), 499);
  EXPECT_TRUE(gone.Body().empty());
  // Exactly one record is expected, and at debug level: a client that leaves is not a failure of
  // the server and should not fill the error log.
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].level, LogLevel::Debug);
  EXPECT_EQ(sink->Records()[0].message, "request cancelled by the client");

  // A known error still gets its document although the client left.
  api::ResponseRecorder known;
  // The row for a missing record is tried before the cancellation, so the context, although
  // cancelled, changes nothing here.
  Error(known, r, &log, Deep(store::ErrNotFound));
  EXPECT_EQ(known.Status(), 404);

  // Cancelled while its client still waits, by the server's stop: nothing was kept, so the
  // client is told to send it again.
  api::ResponseRecorder stopped;
  // Same request and same error as in the first answer. Only the recorder differs, as its client
  // was not marked as gone, and that turns the silent 499 into a 503 with a body.
  Error(stopped, r, &log, Deep(std::make_exception_ptr(std::runtime_error("read: broken pipe"))));
  EXPECT_EQ(stopped.Status(), 503);
  EXPECT_EQ(Json::parse(stopped.Body())["type"], "service_unavailable");
  // The same wait of 5 seconds as for an unavailable store, here as a header so that clients which
  // never parse the body see it too.
  EXPECT_EQ(stopped.Sent().Get("Retry-After"), "5");

  // A deadline is not the client going away.
  auto r2 = RequestWithID("/api/x", "");
  // A negative timeout has already passed when the context is made, so the test needs no waiting.
  auto [dctx, dcancel] = WithTimeout(r2.ctx, -1s);
  r2.ctx = dctx;
  // The error is null, so the context alone decides. It is done, but because of its deadline, and
  // ClientGone must look at that reason and answer false.
  EXPECT_FALSE(ClientGone(&r2, nullptr));
  // The opposite case: there is no request, so only the error can decide, and the cancellation has
  // to be found beneath two layers of wrapping.
  EXPECT_TRUE(ClientGone(nullptr, Deep(ErrCanceled)));
}

// Goes through the three outcomes of BindError: the missing If-Match header, another missing
// parameter, and values that are present but not valid.
TEST(BindError, MissingIfMatchIsPreconditionRequiredOthersBadRequest) {
  auto r = RequestWithID("/api/x", "");
  api::ResponseRecorder w;
  // The name is given in its usual mixed case, while BindError compares in lower case, so this
  // also checks the conversion.
  BindError(w, r, api::RequiredHeaderError("If-Match"));
  EXPECT_EQ(Json::parse(w.Body())["type"], "precondition_required");

  api::ResponseRecorder w2;
  // A missing query parameter is neither of the two special cases, so it reaches the general
  // answer at the end of BindError.
  api::RequiredParamError err("limit");
  BindError(w2, r, err);
  auto j = Json::parse(w2.Body());
  EXPECT_EQ(j["type"], "bad_request");
  // The sentence names the parameter and is in Italian, which shows that the detail came from the
  // binder error's own translation and not from its English text.
  EXPECT_EQ(j["detail"], "Manca il parametro obbligatorio limit.");

  // Query values outside the description: every one named, as a form's field errors are.
  api::ResponseRecorder w3;
  // Two faults in a single error, so that an answer which stopped at the first one would be
  // noticed. The first names a list element, and its index has to survive in the field name.
  BindError(w3, r, api::InvalidParamValueError({{"status[1]", "Stato non valido."}, {"zone_id", "Zona non valida."}}));
  EXPECT_EQ(w3.Status(), 400);
  auto v = Json::parse(w3.Body());
  EXPECT_EQ(v["type"], "validation_failed");
  // Each fault turns into a field and a message, in the order given. The shape is the same as for
  // a validation error of a service, so a client can handle both with the same code.
  EXPECT_EQ(v["errors"], Json::parse(R"([{"field":"status[1]","message":"Stato non valido."},
                                          {"field":"zone_id","message":"Zona non valida."}])"));
}

}  // namespace
}  // namespace velmora::http::problem
