// The demonstration operations. Deterministic: every choice follows from the loop index and the
// stored order of maps and spots.
#include "domain/setup/demo_ops.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/availability/availability.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/validate.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/mapping.h"
#include "store/seasons.h"
#include "store/setup.h"

namespace velmora::setup {
namespace {

using nlohmann::json;

// vat() writes this rate wherever the settings, a pack or an extra has none or zero; a nonzero
// rate already stored is left as it is.
constexpr std::int64_t kDefaultVAT = 2200;
constexpr std::string_view kEmailDomain = "example.com";

// The loop of 40 customers walks both name lists by index. Each of these 20 first names comes up
// twice and each of the 40 last names once, so no full name repeats.
const std::vector<std::string> kFirstNames{"Giulia", "Marco",  "Chiara",  "Luca",  "Francesca", "Andrea", "Sara",
                                           "Matteo", "Elena",  "Davide",  "Anna",  "Simone",    "Laura",  "Paolo",
                                           "Marta",  "Nicolò", "Silvia",  "Pietro", "Irene",    "Tommaso"};
const std::vector<std::string> kLastNames{
    "Rossi",    "Bianchi",  "Ferrari",  "Esposito", "Romano",   "Colombo",   "Ricci",     "Marino",
    "Greco",    "Bruno",    "Gallo",    "Conti",    "De Luca",  "Mancini",   "Costa",     "Giordano",
    "Rizzo",    "Lombardi", "Moretti",  "Barbieri", "Fontana",  "Santoro",   "Mariani",   "Rinaldi",
    "Caruso",   "Ferrara",  "Galli",    "Martini",  "Leone",    "Longo",     "Gentile",   "Martinelli",
    "Vitale",   "D'Amico",  "Serra",    "Coppola",  "De Santis", "Fabbri",   "Bellini",   "Lo Russo"};
// Picked by index modulo 10, so 40 customers come out as 28 "it" and 4 each of "en", "de" and
// "fr".
const std::vector<std::string> kLocales{"it", "it", "it", "it", "en", "it", "de", "it", "fr", "it"};
const std::vector<std::vector<std::string>> kTagSets{
    {"demo"}, {"demo", "abituale"}, {"demo"}, {"demo", "famiglia"}, {"demo"}};

// Tells a port whose use case is absent from a real failure. Callers note the first kind in
// Skipped or stop the step quietly, and let the second end the run.
bool IsNotImplemented(const std::exception_ptr& e) { return errors::Is(e, configerr::ErrNotImplemented); }

// Builds the local part of an email address. Whatever is not an ASCII letter is dropped, spaces,
// apostrophes and the bytes of accented letters included: "De Luca" gives "deluca", "D'Amico"
// gives "damico" and "Nicolò" gives "nicol".
std::string AsciiLower(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
    else if (c >= 'a' && c <= 'z') out.push_back(c);
  }
  return out;
}

// The little that later steps need from a created booking: cash() reads the total and status,
// lifecycle() the status and start date.
struct demoBooking {
  std::string id;
  money::Cents total = 0;
  std::string status;
  calendar::Date starts;
};

// What prepare() reads once and the later steps share: the season, the booking window, the pack
// and the spots to book. The occupied calendar starts empty and holds what this run has booked,
// not bookings already in the store.
struct demoWorld {
  store::EstablishmentScope es;
  store::Season season;
  // The window for daily bookings, both ends included: it starts today or on the opening day if
  // that is later, and spans at most 30 days, cut at the season's close. It is empty, with to
  // before from, once the season has ended.
  calendar::Date from, to, today;
  store::Pack base;
  std::optional<store::Extra> extraSunbed;
  std::vector<store::Spot> passSpots, dailySpots;
  // Dates taken per spot id. Whole days are tracked, so a half-day booking also keeps its spot
  // from being chosen again for that date.
  std::map<std::string, std::set<calendar::Date>> occupied;

  // Both ends count, so a == b tests a single day. A spot with no entry has not been booked in
  // this run.
  bool free(const std::string& spot, calendar::Date a, calendar::Date b) const {
    auto it = occupied.find(spot);
    if (it == occupied.end()) return true;
    for (auto d = a; !d.After(b); d = d.AddDays(1))
      if (it->second.contains(d)) return false;
    return true;
  }
  void occupy(const std::string& spot, calendar::Date a, calendar::Date b) {
    auto& days = occupied[spot];
    for (auto d = a; !d.After(b); d = d.AddDays(1)) days.insert(d);
  }
  // Tries every daily spot once, starting at a place that moves 11 steps per booking index, and
  // returns the first one free for the whole range. With 100 spots, i = 3 starts at index 33 and
  // wraps round through 99 to 32. The pointer goes into dailySpots, so that vector must not change
  // while it is held; nullptr means that no spot fits.
  const store::Spot* freeSpot(int i, calendar::Date a, calendar::Date b) const {
    const auto m = static_cast<int>(dailySpots.size());
    for (int j = 0; j < m; ++j) {
      const auto& s = dailySpots[static_cast<std::size_t>((11 * i + j) % m)];
      if (free(s.ID, a, b)) return &s;
    }
    return nullptr;
  }
};

// Runs one seeding from start to end and is then discarded. prepare() fills w_, customers() fills
// customers_, and passes() and bookings() create records through create() and mark their spots as
// occupied. releases(), cash() and lifecycle() then act on those records, so the order in run()
// matters. Bookings each commit in their own transaction, so a failure midway leaves earlier
// records in place, and the counts in res_ tell how far the run came.
class seeder {
 public:
  seeder(const Service& svc, const Context& ctx, std::string_view establishment, const DemoOperations& ops)
      : svc_(svc), ctx_(ctx), establishment_(establishment), ops_(ops) {}

  DemoOperationsResult run() {
    // These three are the minimum for a run. The other ports are tested by the step that uses
    // them, and a missing one leaves out just its own part.
    if (!ops_.Actor || !ops_.Customers || !ops_.Bookings)
      throw errors::WithDetail(configerr::ErrConfigValidation,
                               "setup: demo operations need an actor, customers and bookings");
    // Taken before anything is written, so that close() has a starting instant that precedes the
    // events of this run.
    const auto started = svc_.deps().Clock->Now();
    bool done = false;
    errors::Prefixed("setup: demo operations",
                     [&] { store::RunInTx(ctx_, *svc_.deps().DB, [&](store::Tx& tx) { done = prepare(tx); }); });
    // The establishment already had customers, so nothing more is seeded. Applied stays false, yet
    // VATUpdated can be nonzero because the rates are filled in before that check.
    if (done) return res_;
    guarded("setup: demo customers", [&] { customers(); });
    // No customers means that their port is not implemented. Every later step needs a customer id,
    // and customerAt() would divide by zero on an empty list.
    if (customers_.empty()) return res_;
    res_.Applied = true;
    guarded("", [&] {
      passes();
      bookings();
      releases();
      cash();
      lifecycle();
    });
    // Comes last because it needs the ids of all records made above. If an earlier step throws, it
    // is not reached and the events stay pending.
    guarded("setup: demo operations", [&] { close(started); });
    return res_;
  }

 private:
  // A failure from here on carries the result reached so far.
  void guarded(std::string_view prefix, const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      auto e = std::current_exception();
      // The steps that create bookings or move money prefix their own errors, so the prefix is
      // optional here and the cause can pass on unchanged.
      if (!prefix.empty()) e = std::make_exception_ptr(errors::Prefix(prefix, e));
      throw DemoOperationsError(res_, e);
    }
  }

  Instant now() const { return svc_.deps().Clock->Now(); }

  // Returns true when there is nothing left to seed. It runs in one transaction, so a missing
  // season, pack or map also undoes the rate changes made by vat(). Its errors are thrown outside
  // guarded() and so do not carry a result.
  bool prepare(store::Tx& tx) {
    w_.es = store::SystemEstablishmentScope(ctx_, tx, establishment_);
    vat(tx);
    if (store::SetupCount(ctx_, tx, w_.es, "customers", "c") > 0) return true;
    auto est = store::GetEstablishment(ctx_, tx, w_.es);
    w_.today = svc_.today(est);
    errors::Prefixed("demo season (run SeedDemo first)", [&] {
      // The season of the current year comes first. If there is none, the year given by
      // DefaultSeasonYear is tried, and failing that too ends the run with the hint to run
      // SeedDemo.
      if (auto current = store::IfFound([&] { return store::GetSeasonByYear(ctx_, tx, w_.es, w_.today.Year()); })) {
        w_.season = std::move(*current);
      } else {
        w_.season = store::GetSeasonByYear(ctx_, tx, w_.es, DefaultSeasonYear(w_.today));
      }
    });
    w_.from = w_.today.Before(w_.season.OpensOn) ? w_.season.OpensOn : w_.today;
    // Day 0 plus 29 makes 30 days with both ends counted.
    w_.to = w_.from.AddDays(29);
    if (w_.season.ClosesOn.Before(w_.to)) w_.to = w_.season.ClosesOn;
    catalog(tx);
    return false;
  }

  // Safe to repeat: a row with a rate is skipped, so a second run changes nothing and adds nothing
  // to VATUpdated. Each write is conditional on the version that was read, and a lost race throws,
  // which abandons the whole transaction.
  void vat(store::Tx& tx) {
    auto est = store::GetEstablishment(ctx_, tx, w_.es);
    auto settings = establishment::ParseSettings(est.Settings, est.Currency);
    if (settings.Pricing.DefaultVATRateBP == 0) {
      settings.Pricing.DefaultVATRateBP = kDefaultVAT;
      // The changed copy carries the new version while est keeps the one that was read, which the
      // conditional update compares against.
      auto row = est;
      row.Settings = establishment::SettingsJSON(settings);
      row.Version = est.Version + 1;
      row.UpdatedAt = now();
      if (!store::UpdateEstablishmentIfVersion(ctx_, tx, w_.es, row, est.Version))
        throw errors::WithDetail(configerr::ErrConfigConflict, "establishment changed during the demo seed");
      ++res_.VATUpdated;
    }
    for (auto p : store::ListAllPacks(ctx_, tx, w_.es)) {
      // An unset rate and a rate of zero are treated alike, so a pack deliberately stored at zero
      // is changed too.
      if (p.VATRateBP.value_or(0) != 0) continue;
      const auto expected = p.Version;
      p.VATRateBP = kDefaultVAT;
      p.Version = expected + 1;
      p.UpdatedAt = now();
      if (!store::UpdatePack(ctx_, tx, w_.es, p, expected))
        throw errors::WithDetail(configerr::ErrConfigConflict, "pack changed during the demo seed");
      ++res_.VATUpdated;
    }
    for (auto e : store::ListAllExtras(ctx_, tx, w_.es)) {
      if (e.VATRateBP.value_or(0) != 0) continue;
      const auto expected = e.Version;
      e.VATRateBP = kDefaultVAT;
      e.Version = expected + 1;
      e.UpdatedAt = now();
      if (!store::UpdateExtra(ctx_, tx, w_.es, e, expected))
        throw errors::WithDetail(configerr::ErrConfigConflict, "extra changed during the demo seed");
      ++res_.VATUpdated;
    }
  }

  // Collects what the bookings refer to. The "base" pack is required, while "extra_sunbed" is
  // optional and merely leaves bookings without extras when absent.
  void catalog(store::Tx& tx) {
    std::optional<store::Pack> base;
    for (auto& p : store::ListAllPacks(ctx_, tx, w_.es))
      if (p.Code == "base") base = std::move(p);
    for (auto& e : store::ListAllExtras(ctx_, tx, w_.es))
      if (e.Code == "extra_sunbed") w_.extraSunbed = std::move(e);
    if (!base) throw errors::WithDetail(configerr::ErrConfigNotFound, "demo pack \"base\" (run SeedDemo first)");
    w_.base = std::move(*base);
    for (const auto& m : store::ListMaps(ctx_, tx, w_.es, 100, "").Items) {
      for (auto& s : store::ListMapSpots(ctx_, tx, w_.es, m.ID)) {
        if (!s.Active || s.Kind != "umbrella") continue;
        // Rows A and B are kept for season passes and the remaining umbrellas for daily bookings,
        // so the two kinds never compete for a spot.
        if (s.RowLabel == "A" || s.RowLabel == "B")
          w_.passSpots.push_back(std::move(s));
        else
          w_.dailySpots.push_back(std::move(s));
      }
    }
    // passes() indexes the first 25 pass spots without a bounds check, so this minimum must stay
    // in step with its loop.
    if (w_.passSpots.size() < 25 || w_.dailySpots.empty())
      throw errors::WithDetail(configerr::ErrConfigNotFound,
                               "demo map without enough umbrellas (classic template expected)");
  }

  // Creates all 40 customers in one transaction and publishes them to customers_ after it has
  // succeeded, so later steps never see a partial list.
  void customers() {
    std::vector<store::Customer> made;
    try {
      store::RunInTx(ctx_, *svc_.deps().DB, [&](store::Tx& tx) {
        // Starting from empty keeps the list right should the transaction body run more than once.
        made.clear();
        for (std::size_t i = 0; i < 40; ++i) {
          customer::Input in;
          in.FirstName = kFirstNames[i % kFirstNames.size()];
          in.LastName = kLastNames[i % kLastNames.size()];
          in.Email = fmt::format("{}.{}.{:02}@{}", AsciiLower(in.FirstName), AsciiLower(in.LastName), i + 1,
                                 kEmailDomain);
          in.Phone = fmt::format("+39000000{:04}", i + 1);
          in.Locale = kLocales[i % kLocales.size()];
          in.Tags = kTagSets[i % kTagSets.size()];
          if (i % 6 == 0) in.Notes = "Cliente dimostrativo: preferisce le file centrali";
          made.push_back(ops_.Customers(ctx_, tx, ops_.Actor, w_.es, "", in));
        }
      });
    } catch (...) {
      if (!IsNotImplemented(std::current_exception())) throw;
      res_.Skipped.emplace_back("customers: not implemented");
      return;
    }
    customers_ = std::move(made);
    res_.Customers = static_cast<std::int64_t>(customers_.size());
  }

  // Wraps round, so any index is valid as long as customers_ is not empty, which run() makes sure
  // of before the booking steps. With 40 customers, index 45 is customer 5.
  const std::string& customerAt(std::size_t k) const { return customers_[k % customers_.size()].ID; }

  // nullopt: refused and counted, or the port is missing its use case (then `unimplemented`).
  std::optional<booking::Detail> create(booking::CreateInput in, bool& unimplemented) {
    unimplemented = false;
    std::optional<booking::Detail> out;
    try {
      store::RunInTx(ctx_, *svc_.deps().DB,
                     [&](store::Tx& tx) { out = ops_.Bookings(ctx_, tx, ops_.Actor, w_.es, std::move(in)); });
    } catch (...) {
      auto e = std::current_exception();
      if (IsNotImplemented(e)) {
        unimplemented = true;
        return std::nullopt;
      }
      // Refusals that can be expected when sample data meets existing rules and bookings: they are
      // counted and the caller goes on with the next one. An error outside this list is rethrown
      // and ends the run.
      if (errors::As<availability::ConflictError>(e) || errors::Is(e, availability::ErrSpotUnavailable) ||
          errors::Is(e, availability::ErrPoolExhausted) || errors::Is(e, availability::ErrOnlineQuotaExceeded) ||
          errors::Is(e, configerr::ErrConfigValidation) || errors::Is(e, configerr::ErrConfigConflict)) {
        ++res_.Conflicts;
        if (svc_.deps().Log) svc_.deps().Log->Debug("demo booking skipped", {{"error", errors::Text(e)}});
        return std::nullopt;
      }
      throw;
    }
    return out;
  }

  // The common shape of each demo booking: one confirmed full-day line for one unit of the base
  // pack. Callers then override what differs, such as the formula, slots or status.
  booking::CreateInput input(const std::string& customer, calendar::Date a, calendar::Date b,
                             const std::string& spot) const {
    booking::CreateInput in;
    in.CustomerID = customer;
    in.Channel = "desk";
    in.StartsOn = a;
    in.EndsOn = b;
    in.Slots = calendar::Slots("FULL");
    in.Formula = "day";
    booking::LineInput line;
    line.PackID = w_.base.ID;
    line.SpotID = spot;
    line.Quantity = 1;
    in.Lines = {line};
    in.Status = "confirmed";
    in.Force = true;
    return in;
  }

  // Copies the status and total that the port answered, not those that were asked for, so later
  // steps follow what was really stored.
  static demoBooking kept(const booking::Detail& d) {
    return {d.Booking.ID, d.Booking.TotalAmount, std::string(d.Booking.Status), d.Booking.StartsOn};
  }

  // Sells up to 25 passes, each for the full season on its own spot in rows A and B. A refused
  // pass is left out and its spot is not used again.
  void passes() {
    for (std::size_t i = 0; i < 25; ++i) {
      const auto& spot = w_.passSpots[i];
      auto in = input(customerAt(i), w_.season.OpensOn, w_.season.ClosesOn, spot.ID);
      in.Formula = "season";
      in.NotesInternal = "Abbonamento dimostrativo";
      in.SeasonID = w_.season.ID;
      in.IsSeasonPass = true;
      in.AllocationKind = "season";
      bool unimplemented = false;
      std::optional<booking::Detail> d =
          errors::Prefixed("setup: demo season pass", [&] { return create(std::move(in), unimplemented); });
      if (unimplemented) {
        res_.Skipped.emplace_back("season passes: not implemented");
        // Without passes, releases() has nothing to loop over. bookings() still runs and finds out
        // by itself whether the port answers.
        passes_.clear();
        res_.SeasonPasses = 0;
        return;
      }
      if (!d) continue;
      passes_.push_back(kept(*d));
      // Pushed together with passes_ so that both share an index. A refusal breaks the match with
      // passSpots: if spot 0 is refused, passes_[0] sits on passSpots[1].
      passSpotOf_.push_back(spot.ID);
      w_.occupy(spot.ID, w_.season.OpensOn, w_.season.ClosesOn);
      ++res_.SeasonPasses;
    }
  }

  bool windowOpen() const { return !w_.to.Before(w_.from); }

  // Makes up to 70 bookings whose dates, length, slots, extras and status all come from the index
  // i through different moduli, which mixes the cases without randomness. An index that finds no
  // free spot is passed over without counting as a conflict.
  void bookings() {
    // A season that ended before today has no window to book in.
    if (!windowOpen()) return;
    const int days = static_cast<int>(w_.from.DaysUntil(w_.to));
    for (int i = 0; i < 70; ++i) {
      // Steps of 7 spread the start days over the window. For a 30-day window, i = 5 gives 35 % 30
      // = day 5 and no start day repeats until i = 30.
      auto a = w_.from.AddDays((7 * i) % (days + 1));
      // Adds 0 to 4 days, so a stay covers 1 to 5 dates before it is cut at the window's end.
      auto b = a.AddDays(i % 5);
      if (w_.to.Before(b)) b = w_.to;
      const auto* spot = w_.freeSpot(i, a, b);
      if (!spot) continue;
      // The shift of 25 begins with customers who were not offered a pass: i = 0 takes customer
      // 25, and i = 15 wraps to customer 0.
      auto in = input(customerAt(static_cast<std::size_t>(i + 25)), a, b, spot->ID);
      if (a.Before(b)) {
        // Half days are considered just for single dates. i = 10 has 10 % 5 = 0 and 10 % 7 = 3, so
        // it books one morning; i = 25 has 25 % 7 = 4 and books one afternoon.
        in.Formula = "multi_day";
      } else if (i % 7 == 3) {
        in.Slots = calendar::Slots("AM");
        in.Formula = "half_day";
      } else if (i % 7 == 4) {
        in.Slots = calendar::Slots("PM");
        in.Formula = "half_day";
      }
      if (i % 4 == 0 && w_.extraSunbed) in.Lines[0].Extras = {{w_.extraSunbed->ID, 1}};
      if (i % 10 == 5) {
        in.Status = "held";
        in.HoldTTL = std::chrono::hours(2);
      } else if (i % 10 == 9) {
        in.Status = "draft";
      }
      // Worked out before the input is moved into create(). A draft does not occupy its spot, so a
      // later booking may choose the same spot and dates.
      const bool draft = i % 10 == 9;
      bool unimplemented = false;
      std::optional<booking::Detail> d =
          errors::Prefixed("setup: demo booking", [&] { return create(std::move(in), unimplemented); });
      if (unimplemented) {
        res_.Skipped.emplace_back("bookings: not implemented");
        return;
      }
      if (!d) continue;
      bookings_.push_back(kept(*d));
      if (!draft) w_.occupy(spot->ID, a, b);
      ++res_.Bookings;
    }
  }

  // Gives back a few days of the first five passes and sells one of those days again for the first
  // two. The release has to precede the resale, since the pass holds the spot until then.
  void releases() {
    if (!ops_.ReleaseDays) {
      res_.Skipped.emplace_back("season releases: no port");
      return;
    }
    if (!windowOpen()) return;
    std::vector<calendar::Date> days;
    auto first = w_.from.AddDays(2);
    // A window shorter than three days has no third day, so the release starts at its beginning.
    // Counting from day 0, a window 0 to 29 releases days 2, 3 and 4; 0 to 2 releases day 2 alone;
    // 0 to 1 releases both. The list is therefore never empty, which days.front() relies on.
    if (w_.to.Before(first)) first = w_.from;
    for (auto d = first; days.size() < 3 && !w_.to.Before(d); d = d.AddDays(1)) days.push_back(d);
    for (std::size_t j = 0; j < 5 && j < passes_.size(); ++j) {
      try {
        ops_.ReleaseDays(ctx_, ops_.Actor, w_.es.ID(), passes_[j].id, days);
      } catch (...) {
        auto e = std::current_exception();
        if (IsNotImplemented(e)) {
          res_.Skipped.emplace_back("season releases: not implemented");
          return;
        }
        throw errors::Prefix("setup: demo release", e);
      }
      // Counts released days, not calls: five passes with three days each add 15.
      res_.Releases += static_cast<std::int64_t>(days.size());
      if (j >= 2) continue;
      auto in = input(customerAt(j + 7), days.front(), days.front(), passSpotOf_[j]);
      in.NotesInternal = "Rivendita di un giorno rilasciato dall'abbonato";
      bool unimplemented = false;
      std::optional<booking::Detail> d =
          errors::Prefixed("setup: demo resale", [&] { return create(std::move(in), unimplemented); });
      if (!d) continue;
      // Resales are kept apart from bookings_, so cash() and lifecycle() do not touch them;
      // close() still needs their ids.
      resales_.push_back(d->Booking.ID);
      ++res_.Resales;
    }
  }

  // Counts the session after the port has returned, so a failed opening is not included.
  std::string open(money::Cents opening) {
    auto id = ops_.OpenCash(ctx_, ops_.Actor, w_.es.ID(), opening);
    ++res_.CashSessions;
    return id;
  }

  void pay(const demoBooking& b, money::Cents amount, const std::string& method, const std::string& session) {
    errors::Prefixed("setup: demo payment", [&] {
      ops_.RecordPayment(ctx_, ops_.Actor, w_.es.ID(), DemoPayment{b.id, amount, method, session});
    });
    ++res_.Payments;
  }

  // Plays two cash sessions: the first takes half of the payable bookings and is closed with a
  // small shortage, the second takes up to six more and is left open. The three ports are used
  // together, so one missing port skips the whole step.
  void cash() {
    if (!ops_.OpenCash || !ops_.RecordPayment || !ops_.CloseCash) {
      res_.Skipped.emplace_back("cash and payments: no port");
      return;
    }
    std::vector<demoBooking> due;
    for (const auto& b : bookings_)
      if (b.status == "confirmed" && b.total > 0) due.push_back(b);
    // With 45 payable bookings, h is 22: indexes 0 to 21 go to the first session and 22 to 27 to
    // the second. p - h cannot wrap below zero because h is at most p.
    const std::size_t p = due.size(), h = p / 2;
    std::string first;
    try {
      first = open(10000);
    } catch (...) {
      auto e = std::current_exception();
      // The first opening decides for the whole step. Once it has succeeded, a "not implemented"
      // from a later cash call is an error and ends the run.
      if (IsNotImplemented(e)) {
        res_.Skipped.emplace_back("cash and payments: not implemented");
        return;
      }
      throw errors::Prefix("setup: demo open cash", e);
    }
    // The count begins with the opening float, as those coins are in the drawer too.
    MethodTotals counted{{"cash", 10000}};
    for (std::size_t k = 0; k < h; ++k) {
      const std::string method = k % 3 == 1 ? "card" : "cash";
      auto amount = due[k].total;
      // Every fourth booking is paid in part, at 30 percent rounded down: 5000 becomes 1500. The
      // lower limit of 1 keeps a tiny total from giving a zero payment.
      if (k % 4 == 2) amount = std::max<money::Cents>(1, amount * 3 / 10);
      pay(due[k], amount, method, first);
      counted[method] += amount;
    }
    counted["cash"] -= 200;  // the drawer is counted 2.00 short
    errors::Prefixed("setup: demo close cash", [&] { ops_.CloseCash(ctx_, ops_.Actor, w_.es.ID(), first, counted); });
    std::string second = errors::Prefixed("setup: demo open cash", [&] { return open(15000); });
    for (std::size_t k = 0; k < 6 && k < p - h; ++k) pay(due[h + k], due[h + k].total, k % 2 ? "card" : "cash", second);
  }

  // Cancels some confirmed bookings and checks in those that start today. It follows cash(), so a
  // cancelled booking may already have been paid.
  void lifecycle() {
    bool cancelPort = static_cast<bool>(ops_.CancelBooking);
    bool checkInPort = static_cast<bool>(ops_.CheckIn);
    for (std::size_t i = 0; i < bookings_.size(); ++i) {
      const auto& b = bookings_[i];
      if (b.status != "confirmed") continue;
      // Positions 7, 20, 33 and so on in bookings_, refused bookings not counted. Without a cancel
      // port such a booking falls through to the check-in test.
      if (i % 13 == 7 && cancelPort) {
        try {
          ops_.CancelBooking(ctx_, ops_.Actor, w_.es.ID(), b.id, "Cambio programma (demo)");
          ++res_.Cancelled;
        } catch (...) {
          auto e = std::current_exception();
          if (!IsNotImplemented(e)) throw errors::Prefix("setup: demo cancel", e);
          res_.Skipped.emplace_back("cancellations: not implemented");
          // Stops further calls after the first "not implemented", so the note is added once and
          // not per booking.
          cancelPort = false;
        }
      } else if (b.starts == w_.today && checkInPort) {
        try {
          ops_.CheckIn(ctx_, ops_.Actor, w_.es.ID(), b.id);
          ++res_.CheckedIn;
        } catch (...) {
          auto e = std::current_exception();
          if (!IsNotImplemented(e)) throw errors::Prefix("setup: demo check-in", e);
          res_.Skipped.emplace_back("check-in: not implemented");
          checkInPort = false;
        }
      }
    }
    if (!cancelPort && res_.Cancelled == 0) res_.Skipped.emplace_back("cancellations: no port");
  }

  // Marks as dispatched only the pending events that name one of the demo's own records, so
  // events of real activity committed meanwhile still reach their sinks.
  void close(Instant started) {
    std::set<std::string> ours;
    for (const auto& c : customers_) ours.insert(c.ID);
    for (const auto& b : passes_) ours.insert(b.id);
    for (const auto& b : bookings_) ours.insert(b.id);
    for (const auto& id : resales_) ours.insert(id);
    // The marking and the audit entry share a transaction, so neither is stored without the other.
    store::RunInTx(ctx_, *svc_.deps().DB, [&](store::Tx& tx) {
      errors::Prefixed("mark demo events dispatched",
                       [&] { store::SetupMarkDemoEventsDispatched(ctx_, tx, w_.es, started, ours, now()); });
      svc_.deps().Audit->Record(ctx_, tx,
                                audit::Entry{w_.es.ID(), audit::SystemActor(), "seed.demo_operations",
                                             "establishment", w_.es.ID(),
                                             json{{"customers", res_.Customers},
                                                  {"season_passes", res_.SeasonPasses},
                                                  {"bookings", res_.Bookings},
                                                  {"releases", res_.Releases},
                                                  {"payments", res_.Payments},
                                                  {"cash_sessions", res_.CashSessions}}});
    });
  }

  // Borrowed, as are the context, establishment name and ports below: the caller's objects must
  // outlive the seeder, which holds because it is built and run in a single expression.
  const Service& svc_;
  const Context& ctx_;
  std::string_view establishment_;
  const DemoOperations& ops_;
  DemoOperationsResult res_;
  demoWorld w_;
  std::vector<store::Customer> customers_;
  std::vector<demoBooking> passes_, bookings_;
  std::vector<std::string> passSpotOf_, resales_;
};

}  // namespace

// Copies the configured ports and sets the actor of this call. With none configured the functions
// stay empty, and SeedDemoOperations then rejects them with a validation error.
DemoOperations Service::DemoPorts(const auth::Principal* actor) const {
  DemoOperations out;
  if (demoPorts_) out = *demoPorts_;
  out.Actor = actor;
  return out;
}

DemoOperationsResult Service::SeedDemoOperations(const Context& ctx, std::string_view establishment,
                                                 const DemoOperations& ops) const {
  return seeder(*this, ctx, establishment, ops).run();
}

}  // namespace velmora::setup
