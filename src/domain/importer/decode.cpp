/*
 * Turns uploaded bytes into records keyed by canonical column name, or refuses the whole file with
 * a coded error. decodeCSV runs the steps in a fixed order: size, byte order mark, conversion to
 * UTF-8, separator, header, rows. The separator and the line numbers are taken from the converted
 * text, so conversion has to come before both. Reader keeps a cursor over that text and yields one
 * record per call, the header first. The same column tables drive header recognition, the check
 * for required columns and the template.
 */
#include "domain/importer/decode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/customer/normalize.h"

namespace velmora::importer {

namespace {

// Counted in code points, not bytes. The ellipsis comes on top, so a shortened text has 41.
constexpr std::size_t kUnknownChars = 40;

// Each entry holds the canonical name, the aliases and whether the column is required. Names and
// aliases are compared with the result of normalizeHeader, so they must be lower-case ASCII
// letters and digits joined by single underscores: "e_mail" can match, "e-mail" never would. The
// order is that of the template and of the search for missing columns.
std::vector<column> CustomerColumns() {
  return {
      {"cognome", {"last_name", "lastname", "surname", "family_name"}, true},
      {"nome", {"first_name", "firstname", "given_name"}, false},
      {"email", {"e_mail", "mail", "posta_elettronica", "indirizzo_email"}, false},
      {"telefono", {"phone", "cellulare", "cell", "mobile", "tel", "numero_di_telefono", "telefono_cellulare"}, false},
      {"lingua", {"locale", "language", "lang"}, false},
      {"note", {"notes", "annotazioni"}, false},
      {"etichette", {"tags", "tag", "etichetta", "categorie"}, false},
      {"consenso_marketing", {"marketing_consent", "marketing", "newsletter", "consenso_newsletter", "consenso"}, false},
      {"data_consenso", {"marketing_consent_date", "consent_date", "data_del_consenso"}, false},
      {"versione_informativa", {"consent_text_version", "privacy_version", "informativa"}, false},
  };
}

// The customer columns come first, so a file lacking both "cognome" and "posto" is refused for
// "cognome". A new alias must not repeat one from another column, because the first match in the
// table wins.
std::vector<column> SeasonPassColumns() {
  auto out = CustomerColumns();
  out.push_back({"posto", {"postazione", "ombrellone", "spot", "spot_label", "numero_posto"}, true});
  out.push_back({"pacchetto", {"pack", "pack_code", "codice_pacchetto"}, false});
  out.push_back({"dal", {"data_inizio", "inizio", "starts_on", "from", "start_date"}, false});
  out.push_back({"al", {"data_fine", "fine", "ends_on", "to", "end_date"}, false});
  out.push_back({"fascia", {"slot", "slots", "turno"}, false});
  return out;
}

// Code points of 0x80..0x9F; the five bytes the code page leaves unassigned keep their number.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, so c must be below 0x10000. The callers keep to that: they pass
// entries of kHigh or a single byte. For example 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The first n code points of a valid UTF-8 text.
std::string Shorten(std::string_view s) {
  if (RuneCount(s) <= kUnknownChars) return std::string(s);
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < kUnknownChars) {
    // Steps over the lead byte, and the next line over its continuation bytes, so the cut never
    // falls inside a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return std::string(s.substr(0, i)) + "…";
}

// Reads records from the decoded text. Quotes are lenient: a quote inside an unquoted field,
// or one inside a quoted field that neither doubles nor closes it, is a literal character.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader and stay unchanged.
  Reader(std::string_view text, char sep) : s_(text), sep_(sep) {}

  // False at the end of the text. A quoted field still open at the end is a fault at the line
  // where it opened.
  bool Next(std::vector<std::string>& fields, int& line) {
    fields.clear();
    // Completely empty lines are skipped (and counted).
    while (i_ < s_.size() && (s_[i_] == '\n' || (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n'))) {
      i_ += s_[i_] == '\r' ? 2 : 1;
      ++line_;
    }
    if (i_ >= s_.size()) return false;
    // Taken after the empty lines are skipped and before any field is read, so a record that spans
    // several lines reports its first.
    line = line_;
    std::string field;
    while (true) {
      // Only a quote in the first position opens a quoted field. In a"b the quote is reached by
      // the unquoted branch below and kept as text.
      if (i_ < s_.size() && s_[i_] == '"') {
        const int opened = line_;
        ++i_;
        bool closed = false;
        while (i_ < s_.size()) {
          char c = s_[i_];
          if (c == '"') {
            // The doubled quote is tested before the closing one. In "Maria ""Mary""" the last
            // three quotes are thus one literal quote followed by the closing one.
            if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
              field += '"';
              i_ += 2;
              continue;
            }
            // A quote closes the field only when a separator, a line end or the end of the text
            // follows. So "c"d" reads as c"d.
            if (AtFieldEnd(i_ + 1)) {
              ++i_;
              closed = true;
              break;
            }
            field += '"';
            ++i_;
            continue;
          }
          // A line break inside quotes is stored as a single LF and counted as one line, whether
          // the file uses LF or CR LF.
          if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
            field += '\n';
            i_ += 2;
            ++line_;
            continue;
          }
          if (c == '\n') ++line_;
          field += c;
          ++i_;
        }
        if (!closed) throw fault{opened};
      } else {
        while (i_ < s_.size() && !AtFieldEnd(i_)) field += s_[i_++];
      }
      fields.push_back(std::move(field));
      // The string was moved from, so it is emptied before the next field is built in it.
      field.clear();
      if (i_ >= s_.size()) return true;
      if (s_[i_] == sep_) {
        // The loop runs again even when the text ends right here, so "a;" gives two fields, the
        // second one empty.
        ++i_;
        continue;
      }
      // End of line: LF or CR LF.
      i_ += s_[i_] == '\r' ? 2 : 1;
      ++line_;
      return true;
    }
  }

  struct fault {
    int line;
  };

 private:
  // A CR counts as a line end only when LF follows. A lone CR is ordinary field content.
  bool AtFieldEnd(std::size_t j) const {
    if (j >= s_.size()) return true;
    const char c = s_[j];
    return c == sep_ || c == '\n' || (c == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n');
  }

  std::string_view s_;
  char sep_;
  std::size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

// The base is built first, while both arguments still hold their text. They are moved into the
// members only afterwards.
decodeError::decodeError(std::string code, std::string message)
    : errors::Error(code + ": " + message), code_(std::move(code)), message_(std::move(message)) {}

// The tables are built on first use and live until the program ends, so callers may keep the
// reference.
const std::vector<column>& columnsOf(std::string_view kind) {
  static const std::vector<column> customers = CustomerColumns();
  static const std::vector<column> passes = SeasonPassColumns();
  return kind == KindSeasonPasses ? passes : customers;
}

// Looks up without inserting, unlike the operator of std::map. A missing name gives a reference to
// one shared empty string, which stays valid after the call.
const std::string& record::operator[](const std::string& name) const {
  static const std::string empty;
  auto it = values.find(name);
  return it == values.end() ? empty : it->second;
}

std::string Template(std::string_view kind) {
  // The mark tells spreadsheet programs that the file is UTF-8. decodeCSV removes it when the
  // filled-in template comes back.
  std::string out = "\xEF\xBB\xBF";
  bool first = true;
  for (const auto& c : columnsOf(kind)) {
    if (!first) out += ';';
    out += c.name;
    first = false;
  }
  out += '\n';
  return out;
}

std::string fromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  // The bytes must be unsigned: where char is signed, everything from 0x80 up would be negative
  // and pass as ASCII.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b < 0xA0) {
      AppendUTF8(out, kHigh[b - 0x80]);
    } else {
      // From 0xA0 on the byte value is already the code point, so 0xE0 becomes "à" with no table.
      AppendUTF8(out, b);
    }
  }
  return out;
}

char detectSeparator(std::string_view text) {
  const auto end = text.find_first_of("\r\n");
  // Without a line end, end is npos and the whole text is taken as the line.
  const auto line = text.substr(0, end);
  int semicolons = 0, commas = 0, tabs = 0;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      // Separators inside quotes don't count. A doubled quote flips the flag twice and so leaves
      // it as it was.
      quoted = !quoted;
    } else if (!quoted) {
      semicolons += c == ';';
      commas += c == ',';
      tabs += c == '\t';
    }
  }
  char answer = ';';
  int best = semicolons;
  // Only a strictly higher count wins, so a tie goes to the semicolon first and then to the comma:
  // "a,b;c" has one of each and gives ';'.
  if (commas > best) {
    answer = ',';
    best = commas;
  }
  if (tabs > best) answer = '\t';
  return answer;
}

std::string normalizeHeader(std::string_view header) {
  const auto folded = customer::Fold(TrimSpace(header));
  std::string out;
  bool pending = false;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The underscore is written only when another letter or digit follows and something came
      // before. "N° posto" becomes "n_posto", and "_Ombrellone_" has none at either end.
      if (pending && !out.empty()) out += '_';
      pending = false;
      out += c;
    } else {
      pending = true;
    }
  }
  // A run at the end leaves at most the one underscore, which is dropped: none is written.
  return out;
}

std::string canonicalColumn(const std::vector<column>& columns, std::string_view header) {
  const auto norm = normalizeHeader(header);
  if (norm.empty()) return {};
  for (const auto& c : columns) {
    if (c.name == norm) return c.name;
    for (const auto& a : c.aliases) {
      if (a == norm) return c.name;
    }
  }
  return {};
}

table decodeCSV(std::string_view kind, std::string_view bytes) {
  // Measured on the raw upload, before the mark is removed and before conversion, which can make
  // the text longer.
  if (bytes.size() > kMaxFileBytes) throw decodeError("file_too_large", "Il file supera i 5 MB.");
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  table t;
  // Decided for the file as a whole: one invalid sequence has every byte read as Windows-1252.
  if (ValidUTF8(bytes)) {
    t.text = std::string(bytes);
  } else {
    t.text = fromWindows1252(bytes);
    t.converted = true;
  }
  if (Blank(t.text)) throw decodeError("empty_file", "Il file è vuoto.");

  // The reader views t.text, so that string must not change while rows are being read.
  Reader reader(t.text, detectSeparator(t.text));
  std::vector<std::string> fields;
  int line = 0;
  try {
    if (!reader.Next(fields, line)) throw decodeError("empty_file", "Il file è vuoto.");
  } catch (const Reader::fault&) {
    throw decodeError("invalid_csv", "Impossibile leggere l'intestazione del file.");
  }

  const auto& table_columns = columnsOf(kind);
  std::set<std::string> seen;
  for (const auto& cell : fields) {
    auto name = canonicalColumn(table_columns, cell);
    if (!name.empty()) {
      if (!seen.insert(name).second) {
        throw decodeError("duplicate_column", fmt::format("La colonna {} compare più di una volta.", name));
      }
    } else if (!Blank(cell)) {
      // Blank header cells are not reported as unknown, but they keep their place in the column
      // list below.
      t.unknown.push_back(Shorten(TrimSpace(cell)));
    }
    // Unrecognised cells add an empty name, which keeps the columns aligned by index with the
    // fields of each row.
    t.columns.push_back(std::move(name));
  }
  for (const auto& c : table_columns) {
    if (c.required && !seen.contains(c.name)) {
      throw decodeError("missing_column", fmt::format("Manca la colonna obbligatoria {}.", c.name));
    }
  }

  const std::size_t limit = kind == KindSeasonPasses ? kMaxSeasonPassRows : kMaxCustomerRows;
  while (true) {
    try {
      if (!reader.Next(fields, line)) break;
    } catch (const Reader::fault& f) {
      throw decodeError("invalid_csv", fmt::format("Riga {} non leggibile: controlla le virgolette.", f.line));
    }
    record rec;
    rec.line = line;
    bool any = false;
    // A short row simply lacks its last values, which later read as empty. Cells beyond the header
    // are ignored.
    for (std::size_t i = 0; i < fields.size() && i < t.columns.size(); ++i) {
      // Skipped before any is updated, so a row with content only under unrecognised columns
      // counts as blank.
      if (t.columns[i].empty()) continue;
      auto v = std::string(TrimSpace(fields[i]));
      any = any || !v.empty();
      rec.values.emplace(t.columns[i], std::move(v));
    }
    if (!any) continue;
    // Tested only for a row that has content and before it is added: exactly limit rows pass, and
    // blank rows use up none of it.
    if (t.rows.size() == limit) throw decodeError("too_many_rows", fmt::format("Il file supera le {} righe.", limit));
    t.rows.push_back(std::move(rec));
  }
  if (t.rows.empty()) throw decodeError("empty_file", "Il file non contiene righe da importare.");
  return t;
}

}  // namespace velmora::importer
