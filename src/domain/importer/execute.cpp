// Running the valid rows of a file: a preview does all the work and rolls it back, an apply
// commits it only when no row was refused. Each row has a savepoint of its own.
#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "domain/importer/service.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/import_jobs.h"
#include "store/idempotency.h"

namespace velmora::importer {

namespace {

// Thrown at the end of a preview so that its transaction rolls back; Service::run catches it and
// returns the report as a normal result.
const errors::Sentinel errDryRun("importer: dry run");
// Serves at two levels: inside a row it undoes that row's savepoint, and in runApply it undoes the
// whole transaction.
const errors::Sentinel errRowsRefused("importer: rows refused");

enum class outcome { create, update, skip };

// What one row did. It starts as skip, so a path that returns early without setting anything
// counts the row as skipped.
struct rowResult {
  outcome what = outcome::skip;
  std::vector<Issue> warnings;
  std::optional<Issue> issue;  // the row is refused
};

// Both the catalogue's labels and the file's cells go through this key, so " A1 " in a cell finds
// a spot labelled "a1".
std::string LabelKey(std::string_view label) { return ToLowerASCII(TrimSpace(label)); }

}  // namespace

// Built at the first call and then shared, so it does not depend on ErrConfigConflict being
// constructed before this file's own globals.
const errors::Error& errContentGone() {
  static const errors::Error e =
      errors::WithDetail(configerr::ErrConfigConflict, "il file caricato non è più disponibile, caricalo di nuovo");
  return e;
}

// The state of one run; built at its start and dropped at its end.
class executor {
 public:
  // Keeps references and views to its arguments, not copies, so the executor must not outlive the
  // call that builds it. The report is filled in place, which is how the counts survive a
  // rollback.
  executor(const Service& s, const Context& ctx, const auth::Principal* p, std::string_view ip,
           const store::EstablishmentScope& es, std::string_view kind, const table& t, const Options& opts,
           Report& report, Instant now)
      : s_(s), ctx_(store::WithoutIdempotentRequest(ctx)), p_(p), ip_(ip), es_(es), kind_(kind), t_(t), opts_(opts), report_(report), now_(now) {}

  // Runs the rows in file order, each in a nested transaction, and moves a refused row from Valid
  // to Invalid. With 10 rows of which validation refused 2, the run starts at Valid 8 and Invalid
  // 2; one more refusal gives 7 and 3.
  void run(store::Tx& tx, const std::vector<row>& rows) {
    const bool passes = kind_ == KindSeasonPasses;
    if (passes) loadCatalog(tx);
    for (const auto& r : rows) {
      rowResult res;
      // A refused row leaves its entries behind, so they are dropped before the next row starts.
      created_.clear();
      std::exception_ptr failed;
      try {
        // The writers are made anew for each row because they are bound to that row's nested
        // transaction.
        store::RunInTx(ctx_, tx, [&](store::Tx& nested) {
          q_ = &nested;
          customers_ = s_.deps_.Customers(&nested);
          if (passes) passes_ = s_.deps_.Passes(&nested);
          res = passes ? passRow(r) : customerRow(r);
          // Returning normally would keep what the row has written so far, for example a customer
          // created just before the refusal. Throwing undoes it.
          if (res.issue) throw errRowsRefused;
        });
      } catch (...) {
        failed = std::current_exception();
      }
      q_ = nullptr;
      // A refusal raised by the row itself has already filled res.issue. Another exception is
      // translated by rowIssue, and one it does not know is rethrown, which ends the whole run
      // instead of blaming the row.
      if (failed && !errors::Is(failed, errRowsRefused)) {
        auto [issue, known] = rowIssue(r.line, failed);
        if (!known) std::rethrow_exception(failed);
        res.issue = std::move(issue);
      }
      if (res.issue) {
        --report_.Valid;
        ++report_.Invalid;
        report_.AddError(std::move(*res.issue));
        // Skips the lines below on purpose: the warnings of a refused row are not reported, and
        // the ids it created were rolled back, so they must not reach known_.
        continue;
      }
      // Published only now that the row's savepoint has succeeded, so a later row cannot pick up
      // the id of a customer that no longer exists.
      for (auto& [key, id] : created_) known_[key] = id;
      for (auto& w : res.warnings) report_.AddWarning(std::move(w));
      switch (res.what) {
        case outcome::create: ++report_.ToCreate; break;
        case outcome::update: ++report_.ToUpdate; break;
        case outcome::skip: ++report_.ToSkip; break;
      }
    }
  }

 private:
  bool byPhone() const { return opts_.MatchBy == "phone"; }
  const std::string& matchKey(const row& r) const { return byPhone() ? r.phone : r.email; }
  std::string keyColumn() const { return byPhone() ? "telefono" : "email"; }
  std::string otherColumn() const { return byPhone() ? "email" : "telefono"; }

  // Looks for stored customers sharing the row's email or phone, but matches only on the column
  // chosen in the options. When matching by email, a customer with the same email is the match,
  // while another with just the same phone gives a possible_duplicate warning on "telefono".
  std::optional<store::Customer> findCustomer(const row& r, std::vector<Issue>& warnings) {
    const auto& key = matchKey(r);
    // Without the match key no candidate can match, so the row ends in a creation where that is
    // allowed. The other value is still searched below, in order to warn about a likely duplicate.
    if (key.empty()) {
      warnings.push_back({r.line, keyColumn(), "no_match_key", "Senza questo dato il cliente viene sempre creato."});
    }
    if (r.email.empty() && r.phone.empty()) return std::nullopt;
    auto candidates = errors::Prefixed(
        "importer", [&] { return store::FindCustomerDuplicates(ctx_, *q_, es_, r.email, r.phone, ""); });
    std::optional<store::Customer> match;
    for (auto& c : candidates) {
      const auto& value = byPhone() ? c.Phone : c.Email;
      if (!key.empty() && value && *value == key) {
        match = c;
        break;
      }
    }
    // With no match every candidate counts as another customer; with one, only those with a
    // different id do.
    const bool others = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const store::Customer& c) { return !match || c.ID != match->ID; });
    if (others) {
      warnings.push_back({r.line, otherColumn(), "possible_duplicate",
                          "Un altro cliente ha lo stesso dato: verifica dopo l'importazione."});
    }
    return match;
  }

  // The row's own date and text version win. Without them the record takes the run's instant and
  // the version "import".
  std::optional<customer::MarketingConsent> consentRecord(const row& r) const {
    return customer::MarketingConsent{r.consentAt.value_or(now_), "import",
                                      r.consentTV.empty() ? std::string("import") : r.consentTV};
  }

  // Consent for a customer about to be created. An explicit cell decides; the option's default
  // applies only when the file has no such column at all. A column that is present with a blank
  // cell therefore gives no consent, even if the default is yes.
  std::optional<customer::MarketingConsent> newConsent(const row& r) const {
    bool yes = false;
    if (r.consent) {
      yes = *r.consent;
    } else if (std::find(t_.columns.begin(), t_.columns.end(), "consenso_marketing") == t_.columns.end()) {
      yes = opts_.MarketingConsentDefault;
    }
    if (!yes) return std::nullopt;
    return consentRecord(r);
  }

  // Builds the full input for an update: the stored values first, then the cells that were filled
  // in. A blank cell keeps the stored value, so an import cannot empty a field this way. Tags are
  // replaced as a whole, not joined.
  customer::Input merge(const store::Customer& c, const row& r) const {
    customer::Input in;
    in.FirstName = c.FirstName;
    in.LastName = c.LastName;
    in.Email = c.Email.value_or("");
    in.Phone = c.Phone.value_or("");
    in.Locale = c.Locale;
    in.Notes = c.Notes;
    in.Tags = c.Tags;
    in.AgreementID = c.AgreementID.value_or("");
    if (c.MarketingConsent) {
      in.MarketingConsent =
          customer::MarketingConsent{c.MarketingConsent->GivenAt, c.MarketingConsent->Source, c.MarketingConsent->TextVersion};
    }
    const auto& n = r.customer;
    auto given = [&](const char* column) { return r.has.contains(column); };
    if (given("nome")) in.FirstName = n.FirstName;
    if (given("cognome")) in.LastName = n.LastName;
    if (given("email")) in.Email = n.Email;
    if (given("telefono")) in.Phone = n.Phone;
    if (given("lingua")) in.Locale = n.Locale;
    if (given("note")) in.Notes = n.Notes;
    if (given("etichette")) in.Tags = n.Tags;
    // An explicit no removes the stored consent. A yes adds a record only where none exists, so an
    // earlier consent keeps its original date, source and text version. A blank cell changes
    // nothing.
    if (r.consent) {
      if (!*r.consent) {
        in.MarketingConsent.reset();
      } else if (!in.MarketingConsent) {
        in.MarketingConsent = consentRecord(r);
      }
    }
    return in;
  }

  store::Customer create(const row& r) {
    auto in = r.customer;
    in.MarketingConsent = newConsent(r);
    auto c = customers_->Create(ctx_, p_, ip_, es_.ID(), in, true);
    // Remembered only under a non-empty key; otherwise unrelated rows without that value would all
    // share one customer.
    if (const auto& key = matchKey(r); !key.empty()) created_.emplace_back(key, c.ID);
    return c;
  }

  rowResult customerRow(const row& r) {
    rowResult res;
    auto match = findCustomer(r, res.warnings);
    if (!match) {
      create(r);
      res.what = outcome::create;
      return res;
    }
    // The match is left untouched and the row counts as skipped, though its warnings are still
    // reported.
    if (!opts_.UpdateExisting) return res;
    auto after = customers_->Update(ctx_, p_, ip_, es_.ID(), match->ID, std::nullopt, merge(*match, r));
    // The version tells whether the update changed anything: a row equal to the stored customer
    // leaves it as it was and counts as a skip.
    res.what = after.Version != match->Version ? outcome::update : outcome::skip;
    return res;
  }

  // Finds the holder of a pass: first among the customers created by earlier rows, then in the
  // store, and last by creating one. Two rows with the same new email thus give two passes to one
  // customer. An empty result means that creation is switched off.
  std::optional<std::string> passCustomer(const row& r, std::vector<Issue>& warnings) {
    if (const auto& key = matchKey(r); !key.empty()) {
      if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    if (auto match = findCustomer(r, warnings)) return match->ID;
    // An option left unset allows the creation; only an explicit false forbids it.
    if (opts_.CreateMissingCustomers && !*opts_.CreateMissingCustomers) return std::nullopt;
    return create(r).ID;
  }

  // Resolves spot and pack from the catalogue before touching any customer, so a wrong label is
  // refused before anything is written. A customer created here and the pass stand or fall
  // together, because both are in the row's savepoint.
  rowResult passRow(const row& r) {
    rowResult res;
    auto refuse = [&](std::string column, std::string code, std::string message) {
      res.issue = Issue{r.line, std::move(column), std::move(code), std::move(message)};
      return res;
    };
    auto spots = spots_.equal_range(LabelKey(r.spotLabel));
    const auto nspots = std::distance(spots.first, spots.second);
    if (nspots == 0) return refuse("posto", "unknown_spot", "Posto inesistente o disattivato.");
    if (nspots > 1) return refuse("posto", "ambiguous_spot", "Più posti attivi hanno questa etichetta.");
    const auto spot = spots.first->second;

    // The pack in the row wins over the one in the options, which serves as the default for rows
    // with a blank cell.
    std::string pack = opts_.PackID;
    if (!r.packRef.empty()) {
      auto it = packs_.find(customer::Fold(r.packRef));
      if (it == packs_.end()) return refuse("pacchetto", "unknown_pack", "Pacchetto inesistente o disattivato.");
      if (it->second.size() > 1) return refuse("pacchetto", "unknown_pack", "Più pacchetti hanno questo nome: usa il codice.");
      pack = it->second.front();
    }
    if (pack.empty()) return refuse("pacchetto", "required", "Indica il pacchetto nella colonna o nelle opzioni.");
    if (approval_.contains(pack)) {
      return refuse("pacchetto", "pack_requires_approval",
                    "Il pacchetto richiede l'approvazione del gestore: crea questi abbonamenti dal pannello.");
    }
    auto holder = passCustomer(r, res.warnings);
    if (!holder) return refuse(keyColumn(), "customer_not_found", "Cliente non trovato e creazione disattivata.");
    const bool exists = errors::Prefixed(
        "importer", [&] { return store::ImportSeasonPassExists(ctx_, *q_, es_, *holder, opts_.SeasonID, spot); });
    // The same holder, season and spot already have a pass, so importing the file again skips the
    // row instead of creating a second one.
    if (exists) return res;
    PassInput in;
    in.CustomerID = *holder;
    in.SeasonID = opts_.SeasonID;
    in.SpotID = spot;
    in.PackID = pack;
    in.StartsOn = r.startsOn;
    in.EndsOn = r.endsOn;
    in.Slots = r.slots;
    in.NotesInternal = r.passNotes;
    passes_->Create(ctx_, p_, ip_, es_.ID(), in);
    res.what = outcome::create;
    return res;
  }

  // Reads the active spots and packs once for the whole run; the rows then work on these maps and
  // do not query the catalogue again.
  void loadCatalog(store::Tx& tx) {
    errors::Prefixed("importer", [&] {
      for (const auto& s : store::ImportActiveSpots(ctx_, tx, es_)) spots_.emplace(LabelKey(s.Label), s.ID);
      for (const auto& p : store::ImportActivePacks(ctx_, tx, es_)) {
        if (p.RequiresApproval) approval_.insert(p.ID);
        // The set removes repeats within one pack. If its code and two of its names fold to the
        // same key, its id is listed once, so more than one id under a key means different packs.
        std::set<std::string> keys{customer::Fold(p.Code)};
        for (const auto& [lang, name] : p.Name) keys.insert(customer::Fold(name));
        keys.erase("");
        for (const auto& k : keys) packs_[k].push_back(p.ID);
      }
    });
  }

  const Service& s_;
  // The run's own creations answer no repeated request: the import does.
  const Context ctx_;
  const auth::Principal* p_;
  std::string_view ip_;
  const store::EstablishmentScope& es_;
  std::string_view kind_;
  const table& t_;
  const Options& opts_;
  Report& report_;
  // One instant for the whole run, so the consents without a date of their own all get the same
  // one.
  const Instant now_;

  // Null between rows; findCustomer and passRow may use it only from inside the nested
  // transaction.
  store::Querier* q_ = nullptr;  // the current row's savepoint
  std::shared_ptr<const CustomerWriter> customers_;
  std::shared_ptr<const PassWriter> passes_;
  std::multimap<std::string, std::string> spots_;             // label key -> spot ids
  std::map<std::string, std::vector<std::string>> packs_;     // reference key -> pack ids
  std::set<std::string> approval_;
  std::map<std::string, std::string> known_;                  // match key -> customer created by an earlier row
  std::vector<std::pair<std::string, std::string>> created_;  // by the current row
};

// Decodes and validates the stored file without writing anything. Preview and apply both start
// here, so they judge the same rows by the same rules. Valid and Invalid together cover every data
// row.
Service::prepared Service::prepare(const store::ImportJob& job) const {
  if (!job.Content) throw errContentGone();
  prepared out;
  try {
    out.t = decodeCSV(job.Kind, *job.Content);
  } catch (const decodeError& e) {
    throw InvalidError(e.Code(), e.Message());
  }
  out.report = fileReport(out.t);
  out.rows = validateRows(job.Kind, out.t, deps_.Clock->Now(), out.report);
  out.report.Valid = static_cast<int>(out.rows.size());
  return out;
}

void Service::execute(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view ip,
                      const store::ImportJob& job, const store::EstablishmentScope& es, const Options& opts,
                      const prepared& pre, Report& report) const {
  executor x(*this, ctx, p, ip, es, job.Kind, pre.t, opts, report, deps_.Clock->Now());
  x.run(tx, pre.rows);
  // Validation found some refusals before the run found the others: one list in row order.
  std::stable_sort(report.Errors.begin(), report.Errors.end(),
                   [](const Issue& a, const Issue& b) { return a.Row < b.Row; });
}

// The preview really performs the writes, so it also meets the refusals that only the store and
// the writers can raise, and then throws to undo them. The report lives outside the transaction
// and keeps its counts.
Report Service::run(const Context& ctx, const auth::Principal* p, std::string_view ip, const store::ImportJob& job,
                    const store::EstablishmentScope& es, const Options& opts) const {
  auto pre = prepare(job);
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      execute(ctx, tx, p, ip, job, es, opts, pre, pre.report);
      throw errDryRun;
    });
  } catch (...) {
    if (!errors::Is(std::current_exception(), errDryRun)) throw;
  }
  return std::move(pre.report);
}

// All or nothing: a single refused row, in validation or in the run, stops the import with the
// report attached to the error.
Report Service::runApply(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         const store::ImportJob& job, const store::EstablishmentScope& es, const Options& opts,
                         const std::function<void(store::Tx&, const Report&)>& finish) const {
  auto pre = prepare(job);
  auto& report = pre.report;
  // Checked before opening a transaction, since the run could not be committed anyway.
  if (report.Invalid > 0) {
    throw InvalidError("invalid_rows", "Il file contiene righe non valide: correggile e ripeti l'anteprima.", report);
  }
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      execute(ctx, tx, p, ip, job, es, opts, pre, report);
      if (report.Invalid > 0) throw errRowsRefused;
      report.Created = report.ToCreate;
      report.Updated = report.ToUpdate;
      report.Skipped = report.ToSkip;
      // Called inside the transaction, so what it writes through tx is committed together with the
      // rows, and an exception from it undoes them too.
      finish(tx, report);
    });
  } catch (...) {
    if (!errors::Is(std::current_exception(), errRowsRefused)) throw;
    // Nothing was saved, so the counts of things done are cleared; the planned counts and the
    // errors stay in the report.
    report.Created.reset();
    report.Updated.reset();
    report.Skipped.reset();
    throw InvalidError("rows_refused", "Alcune righe non possono essere importate: nessuna modifica è stata salvata.",
                       report);
  }
  return std::move(report);
}

}  // namespace velmora::importer
