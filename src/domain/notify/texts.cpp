// Editable e-mail texts.
#include "core/freetext.h"
#include "core/text.h"
#include "domain/notify/rendering.h"
#include "domain/notify/texts.h"
#include "domain/policy/resolve.h"
#include "domain/policy/rules.h"

namespace velmora::notify {

namespace {
std::string templateErrorText(const std::vector<configerr::FieldError>& fields) {
  std::string out = ErrTemplateInvalid.Text() + ": ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += "; ";
    out += fields[i].Field + ": " + fields[i].Message;
  }
  return out;
}
}  // namespace

// The base is initialised before the member, so the message is built while fields still holds its
// entries; only then are they moved.
TemplateError::TemplateError(std::vector<configerr::FieldError> fields)
    : errors::Error(templateErrorText(fields)), fields_(std::move(fields)) {}
// Compares addresses, not texts: a sentinel with the same wording elsewhere doesn't match.
bool TemplateError::Matches(const errors::Sentinel& s) const noexcept { return &s == &ErrTemplateInvalid; }

namespace {

bool allowedPlaceholder(std::string_view name) {
  for (std::string_view p : kAllowedPlaceholders)
    if (p == name) return true;
  return false;
}

// The cast matters for UTF-8 text: bytes above 127 can be negative as char, and passing a negative
// value to isalpha or isalnum is undefined.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls on(begin, end, name) for every "{name}" in order, left to right without overlaps.
template <class F>
void eachPlaceholder(std::string_view text, F&& on) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "{{x}}" the first brace is passed over because another brace can't start a name; the
    // second one matches and on receives (1, 4, "x").
    if (text[i] != '{' || i + 1 >= text.size() || !nameStart(text[i + 1])) continue;
    std::size_t j = i + 2;
    while (j < text.size() && nameChar(text[j])) ++j;
    // Without a closing brace i stays where it was, so the scan goes on just after the opening
    // brace and still finds a later placeholder, as in "{abc {x}".
    if (j < text.size() && text[j] == '}') {
      on(i, j + 1, text.substr(i + 1, j - i - 1));
      i = j;
    }
  }
}

// Turns CRLF and lone CR into LF, strips blanks at the end of each line, then trims the whole. "a
// \r\nb\r\rc" becomes "a\nb\n\nc": the two CRs in a row leave an empty line between b and c.
std::string normalizeBlock(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s += '\n';
      // Skips the LF of a CRLF pair, which would otherwise count as a second line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += text[i];
    }
  }
  std::string out;
  out.reserve(s.size());
  // A view into s, so s must not change from here on.
  std::string_view rest = s;
  for (bool first = true;; first = false) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!first) out += '\n';
    out += line;
    // Tested after the line is appended, so a last line without a line feed is kept.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return std::string(TrimSpace(out));
}

// Returns the message of the first failed check, or nullopt when the text passes. The order
// decides what the user reads: an overlong text with an unknown placeholder reports only its
// length.
std::optional<std::string> checkField(std::string_view text, std::size_t limit, bool one_line) {
  // Counts characters, not bytes, so accented letters cost one each; a text of exactly limit
  // characters passes.
  if (RuneCount(text) > limit) return "Testo troppo lungo: al massimo " + std::to_string(limit) + " caratteri.";
  // Comes before the control character check so that a line break in the subject gets its own
  // message.
  if (one_line && text.find('\n') != std::string_view::npos) return "L'oggetto deve stare su una riga.";
  if (HasControlChars(text, !one_line)) return kControlCharsMessage;
  auto unknown = UnknownPlaceholders(text);
  if (unknown.empty()) return std::nullopt;
  std::string msg = "Segnaposto sconosciuto: {";
  // The separator closes one name and opens the next: a and b come out as "{a}, {b}".
  for (std::size_t i = 0; i < unknown.size(); ++i) msg += (i ? "}, {" : "") + unknown[i];
  msg += "}. Ammessi: {";
  for (std::size_t i = 0; i < std::size(kAllowedPlaceholders); ++i)
    msg += (i ? "}, {" : "") + std::string(kAllowedPlaceholders[i]);
  return msg + "}.";
}

}  // namespace

// The subject is only trimmed at its ends. A line break inside it survives, so ValidateTexts can
// report it instead of the lines being joined unnoticed.
Texts NormalizeTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                     std::string_view signature) {
  return {std::string(TrimSpace(subject)), normalizeBlock(opening), normalizeBlock(closing), normalizeBlock(signature)};
}

// Checks all four fields before throwing, so the caller gets every failing field at once, with one
// message each and in the order of the parameters.
void ValidateTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                   std::string_view signature) {
  std::vector<configerr::FieldError> fields;
  auto add = [&](std::string_view field, std::optional<std::string> msg) {
    if (msg) fields.push_back({std::string(field), std::move(*msg)});
  };
  if (subject.empty())
    add("subject", "L'oggetto è obbligatorio.");
  else
    add("subject", checkField(subject, 200, true));
  add("opening", checkField(opening, 2000, false));
  add("closing", checkField(closing, 2000, false));
  add("signature", checkField(signature, 500, false));
  if (!fields.empty()) throw TemplateError(std::move(fields));
}

// Names come in order of first appearance, each once. The comparison is exact, so "{Nome}" is
// unknown although "{nome}" is allowed.
std::vector<std::string> UnknownPlaceholders(std::string_view text) {
  std::vector<std::string> out;
  eachPlaceholder(text, [&](std::size_t, std::size_t, std::string_view name) {
    if (allowedPlaceholder(name)) return;
    for (const auto& seen : out)
      if (seen == name) return;
    out.emplace_back(name);
  });
  return out;
}

// Works in one pass and doesn't scan inserted values again: a guest name that contains "{codice}"
// is printed as it is, not replaced.
std::string ResolvePlaceholders(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  // End of the input already handled; the text from here to the next replaced placeholder is
  // copied in one piece.
  std::size_t done = 0;
  eachPlaceholder(text, [&](std::size_t begin, std::size_t end, std::string_view name) {
    // An unknown placeholder leaves done alone, so its text is copied unchanged with the next
    // piece.
    if (!allowedPlaceholder(name)) return;
    out.append(text.substr(done, begin - done));
    // An allowed name without a value is dropped: "Ciao {nome}!" becomes "Ciao !".
    if (auto it = values.find(std::string(name)); it != values.end()) out += it->second;
    done = end;
  });
  out.append(text.substr(done));
  return out;
}

Texts ResolveTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                   std::string_view signature, const std::map<std::string, std::string>& values) {
  return {ResolvePlaceholders(subject, values), ResolvePlaceholders(opening, values),
          ResolvePlaceholders(closing, values), ResolvePlaceholders(signature, values)};
}

Texts defaultTexts(std::string_view kind, std::string_view locale) {
  auto tpl = builtinTemplate(kind, locale);
  return {tpl.Subject, tpl.Opening, tpl.Closing, tpl.Signature};
}

std::vector<std::string> FixedBlocks(std::string_view kind, std::string_view locale) {
  mailTemplate tpl;
  try {
    tpl = builtinTemplate(kind, locale);
  } catch (const errors::Error&) {
    // a kind without a built-in template has no fixed blocks
    return {};
  }
  std::vector<std::string> out;
  for (const auto& block : parseBlocks(tpl.Body)) {
    // A partial is a paragraph of exactly one line that PartialName recognises; headings, lists
    // and longer paragraphs are ordinary text.
    if (block.Kind != "p" || block.Lines.size() != 1) continue;
    auto name = rendering::PartialName(block.Lines[0]);
    // These three partials hold the editable texts, so they don't count as fixed.
    if (name && *name != "opening" && *name != "closing" && *name != "signature") out.push_back(std::move(*name));
  }
  return out;
}

BalanceDue BalanceDueDate(const store::Booking& b) {
  policy::Snapshot snap;
  try {
    snap = policy::ParseSnapshot(b.PolicySnapshot.Text());
  } catch (const std::exception&) {
    // an unreadable policy sets no due date
    return {};
  }
  if (snap.Rules.Payment && snap.Rules.Payment->BalanceDue) {
    // First is true for payment on arrival; otherwise second is the number of days before the
    // start.
    std::pair<bool, std::int64_t> due;
    try {
      due = policy::ParseBalanceDue(*snap.Rules.Payment->BalanceDue);
    } catch (const std::exception&) {
      // an unreadable rule sets no due date
      return {};
    }
    // With a start on 10 August 2026 and "days_before:7" the day is 3 August 2026.
    if (!due.first) return {b.StartsOn.AddDays(-due.second), false, true};
  }
  // Reached when the policy has no payment section or no balance rule, as well as for an explicit
  // payment on arrival.
  return {b.StartsOn, true, true};
}

std::pair<std::string, std::string> plainTextHTML(std::string_view text) {
  std::string_view all = TrimSpace(text);
  std::vector<std::string_view> paragraphs;
  // A paragraph ends at a line feed, optional blanks or tabs, and another line feed.
  std::size_t start = 0;
  // For "a\n \t\nb" the line feed at 1 finds another at 4: "a" is stored and the next paragraph
  // starts at 5. Setting i to 4 keeps the second line feed from opening another break.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\n') continue;
    std::size_t j = i + 1;
    while (j < all.size() && (all[j] == ' ' || all[j] == '\t')) ++j;
    if (j < all.size() && all[j] == '\n') {
      paragraphs.push_back(all.substr(start, i - start));
      start = j + 1;
      i = j;
    }
  }
  paragraphs.push_back(all.substr(start));
  std::string html, plain;
  for (auto para : paragraphs) {
    // Extra line feeds between paragraphs leave leading breaks or empty pieces; trimming and the
    // empty test remove both. Blank input therefore yields two empty strings.
    para = TrimSpace(para);
    if (para.empty()) continue;
    if (!html.empty()) html += '\n', plain += "\n\n";
    plain += para;
    html += "<p style=\"";
    html += rendering::kParagraphStyle;
    html += "\">";
    for (bool first = true;; first = false) {
      auto nl = para.find('\n');
      if (!first) html += "<br>";
      // Each line is trimmed and escaped on its own, so markup typed by the user shows as text and
      // the only tags are those added here.
      html += rendering::EscapeHTML(TrimSpace(para.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      para = para.substr(nl + 1);
    }
    html += "</p>";
  }
  return {html, plain};
}

}  // namespace velmora::notify
