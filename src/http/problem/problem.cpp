/*
 * Builds and sends the problem document that answers a failed API request. New looks a code up in
 * a constant table for its status, type and title, adds the request's path and id, then runs the
 * options over the result, each a small closure that fills in one member. Write does this and
 * hands the document to WriteProblem, which leaves the encoding to the api layer; BindError
 * chooses the code for a parameter-binding failure and goes through Write as well. ClientGone only
 * answers a question and sends nothing. The table is the only shared state and is constant, so no
 * call has to come before another.
 */
#include "http/problem/problem.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "http/api/bind.h"
#include "http/api/wrapper.h"
#include "reqctx/reqctx.h"

namespace velmora::http::problem {
namespace {

// Titles are sent exactly as written here; clients show them.
constexpr std::array<Code, 72> kCodes = {{
    {"bad_request", 400, "Richiesta non valida"},
    {"validation_failed", 400, "Dati non validi"},
    {"unauthorized", 401, "Autenticazione richiesta"},
    {"invalid_credentials", 401, "Email o password non corretti"},
    {"totp_required", 401, "Codice di verifica richiesto"},
    {"invalid_totp", 401, "Codice di verifica non valido"},
    {"totp_enrolment_required", 403, "Attiva la verifica in due passaggi per continuare"},
    {"totp_already_enabled", 409, "Verifica in due passaggi già attiva"},
    {"forbidden", 403, "Permesso negato"},
    {"csrf_failed", 403, "Token CSRF mancante o non valido"},
    {"not_found", 404, "Risorsa non trovata"},
    {"conflict", 409, "Conflitto con lo stato attuale"},
    {"concurrent_update", 409, "Un'altra modifica è in corso sugli stessi dati: riprova"},
    {"approval_required", 409, "Serve l'approvazione del gestore"},
    {"method_not_allowed", 405, "Metodo non consentito"},
    {"unsupported_media_type", 415, "Formato del contenuto non supportato"},
    {"rate_limited", 429, "Troppe richieste, riprova più tardi"},
    {"idempotency_key_reused", 422, "Chiave di idempotenza già usata con un'altra richiesta"},
    {"idempotency_in_progress", 409, "Richiesta con la stessa chiave di idempotenza in corso"},
    {"internal_error", 500, "Errore interno"},
    {"spot_unavailable", 409, "Postazione non disponibile"},
    {"no_price", 422, "Prezzo mancante per le date richieste"},
    {"policy_violation", 422, "La richiesta non rispetta le regole di prenotazione"},
    {"hold_expired", 410, "Prenotazione provvisoria scaduta"},
    {"version_conflict", 412, "La risorsa è stata modificata da un altro utente"},
    {"precondition_required", 428, "Header If-Match obbligatorio"},
    {"spot_has_future_allocations", 409, "Postazione con prenotazioni future: puoi solo disattivarla"},
    {"not_implemented", 501, "Operazione non ancora disponibile"},
    {"pool_exhausted", 409, "Quantità non disponibile per le date richieste"},
    {"quota_exceeded", 409, "Quota online esaurita per le date richieste"},
    {"invalid_transition", 409, "Operazione non ammessa nello stato attuale della prenotazione"},
    {"cash_session_closed", 409, "La sessione di cassa è chiusa"},
    {"cash_session_already_open", 409, "C'è già una sessione di cassa aperta"},
    {"booking_outside_period", 422, "Operazione ammessa solo nei giorni del soggiorno"},
    {"checkout_not_found", 404, "Sessione di prenotazione non trovata o scaduta"},
    {"payment_provider_unavailable", 503, "Servizio di pagamento non raggiungibile, riprova tra poco"},
    {"service_unavailable", 503, "Servizio momentaneamente non disponibile, riprova tra poco"},
    {"payment_in_progress", 409, "Un pagamento per questa prenotazione è già in corso"},
    {"webhook_signature_invalid", 400, "Firma del webhook non valida"},
    {"pairing_code_invalid", 400, "Codice di abbinamento non valido o scaduto"},
    {"lan_mode_required", 409, "Attiva la modalità rete locale per abbinare altri dispositivi"},
    {"loopback_required", 403, "Operazione disponibile solo dal computer della cassa"},
    {"setup_token_invalid", 403, "Collegamento di configurazione non valido: riapri Velmora dal menu"},
    {"setup_completed", 409, "Configurazione iniziale già completata"},
    {"renewal_expired", 410, "Il termine per rinnovare l'abbonamento è scaduto"},
    {"waitlist_offer_expired", 410, "L'offerta dalla lista d'attesa è scaduta"},
    {"waitlist_disabled", 409, "La lista d'attesa non è attiva"},
    {"credit_insufficient", 422, "Credito del cliente insufficiente"},
    {"season_rollover_conflict", 409, "Esiste già una stagione per l'anno scelto"},
    {"test_mode_preview_required", 403, "Prenotazioni in prova solo dal link di anteprima"},
    {"import_invalid", 422, "Il file da importare contiene errori"},
    {"import_already_applied", 409, "Questo file è già stato importato"},
    {"refund_in_progress", 409, "C'è già un rimborso in corso per questa prenotazione"},
    {"payment_provider_test_mode", 409, "Pagamento online non disponibile: il provider è configurato in modalità test"},
    {"printing_unavailable", 409, "La stampa ESC/POS è disponibile solo con l'app desktop"},
    {"printer_address_not_allowed", 422, "L'indirizzo della stampante deve essere della rete locale"},
    {"email_template_invalid", 422, "Il testo dell'email non è valido"},
    {"print_route_missing", 409, "Nessuna stampante configurata per questo documento"},
    // Agreements, booking swaps, move undo, partners and customer categories.
    {"agreement_quota_exceeded", 409, "Contingente della convenzione esaurito per le date richieste"},
    {"agreement_not_applicable", 422, "La convenzione non si applica a questa prenotazione"},
    {"swap_conflict", 409, "Le due prenotazioni non si possono scambiare"},
    {"move_undo_expired", 410, "Lo spostamento non si può più annullare"},
    {"move_undo_conflict", 409, "Lo spostamento non si può annullare: le postazioni di partenza non sono più libere"},
    {"partner_in_use", 409, "Partner in uso: disattivalo invece di eliminarlo"},
    {"customer_category_in_use", 409, "Categoria usata da una convenzione"},
    // Day tickets and ticket assignment.
    {"zone_full", 409, "Nessun posto libero nella zona per la fascia scelta"},
    {"assignment_conflict", 409, "La postazione è stata appena occupata: scegline un'altra"},
    {"ticket_number_conflict", 409, "Numero del biglietto già usato, riprova"},
    {"ticket_voided", 409, "Il biglietto è annullato"},
    {"ticket_already_entered", 409, "Il biglietto è già stato usato per entrare"},
    {"price_changed", 409, "Il prezzo è cambiato: controlla il nuovo totale"},
    {"ticket_owned", 409, "La prenotazione appartiene a un biglietto: usa le azioni del biglietto"},
}};

}  // namespace

// The span views the static array itself, so it stays valid for the whole run. The array's size is
// written by hand: a size larger than the list would add entries with an empty type at the end.
std::span<const Code> Codes() { return kCodes; }

// Scans the table from the top with an exact, case-sensitive comparison. The result points into
// the static table, so callers may keep it and must not free it.
const Code* Lookup(std::string_view type) {
  for (const auto& c : kCodes) {
    // The loop variable must stay a reference: with a copy this would return the address of a
    // local.
    if (c.type == type) return &c;
  }
  return nullptr;
}

// The closure owns the text and copies it into the document rather than moving it, so one Option
// can be applied to several documents. The other options that capture strings or lists work the
// same way.
Option Detail(std::string text) {
  return [text = std::move(text)](Problem& p) { p.detail = text; };
}
Option Fields(std::vector<api::FieldError> fields) {
  return [fields = std::move(fields)](Problem& p) { p.errors = fields; };
}
Option Conflicts(std::vector<api::AllocationConflict> conflicts) {
  return [conflicts = std::move(conflicts)](Problem& p) { p.conflicts = conflicts; };
}
Option CurrentVersion(std::int64_t version) {
  return [version](Problem& p) { p.current_version = version; };
}
Option SpotIDs(std::vector<std::string> spot_ids) {
  return [spot_ids = std::move(spot_ids)](Problem& p) { p.spot_ids = spot_ids; };
}
Option Violations(std::vector<api::PolicyViolation> violations) {
  return [violations = std::move(violations)](Problem& p) {
    p.violations = violations;
    // An empty params map becomes an absent one, so a violation without parameters is sent as
    // {"code":"min_days"} with no params member. This works on the document's copy because the
    // captured list is const inside the closure.
    for (auto& v : *p.violations) {
      if (v.params && v.params->empty()) v.params.reset();
    }
  };
}
Option CurrentStatus(api::BookingStatus status) {
  return [status = std::move(status)](Problem& p) { p.current_status = status; };
}
Option Period(calendar::Date today, calendar::Date starts_on, calendar::Date ends_on) {
  // The initialiser is positional and follows the struct's order, not this function's. All three
  // values are dates, so a swapped pair would still compile.
  return [=](Problem& p) { p.period = api::ProblemPeriod{ends_on, starts_on, today}; };
}
Option ExistingCustomerID(std::string customer_id) {
  return [id = std::move(customer_id)](Problem& p) { p.existing_customer_id = id; };
}

// Rounds up, because rounding down would tell the client to come back before the delay is over:
// 1500 ms gives 2, and 90.2 s gives 91.
int RetryAfterSeconds(std::chrono::nanoseconds delay) {
  using namespace std::chrono;
  if (delay <= nanoseconds::zero()) return 1;
  const auto secs = ceil<seconds>(delay).count();
  // Nanoseconds in 64 bits reach about 9.2 billion seconds, more than a 32-bit int holds, so the
  // limit has to be applied before the cast.
  if (secs > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return std::max<int>(1, static_cast<int>(secs));
}

Option RetryAfter(std::chrono::nanoseconds delay) {
  // The seconds are worked out when the option is made, not when it is applied.
  return [secs = RetryAfterSeconds(delay)](Problem& p) { p.retry_after = secs; };
}

Problem New(const api::Request* r, std::string_view type, const std::vector<Option>& options) {
  const Code* code = Lookup(type);
  // The second lookup is not checked, so the "internal_error" row must stay in the table.
  if (code == nullptr) code = Lookup("internal_error");
  Problem p;
  p.status = code->status;
  p.title = std::string(code->title);
  // The type comes from the table entry, not the argument, so an unknown code is never echoed to
  // the client.
  p.type = api::ProblemType(std::string(code->type));
  if (r != nullptr) {
    p.instance = r->path;
    // id is a copy, so moving from it leaves the request's context intact. An empty id leaves the
    // member unset.
    if (auto id = reqctx::From(r->ctx)->RequestID; !id.empty()) p.request_id = std::move(id);
  }
  // Options run last and in order, so they can replace what was set above, and of two that set the
  // same member the later one wins.
  for (const auto& option : options) option(p);
  return p;
}

void WriteProblem(api::ResponseWriter& w, const Problem& p) { api::WriteProblemJSON(w, p); }

void Write(api::ResponseWriter& w, const api::Request* r, std::string_view type, const std::vector<Option>& options) {
  WriteProblem(w, New(r, type, options));
}

bool ClientGone(const api::Request* r, const std::exception_ptr& err) {
  // The error is tested first because this works without a request; a null error skips the test.
  if (err && errors::Is(err, ErrCanceled)) return true;
  if (r == nullptr || !r->ctx.Done()) return false;
  // A context is also done once its deadline has passed, so Done alone is not enough: the reason
  // has to be a cancellation.
  return errors::Is(r->ctx.Err(), ErrCanceled);
}

void BindError(api::ResponseWriter& w, api::Request& r, const errors::Error& err) {
  if (const auto* missing = dynamic_cast<const api::RequiredHeaderError*>(&err)) {
    // Header names are case-insensitive, hence the lower-case comparison. Any other missing header
    // falls through to "bad_request" at the end.
    if (ToLowerASCII(missing->ParamName) == "if-match") {
      Write(w, &r, "precondition_required");
      return;
    }
  }
  if (const auto* bad = dynamic_cast<const api::InvalidParamValueError*>(&err)) {
    std::vector<api::FieldError> fields;
    // Every fault becomes its own entry, so the client can mark all the bad parameters after one
    // attempt.
    for (const auto& f : bad->Faults) fields.push_back({f.Param, f.Message});
    Write(w, &r, "validation_failed", {Fields(std::move(fields))});
    return;
  }
  // The binder's own texts are English; the client reads the Italian sentence.
  const auto* bind = dynamic_cast<const api::BindError*>(&err);
  // An error that is not a binder error has no Italian sentence, so its own text is used instead.
  Write(w, &r, "bad_request", {Detail(bind ? bind->Italian() : err.Text())});
}

}  // namespace velmora::http::problem
