// The MIME form of a composed e-mail: a fixed header block, then mixed > related > alternative.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "domain/notify/address.h"
#include "domain/notify/mail.h"
#include "errors/errors.h"

namespace velmora::notify {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// RFC 5322's hard limit on a line, CR LF excluded.
constexpr std::size_t kMaxLine = 998;
// Where a folded header breaks between encoded words.
constexpr std::size_t kFoldAt = 76;
// Longest encoded word RFC 2047 allows, its "=?utf-8?q?" and "?=" included.
constexpr std::size_t kMaxWord = 75;

// True for an empty string. A byte of a UTF-8 sequence fails whether char is signed (negative) or
// not (above 0x7e).
bool printableASCII(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Length of the UTF-8 sequence starting at s[i] (a stray byte counts as one).
std::size_t runeLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Upper-case hex as both the Q encoding and quoted-printable want it; 0xC3 becomes "=C3".
std::string hexByte(unsigned char c) { return fmt::format("={:02X}", c); }

// RFC 2047 Q words, each whole characters and at most 75 long. phrase: the stricter set of a
// display name.
std::vector<std::string> qWords(std::string_view s, bool phrase, std::size_t first_max = kMaxWord) {
  constexpr std::string_view kOpen = "=?utf-8?q?";
  std::vector<std::string> words;
  std::string cur(kOpen);
  for (std::size_t i = 0; i < s.size();) {
    const auto n = runeLen(s, i);
    // The whole character is encoded before it is measured, so its bytes cannot end up in two
    // words: "è" is the six characters "=C3=A8" or nothing.
    std::string enc;
    for (std::size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ') {
        enc += '_';
      } else if (std::isalnum(c) && c < 0x80) {
        enc += static_cast<char>(c);
      } else if (c < 0x80 && std::strchr(phrase ? "!*+-/" : "!*+-/.,:;()'<>@[]", c) != nullptr && c != 0) {
        // strchr also finds the closing NUL of its set, hence the extra test for 0. '=', '?' and
        // '_' are in neither set and go out as hex, because inside a Q word they mean an escape, a
        // delimiter and a blank.
        enc += static_cast<char>(c);
      } else {
        enc += hexByte(c);
      }
    }
    // The first word shares its line with the header name and so gets less room: after "Subject: "
    // 76 - 7 - 2 = 67 characters instead of 75.
    const std::size_t max = words.empty() ? first_max : kMaxWord;
    // The 2 is the closing "?=". A word that holds only its opening is not closed here, so no
    // empty word appears in front of a character that is too wide.
    if (cur.size() + enc.size() + 2 > max && cur.size() > kOpen.size()) {
      words.push_back(cur + "?=");
      cur = kOpen;
    }
    cur += enc;
    i += n;
  }
  // Empty input still gives one word, so the caller always has something to write.
  if (cur.size() > kOpen.size() || words.empty()) words.push_back(cur + "?=");
  return words;
}

// The base64 counterpart of qWords, cut between characters as well, because each word must decode
// on its own.
std::vector<std::string> bWords(std::string_view s, std::size_t first_max = kMaxWord) {
  constexpr std::string_view kOpen = "=?utf-8?b?";
  // Base64 turns 3 bytes into 4 characters, so the room is counted in whole groups. For 75: 75 -
  // 10 - 2 = 63 characters, 15 groups, 45 bytes; the finished word is 72 long.
  const auto max_bytes = [&](std::size_t word) { return (word - kOpen.size() - 2) / 4 * 3; };  // 45 for 75
  std::vector<std::string> words;
  std::string chunk;
  auto flush = [&] {
    words.push_back(std::string(kOpen) + crypto::EncodeBase64(chunk) + "?=");
    chunk.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto n = runeLen(s, i);
    // Tests before appending, so a chunk never exceeds its limit through the character that
    // follows. The limit is the first word's only until something has been flushed.
    if (chunk.size() + n > max_bytes(words.empty() ? first_max : kMaxWord) && !chunk.empty()) flush();
    chunk.append(s.substr(i, n));
    i += n;
  }
  if (!chunk.empty() || words.empty()) flush();
  return words;
}

// "Name: value" ending in CR LF. Encoded words are separated by one blank and fold onto a new
// line (CR LF and that blank) where the line would grow past 76, so none passes 998.
void headerLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCRLF);
}

void wordsLine(std::string& out, std::string_view name, const std::vector<std::string>& words) {
  // Column reached on the current line, counting the name, the colon and the blank.
  std::size_t line = name.size() + 2;
  out.append(name).append(": ");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      // The 1 is the separating blank. It is written after a fold too, where it marks the line as
      // a continuation; a 75-character word behind it fills the 76 columns exactly. Readers drop
      // the blank between two encoded words, so the text joins up again.
      if (line + 1 + words[i].size() > kFoldAt) {
        out.append(kCRLF);
        line = 0;
      }
      out += ' ';
      ++line;
    }
    out += words[i];
    line += words[i].size();
  }
  out.append(kCRLF);
}

// An unstructured header value: headerSafe, then unchanged when it is printable ASCII that fits
// on one line, else Q-encoded words.
void textHeader(std::string& out, std::string_view name, std::string_view raw) {
  const auto v = headerSafe(raw);
  // Plain text that is too long for one line is encoded as well, because wordsLine can fold only
  // between words.
  if (printableASCII(v) && name.size() + 2 + v.size() <= kMaxLine) {
    headerLine(out, name, v);
    return;
  }
  wordsLine(out, name, qWords(v, false, kFoldAt - name.size() - 2));
}

// Whether a local part may stand without quotes: no empty text, no dot at either end, no two dots
// in a row. Bytes from 0x80 up are accepted, so a UTF-8 local part stays unquoted.
bool dotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // i is at least 1 here, since a leading dot has already been refused.
      if (s[i - 1] == '.') return false;
      continue;
    }
    if (!(std::isalnum(c) || c >= 0x80 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr) || c == 0) return false;
  }
  return true;
}

// "<local@domain>", the local part quoted when it is not a plain dot-atom.
std::string angleAddr(std::string_view address) {
  // The last '@' is the separator, as a quoted local part may contain others. The address must
  // have one.
  const auto at = address.rfind('@');
  auto local = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  std::string out = "<";
  // A local part that already carries its quotes passes unchanged; quoting it again would escape
  // them and alter the address. One such as a b becomes "a b".
  if (dotAtomText(local) || (local.size() >= 2 && local.front() == '"' && local.back() == '"')) {
    out.append(local);
  } else {
    out += '"';
    for (char c : local) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out.append("@").append(domain).append(">");
  return out;
}

// The address in display form; the name as a quoted string when printable ASCII, otherwise
// encoded words (B when the name holds specials, else Q).
void addressHeader(std::string& out, std::string_view name, const ParsedAddress& a) {
  if (a.Name.empty()) {
    headerLine(out, name, angleAddr(a.Address));
    return;
  }
  if (printableASCII(a.Name)) {
    std::string quoted = "\"";
    // Quotes and backslashes get a backslash, or a quote inside the name would end the string
    // early.
    for (char c : a.Name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\" " + angleAddr(a.Address);
    headerLine(out, name, quoted);
    return;
  }
  const bool specials = a.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos;
  // Room for the first word beside the header name: 70 characters for From, 72 for To, 66 for
  // Reply-To.
  const auto first_max = kFoldAt - name.size() - 2;
  auto words = specials ? bWords(a.Name, first_max) : qWords(a.Name, true, first_max);
  // The address goes in as the last word, unencoded, so wordsLine can move it to a new line like
  // the others.
  words.push_back(angleAddr(a.Address));
  wordsLine(out, name, words);
}

// Upper case at the start and after each '-', lower case elsewhere: "x-velmora-template" becomes
// "X-Velmora-Template". Other characters stay as headerSafe left them.
std::string canonicalHeaderName(std::string_view raw) {
  std::string s = headerSafe(raw);
  bool upper = true;
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return s;
}

// The instant in UTC with fixed English names, independent of the process locale, in the form
// "Fri, 12 Jun 2026 08:15:30 +0000".
std::string dateHeader(Instant t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // floor, not a cast: before 1970 a cast would round towards zero and pick the following day,
  // leaving a negative time of day.
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  const std::chrono::weekday wd{day};
  // c_encoding counts from Sunday = 0, as kDays does. Months count from 1, hence the - 1.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Derived from the message's own ids rather than drawn at random, which keeps the bytes
// repeatable. The kind goes into the hash and the text, so nested levels cannot share a delimiter.
// Twelve digest bytes give 24 hex digits.
std::string boundary(std::string_view seed, std::string_view kind) {
  const auto digest = crypto::Sha256(std::string(seed) + ":" + std::string(kind));
  return "velmora-" + std::string(kind) + "-" + crypto::HexEncode(std::string_view(digest).substr(0, 12));
}

// Goes through bare LF first, so that line ends already in CR LF form are not doubled: "a\r\nb\nc"
// becomes "a\r\nb\r\nc".
std::string crlf(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped. A lone CR stays and is later written as "=0D".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// RFC 2045 quoted-printable of text already in CR LF form; no line passes 76.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.append(kCRLF);
      line = 0;
      ++i;
      continue;
    }
    // True for the last character before a line end or the end of the text, where the blank rule
    // and the line limit differ.
    const bool at_end = i + 1 == text.size() || text.substr(i + 1, 2) == kCRLF;
    std::string tok;
    // A blank or tab at the end of a line is written as hex instead, since mail systems may strip
    // it on the way: "riga \n" becomes "riga=20".
    if ((c == ' ' || c == '\t') && !at_end) {
      tok = static_cast<char>(c);
    } else if (c >= 33 && c <= 126 && c != '=') {
      // '=' is left out because it starts every escape; it becomes "=3D".
      tok = static_cast<char>(c);
    } else {
      tok = hexByte(c);
    }
    // The last token of a line may take the 76th column; any other leaves it for the soft break.
    const std::size_t room = at_end ? 76 : 75;
    // The token moves to the next line whole, so an escape is never split. At column 73 "=C3"
    // would reach 76 and leave no column for the soft break's '='.
    if (line + tok.size() > room) {
      out.append("=").append(kCRLF);
      line = 0;
    }
    out += tok;
    line += tok.size();
  }
  return out;
}

bool tokenChars(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    // The range test comes first and excludes NUL, which strchr would otherwise find at the end of
    // its set.
    return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
  });
}

// Picks the plainest form that can carry the name: bare for a token, a quoted string for other
// ASCII including the empty name, and the percent-encoded filename* for anything else. "è.ics"
// gives filename*=utf-8''%C3%A8.ics.
std::string dispositionFilename(std::string_view name) {
  if (tokenChars(name)) return "; filename=" + std::string(name);
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string q = "; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      if (c == '\r' || c == '\n') continue;
      q += c;
    }
    return q + "\"";
  }
  std::string ext = "; filename*=utf-8''";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) ext += static_cast<char>(c);
    else if (std::strchr("!#$&+-.^_`|~", c) != nullptr && c != 0) ext += static_cast<char>(c);
    else ext += fmt::format("%{:02X}", c);
  }
  return ext;
}

// One part of a multipart body; headers are given in ascending name order.
class multipartWriter {
 public:
  // Call part for each section, then close once: close moves the buffer out and the writer is
  // spent. The boundary must match the one announced in the enclosing Content-Type header.
  explicit multipartWriter(std::string b) : b_(std::move(b)) {}
  void part(std::initializer_list<std::pair<std::string_view, std::string>> headers, std::string_view content) {
    // The CR LF before a delimiter belongs to the delimiter, not to the content. The first
    // delimiter needs none, as the blank line after the enclosing headers comes right before it.
    if (!first_) out_.append(kCRLF);
    first_ = false;
    out_.append("--").append(b_).append(kCRLF);
    // Values are written as given, so callers must pass them free of line breaks.
    for (const auto& [name, value] : headers) headerLine(out_, name, value);
    out_.append(kCRLF);
    out_.append(content);
  }
  std::string close() {
    out_.append(kCRLF).append("--").append(b_).append("--").append(kCRLF);
    return std::move(out_);
  }

 private:
  std::string b_;
  std::string out_;
  bool first_ = true;
};

// The line ends are unified first, because quotedPrintable takes only CR LF as a break and would
// write a bare LF as "=0A".
void writeQP(multipartWriter& w, std::string_view content_type, std::string_view text) {
  w.part({{"Content-Transfer-Encoding", "quoted-printable"}, {"Content-Type", std::string(content_type)}},
         quotedPrintable(crlf(text)));
}

void writeAttachment(multipartWriter& w, const Attachment& a) {
  const auto b64 = crypto::EncodeBase64(a.Data);
  std::string body;
  body.reserve(b64.size() + b64.size() / 38 + 2);
  // append shortens the last slice by itself. 114 bytes give 152 base64 characters, so two full
  // lines.
  for (std::size_t i = 0; i < b64.size(); i += 76) body.append(b64, i, 76).append(kCRLF);
  if (b64.empty()) body = kCRLF;
  // Control characters never reach a header through a file name or type.
  const auto disposition = std::string(a.Inline ? "inline" : "attachment") + dispositionFilename(headerSafe(a.Filename));
  // A Content-Id is written only when one is set; the HTML can then refer to the part by it.
  if (a.ContentID.empty()) {
    w.part({{"Content-Disposition", disposition},
            {"Content-Transfer-Encoding", "base64"},
            {"Content-Type", headerSafe(a.ContentType)}},
           body);
  } else {
    w.part({{"Content-Disposition", disposition},
            {"Content-Id", "<" + headerSafe(a.ContentID) + ">"},
            {"Content-Transfer-Encoding", "base64"},
            {"Content-Type", headerSafe(a.ContentType)}},
           body);
  }
}

// what is the word for the error text, "from" or "recipient".
ParsedAddress mustParse(std::string_view text, std::string_view what) {
  auto a = ParseAddress(text);
  if (!a) throw errors::Error(fmt::format("notify: {} address: mail: invalid address", what));
  return *a;
}

}  // namespace

// Writes the headers, then builds the body from the inside out, since each finished multipart is
// the content of the next one. Nothing but e is read, neither a clock nor a random source, so a
// repeated attempt produces an identical message.
std::string BuildMIME(const Email& e) {
  const auto from = mustParse(e.From, "from");
  const auto to = mustParse(e.To, "recipient");

  std::string out;
  out.reserve(e.Text.size() + e.HTML.size() * 11 / 10 + 2048);
  addressHeader(out, "From", from);
  addressHeader(out, "To", to);
  if (!e.ReplyTo.empty()) {
    // A Reply-To that does not parse is left out without an error; unlike From and To it does not
    // stop the message.
    if (auto r = ParseAddress(e.ReplyTo)) addressHeader(out, "Reply-To", *r);
  }
  textHeader(out, "Subject", e.Subject);
  headerLine(out, "Date", dateHeader(e.Date));
  if (!e.MessageID.empty()) headerLine(out, "Message-ID", "<" + headerSafe(e.MessageID) + ">");
  headerLine(out, "MIME-Version", "1.0");
  headerLine(out, "Auto-Submitted", "auto-generated");
  auto extra = e.Headers;
  // Sorts by the names as given, before their case is changed. The sort is stable, so headers of
  // the same name keep their order.
  std::ranges::stable_sort(extra, {}, &std::pair<std::string, std::string>::first);
  for (const auto& [name, value] : extra) textHeader(out, canonicalHeaderName(name), value);

  const auto seed = e.MessageID + e.DedupeID;
  const auto b_mixed = boundary(seed, "mixed");
  const auto b_related = boundary(seed, "related");
  const auto b_alt = boundary(seed, "alt");
  headerLine(out, "Content-Type", "multipart/mixed; boundary=\"" + b_mixed + "\"");
  out.append(kCRLF);

  // Plain text before HTML: the parts of an alternative stand in rising preference, and a reader
  // shows the last one it can handle.
  multipartWriter alt(b_alt);
  writeQP(alt, "text/plain; charset=utf-8", e.Text);
  writeQP(alt, "text/html; charset=utf-8", e.HTML);

  multipartWriter related(b_related);
  related.part({{"Content-Type", "multipart/alternative; boundary=\"" + b_alt + "\""}}, alt.close());
  // Inline parts sit beside the HTML that refers to them; the others go one level up into mixed as
  // ordinary attachments.
  for (const auto& a : e.Attach) {
    if (a.Inline) writeAttachment(related, a);
  }

  multipartWriter mixed(b_mixed);
  mixed.part({{"Content-Type", "multipart/related; boundary=\"" + b_related + "\""}}, related.close());
  for (const auto& a : e.Attach) {
    if (!a.Inline) writeAttachment(mixed, a);
  }
  out += mixed.close();
  return out;
}

void throwPermanent(std::exception_ptr cause) {
  throw errors::Join({std::make_exception_ptr(ErrPermanentFailure), cause},
                     ErrPermanentFailure.Text() + ": " + errors::Text(cause));
}

// The build depends on the message alone, so one that fails would fail again at every attempt.
// Marking the error permanent spares those retries.
std::string messageBytes(const Email& e) {
  try {
    return BuildMIME(e);
  } catch (...) {
    throwPermanent(std::current_exception());
  }
}

}  // namespace velmora::notify
