/*
 * Pins the output of the e-mail renderer: inline marks and links, the splitting into blocks,
 * partials, subject, footer and layout, and the listed built-in templates in the supported
 * languages. Most renderings go through a local helper that applies a fixed branding and cuts out
 * the HTML body cell and the text before the signature, so expected values need not repeat the
 * layout. HTML and plain text come from the same Render call and are checked together, because a
 * value has to be escaped in the first and literal in the second. The layout and template tests
 * call Render directly, since they look at parts the helper cuts away.
 */
#include <gtest/gtest.h>

#include "domain/notify/texts.h"

namespace velmora::notify {
namespace {

// Two of the colours are equal, so an expectation on #0B2542 can't tell which of them was used.
const Branding kBrand{"Lido Aurora", "", "#0B2542", "#FFFFFF", "#0B2542"};

catalog cat(std::string_view lang) { return std::get<1>(catalogFor(lang)); }

// The HTML body cell and the text before the signature of a rendering of body.
std::pair<std::string, std::string> render(std::string body, const mailContent& content, std::string lang = "it") {
  mailTemplate t{"Oggetto", "", std::move(body), "", "", ""};
  auto r = Render(cat(lang), t, kBrand, content);
  // 26 is the length of the searched text with its line break, so the cut starts at the first
  // character of the body; change the two together.
  const auto start = r.HTML.find("<td style=\"padding:28px\">\n") + 26;
  // The line break is part of the search on purpose: the summary's value cells close directly
  // after their value, so the search runs past them to the end of the body cell.
  const auto end = r.HTML.find("\n</td></tr>", start);
  // The signature begins with a line of two hyphens and a space after a blank line. Without one,
  // find returns npos and substr keeps the whole text.
  return {r.HTML.substr(start, end - start), r.Text.substr(0, r.Text.find("\n\n-- \n"))};
}

// Holds the same style as rendering::kParagraphStyle, but written out, so a change to the
// paragraph style has to be repeated here.
constexpr std::string_view P = "<p style=\"margin:0 0 16px;font-size:16px;line-height:1.55;color:#222222\">";

// Marks count only in the template's own text: the asterisks around benvenuta become strong, while
// those inside the value of x stay as typed, as do its link and tags. A single line break inside a
// paragraph becomes a br in the HTML, and spaces inside the braces don't change the variable's
// name.
TEST(Render, ValuesAreEscapedOrLiteralNeverMarkup) {
  mailContent c;
  c.Vars = {{"customer.first_name", "Anna & Co"}, {"x", "**not bold** [a](https://e.x) <b>_e_</b>"}};
  auto [html, text] = render("Ciao {{customer.first_name}}, **benvenuta**!\n{{ x }}", c);
  EXPECT_EQ(html, std::string(P) +
                      "Ciao Anna &amp; Co, <strong>benvenuta</strong>!<br>**not bold** [a](https://e.x) "
                      "&lt;b&gt;_e_&lt;/b&gt;</p>");
  EXPECT_EQ(text, "Ciao Anna & Co, benvenuta!\n**not bold** [a](https://e.x) <b>_e_</b>");
}

// A target typed in the template that isn't accepted leaves just the label. A target taken from a
// variable keeps the link and falls back to "#" when the value is missing, relative or of a wrong
// scheme. In the text the target follows in round brackets, unless it is "#" or equal to the
// label.
TEST(Render, Links) {
  mailContent c;
  struct tc {
    std::string body;
    std::map<std::string, std::string> vars;
    std::string html, text;
  };
  const std::string a = "<a href=\"";
  const std::string style = "\" style=\"color:#0B2542;text-decoration:underline\">";
  // The target ends at the first closing bracket, so the f(1) case leaves "x)". Marks in a label
  // stay as typed in the HTML but are dropped from the text, giving "b e". An underscore inside a
  // word is no emphasis, whereas a double asterisk works there too, as in e**x**.
  const tc cases[] = {
      {"[clic](javascript:alert`1`)", {}, "clic", "clic"},
      {"[x](javascript:f(1))", {}, "x)", "x)"},
      {"[rel](/manage)", {}, "rel", "rel"},
      {"[Vai](https://e.x/?a=1&b=2)",
       {},
       a + "https://e.x/?a=1&amp;b=2" + style + "Vai</a>",
       "Vai (https://e.x/?a=1&b=2)"},
      {"[https://e.x](https://e.x)", {}, a + "https://e.x" + style + "https://e.x</a>", "https://e.x"},
      {"[**b** _e_](mailto:a@b.c)", {}, a + "mailto:a@b.c" + style + "**b** _e_</a>", "b e (mailto:a@b.c)"},
      {"[Vedi]({{waitlist_url}})", {}, a + "#" + style + "Vedi</a>", "Vedi"},
      {"[Vedi]({{waitlist_url}})", {{"waitlist_url", "/relative"}}, a + "#" + style + "Vedi</a>", "Vedi"},
      {"[Vedi]({{waitlist_url}})", {{"waitlist_url", "JavaScript:x"}}, a + "#" + style + "Vedi</a>", "Vedi"},
      {"[Vedi]({{waitlist_url}})",
       {{"waitlist_url", "https://e.x/w?t=1&u=\"2\""}},
       a + "https://e.x/w?t=1&amp;u=&quot;2&quot;" + style + "Vedi</a>",
       "Vedi (https://e.x/w?t=1&u=\"2\")"},
      {"*a* e _b_ ma_non_qui e**x**",
       {},
       "<em>a</em> e <em>b</em> ma_non_qui e<strong>x</strong>",
       "a e b ma_non_qui ex"},
  };
  for (const auto& x : cases) {
    // The cases share c, so its variables are replaced as a whole; otherwise a waitlist_url from
    // one case would fill the link of the next.
    c.Vars = x.vars;
    auto [html, text] = render(x.body, c);
    EXPECT_EQ(html, std::string(P) + x.html + "</p>") << x.body;
    EXPECT_EQ(text, x.text) << x.body;
  }
}

// Blank lines separate blocks, and several in a row count as one break. A heading needs a space
// after its signs and must be alone in its block, so "#NoHeading" and "# Two" with a second line
// stay paragraphs. A list needs a marker on each line: "- uno" followed by "plain" is a paragraph
// that keeps its hyphen. Blanks around a line are trimmed.
TEST(Render, Blocks) {
  auto blocks = parseBlocks(
      "  # Ti\n\n## Sezio\n\n### Tre\n\n#NoHeading\n\n# Two\nlines\n\n- uno\n  plain\n\n"
      "- a\n* b  \n\n\n\n{{> summary}} extra");
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (auto& b : blocks) got.emplace_back(b.Kind, b.Lines);
  using L = std::vector<std::string>;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, L>>{{"h1", L{"Ti"}},
                                                         {"h2", L{"Sezio"}},
                                                         {"h3", L{"Tre"}},
                                                         {"p", L{"#NoHeading"}},
                                                         {"p", L{"# Two", "lines"}},
                                                         {"p", L{"- uno", "plain"}},
                                                         {"ul", L{"a", "b"}},
                                                         {"p", L{"{{> summary}} extra"}}}));
  // The underline is as long as the title but at least three signs: "Ti" gets three, "Ciao" in the
  // layout test gets four.
  EXPECT_EQ(blockText("h1", {"Ti"}, {}), "Ti\n===");
  // Length is counted in characters, not bytes: the title has six characters but seven bytes in
  // UTF-8, and gets six hyphens.
  EXPECT_EQ(blockText("h2", {"Sezioè"}, {}), "Sezioè\n------");
  EXPECT_EQ(blockText("ul", {"a", "b"}, {}), "- a\n- b");
  EXPECT_EQ(blockHTML("ul", {"a"}, "#000000", {}),
            "<ul style=\"margin:0 0 16px;padding-left:22px;font-size:16px;line-height:1.55;color:#222222\">"
            "<li style=\"margin:0 0 6px\">a</li></ul>");
  EXPECT_EQ(blockHTML("h1", {"T"}, "#000000", {}),
            "<h1 style=\"margin:0 0 16px;font-size:24px;line-height:1.3;font-weight:700;color:#111111\">T</h1>");
}

// A partial without content takes its whole block along, so no empty paragraph or doubled blank
// line remains; a paragraph whose variable has no value goes the same way. A reference sharing its
// line with other words is no partial and is printed as typed, escaped in the HTML.
TEST(Render, PartialsAndEmptyBlocksLeaveNoTrace) {
  mailContent c;
  auto [html, text] = render(
      "Prima\n\n{{> qr}}\n\n{{> summary}}\n\n{{> nothing}}\n\n{{> manage_button}}\n\n"
      "{{> policy}}\n\n{{> ics_note}}\n\n{{> opening}}\n\n{{link.expires}}\n\n"
      "{{> summary}} più testo\n\nUltima",
      c);
  EXPECT_EQ(html, std::string(P) + "Prima</p>\n" + std::string(P) + "{{&gt; summary}} più testo</p>\n" +
                      std::string(P) + "Ultima</p>");
  EXPECT_EQ(text, "Prima\n\n{{> summary}} più testo\n\nUltima");
}

TEST(Render, Partials) {
  mailContent c;
  c.Summary = {{"Codice", "AB<12>"}};
  c.Totals = {{"Totale", "10,00\u00A0€"}};
  c.Code = "AB<12>";
  c.ShowQR = true;
  c.ManageURL = "https://e.x/m?t=a&b";
  c.Policy = {"Fino a 7 giorni: 100%"};
  c.ICSNote = true;
  c.BalanceNotice = "Saldo da pagare: 5,00 €, all'arrivo.";
  // The blank line in the opening makes two paragraphs. The empty text and the one of two spaces
  // both leave nothing, which is why the expected text ends with the balance notice.
  c.Texts = Texts{"S", "Ciao <Anna>\n\nSeconda", "", "  "};
  auto [html, text] = render(
      "{{> opening}}\n\n{{> summary}}\n\n{{> qr}}\n\n{{> manage_button}}\n\n{{> policy}}\n\n"
      "{{> ics_note}}\n\n{{> balance_notice}}\n\n{{> closing}}\n\n{{> signature}}",
      c);
  // Comparing the whole text also fixes the order of the partials and the blank lines between
  // them; the HTML below is checked by pieces only.
  EXPECT_EQ(text,
            "Ciao <Anna>\n\nSeconda\n\nCodice: AB<12>\nTotale: 10,00\u00A0€\n\n"
            "Mostra questo codice alla cassa al tuo arrivo.\nAB<12>\n\n"
            "Gestisci la prenotazione:\nhttps://e.x/m?t=a&b\n\n"
            "Condizioni di cancellazione\n- Fino a 7 giorni: 100%\n\n"
            "In allegato trovi il file per aggiungere la prenotazione al tuo calendario.\n\n"
            "Saldo da pagare: 5,00 €, all'arrivo.");
  for (std::string_view piece :
       {"Ciao &lt;Anna&gt;</p>", "font-weight:400;vertical-align:top\">AB&lt;12&gt;</td>",
        "font-weight:700;vertical-align:top\">10,00\u00A0€</td>", "alt=\"Codice QR della prenotazione AB&lt;12&gt;\"",
        "src=\"cid:qr@velmora\"", "href=\"https://e.x/m?t=a&amp;b\" style=\"display:inline-block",
        "background:#0B2542\"><a", "color:#FFFFFF;text-decoration:none",
        "style=\"color:#0B2542\">https://e.x/m?t=a&amp;b</a>",
        "<strong>Saldo da pagare: 5,00 €, all&#39;arrivo.</strong>",
        "<li style=\"margin:0 0 6px\">Fino a 7 giorni: 100%</li>"})
    EXPECT_NE(html.find(piece), std::string::npos) << piece;
  EXPECT_EQ(html.find("<script"), std::string::npos);

  // A manage address with a refused scheme doesn't remove the partial: it still renders, with "#"
  // as its target.
  c.ManageURL = "javascript:alert(1)";
  auto unsafe = render("{{> manage_button}}", c).first;
  EXPECT_EQ(unsafe.find("href=\"javascript"), std::string::npos);
  EXPECT_NE(unsafe.find("href=\"#\""), std::string::npos);
}

// Runs of blanks, tabs and line breaks in the subject and the preview text shrink to one space,
// and a variable without a value leaves nothing, so the subject ends at "per". The booking code
// stays literal in the subject and is escaped in the title.
TEST(Render, SubjectFooterAndLayout) {
  mailTemplate t{
      "Prenotazione\n  {{booking.code}}   per\t{{ missing }}", "Pre {{booking.code}}\n fine", "# Ciao", "", "", ""};
  mailContent c;
  c.Vars = {{"booking.code", "AB<1>"}};
  c.Contacts = {"+39 0541 000000", "info@lido.it"};
  Branding b = kBrand;
  b.Name = "Lido \"Aurora\"";
  b.LogoURL = "https://e.x/logo.png";
  auto r = Render(cat("fr"), t, b, c);
  EXPECT_EQ(r.Subject, "Prenotazione AB<1> per");
  EXPECT_NE(r.HTML.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(r.HTML.find("<title>Prenotazione AB&lt;1&gt; per</title>"), std::string::npos);
  EXPECT_NE(r.HTML.find("color:#F2F4F7\">Pre AB&lt;1&gt; fine</div>"), std::string::npos);
  EXPECT_NE(r.HTML.find("<img src=\"https://e.x/logo.png\" alt=\"Lido &quot;Aurora&quot;\""), std::string::npos);
  EXPECT_NE(r.HTML.find("src=\"cid:velmora-mark@velmora\""), std::string::npos);
  EXPECT_NE(r.HTML.find(">info@lido.it</p>"), std::string::npos);
  // The footer follows the catalog's language, not the template's: an Italian template rendered
  // with the French catalog gets the French sentence.
  const std::string footer =
      "E-mail de service concernant votre réservation chez Lido \"Aurora\". Il ne contient ni "
      "publicité ni traceur.";
  EXPECT_TRUE(
      r.Text.starts_with("Ciao\n====\n\n-- \nLido \"Aurora\"\n+39 0541 000000\ninfo@lido.it\n\n" + footer + "\n\n"))
      << r.Text;
  EXPECT_TRUE(r.Text.ends_with(" · https://velmora.app\n"));

  c.Manager = true;
  // A subject in Texts wins over the template's, and is cleaned the same way: the line break
  // becomes one space and the outer blanks go.
  c.Texts = Texts{"  Oggetto\r\nmodificato ", "", "", ""};
  // kBrand has no logo, so the header carries the establishment's name as text.
  r = Render(cat("it"), t, kBrand, c);
  EXPECT_EQ(r.Subject, "Oggetto modificato");
  EXPECT_NE(r.Text.find("\n\nNotifica automatica di Velmora per Lido Aurora.\n\n"), std::string::npos);
  EXPECT_NE(r.HTML.find("<p style=\"margin:0;font-size:20px;line-height:1.3;font-weight:700;color:#FFFFFF\">Lido "
                        "Aurora</p>"),
            std::string::npos);
}

TEST(Render, EveryBuiltinTemplateInEveryLanguage) {
  mailContent c;
  c.Vars = {{"establishment.name", "Lido <Aurora>"},
            {"customer.first_name", "Anna"},
            {"customer.last_name", "Rossi"},
            {"booking.code", "AB12"},
            {"booking.period", "x"},
            {"booking.balance", "5"},
            {"link.expires", "L."},
            {"refund.amount", "1"},
            {"renewal.deadline", "d"},
            {"waitlist.period", "p"},
            {"waitlist.pack", "k"},
            {"waitlist_url", "https://e.x/w"},
            {"offer.expires", "o"},
            {"payment.amount", "2"},
            {"message.template", "t"},
            {"message.attempts", "3"},
            {"webhook.host", "h.example"},
            {"webhook.failures", "9"}};
  c.Summary = {{"Codice", "AB12"}};
  c.Code = "AB12";
  c.ShowQR = true;
  c.ManageURL = "https://e.x/m";
  c.Policy = {"p"};
  c.ICSNote = true;
  c.BalanceNotice = "n";
  for (std::string_view lang : kSupportedLocales)
    for (std::string_view kind :
         {"booking_confirmed", "booking_modified", "booking_cancelled", "booking_rejected", "booking_approval_pending",
          "refund_issued", "manage_link", "balance_reminder", "day_before_reminder", "renewal_proposal",
          "renewal_reminder", "waitlist_joined", "waitlist_offer", "manager_new_booking", "manager_approval_requested",
          "manager_payment_failed", "manager_delivery_failed", "manager_webhook_disabled", "test"}) {
      SCOPED_TRACE(std::string(lang) + "/" + std::string(kind));
      auto tpl = builtinTemplate(kind, lang);
      // c is shared by all rounds; without the reset, a template that has no opening would be
      // rendered with the texts of an earlier kind.
      c.Texts.reset();
      if (!tpl.Opening.empty()) {
        // The placeholder names are Italian in every language; only the texts around them change.
        c.Texts = ResolveTexts(
            tpl.Subject, tpl.Opening, tpl.Closing, tpl.Signature,
            {{"nome", "Anna"}, {"codice", "AB12"}, {"stabilimento", "Lido <Aurora>"}, {"data", "x"}, {"importo", "1"}});
      }
      Branding brand = kBrand;
      brand.Name = "Lido <Aurora>";
      auto r = Render(cat(lang), tpl, brand, c);
      EXPECT_FALSE(r.Subject.empty());
      EXPECT_EQ(r.Subject.find('\n'), std::string::npos);
      // A variable without a value just vanishes, so these checks find malformed or unreplaced
      // references, not values missing from c.Vars. Since no brace at all may appear, the layout
      // can't hold a style block with rules either.
      for (const std::string* out : {&r.Subject, &r.Text, &r.HTML}) {
        EXPECT_EQ(out->find("{{"), std::string::npos) << *out;
        EXPECT_EQ(out->find('{'), std::string::npos) << *out;
        EXPECT_EQ(out->find('\0'), std::string::npos);
        EXPECT_EQ(out->find('\x01'), std::string::npos);
      }
      // The name contains angle brackets so that a single place that forgets to escape it fails
      // here, while the text must show it unchanged.
      EXPECT_EQ(r.HTML.find("Lido <Aurora>"), std::string::npos);
      EXPECT_NE(r.Text.find("Lido <Aurora>"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora::notify
