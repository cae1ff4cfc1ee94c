/*
 * Covers the editable texts from input to output: normalising, validating, resolving placeholders,
 * the built-in defaults, the balance date and the conversion to HTML. Messages and markup are
 * compared as whole strings, so a change of wording or paragraph style has to be made here too.
 * The tests of defaults and fixed blocks read the real built-in templates and depend on their
 * content. Two helpers keep the cases short: validate turns the exception into a list, and
 * withPolicy builds a booking around one payment rule.
 */
#include <gtest/gtest.h>

#include "domain/notify/texts.h"
#include "domain/policy/resolve.h"

namespace velmora::notify {
namespace {

// Returns the failures carried by the exception, or an empty list when nothing is thrown, so valid
// and invalid cases share one comparison. An exception of another type isn't caught and fails the
// test.
std::vector<configerr::FieldError> validate(std::string_view s, std::string_view o, std::string_view c,
                                            std::string_view g) {
  try {
    ValidateTexts(s, o, c, g);
  } catch (const TemplateError& e) {
    EXPECT_TRUE(errors::Is(e, ErrTemplateInvalid));
    return e.Fields();
  }
  return {};
}

// Written out instead of built from kAllowedPlaceholders, so a change to that list or its order
// shows up as a failure.
constexpr std::string_view kAllowed =
    "Ammessi: {nome}, {cognome}, {codice}, {data}, {postazione}, {stabilimento}, "
    "{importo}, {saldo}, {scadenza}.";

TEST(ValidateTexts, Fields) {
  using F = std::vector<configerr::FieldError>;
  // Built by append: GCC 12 at -O2 takes the string-plus-literal forms for an overread.
  const std::string plain200(200, 'x'), too_long = std::string(199, 'x').append("èé");
  struct c {
    std::string subject, opening, closing, signature;
    F want;
  };
  // The lengths prove that characters are counted: 190 letters plus 10 accented ones make 200
  // characters in 210 bytes and pass, while too_long has 201 characters and fails. The text with a
  // NUL is given its length 3, as it would otherwise end after "a".
  const c cases[] = {
      {"Oggetto", "", "", "", {}},
      {std::string(190, 'a').append("àèìòùàèìòù"), "Riga\tcon tab\n\nSecondo paragrafo", "", "", {}},
      {plain200, "", "", "", {}},
      {too_long, "", "", "", {{"subject", "Testo troppo lungo: al massimo 200 caratteri."}}},
      {"Due\nrighe", "", "", "", {{"subject", "L'oggetto deve stare su una riga."}}},
      {"Ok",
       std::string("a\0b", 3),
       "x\u0085y",
       "",
       {{"opening", "Il testo contiene caratteri non ammessi."},
        {"closing", "Il testo contiene caratteri non ammessi."}}},
      // Direction overrides and isolates would turn the text around in the reader's mail.
      {"Rimborso \u202Efdp.exe",
       "Ciao \u2066{nome}\u2069",
       "Riga\u202A",
       "Lo staff\u2067",
       {{"subject", "Il testo contiene caratteri non ammessi."},
        {"opening", "Il testo contiene caratteri non ammessi."},
        {"closing", "Il testo contiene caratteri non ammessi."},
        {"signature", "Il testo contiene caratteri non ammessi."}}},
      {"",
       "",
       "",
       std::string(501, 's'),
       {{"subject", "L'oggetto è obbligatorio."}, {"signature", "Testo troppo lungo: al massimo 500 caratteri."}}},
      {"Ok",
       "",
       "{nome} e {nome}, {Nome} {cliente} {nome} {Nome}",
       "",
       {{"closing", std::string("Segnaposto sconosciuto: {Nome}, {cliente}. ").append(kAllowed)}}},
      // A too long text gets only its first failure.
      {"Ok",
       std::string(2001, 'o').append("{ignoto}"),
       "",
       "",
       {{"opening", "Testo troppo lungo: al massimo 2000 caratteri."}}},
  };
  // Only the subject is printed on failure, and several cases share "Ok"; the expected fields tell
  // them apart.
  for (const auto& x : cases) EXPECT_EQ(validate(x.subject, x.opening, x.closing, x.signature), x.want) << x.subject;
}

TEST(ValidateTexts, ErrorText) {
  try {
    // An empty subject and a signature one character over its limit give two failures, which shows
    // both the separator and the field order. FAIL is reached only if nothing is thrown.
    ValidateTexts("", "", "", std::string(501, 's'));
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_STREQ(e.what(),
                 "notify: email template invalid: subject: L'oggetto è obbligatorio.; signature: Testo troppo lungo: "
                 "al massimo 500 caratteri.");
  }
}

TEST(EditableTexts, NormalizeAndResolve) {
  // Mixes CRLF and lone CR: "riga\r\rtre" must keep one empty line, while the breaks at both ends
  // and the blanks after "Ciao" and "tre" go.
  auto t = NormalizeTexts("  Oggetto  ", "\r\n\r\nCiao   \r\nriga\r\rtre\t\r\n\r\n", "", " firma \n");
  EXPECT_EQ(t, (Texts{"Oggetto", "Ciao\nriga\n\ntre", "", "firma"}));

  // The value of nome contains a placeholder on purpose, to show that inserted text isn't resolved
  // again.
  const std::map<std::string, std::string> values{{"nome", "Luisa {codice}"}, {"codice", "AB12"}};
  // The unknown name stays as typed, and the lone brace at the end is kept because no name follows
  // it.
  EXPECT_EQ(ResolvePlaceholders("Ciao {nome}, {ignoto} {codice}{", values), "Ciao Luisa {codice}, {ignoto} AB12{");
  EXPECT_EQ(ResolvePlaceholders("Ciao {nome}!", {}), "Ciao !");
  EXPECT_EQ(ResolveTexts("{codice}", "{nome}", "{Nome}", "", values), (Texts{"AB12", "Luisa {codice}", "{Nome}", ""}));
  // "{{x}}" yields x from its inner braces, "{1x}" is no placeholder because a digit can't start a
  // name, and the second "{b}" is dropped as a repeat.
  EXPECT_EQ(UnknownPlaceholders("{b} {a} {b} {nome} {{x}} {1x} {_y}"), (std::vector<std::string>{"b", "a", "x", "_y"}));
}

TEST(EditableTexts, DefaultsAndFixedBlocks) {
  // The order is that of the template body, so moving a block there changes this list.
  EXPECT_EQ(FixedBlocks("booking_confirmed", "it"),
            (std::vector<std::string>{"summary", "qr", "manage_button", "ics_note", "policy"}));
  EXPECT_EQ(FixedBlocks("booking_confirmed", "fr"), FixedBlocks("booking_confirmed", "it"));
  EXPECT_EQ(FixedBlocks("balance_reminder", "de"),
            (std::vector<std::string>{"balance_notice", "summary", "manage_button"}));
  EXPECT_TRUE(FixedBlocks("no_such", "it").empty());
  EXPECT_EQ(defaultTexts("day_before_reminder", "en").Closing, "See you on the beach tomorrow!");
  EXPECT_THROW(defaultTexts("no_such", "it"), errors::Error);
  // Every default text passes the checks the editor applies.
  for (std::string_view kind : kEditableKinds)
    for (std::string_view lang : kSupportedLocales) {
      // Nine kinds in four languages make 36 combinations; the label names the one that failed.
      auto d = defaultTexts(kind, lang);
      EXPECT_NO_THROW(ValidateTexts(d.Subject, d.Opening, d.Closing, d.Signature)) << lang << kind;
      // Defaults must already be in normalised form: a trailing blank or a CR in a built-in text
      // fails here.
      EXPECT_EQ(NormalizeTexts(d.Subject, d.Opening, d.Closing, d.Signature), d) << lang << kind;
    }
}

// Two ways to leave the rule out: nullopt keeps the payment section without a balance rule, and
// payment_section false drops the whole section. The policy is marshalled to JSON, so
// BalanceDueDate parses it as it would a stored one.
store::Booking withPolicy(std::optional<std::string> balance_due, bool payment_section = true) {
  policy::Snapshot s;
  s.Version = 1;
  if (payment_section) s.Rules.Payment = policy::Payment{.BalanceDue = balance_due};
  store::Booking b;
  b.StartsOn = calendar::Date::FromYMD(2026, 8, 10);
  b.PolicySnapshot = store::JSON(policy::Marshal(s));
  return b;
}

TEST(EditableTexts, BalanceDueDate) {
  const auto first = calendar::Date::FromYMD(2026, 8, 10);
  auto due = BalanceDueDate(withPolicy("days_before:7"));
  EXPECT_TRUE(due.OK);
  EXPECT_FALSE(due.OnArrival);
  EXPECT_EQ(due.Day, calendar::Date::FromYMD(2026, 8, 3));
  // A missing rule, a missing section and zero days all lead to the first day of the booking, the
  // same date as payment on arrival.
  for (const auto& b : {withPolicy("on_arrival"), withPolicy(std::nullopt), withPolicy(std::nullopt, false),
                        withPolicy("days_before:0")}) {
    due = BalanceDueDate(b);
    EXPECT_TRUE(due.OK);
    EXPECT_EQ(due.Day, first);
  }
  EXPECT_TRUE(BalanceDueDate(withPolicy("on_arrival")).OnArrival);
  // A negative count and an unknown word are both unreadable rules, reported through OK rather
  // than by an exception.
  EXPECT_FALSE(BalanceDueDate(withPolicy("days_before:-1")).OK);
  EXPECT_FALSE(BalanceDueDate(withPolicy("soon")).OK);
  store::Booking unreadable;
  unreadable.PolicySnapshot = store::JSON("{not json");
  EXPECT_FALSE(BalanceDueDate(unreadable).OK);
}

TEST(EditableTexts, PlainTextHTML) {
  // The gap before "Fine" holds a line of blanks and one more line feed, yet only two paragraphs
  // may result.
  auto [html, text] = plainTextHTML("\n  Ciao <Anna> & **Co**  \n  seconda riga \n \t \n\n Fine \n");
  EXPECT_EQ(html,
            "<p style=\"margin:0 0 16px;font-size:16px;line-height:1.55;color:#222222\">Ciao &lt;Anna&gt; &amp; "
            "**Co**<br>seconda riga</p>\n"
            "<p style=\"margin:0 0 16px;font-size:16px;line-height:1.55;color:#222222\">Fine</p>");
  // The plain text trims only the ends of a paragraph, so the blanks around the inner line break
  // stay here while the HTML drops them.
  EXPECT_EQ(text, "Ciao <Anna> & **Co**  \n  seconda riga\n\nFine");
}

}  // namespace
}  // namespace velmora::notify
