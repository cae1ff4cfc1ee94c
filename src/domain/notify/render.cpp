// Markdown and rendering.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "domain/notify/rendering.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

namespace {

// Styles go inline because many mail programs drop style sheets.
constexpr std::string_view kH1Style = "margin:0 0 16px;font-size:24px;line-height:1.3;font-weight:700;color:#111111";
constexpr std::string_view kH2Style =
    "margin:24px 0 12px;font-size:19px;line-height:1.35;font-weight:700;color:#111111";
constexpr std::string_view kH3Style = "margin:20px 0 8px;font-size:16px;line-height:1.4;font-weight:700;color:#111111";
constexpr std::string_view kListStyle =
    "margin:0 0 16px;padding-left:22px;font-size:16px;line-height:1.55;color:#222222";
constexpr std::string_view kItemStyle = "margin:0 0 6px";
constexpr std::string_view kMutedStyle = "margin:0;font-size:14px;line-height:1.4;color:#5A6270";

constexpr std::string_view kProductURL = "https://velmora.app";
// layout refers to this as a cid: address, so the image has to travel with the message under the
// same Content-ID.
constexpr std::string_view kMarkCID = "velmora-mark@velmora";

// Two of these match markers that this code puts in itself: varToken a number between NUL bytes
// for a variable, linkToken a number between 0x01 bytes for a finished link. Control characters
// are used because ordinary template text doesn't hold them.
struct patterns {
  RE2 var{R"(\{\{\s*([a-z][a-z0-9_.]*)\s*\}\})"};
  RE2 partial{R"(^\{\{>\s*([a-z_]+)\s*\}\}$)"};
  RE2 link{R"(\[([^\]]+)\]\(([^)\s]+)\))"};
  RE2 bold{R"(\*\*(.+?)\*\*)"};
  // Groups 1 and 3 keep the neighbouring characters, which replacements must put back. They can't
  // be word characters, so the underscores in a_b_c are left alone.
  RE2 emphasis{R"((^|[^\w*])[*_]([^*_\s][^*_]*?)[*_]($|[^\w*]))"};
  RE2 varToken{"\\x00([0-9]+)\\x00"};
  RE2 linkToken{"\x01([0-9]+)\x01"};
  RE2 href{R"re(href="([^"]*)")re"};
};

const patterns& re() {
  static const patterns p;
  return p;
}

// Calls on(match, groups) for every match of pattern in text and returns the text with each match
// replaced by what on answers.
template <int N, class F>
std::string replaceEach(std::string_view text, const RE2& pattern, F&& on) {
  std::string out;
  out.reserve(text.size());
  // groups[0] is the whole match and 1 to N its captures; they point into text, so on must copy
  // what it wants to keep.
  re2::StringPiece groups[N + 1];
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), RE2::UNANCHORED, groups, N + 1)) {
    const std::size_t begin = groups[0].data() - text.data();
    const std::size_t end = begin + groups[0].size();
    out.append(text.substr(pos, begin - pos));
    out += on(groups);
    // An empty match would be found again at the same place for ever, so one character is copied
    // and passed over.
    if (end == begin) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The patterns pass digits only. Stopping above a million keeps a long run of digits from
// overflowing, and the callers' bounds checks then see the number as out of range.
std::size_t tokenIndex(const re2::StringPiece& digits) {
  std::size_t n = 0;
  for (char c : sv(digits)) {
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > 1'000'000) break;
  }
  return n;
}

std::string lookup(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// Bold goes first, so the double stars are gone before emphasis looks for single ones. The HTML
// caller passes tags round the groups, the plain-text caller passes just the groups, which strips
// the marks.
std::string boldAndEmphasis(std::string s, std::string_view bold, std::string_view emphasis) {
  RE2::GlobalReplace(&s, re().bold, re2::StringPiece(bold.data(), bold.size()));
  RE2::GlobalReplace(&s, re().emphasis, re2::StringPiece(emphasis.data(), emphasis.size()));
  return s;
}

// Lets an address be judged as a mail program would read it: mailto&#58; becomes mailto: once
// decoded. What can't be decoded keeps its ampersand and goes through unchanged.
std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    auto semi = s.find(';', i);
    // A name of at most 9 characters leaves room for 8 digits after the #, which std::stoul can
    // hold, so it doesn't throw.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    std::optional<unsigned long> cp;
    if (name == "amp")
      cp = '&';
    else if (name == "lt")
      cp = '<';
    else if (name == "gt")
      cp = '>';
    else if (name == "quot")
      cp = '"';
    else if (name == "apos")
      cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      if (!digits.empty() &&
          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos)
        cp = std::stoul(digits, nullptr, hex ? 16 : 10);
    }
    if (!cp || *cp > 0x10FFFF) {
      out += s[i];
      continue;
    }
    // Only the first byte matters to the address check, so a code point above ASCII stays opaque.
    out += *cp < 0x80 ? static_cast<char>(*cp) : '\x7f';
    i = semi;
  }
  return out;
}

bool isVarToken(std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re().varToken); }

// Links, bold and emphasis of a protected line as plain text. With the variables at hand, a link to
// a variable is decided on the value it gets, so an empty or unsafe value never shows as an address.
std::string textMarkup(std::string_view line, const std::vector<std::string>* names,
                       const std::map<std::string, std::string>* vars) {
  // names may be null only while vars is null too. Link text and address are settled here, before
  // the marks of bold and emphasis are removed.
  std::string linked = replaceEach<2>(line, re().link, [&](const re2::StringPiece* g) {
    std::string text(sv(g[1])), address(sv(g[2]));
    if (vars && isVarToken(address)) {
      re2::StringPiece digits;
      RE2::FullMatch(g[2], re().varToken, &digits);
      const std::size_t k = tokenIndex(digits);
      address = k < names->size() ? lookup(*vars, (*names)[k]) : std::string();
      // The text is restored for the comparison, so a link whose text is the same variable as its
      // address prints the address once.
      if (address.empty() || !safeURL(address) || restoreVars(text, *names, *vars, false) == address) return text;
      return text + " (" + address + ")";
    }
    if (text == address || !safeURL(address)) return text;
    return text + " (" + address + ")";
  });
  return boldAndEmphasis(std::move(linked), "\\1", "\\1\\2\\3");
}

// Markup is taken out while ordinary variables are still tokens, so a star in a guest's name stays
// a star. Link addresses are the exception: textMarkup fills them in to judge them.
std::string lineText(std::string_view raw, const std::map<std::string, std::string>& vars) {
  auto [line, names] = protectVars(raw);
  return restoreVars(textMarkup(line, &names, &vars), names, vars, false);
}

// The order matters: Markdown is turned into tags while values are still tokens, the values then
// go in escaped, and the hrefs are checked last, when their real addresses are known.
std::string lineHTML(std::string_view raw, std::string_view link_colour,
                     const std::map<std::string, std::string>& vars) {
  auto [line, names] = protectVars(raw);
  return sanitizeHrefs(restoreVars(inlineHTML(line, link_colour), names, vars, true));
}

// attrs is empty or starts with a space. The table is left open; the caller appends the rows and
// the closing tag.
std::string presentationTable(std::string_view attrs, std::string_view style) {
  std::string out = "<table role=\"presentation\"";
  out += attrs;
  out += " cellpadding=\"0\" cellspacing=\"0\" style=\"";
  out += style;
  out += "\">";
  return out;
}

// inner goes in as it is, so the caller has to escape any text in it first.
std::string element(std::string_view name, std::string_view style, std::string_view inner) {
  return fmt::format("<{0} style=\"{1}\">{2}</{0}>", name, style, inner);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

namespace rendering {

// The whole line must be the partial, as in {{> qr }}; with other words beside it the answer is
// nullopt.
std::optional<std::string> PartialName(std::string_view line) {
  std::string name;
  if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re().partial, &name)) return name;
  return std::nullopt;
}

}  // namespace rendering

using rendering::EscapeHTML;

// Turns a run of white space into one space and drops it at both ends, since gap is set only after
// some output and written only before a further character. A line break in a value thus can't
// split a Subject header.
std::string headerSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Blank lines part the blocks. Spaces and tabs at both ends of a line are removed, so indentation
// has no meaning, and several blank lines in a row make no empty block.
std::vector<std::string> splitBlocks(std::string_view markdown) {
  std::vector<std::string> blocks;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) blocks.push_back(std::move(current));
    current.clear();
  };
  std::string_view rest = markdown;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (TrimSpace(line).empty()) {
      flush();
    } else {
      if (!current.empty()) current += '\n';
      current += line;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  flush();
  return blocks;
}

std::vector<mdBlock> parseBlocks(std::string_view markdown) {
  std::vector<mdBlock> out;
  for (const auto& text : splitBlocks(markdown)) {
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (true) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    // A heading must stand alone in its block: a # line with text right below it makes a paragraph
    // that keeps the # sign.
    if (lines.size() == 1) {
      std::string_view l = lines[0];
      std::string kind = l.starts_with("### ") ? "h3" : l.starts_with("## ") ? "h2" : l.starts_with("# ") ? "h1" : "";
      if (!kind.empty()) {
        // For h2 this is 2 + 1 = 3, the length of two # signs and the space.
        out.push_back({kind, {std::string(l.substr(kind[1] - '0' + 1))}});
        continue;
      }
    }
    // One line without a bullet turns the whole block into a paragraph, with its bullets left in.
    // A bare dash does so too, as splitBlocks has cut the space after it.
    bool list = true;
    for (const auto& l : lines) list = list && (l.starts_with("- ") || l.starts_with("* "));
    if (list) {
      for (auto& l : lines) l = trimmed(std::string_view(l).substr(2));
      out.push_back({"ul", std::move(lines)});
    } else {
      out.push_back({"p", std::move(lines)});
    }
  }
  return out;
}

// Swaps each variable for a numbered token, so its name and later its value stay out of reach of
// the Markdown patterns. "Hi {{a}}, {{b}}" gives tokens 0 and 1 and the names a and b; a repeated
// name gets a new number each time.
std::pair<std::string, std::vector<std::string>> protectVars(std::string_view line) {
  std::vector<std::string> names;
  std::string out = replaceEach<1>(line, re().var, [&](const re2::StringPiece* g) {
    std::string token = '\0' + std::to_string(names.size()) + '\0';
    names.emplace_back(sv(g[1]));
    return token;
  });
  return {std::move(out), std::move(names)};
}

// A token passes for now because its value isn't known yet; lineHTML and lineText check the value
// itself. Otherwise the address must start with one of four schemes in any letter case, so
// relative and empty addresses are refused.
bool safeURL(std::string_view address) {
  if (!address.empty() && address[0] == '\0' && isVarToken(address)) return true;
  const std::string lower = ToLowerASCII(address);
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"})
    if (lower.starts_with(scheme)) return true;
  return false;
}

// Escaping comes first, so the tags added afterwards are the only ones in the result. Finished
// links are set aside in links and stand as tokens while bold and emphasis run, which keeps
// underscores in an address from becoming tags.
std::string inlineHTML(std::string_view line, std::string_view link_colour) {
  std::vector<std::string> links;
  std::string linked = replaceEach<2>(EscapeHTML(line), re().link, [&](const re2::StringPiece* g) {
    std::string text(sv(g[1])), address(sv(g[2]));
    if (safeURL(address))
      links.push_back(fmt::format("<a href=\"{}\" style=\"color:{};text-decoration:underline\">{}</a>", address,
                                  link_colour, text));
    else
      links.push_back(std::move(text));
    return '\x01' + std::to_string(links.size() - 1) + '\x01';
  });
  std::string marked = boldAndEmphasis(std::move(linked), "<strong>\\1</strong>", "\\1<em>\\2</em>\\3");
  return replaceEach<1>(marked, re().linkToken, [&](const re2::StringPiece* g) {
    const std::size_t k = tokenIndex(g[1]);
    return k < links.size() ? links[k] : std::string();
  });
}

// Has no values to judge a link by, so a variable address remains as its token in brackets for the
// caller to restore.
std::string inlineText(std::string_view line) { return textMarkup(line, nullptr, nullptr); }

// Runs once over the line and doesn't look at what it put in, so a value that contains {{x}} or a
// token isn't expanded again. Pass html as true when the line already holds tags.
std::string restoreVars(std::string_view line, const std::vector<std::string>& names,
                        const std::map<std::string, std::string>& vars, bool html) {
  return replaceEach<1>(line, re().varToken, [&](const re2::StringPiece* g) {
    const std::size_t k = tokenIndex(g[1]);
    if (k >= names.size()) return std::string();
    std::string value = lookup(vars, names[k]);
    return html ? EscapeHTML(value) : value;
  });
}

// Looks at double-quoted hrefs, the form inlineHTML and renderPartial write, and puts # in place
// of an address without an accepted scheme. By now the values are in, so the token safeURL would
// let through is refused here.
std::string sanitizeHrefs(std::string_view html) {
  return replaceEach<1>(html, re().href, [&](const re2::StringPiece* g) {
    const std::string address = decodeEntities(sv(g[1]));
    if (!safeURL(address) || (!address.empty() && address[0] == '\0')) return std::string("href=\"#\"");
    return std::string(sv(g[0]));
  });
}

std::string substitute(std::string_view text, const std::map<std::string, std::string>& vars) {
  return replaceEach<1>(text, re().var, [&](const re2::StringPiece* g) { return lookup(vars, std::string(sv(g[1]))); });
}

// An unknown kind is treated as a paragraph. A heading uses its first line alone, while the lines
// of a paragraph stay apart as line breaks.
std::string blockHTML(std::string_view kind, const std::vector<std::string>& lines, std::string_view link_colour,
                      const std::map<std::string, std::string>& vars) {
  if (kind == "h1" || kind == "h2" || kind == "h3") {
    const std::string_view style = kind == "h1" ? kH1Style : kind == "h2" ? kH2Style : kH3Style;
    return element(kind, style, lines.empty() ? std::string() : lineHTML(lines[0], link_colour, vars));
  }
  std::string inner;
  if (kind == "ul") {
    for (const auto& item : lines) inner += element("li", kItemStyle, lineHTML(item, link_colour, vars));
    return element("ul", kListStyle, inner);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) inner += "<br>";
    inner += lineHTML(lines[i], link_colour, vars);
  }
  return element("p", rendering::kParagraphStyle, inner);
}

std::string blockText(std::string_view kind, const std::vector<std::string>& lines,
                      const std::map<std::string, std::string>& vars) {
  if (kind == "h1" || kind == "h2" || kind == "h3") {
    std::string text = lines.empty() ? std::string() : lineText(lines[0], vars);
    if (kind == "h3") return text;
    // The underline follows the length of the text counted in characters rather than bytes, and is
    // at least 3: Ciao gets ====, Hi gets ===.
    return text + "\n" + std::string(std::max<std::size_t>(3, RuneCount(text)), kind == "h1" ? '=' : '-');
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (kind == "ul") out += "- ";
    out += lineText(lines[i], vars);
  }
  return out;
}

// Answers the HTML and the plain text of one partial. Both are empty when the content has nothing
// for it or the name is unknown, and Render then leaves the block out. Render puts the HTML in as
// it is, so labels and values are escaped here.
std::pair<std::string, std::string> renderPartial(std::string_view name, const catalog& c, const Branding& brand,
                                                  const mailContent& content) {
  if (name == "summary") {
    if (content.Summary.empty() && content.Totals.empty()) return {};
    std::string html = presentationTable(" width=\"100%\"",
                                         "margin:0 0 20px;border:1px solid #E3E6EA;border-radius:8px;"
                                         "border-collapse:separate");
    std::string text;
    // Writes each row into both versions at once, so the two can't drift apart. Totals differ by
    // their heavier weight alone.
    auto rows = [&](const std::vector<Row>& list, std::string_view weight) {
      for (const auto& r : list) {
        html += fmt::format(
            "<tr><td style=\"padding:10px 14px;border-bottom:1px solid #EEF0F2;font-size:14px;color:#5A6270;"
            "width:40%;vertical-align:top\">{}</td><td style=\"padding:10px 14px;border-bottom:1px solid #EEF0F2;"
            "font-size:15px;color:#111111;font-weight:{};vertical-align:top\">{}</td></tr>",
            EscapeHTML(r.Label), weight, EscapeHTML(r.Value));
        if (!text.empty()) text += '\n';
        text += r.Label + ": " + r.Value;
      }
    };
    rows(content.Summary, "400");
    rows(content.Totals, "700");
    return {html + "</table>", text};
  }
  if (name == "qr") {
    // The code is printed under the picture too, so a reader whose mail program hides images still
    // has it.
    if (!content.ShowQR || content.Code.empty()) return {};
    const std::string caption = c.t("qr_caption");
    std::string html = presentationTable(" width=\"100%\"", "margin:0 0 20px");
    html += fmt::format(
        "<tr><td align=\"center\" style=\"padding:16px;background:#F6F7F9;border-radius:8px\">"
        "<img src=\"cid:qr@velmora\" width=\"180\" height=\"180\" alt=\"{}\" "
        "style=\"display:block;width:180px;height:180px;border:0;background:#FFFFFF\">"
        "<p style=\"margin:12px 0 4px;font-size:20px;line-height:1.3;font-weight:700;letter-spacing:1px;"
        "font-family:Menlo,Consolas,monospace;color:#111111\">{}</p><p style=\"{}\">{}</p></td></tr></table>",
        EscapeHTML(c.t("qr_alt", {{"code", content.Code}})), EscapeHTML(content.Code), kMutedStyle,
        EscapeHTML(caption));
    return {html, caption + "\n" + content.Code};
  }
  if (name == "manage_button") {
    if (content.ManageURL.empty()) return {};
    const std::string label = c.t("manage_button");
    const std::string url = EscapeHTML(content.ManageURL);
    std::string html = presentationTable("", "margin:0 0 12px");
    html += fmt::format(
        "<tr><td style=\"border-radius:8px;background:{}\"><a href=\"{}\" style=\"display:inline-block;"
        "padding:14px 26px;font-size:16px;font-weight:700;line-height:1.2;color:{};text-decoration:none;"
        "border-radius:8px\">{}</a></td></tr></table>"
        "<p style=\"margin:0 0 16px;font-size:13px;line-height:1.5;color:#5A6270;word-break:break-all\">"
        "<a href=\"{}\" style=\"color:{}\">{}</a></p>",
        brand.Primary, url, brand.OnPrimary, EscapeHTML(label), url, brand.Link, url);
    return {sanitizeHrefs(html), label + ":\n" + content.ManageURL};
  }
  if (name == "policy") {
    if (content.Policy.empty()) return {};
    const std::string title = c.t("policy_title");
    std::string items, text = title;
    for (const auto& line : content.Policy) {
      items += element("li", kItemStyle, EscapeHTML(line));
      text += "\n- " + line;
    }
    return {element("h3", kH3Style, EscapeHTML(title)) + element("ul", kListStyle, items), text};
  }
  if (name == "ics_note") {
    if (!content.ICSNote) return {};
    const std::string note = c.t("ics_note");
    return {element("p", rendering::kParagraphStyle, EscapeHTML(note)), note};
  }
  if (name == "balance_notice") {
    if (content.BalanceNotice.empty()) return {};
    return {element("p", rendering::kParagraphStyle, "<strong>" + EscapeHTML(content.BalanceNotice) + "</strong>"),
            content.BalanceNotice};
  }
  if (name == "money_notice") {
    if (content.MoneyNotice.empty()) return {};
    return {element("p", rendering::kParagraphStyle, EscapeHTML(content.MoneyNotice)), content.MoneyNotice};
  }
  if (name == "opening" || name == "closing" || name == "signature") {
    // Texts may be null, which means the message has no chosen texts and these three partials
    // vanish.
    if (!content.Texts) return {};
    const std::string& chosen = name == "opening"   ? content.Texts->Opening
                                : name == "closing" ? content.Texts->Closing
                                                    : content.Texts->Signature;
    if (TrimSpace(chosen).empty()) return {};
    // These texts go through plainTextHTML and not the Markdown path, so content.Vars isn't filled
    // into them here.
    return plainTextHTML(chosen);
  }
  return {};
}

namespace {

// Takes the body as finished HTML, builds header and contacts itself and escapes the other fields.
// Values are passed as named arguments, so braces in them aren't read as format fields.
std::string layout(const layoutData& d) {
  const Branding& b = d.Brand;
  std::string header;
  if (!b.LogoURL.empty() && safeURL(b.LogoURL))
    header = fmt::format(
        "<img src=\"{}\" alt=\"{}\" height=\"40\" style=\"display:block;height:40px;max-width:220px;border:0\">",
        EscapeHTML(b.LogoURL), EscapeHTML(b.Name));
  else
    header = fmt::format("<p style=\"margin:0;font-size:20px;line-height:1.3;font-weight:700;color:{}\">{}</p>",
                         EscapeHTML(b.OnPrimary), EscapeHTML(b.Name));
  std::string contacts;
  for (const auto& line : d.Contacts)
    contacts += "<p style=\"margin:0;font-size:13px;line-height:1.5;color:#5A6270\">" + EscapeHTML(line) + "</p>\n";
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"{lang}\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light\">\n<meta name=\"supported-color-schemes\" content=\"light\">\n"
      "<title>{subject}</title>\n</head>\n"
      "<body style=\"margin:0;padding:0;background:#F2F4F7;-webkit-text-size-adjust:100%\">\n"
      "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;color:#F2F4F7\">{preheader}</div>\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#F2F4F7\">"
      "<tr><td align=\"center\" style=\"padding:24px 12px\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"max-width:600px;"
      "background:#FFFFFF;border-radius:12px;overflow:hidden;font-family:-apple-system,BlinkMacSystemFont,"
      "'Segoe UI',Roboto,Helvetica,Arial,sans-serif\">\n"
      "<tr><td style=\"padding:20px 28px;background:{primary};color:{on}\">{header}</td></tr>\n"
      "<tr><td style=\"padding:28px\">\n{body}\n</td></tr>\n"
      "<tr><td style=\"padding:20px 28px;background:#F6F7F9;border-top:1px solid #E3E6EA\">\n"
      "<p style=\"margin:0 0 6px;font-size:14px;line-height:1.5;font-weight:700;color:#111111\">{name}</p>\n"
      "{contacts}"
      "<p style=\"margin:14px 0 0;font-size:12px;line-height:1.5;color:#6B7280\">{footer}</p>\n"
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" style=\"margin:16px 0 0\"><tr>"
      "<td style=\"padding:0 8px 0 0;vertical-align:middle\"><img src=\"cid:{mark}\" width=\"20\" height=\"20\" "
      "alt=\"\" style=\"display:block;width:20px;height:20px;border:0;border-radius:4px\"></td>"
      "<td style=\"vertical-align:middle;font-size:12px;line-height:20px;color:#6B7280\">"
      "<a href=\"{product_url}\" style=\"color:#6B7280;text-decoration:none\">{product}</a></td></tr></table>\n"
      "</td></tr>\n</table>\n</td></tr></table>\n</body>\n</html>\n",
      fmt::arg("lang", EscapeHTML(d.Lang)), fmt::arg("subject", EscapeHTML(d.Subject)),
      fmt::arg("preheader", EscapeHTML(d.Preheader)), fmt::arg("primary", EscapeHTML(b.Primary)),
      fmt::arg("on", EscapeHTML(b.OnPrimary)), fmt::arg("header", header), fmt::arg("body", d.Body),
      fmt::arg("name", EscapeHTML(b.Name)), fmt::arg("contacts", contacts), fmt::arg("footer", EscapeHTML(d.Footer)),
      fmt::arg("mark", EscapeHTML(d.MarkCID)), fmt::arg("product_url", EscapeHTML(d.ProductURL)),
      fmt::arg("product", EscapeHTML(d.ProductLine)));
}

}  // namespace

// Builds the two versions side by side from one parse, so html_parts and text_parts must gain an
// entry together. Blocks are joined, the footer and contacts added, and layout wraps the HTML
// last, once the fields of layoutData are set.
Rendered Render(const catalog& c, const mailTemplate& tpl, const Branding& brand, const mailContent& content) {
  std::vector<std::string> html_parts, text_parts;
  for (const auto& block : parseBlocks(tpl.Body)) {
    // A partial has to be alone between blank lines. Two on consecutive lines form one paragraph
    // and are printed as written.
    if (block.Kind == "p" && block.Lines.size() == 1) {
      if (auto name = rendering::PartialName(block.Lines[0])) {
        auto [html, text] = renderPartial(*name, c, brand, content);
        if (!html.empty()) {
          html_parts.push_back(std::move(html));
          text_parts.push_back(std::move(text));
        }
        continue;
      }
    }
    std::string text = blockText(block.Kind, block.Lines, content.Vars);
    // The text version decides for both: a paragraph holding just a variable without a value
    // disappears from the HTML too, leaving no empty gap.
    if (TrimSpace(text).empty()) continue;
    html_parts.push_back(blockHTML(block.Kind, block.Lines, brand.Link, content.Vars));
    text_parts.push_back(std::move(text));
  }
  const std::string footer = c.t(content.Manager ? "footer_manager" : "footer_transactional", {{"name", brand.Name}});
  layoutData d;
  d.Lang = c.Lang();
  // A chosen subject replaces the template's and gets no variables filled in here.
  d.Subject = content.Texts ? headerSafe(content.Texts->Subject) : headerSafe(substitute(tpl.Subject, content.Vars));
  d.Preheader = headerSafe(substitute(tpl.Preheader, content.Vars));
  d.Brand = brand;
  d.Contacts = content.Contacts;
  d.Footer = footer;
  d.ProductLine = c.t("product_line");  // the product's credit, in the e-mail's language
  d.ProductURL = kProductURL;
  d.MarkCID = kMarkCID;
  for (std::size_t i = 0; i < html_parts.size(); ++i) {
    if (i) d.Body += '\n';
    d.Body += html_parts[i];
  }
  Rendered out;
  out.Subject = d.Subject;
  for (std::size_t i = 0; i < text_parts.size(); ++i) {
    if (i) out.Text += "\n\n";
    out.Text += text_parts[i];
  }
  // Two dashes and a space are the usual signature mark in plain-text mail, so the trailing space
  // matters.
  out.Text += "\n\n-- \n" + brand.Name + "\n";
  for (const auto& line : content.Contacts) out.Text += line + "\n";
  out.Text += "\n" + footer + "\n\n" + d.ProductLine + " · " + std::string(kProductURL) + "\n";
  out.HTML = layout(d);
  return out;
}

}  // namespace velmora::notify
