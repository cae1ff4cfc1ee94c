/*
 * Turns the text cells of a decoded file into typed rows and gathers every problem as an issue
 * that names its line and column. validateRows passes each record through parseRow, adds the
 * checks between rows, and hands on only the rows without issues, while the report gets the
 * others. The date, boolean and slot parsers return a flag instead of throwing, so one bad cell
 * does not hide the problems in the next. Nothing here reads the store; rowIssue serves the later
 * run, turning its exceptions into issues of the same shape.
 */
#include "domain/importer/rows.h"

#include <charconv>
#include <map>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/availability/availability.h"
#include "domain/booking/status.h"
#include "domain/configerr/configerr.h"
#include "domain/customer/service.h"
#include "domain/policy/validate.h"
#include "domain/pricing/types.h"

namespace velmora::importer {

namespace {

constexpr char kBadDate[] = "Data non valida: usa AAAA-MM-GG o GG/MM/AAAA.";
constexpr char kMax100[] = "Al massimo 100 caratteri.";

// Compares whole words, not prefixes; the caller must fold the text first.
bool Word(std::string_view folded, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (folded == w) return true;
  }
  return false;
}

// Reads a number of min..max digits at s[i..]; advances i.
std::optional<int> Digits(std::string_view s, std::size_t& i, int min, int max) {
  // Works on a copy of the position, so i stays where it was when there are too few digits. It
  // stops at max even if more digits follow: with max 2, "2024" yields 20 and the caller then
  // fails on the separator or the leftover text.
  std::size_t j = i;
  while (j < s.size() && j - i < static_cast<std::size_t>(max) && s[j] >= '0' && s[j] <= '9') ++j;
  if (j - i < static_cast<std::size_t>(min)) return std::nullopt;
  int v = 0;
  std::from_chars(s.data() + i, s.data() + j, v);
  i = j;
  return v;
}

struct Form {
  char sep;
  bool year_first;
  int dm_min;      // digits of day and month: dm_min..2
  int year_digits; // 4 or 2
};

// Tries one form on the whole text. Spaces are not skipped, and anything left after the last
// number makes the form fail.
std::optional<calendar::Date> Read(std::string_view s, const Form& f) {
  std::size_t i = 0;
  int y = 0, m = 0, d = 0;
  auto sep = [&] {
    if (i < s.size() && s[i] == f.sep) {
      ++i;
      return true;
    }
    return false;
  };
  if (f.year_first) {
    auto yy = Digits(s, i, 4, 4);
    if (!yy || !sep()) return std::nullopt;
    auto mm = Digits(s, i, 2, 2);
    if (!mm || !sep()) return std::nullopt;
    auto dd = Digits(s, i, 2, 2);
    if (!dd) return std::nullopt;
    y = *yy, m = *mm, d = *dd;
  } else {
    auto dd = Digits(s, i, f.dm_min, 2);
    if (!dd || !sep()) return std::nullopt;
    auto mm = Digits(s, i, f.dm_min, 2);
    if (!mm || !sep()) return std::nullopt;
    auto yy = Digits(s, i, f.year_digits, f.year_digits);
    if (!yy) return std::nullopt;
    y = *yy, m = *mm, d = *dd;
    // Two-digit years turn at 69: "68" becomes 2068 and "69" becomes 1969.
    if (f.year_digits == 2) y += y >= 69 ? 1900 : 2000;
  }
  // The day has no upper limit here, as that depends on the month; an exception from FromYMD is
  // taken as "not a date" below.
  if (i != s.size() || m < 1 || m > 12 || d < 1) return std::nullopt;
  try {
    return calendar::Date::FromYMD(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Midnight in UTC, not in the local time of the establishment.
Instant Midnight(calendar::Date d) { return Instant(std::chrono::sys_days(std::chrono::days(d.UnixDays()))); }

void Add(std::vector<Issue>& out, int line, std::string column, std::string code, std::string message) {
  out.push_back(Issue{line, std::move(column), std::move(code), std::move(message)});
}

// Issues past the limit are dropped silently, so the lists can be shorter than the Invalid count,
// which is kept apart.
void Capped(std::vector<Issue>& list, Issue i) {
  if (list.size() < kMaxIssues) list.push_back(std::move(i));
}

// Translates a field name from a validation error into the file's column, so "customer.phone"
// gives "telefono". An unknown field gives an empty column, and the issue then concerns the row as
// a whole.
std::string FieldColumn(std::string_view field) {
  static const std::map<std::string, std::string, std::less<>> columns = {
      {"last_name", "cognome"},
      {"first_name", "nome"},
      {"email", "email"},
      {"phone", "telefono"},
      {"locale", "lingua"},
      {"notes", "note"},
      {"tags", "etichette"},
      {"marketing_consent", "consenso_marketing"},
      {"marketing_consent.given_at", "data_consenso"},
      {"marketing_consent.text_version", "versione_informativa"},
      {"spot_id", "posto"},
      {"pack_id", "pacchetto"},
      {"starts_on", "dal"},
      {"ends_on", "al"},
      {"slots", "fascia"},
  };
  if (field.starts_with("customer.")) field.remove_prefix(9);
  auto it = columns.find(field);
  return it == columns.end() ? std::string() : it->second;
}

}  // namespace

void Report::AddError(Issue i) { Capped(Errors, std::move(i)); }
void Report::AddWarning(Issue i) { Capped(Warnings, std::move(i)); }

// The first value is the answer, the second tells whether the word was understood. An unknown word
// gives false and false, so a caller that ignores the second would read it as a no.
std::pair<bool, bool> parseBool(std::string_view cell) {
  const auto f = customer::Fold(TrimSpace(cell));
  if (Word(f, {"1", "s", "x", "y", "si", "ja", "oui", "yes", "true", "vero"})) return {true, true};
  if (Word(f, {"0", "n", "no", "non", "nein", "false", "falso"})) return {false, true};
  return {false, false};
}

std::pair<std::string, bool> parseSlots(std::string_view cell) {
  const auto f = customer::Fold(TrimSpace(cell));
  if (Word(f, {"am", "mattina", "mattino"})) return {"AM", true};
  if (Word(f, {"pm", "pomeriggio"})) return {"PM", true};
  if (Word(f, {"full", "intera", "giornata", "giornata intera", "intera giornata", "tutto il giorno"})) return {"FULL", true};
  return {"", false};
}

// The first form that fits the whole cell wins, and the day comes before the month in all but the
// year-first one. "5/3/2024" fails the two-digit form and is read by the next as 5 March.
// Single-digit days and two-digit years are accepted only with slashes.
std::pair<calendar::Date, bool> parseDate(std::string_view cell) {
  static const Form forms[] = {
      {'-', true, 2, 4}, {'/', false, 2, 4}, {'/', false, 1, 4}, {'.', false, 2, 4},
      {'-', false, 2, 4}, {'/', false, 2, 2}, {'/', false, 1, 2},
  };
  for (const auto& f : forms) {
    if (auto d = Read(cell, f)) return {*d, true};
  }
  return {calendar::Date(), false};
}

namespace {

// A date cell: the day, or the message that refuses it.
std::pair<calendar::Date, std::string> readDay(std::string_view cell) {
  auto [day, ok] = parseDate(cell);
  if (!ok) return {{}, kBadDate};
  const auto& accepted = calendar::kAcceptedDays;
  if (!accepted.Contains(day)) return {{}, "Data fuori dall'intervallo ammesso, " + accepted.Italian() + "."};
  return {day, ""};
}

}  // namespace

Report fileReport(const table& t) {
  Report r;
  r.Rows = static_cast<int>(t.rows.size());
  for (const auto& c : t.columns) {
    if (!c.empty()) r.Columns.push_back(c);
  }
  if (t.converted) r.AddWarning({1, "", "converted_encoding", "Il file non era in UTF-8: letto come Windows-1252."});
  for (const auto& u : t.unknown) r.AddWarning({1, u, "unknown_column", "Colonna ignorata."});
  return r;
}

// Reads one record without stopping at the first problem, so the user sees all the faults of a row
// at once. The row is returned even with issues and may then be half filled; it is usable only if
// the list is empty.
std::pair<row, std::vector<Issue>> parseRow(std::string_view kind, int line, const record& values, Instant now) {
  row r;
  r.line = line;
  std::vector<Issue> issues;
  for (const auto& [k, v] : values.values) {
    // Records which cells were filled in, so that an update can tell a blank cell from a given
    // value.
    if (!v.empty()) r.has.insert(k);
  }
  auto& c = r.customer;
  c.LastName = values["cognome"];
  if (c.LastName.empty()) {
    Add(issues, line, "cognome", "required", "Il cognome è obbligatorio.");
  } else if (RuneCount(c.LastName) > 100) {
    Add(issues, line, "cognome", "too_long", kMax100);
  } else if (HasControlChars(c.LastName)) {
    Add(issues, line, "cognome", "invalid_text", kControlCharsMessage);
  }
  c.FirstName = values["nome"];
  if (RuneCount(c.FirstName) > 100)
    Add(issues, line, "nome", "too_long", kMax100);
  else if (HasControlChars(c.FirstName))
    Add(issues, line, "nome", "invalid_text", kControlCharsMessage);

  r.email = customer::NormalizeEmail(values["email"]);
  if (!r.email.empty() && !customer::ValidEmail(r.email)) {
    Add(issues, line, "email", "invalid_email", "Indirizzo email non valido.");
  }
  // The normalized address is used both for matching and for storing, so a later import compares
  // like with like.
  c.Email = r.email;

  if (const auto& phone = values["telefono"]; !phone.empty()) {
    auto [number, ok] = customer::NormalizePhone(phone);
    if (!ok) Add(issues, line, "telefono", "invalid_phone", "Numero di telefono non valido.");
    r.phone = number;
    c.Phone = number;
  }

  if (auto locale = ToLowerASCII(values["lingua"]); !locale.empty()) {
    if (locale == "it" || locale == "en" || locale == "de" || locale == "fr") {
      c.Locale = locale;
    } else {
      Add(issues, line, "lingua", "invalid_locale", "Lingua non supportata (it, en, de, fr).");
    }
  }

  c.Notes = values["note"];
  if (RuneCount(c.Notes) > 4000)
    Add(issues, line, "note", "too_long", "Al massimo 4000 caratteri.");
  else if (HasControlChars(c.Notes, true))
    Add(issues, line, "note", "invalid_text", kControlCharsMessage);

  if (const auto& tags = values["etichette"]; !tags.empty()) {
    std::string piece;
    // Splits on comma or bar and drops empty pieces: "vip,,mare|" gives "vip" and "mare".
    for (char ch : tags) {
      if (ch == ',' || ch == '|') {
        if (!piece.empty()) c.Tags.push_back(std::move(piece));
        // A string that was moved from has no guaranteed content, so it is emptied before the next
        // piece.
        piece.clear();
      } else {
        piece += ch;
      }
    }
    if (!piece.empty()) c.Tags.push_back(std::move(piece));
  }

  if (const auto& consent = values["consenso_marketing"]; !consent.empty()) {
    auto [yes, ok] = parseBool(consent);
    if (ok) {
      // Left unset when the cell is blank, which differs from an explicit no: the run then applies
      // its own rule for a creation and keeps the stored consent for an update.
      r.consent = yes;
    } else {
      Add(issues, line, "consenso_marketing", "invalid_boolean", "Usa sì o no.");
    }
  }
  if (const auto& at = values["data_consenso"]; !at.empty()) {
    auto [day, refused] = readDay(at);
    if (!refused.empty()) {
      Add(issues, line, "data_consenso", "invalid_date", refused);
    } else if (Midnight(day) > now) {
      Add(issues, line, "data_consenso", "invalid_date", "La data del consenso non può essere nel futuro.");
    } else {
      r.consentAt = Midnight(day);
    }
  }
  r.consentTV = values["versione_informativa"];
  if (RuneCount(r.consentTV) > 100) Add(issues, line, "versione_informativa", "too_long", kMax100);

  if (kind == KindSeasonPasses) {
    // In a file of passes the notes belong to the pass. They are taken away from the customer so
    // that one created for the row does not receive them as well.
    r.passNotes = std::move(c.Notes);
    c.Notes.clear();
    r.spotLabel = values["posto"];
    if (r.spotLabel.empty()) Add(issues, line, "posto", "required", "Il posto è obbligatorio.");
    r.packRef = values["pacchetto"];
    // Both dates are optional. A refused one stays unset, so the range check below does not add a
    // second issue about it.
    for (auto [column, target] : {std::pair{"dal", &r.startsOn}, std::pair{"al", &r.endsOn}}) {
      if (const auto& text = values[column]; !text.empty()) {
        auto [day, refused] = readDay(text);
        if (refused.empty()) {
          *target = day;
        } else {
          Add(issues, line, column, "invalid_date", refused);
        }
      }
    }
    // Equal dates pass: a pass may start and end on the same day.
    if (r.startsOn && r.endsOn && r.endsOn->Before(*r.startsOn)) {
      Add(issues, line, "al", "invalid_range", "La data di fine è precedente a quella di inizio.");
    }
    if (const auto& slots = values["fascia"]; !slots.empty()) {
      auto [s, ok] = parseSlots(slots);
      if (ok) {
        r.slots = s;
      } else {
        Add(issues, line, "fascia", "invalid_slot", "Fascia non valida: AM, PM o FULL.");
      }
    }
  }
  return {std::move(r), std::move(issues)};
}

// Adds the checks that need the whole file. A refused row counts once in Invalid however many
// issues it has, and its rows are left out of the result.
std::vector<row> validateRows(std::string_view kind, const table& t, Instant now, Report& report) {
  std::vector<row> valid;
  // Values are claimed by the first row that has them, even if that row is itself refused; the
  // later rows get the issue.
  std::set<std::string> emails, phones, spots;
  for (const auto& rec : t.rows) {
    auto [r, issues] = parseRow(kind, rec.line, rec, now);
    // In a file of passes only the spot must be unique; the same email or phone may return, since
    // one customer can hold passes for several spots.
    if (kind == KindSeasonPasses) {
      if (!r.spotLabel.empty() && !spots.insert(ToLowerASCII(r.spotLabel)).second) {
        Add(issues, r.line, "posto", "duplicate_in_file", "Stesso posto di una riga precedente.");
      }
    } else {
      if (!r.email.empty() && !emails.insert(r.email).second) {
        Add(issues, r.line, "email", "duplicate_in_file", "Stessa email di una riga precedente.");
      }
      if (!r.phone.empty() && !phones.insert(r.phone).second) {
        Add(issues, r.line, "telefono", "duplicate_in_file", "Stesso telefono di una riga precedente.");
      }
    }
    if (issues.empty()) {
      valid.push_back(std::move(r));
      continue;
    }
    ++report.Invalid;
    for (auto& i : issues) report.AddError(std::move(i));
  }
  return valid;
}

// Maps an exception from the run to an issue for its row. The second value is false for an unknown
// one, and the caller must then let the exception go on, because the issue is blank.
std::pair<Issue, bool> rowIssue(int line, const std::exception_ptr& e) {
  auto issue = [&](std::string column, std::string code, std::string message) {
    return std::pair{Issue{line, std::move(column), std::move(code), std::move(message)}, true};
  };
  if (const auto* v = errors::As<configerr::ValidationError>(e)) {
    // Only the first faulty field is reported, with its own message.
    if (!v->Fields().empty()) return issue(FieldColumn(v->Fields().front().Field), "invalid", v->Fields().front().Message);
    return issue("", "invalid", "Dati non validi.");
  }
  if (errors::As<availability::ConflictError>(e) || errors::Is(e, availability::ErrSpotUnavailable) ||
      errors::Is(e, availability::ErrPoolExhausted) || errors::Is(e, availability::ErrOnlineQuotaExceeded)) {
    return issue("posto", "spot_unavailable", "Il posto non è libero in tutte le date richieste.");
  }
  if (errors::Is(e, pricing::ErrNoPrice)) {
    return issue("pacchetto", "no_price", "Nessun prezzo configurato per questo pacchetto e periodo.");
  }
  if (errors::As<policy::ViolationError>(e)) {
    return issue("", "policy_violation", "La prenotazione non rispetta le regole dello stabilimento.");
  }
  if (errors::Is(e, booking::ErrOutsideStay)) return issue("dal", "outside_season", "Date fuori dalla stagione.");
  // Asked before the general configuration errors below, so an error that matches both gets the
  // more precise text and column.
  if (errors::As<customer::DuplicateError>(e)) {
    return issue("email", "conflict", "Esiste già un cliente con gli stessi dati.");
  }
  if (errors::Is(e, configerr::ErrConfigValidation)) return issue("", "invalid", "Dati non validi.");
  if (errors::Is(e, configerr::ErrConfigConflict) || errors::Is(e, configerr::ErrConfigNotFound)) {
    return issue("", "conflict", "La riga non può essere importata.");
  }
  return {Issue{line, "", "", ""}, false};
}

}  // namespace velmora::importer
