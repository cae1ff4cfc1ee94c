/*
 * Declares the path from a language and an e-mail kind to a finished message: catalogFor picks the
 * strings, builtinTemplate the template, and Render takes both with a Branding and a mailContent
 * and returns subject, plain text and HTML. Editable texts have their own order of calls:
 * NormalizeTexts, then ValidateTexts, then ResolveTexts with the values of one booking. Most
 * functions here are free functions that take their input by value, view or const reference and
 * return new values.
 */
#pragma once
// E-mail texts: the four catalogs, the built-in templates, the Markdown renderer with its
// layout, the editable texts and the formatting of money, dates and brand colours.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "calendar/date.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/establishments.h"

namespace velmora::notify {

// ---- catalogs and templates ----

// A built-in template that is missing in both languages, or malformed.
inline const errors::Sentinel ErrUnknownTemplate("notify: unknown template");

// The tests run each locale against each kind in kEditableKinds, so one added here must yield
// default texts that pass ValidateTexts unchanged.
inline constexpr std::string_view kSupportedLocales[] = {"it", "en", "de", "fr"};

// Trimmed, lower-cased, cut at the first "-" then "_", kept only when supported; else empty.
std::string NormalizeLocale(std::string_view tag);

using Entries = std::map<std::string, std::string>;

// The catalog of one e-mail; Italian is the fallback of every look-up.
class catalog {
 public:
  // Leaves the language empty and both entry pointers null; catalogFor is the way to get a filled
  // one.
  catalog() = default;
  catalog(std::string lang, std::shared_ptr<const Entries> entries, std::shared_ptr<const Entries> italian)
      : lang_(std::move(lang)), entries_(std::move(entries)), it_(std::move(italian)) {}
  const std::string& Lang() const { return lang_; }
  std::string t(std::string_view key, const std::map<std::string, std::string>& vars = {}) const;
  std::string weekday(int n) const;
  std::string month(int n) const;

 private:
  std::string lang_;
  // Shared and const: copies of a catalog point to the same entries, so copying is cheap and no
  // copy can change another's strings.
  std::shared_ptr<const Entries> entries_;
  std::shared_ptr<const Entries> it_;
};

// The language falls back to "it".
std::tuple<std::string, catalog> catalogFor(std::string_view locale);
// Loaded once per process.
const std::map<std::string, Entries>& loadCatalogs();

// Subject, Opening, Closing and Signature are what defaultTexts hands out. Body is Markdown in
// which a paragraph of one line can name a partial; FixedBlocks reads the fixed ones from there.
struct mailTemplate {
  std::string Subject;  // never empty
  std::string Preheader;
  std::string Body;
  std::string Opening;
  std::string Closing;
  std::string Signature;
};
// Throws an errors::Error for an unknown kind. defaultTexts lets it through, while FixedBlocks
// catches it and returns an empty list.
mailTemplate builtinTemplate(std::string_view kind, std::string_view locale);
mailTemplate parseTemplate(std::string_view text);
std::string frontMatterText(std::string_view value);

// ---- money, dates and brand colours ----

inline constexpr std::string_view kDefaultPrimary = "#0B2542";

struct Branding {
  std::string Name;
  std::string LogoURL;  // https or empty
  std::string Primary;
  std::string OnPrimary;
  std::string Link;
};

std::string formatMoney(money::Cents amount, std::string_view currency, std::string_view lang);
std::string twoDigits(int n);
std::string currencySymbol(std::string_view code);
std::string formatDate(const catalog& c, calendar::Date day);
std::string formatPeriod(const catalog& c, calendar::Date first, calendar::Date last);
Branding BrandingFor(const store::Establishment& est);
std::string normalizeHex(std::string_view text);
std::tuple<int, int, int> parseRGB(std::string_view colour);
double RelativeLuminance(std::string_view colour);
double ContrastRatio(std::string_view a, std::string_view b);
std::string TextColorOn(std::string_view colour);
std::string ReadableOnWhite(std::string_view colour);

// ---- editable texts ----

inline constexpr std::string_view kEditableKinds[] = {
    "booking_confirmed", "booking_modified", "booking_cancelled", "booking_rejected", "booking_approval_pending",
    "refund_issued",     "manage_link",      "balance_reminder",  "day_before_reminder"};
// Matched exactly, case included. A new name must start with a letter or underscore and go on with
// letters, digits or underscores, or the scanner won't see it. ValidateTexts prints the list in
// this order, so adding or moving a name changes its message.
inline constexpr std::string_view kAllowedPlaceholders[] = {"nome",    "cognome", "codice", "data",    "postazione",
                                                            "stabilimento", "importo", "saldo", "scadenza"};

// Built by position in NormalizeTexts, ResolveTexts and defaultTexts. All four members are
// strings, so reordering them would still compile and silently swap the texts.
struct Texts {
  std::string Subject;
  std::string Opening;
  std::string Closing;
  std::string Signature;
  bool operator==(const Texts&) const = default;
};

inline const errors::Sentinel ErrTemplateInvalid("notify: email template invalid");

// "notify: email template invalid: field: message; ..."; matches ErrTemplateInvalid.
class TemplateError : public errors::Error {
 public:
  explicit TemplateError(std::vector<configerr::FieldError> fields);
  // The reference is valid only as long as the exception; copy the list to use it after the
  // handler.
  const std::vector<configerr::FieldError>& Fields() const noexcept { return fields_; }
  bool Matches(const errors::Sentinel& s) const noexcept override;

 private:
  std::vector<configerr::FieldError> fields_;
};

// Call it before ValidateTexts, which takes only an empty subject as missing: one made of blanks
// must be trimmed to empty first.
Texts NormalizeTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                     std::string_view signature);
// Throws TemplateError.
void ValidateTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                   std::string_view signature);
std::vector<std::string> UnknownPlaceholders(std::string_view text);
// Values are inserted without HTML escaping; plainTextHTML escapes the resolved text afterwards.
Texts ResolveTexts(std::string_view subject, std::string_view opening, std::string_view closing,
                   std::string_view signature, const std::map<std::string, std::string>& values);
std::string ResolvePlaceholders(std::string_view text, const std::map<std::string, std::string>& values);
Texts defaultTexts(std::string_view kind, std::string_view locale);
std::vector<std::string> FixedBlocks(std::string_view kind, std::string_view locale);

// Look at OK first: when it is false, Day is just a default date and OnArrival is false too.
struct BalanceDue {
  calendar::Date Day;
  // Also true when the policy says nothing about the balance; Day is then the first day of the
  // booking.
  bool OnArrival = false;
  bool OK = false;
};
// A policy or rule that can't be parsed doesn't throw but comes back with OK false, so one bad
// snapshot needs no handler at the caller.
BalanceDue BalanceDueDate(const store::Booking& b);

// ---- Markdown and rendering ----

struct Row {
  std::string Label;
  std::string Value;
  bool operator==(const Row&) const = default;
};

// The number of lines matters for "p": FixedBlocks looks for a partial name only in a paragraph
// with exactly one.
struct mdBlock {
  std::string Kind;  // "h1", "h2", "h3", "ul" or "p"
  std::vector<std::string> Lines;
};

struct mailContent {
  std::string Locale;
  std::map<std::string, std::string> Vars;
  std::vector<Row> Summary;
  std::vector<Row> Totals;
  std::string Code;
  bool ShowQR = false;
  std::string ManageURL;
  std::vector<std::string> Policy;
  bool ICSNote = false;
  std::vector<std::string> Contacts;
  bool Manager = false;
  // The type needs its namespace because the member has the same name and hides it inside this
  // struct. Empty optional and four empty strings are different states.
  std::optional<notify::Texts> Texts;
  std::string BalanceNotice;
  std::string MoneyNotice;  // what happens to the money of a refused request
};

struct layoutData {
  std::string Lang;
  std::string Subject;
  std::string Preheader;
  Branding Brand;
  std::string Body;
  std::vector<std::string> Contacts;
  std::string Footer;
  std::string ProductLine;
  std::string ProductURL;
  std::string MarkCID;
};

struct Rendered {
  std::string Subject;
  std::string Text;
  std::string HTML;
};

Rendered Render(const catalog& c, const mailTemplate& tpl, const Branding& brand, const mailContent& content);
std::string headerSafe(std::string_view text);
std::vector<mdBlock> parseBlocks(std::string_view markdown);
std::vector<std::string> splitBlocks(std::string_view markdown);
std::string blockHTML(std::string_view kind, const std::vector<std::string>& lines, std::string_view link_colour,
                      const std::map<std::string, std::string>& vars);
std::string blockText(std::string_view kind, const std::vector<std::string>& lines,
                      const std::map<std::string, std::string>& vars);
std::string inlineHTML(std::string_view line, std::string_view link_colour);
std::string inlineText(std::string_view line);
std::pair<std::string, std::vector<std::string>> protectVars(std::string_view line);
std::string restoreVars(std::string_view line, const std::vector<std::string>& names,
                        const std::map<std::string, std::string>& vars, bool html);
std::string sanitizeHrefs(std::string_view html);
bool safeURL(std::string_view address);
std::string substitute(std::string_view text, const std::map<std::string, std::string>& vars);
// (HTML, text); both empty when the partial is unknown or has nothing to show.
std::pair<std::string, std::string> renderPartial(std::string_view name, const catalog& c, const Branding& brand,
                                                  const mailContent& content);
// Returns (HTML, plain text), both empty for blank input. Markdown isn't interpreted, so "**Co**"
// keeps its stars. Only LF counts as a line end: a CR between two line feeds prevents a paragraph
// break, so pass text that NormalizeTexts has cleaned.
std::pair<std::string, std::string> plainTextHTML(std::string_view text);

}  // namespace velmora::notify
