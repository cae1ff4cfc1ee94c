/*
 * Cleans and checks customer details as typed, then derives the text and the terms used to search
 * for them. validate drives the field helpers in a fixed order and gathers their failures, so a
 * caller receives the cleaned record together with the errors. The text helpers walk UTF-8 through
 * Decode, one code point per step. searchText and SearchTerms both pass names through Fold, and
 * must keep doing so, or a typed word would no longer agree with the folded record. The one piece
 * of shared state is the table behind FoldTable, which is built once and then only read.
 */
#include "domain/customer/normalize.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"

namespace velmora::customer {

namespace {

// Names, notes and tags are measured with RuneCount, the two e-mail limits in bytes. The limits
// for names, notes and tags are also written out in the Italian messages below, so a changed
// number has to be changed there too.
constexpr std::size_t kNameMax = 100;
constexpr std::size_t kNotesMax = 4000;
constexpr std::size_t kEmailMax = 254;
constexpr std::size_t kLocalMax = 64;
constexpr std::size_t kTagMax = 50;
constexpr std::size_t kTagsMax = 20;
constexpr std::size_t kTermsMax = 8;
// Lets a consent be stamped slightly ahead of now, so that clocks a little apart do not cause an
// error.
constexpr auto kConsentSkew = std::chrono::minutes(5);

// One code point at i; a byte that starts no valid sequence is taken alone (len 1, ok false).
struct Rune {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// The caller must keep i below s.size(), since s[i] is read unchecked. Adding len to i always
// moves forward by at least one byte, which is what ends the loops built on this.
Rune Decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  // 0xC0 and 0xC1 are left out of the two-byte range because they could only begin an overlong
  // form of an ASCII character.
  std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {b, 1, false};
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For "è" (C3 A8), 0xC3 gives 3, and 3 << 6 | 0x28 gives 0xE8.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up here, so the byte that broke the sequence is decoded afresh
    // on the next step.
    if ((c & 0xC0) != 0x80) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses values that a shorter sequence could hold, surrogates, and four-byte values beyond the
  // end of Unicode.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {b, 1, false};
  return {cp, n, true};
}

// Writes the shortest UTF-8 form and does no range check. LowerText passes it only code points
// that Decode accepted, after Lower.
void Encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case for the Latin, Greek and Cyrillic letters customer names are written in.
char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In this block a capital is directly followed by its small letter, but the capitals are odd
    // in some stretches and even in others. Ł (0x141) is odd and becomes 0x142; Đ (0x110) is even
    // and becomes 0x111.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    bool even_upper = (c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177);
    if (odd_upper && c % 2 == 1) return c + 1;
    if (even_upper && c % 2 == 0) return c + 1;
    return c;
  }
  // 0x3A2 is an unassigned gap in the run of Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // Accented Greek capitals lie at uneven distances from their small letters: 0x388 + 37 is 0x3AD,
  // 0x38E + 63 is 0x3CD.
  if (c >= 0x386 && c <= 0x38F) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Holds small letters only, so text has to be lowered before it is looked up. The static is
// initialised on the first call, which C++ makes safe between threads, and the views in it point
// at string literals that outlive it.
const std::unordered_map<char32_t, std::string_view>& FoldTable() {
  static const auto table = [] {
    std::unordered_map<char32_t, std::string_view> t{{0xDF, "ss"}, {0xE6, "ae"}, {0x153, "oe"}, {0xF8, "o"},
                                                     {0x111, "d"},  {0x142, "l"},  {0x131, "i"}};
    struct Group {
      std::string_view letter;
      std::u32string_view chars;
    };
    static constexpr std::array<Group, 19> groups{{
        {"a", U"àáâãäåāăą"}, {"c", U"çćĉċč"},      {"d", U"ď"},        {"e", U"èéêëēĕėęě"}, {"g", U"ĝğġģ"},
        {"h", U"ĥħ"},        {"i", U"ìíîïĩīĭįı"}, {"j", U"ĵ"},        {"k", U"ķ"},         {"l", U"ĺļľŀ"},
        {"n", U"ñńņňŉ"},      {"o", U"òóôõöōŏő"},   {"r", U"ŕŗř"},       {"s", U"śŝşš"},       {"t", U"ţťŧ"},
        {"u", U"ùúûüũūŭůűų"}, {"w", U"ŵ"},          {"y", U"ýÿŷ"},       {"z", U"źżž"},
    }};
    // emplace leaves an existing key alone, so 0x131, listed above and again under "i", does no
    // harm.
    for (const auto& g : groups)
      for (char32_t c : g.chars) t.emplace(c, g.letter);
    return t;
  }();
  return table;
}

// Bytes that Decode refuses are copied unchanged, so malformed input passes through instead of
// being lost.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = Decode(s, i);
    if (r.ok)
      Encode(out, Lower(r.cp));
    else
      out += s[i];
    i += r.len;
  }
  return out;
}

// The bar is an unambiguous separator because normalizeTags refuses tags that contain one.
std::string JoinTags(const std::vector<std::string>& tags) { return fmt::format("{}", fmt::join(tags, "|")); }

}  // namespace

std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    auto r = Decode(s, i);
    if (r.ok && IsUnicodeSpace(r.cp)) {
      // A blank is only remembered here and written when more text follows. That drops trailing
      // blanks, and the test on out drops leading ones.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

// The order matters: blanks are collapsed, then letters lowered, then accents replaced, since the
// table knows no capitals. "Straße" becomes "straße" and then "strasse". Letters without an entry,
// such as Greek ones, stay as they are.
std::string Fold(std::string_view s) {
  auto lower = LowerText(collapseSpaces(s));
  const auto& table = FoldTable();
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    auto r = Decode(lower, i);
    auto it = r.ok ? table.find(r.cp) : table.end();
    if (it != table.end())
      out += it->second;
    else
      out.append(lower.substr(i, r.len));
    i += r.len;
  }
  return out;
}

std::vector<std::string> foldAll(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(Fold(s));
  return out;
}

// The part before the @ is lowered too, so addresses that differ only in case become equal. Blanks
// inside are left for ValidEmail to refuse.
std::string NormalizeEmail(std::string_view s) { return LowerText(TrimSpace(s)); }

// Expects an address that is already trimmed, as any blank, tab or line break makes it fail. This
// is a check of form, with quoted local parts refused.
bool ValidEmail(std::string_view e) {
  if (e.size() > kEmailMax) return false;
  if (e.find_first_of(" \t\r\n,;<>\"") != std::string_view::npos) return false;
  auto at = e.find('@');
  if (at == std::string_view::npos) return false;
  auto local = e.substr(0, at);
  auto domain = e.substr(at + 1);
  // at is the first @, so another one can only turn up in the domain.
  if (local.empty() || local.size() > kLocalMax || domain.find('@') != std::string_view::npos) return false;
  // The length test comes first and keeps front() and back() from being called on an empty domain.
  return domain.size() >= 3 && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

std::pair<std::string, bool> NormalizePhone(std::string_view s) {
  auto t = TrimSpace(s);
  std::string taken;
  for (std::size_t i = 0; i < t.size();) {
    auto r = Decode(t, i);
    // An undecodable byte is given a value that matches none of the accepted characters, so it
    // ends in the refusal below.
    char32_t c = r.ok ? r.cp : 0xFFFD;
    if (c >= '0' && c <= '9') {
      taken += static_cast<char>(c);
    } else if (c == '+' && i == 0) {
      taken += '+';
    } else if (!(c == ' ' || c == '.' || c == '-' || c == '/' || c == '(' || c == ')' || c == 0xA0)) {
      return {std::string(t), false};
    }
    i += r.len;
  }
  // Without a prefix the number is taken as Italian and its leading zero is kept: "06 1234567"
  // becomes "+39061234567". A leading 00 is the dialled form of +.
  if (!taken.starts_with('+')) taken = taken.starts_with("00") ? "+" + taken.substr(2) : "+39" + taken;
  // The sizes include the plus, so 8 to 15 digits pass. The length test also guards taken[1] when
  // taken is just "+".
  bool plausible = taken.size() >= 9 && taken.size() <= 16 && taken[1] != '0';
  return {taken, plausible};
}

std::string NormalizeTag(std::string_view tag) { return LowerText(collapseSpaces(tag)); }

// Tags are compared after normalising, so "VIP" and "vip " count once, in the place of the first.
// The first bad tag ends the loop; the tags before it are still returned.
std::pair<std::vector<std::string>, std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::string msg;
  for (const auto& raw : tags) {
    auto tag = NormalizeTag(raw);
    if (tag.empty() || std::ranges::find(out, tag) != out.end()) continue;
    if (RuneCount(tag) > kTagMax) {
      msg = "Ogni etichetta può avere al massimo 50 caratteri.";
      break;
    }
    if (tag.find('|') != std::string::npos) {
      msg = "Le etichette non possono contenere il carattere |.";
      break;
    }
    out.push_back(std::move(tag));
  }
  if (out.size() > kTagsMax) {
    // A message from the loop wins over the one about the number of tags.
    if (msg.empty()) msg = "Al massimo 20 etichette per cliente.";
    out.resize(kTagsMax);
  }
  return {std::move(out), std::move(msg)};
}

// The record is filled even when errors are returned, and may then hold the rejected values, so
// the caller must look at the optional before using it.
std::pair<normalized, std::optional<configerr::ValidationError>> validate(const Input& in,
                                                                          std::string_view default_locale,
                                                                          Instant now) {
  normalized n;
  configerr::ValidationError errs;
  n.FirstName = collapseSpaces(in.FirstName);
  n.LastName = collapseSpaces(in.LastName);
  n.Notes = std::string(TrimSpace(in.Notes));
  // Names and notes reach receipts, e-mails, calendar files and exports: a control character
  // would act there, and a name of invisible characters is no name.
  if (BlankText(n.FirstName)) n.FirstName.clear();
  // The chain reports at most one error for this field. Collapsing has already turned tabs and
  // line breaks into blanks, so those do not count as control characters here.
  if (BlankText(n.LastName))
    errs.Add("last_name", "Il cognome è obbligatorio.");
  else if (HasControlChars(n.LastName))
    errs.Add("last_name", kControlCharsMessage);
  else if (RuneCount(n.LastName) > kNameMax)
    errs.Add("last_name", "Il cognome può avere al massimo 100 caratteri.");
  if (HasControlChars(n.FirstName))
    errs.Add("first_name", kControlCharsMessage);
  else if (RuneCount(n.FirstName) > kNameMax)
    errs.Add("first_name", "Il nome può avere al massimo 100 caratteri.");
  // The flag lets line breaks and tabs stand, which notes may contain.
  if (HasControlChars(n.Notes, true))
    errs.Add("notes", kControlCharsMessage);
  else if (RuneCount(n.Notes) > kNotesMax)
    errs.Add("notes", "Le note possono avere al massimo 4000 caratteri.");

  if (auto email = NormalizeEmail(in.Email); !email.empty()) {
    if (!ValidEmail(email)) errs.Add("email", "Indirizzo email non valido.");
    n.Email = std::move(email);
  }
  // A blank phone is left unset, because NormalizePhone would turn it into a bare "+39".
  if (!TrimSpace(in.Phone).empty()) {
    auto [phone, ok] = NormalizePhone(in.Phone);
    if (!ok) errs.Add("phone", "Numero di telefono non valido: usa il formato internazionale, es. +39 333 1234567.");
    n.Phone = std::move(phone);
  }

  n.Locale = ToLowerASCII(TrimSpace(in.Locale));
  if (n.Locale.empty()) n.Locale = ToLowerASCII(TrimSpace(default_locale));
  if (std::ranges::find(kSupportedLocales, n.Locale) == std::end(kSupportedLocales)) {
    n.Locale = "it";
    // Falling back to "it" is silent when nothing was typed and just the default is unsupported.
    // Typed blanks count as input here, since in.Locale is tested untrimmed.
    if (!in.Locale.empty()) errs.Add("locale", "Lingua non supportata (it, en, de, fr).");
  }

  auto [tags, msg] = normalizeTags(in.Tags);
  n.Tags = std::move(tags);
  if (!msg.empty()) errs.Add("tags", msg);

  if (auto agreement = TrimSpace(in.AgreementID); !agreement.empty()) n.AgreementID = std::string(agreement);

  if (in.MarketingConsent) {
    store::MarketingConsent c{in.MarketingConsent->GivenAt, std::string(TrimSpace(in.MarketingConsent->Source)),
                              std::string(TrimSpace(in.MarketingConsent->TextVersion))};
    // A time left at its default value means none was given, so the moment of saving is taken.
    if (c.GivenAt == Instant{}) c.GivenAt = now;
    if (c.Source.empty()) errs.Add("marketing_consent.source", "Indica la fonte del consenso (es. cassa, modulo).");
    if (c.TextVersion.empty())
      errs.Add("marketing_consent.text_version", "Indica la versione del testo dell'informativa accettata.");
    if (c.GivenAt > now + kConsentSkew)
      errs.Add("marketing_consent.given_at", "La data del consenso non può essere nel futuro.");
    n.MarketingConsent = std::move(c);
  }
  if (errs.Empty()) return {std::move(n), std::nullopt};
  return {std::move(n), std::move(errs)};
}

std::string searchText(const normalized& n) {
  std::vector<std::string> parts{Fold(n.LastName), Fold(n.FirstName), n.Email.value_or("")};
  if (n.Phone) {
    const auto& p = *n.Phone;
    parts.push_back(p);
    // The number is added with the plus, without it, and for +39 also without the country code, so
    // digits typed in any of these ways occur in the text.
    parts.push_back(p.starts_with('+') ? p.substr(1) : p);
    if (p.starts_with("+39")) parts.push_back(p.substr(3));
  }
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  // Bars stand at both ends as well, so each tag is enclosed by them, as in "|vip|citta|".
  if (!n.Tags.empty()) out += " |" + JoinTags(foldAll(n.Tags)) + "|";
  return out;
}

std::vector<std::string> SearchTerms(std::string_view query) {
  auto q = TrimSpace(query);
  if (q.empty()) return {};
  std::string digits;
  // all_of stops at the first other character, leaving digits incomplete; it is used only when the
  // whole query qualified.
  bool phone_like = std::ranges::all_of(q, [&](char c) {
    if (c >= '0' && c <= '9') {
      digits += c;
      return true;
    }
    return std::string_view(" +.-/()").find(c) != std::string_view::npos;
  });
  // Signs and blanks are dropped to agree with the plus-less number in searchText: "+39 333 12"
  // becomes "3933312". Fewer than three digits are treated as a word.
  if (phone_like && digits.size() >= 3) return {digits};
  std::vector<std::string> terms;
  auto folded = Fold(q);  // collapsed: single blanks, none at the ends
  for (std::size_t start = 0; start < folded.size() && terms.size() < kTermsMax;) {
    auto end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    terms.push_back(folded.substr(start, end - start));
    // After the last word this lands one past the end, which ends the loop. Words beyond the
    // eighth are ignored.
    start = end + 1;
  }
  return terms;
}

// Fractions of a second are cut off, so two times within the same second give the same key. A
// missing consent gives an empty key, which a present one cannot, as it contains bars.
std::string consentKey(const std::optional<store::MarketingConsent>& c) {
  if (!c) return "";
  auto secs = std::chrono::floor<std::chrono::seconds>(c->GivenAt);
  return FormatRFC3339(secs) + "|" + c->Source + "|" + c->TextVersion;
}

// A missing optional and an empty one compare equal, so going from one to the other is no change.
// Tags are compared in order, so rearranging them is a change.
std::vector<std::string> changedFields(const store::Customer& a, const store::Customer& b) {
  std::vector<std::string> out;
  auto cmp = [&](const char* name, const auto& x, const auto& y) {
    if (x != y) out.emplace_back(name);
  };
  cmp("first_name", a.FirstName, b.FirstName);
  cmp("last_name", a.LastName, b.LastName);
  cmp("email", a.Email.value_or(""), b.Email.value_or(""));
  cmp("phone", a.Phone.value_or(""), b.Phone.value_or(""));
  cmp("locale", a.Locale, b.Locale);
  cmp("notes", a.Notes, b.Notes);
  cmp("tags", JoinTags(a.Tags), JoinTags(b.Tags));
  cmp("agreement_id", a.AgreementID.value_or(""), b.AgreementID.value_or(""));
  cmp("marketing_consent", consentKey(a.MarketingConsent), consentKey(b.MarketingConsent));
  return out;
}

}  // namespace velmora::customer
