/*
 * Answers requests for a manager panel under /admin/, a booking site under /b/ and a script at
 * /embed.js from a table of files held in memory. Serve picks Admin, Booking or EmbedJS; the first
 * two clean the path, look it up with Find and fall back to an index page when no file fits.
 * Stored bytes go through Send, which may swap in a cached gzip copy, while a booking page with
 * metadata is rendered per request by RenderMeta. Both routes end in ServeContent, which settles
 * on 304, 206, 416 or 200. The gzip cache is the only member that requests change, under its own
 * lock.
 */
#include "http/static/static.h"

#include <re2/re2.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#include "core/html_escape.h"
#include "crypto/hash.h"
#include "http/static/embedded.h"

namespace velmora::http::statics {

namespace {

// A string shorter than the prefix simply compares unequal, since substr stops at its end, so
// callers need no length check.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips the spaces and tabs HTTP allows around list entries; the result is a view into the
// caller's buffer.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Works byte by byte and so keeps the length, which lets RenderMeta apply an offset found in the
// lowered copy to the original text.
std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lexical cleaning that never climbs above the root; hidden segments (the marker files) and the
// empty result are refused as "".
std::string Clean(std::string_view p) {
  // Segments are resolved on a stack: "x/../manifest.webmanifest" pushes x, drops it again and
  // ends as "manifest.webmanifest". Empty and "." segments vanish, so doubled or trailing slashes
  // make no difference.
  std::vector<std::string_view> segs;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to drop, ".." is ignored: "../../etc/passwd" becomes "etc/passwd", just
      // another name to look up in the table.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) {
    // Checked after the walk, so a dot segment counts only if it survived it. The "" makes Find
    // fail and sends the caller to its fallback.
    if (seg.front() == '.') return "";
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string_view LastSegment(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Goes by the last dot of the last segment, ignoring case, so a dot in a directory name is not
// taken for an extension. Without a known extension the caller decides what to send.
std::optional<std::string> TypeByName(std::string_view name) {
  name = LastSegment(name);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = Lower(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".js", "text/javascript; charset=utf-8"},  {".mjs", "text/javascript; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".html", "text/html; charset=utf-8"},      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},                      {".json", "application/json"},
      {".jpg", "image/jpeg"},                     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                      {".webp", "image/webp"},
      {".avif", "image/avif"},                    {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},                {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},        {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},                     {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                       {".otf", "font/otf"},
      {".map", "application/json"},
  };
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// Parameters are cut off first, so "text/css; charset=utf-8" is compared as "text/css". The match
// is exact and in lower case, as TypeByName writes its types.
bool Compressible(std::string_view type) {
  auto media = Trim(type.substr(0, type.find(';')));
  static constexpr std::array<std::string_view, 8> kTypes = {
      "text/css",        "text/html",        "text/plain",             "image/svg+xml",
      "text/javascript", "application/json", "application/javascript", "application/manifest+json"};
  for (auto t : kTypes) {
    if (media == t) return true;
  }
  return false;
}

bool AcceptsGzip(const api::Request& r) {
  std::string_view v = r.headers.Get("Accept-Encoding").value_or("");
  while (!v.empty()) {
    auto comma = v.find(',');
    auto entry = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    auto semi = entry.find(';');
    // Coding names are compared without regard to case; in "br, gzip" the first entry is passed
    // over and the second decides.
    if (Lower(Trim(entry.substr(0, semi))) != "gzip") continue;
    if (semi == std::string_view::npos) return true;
    std::string params;
    for (char c : entry.substr(semi + 1)) {
      if (c != ' ' && c != '\t') params += c;
    }
    // Blanks were dropped above, so "gzip; q=0" also ends as "q=0" and refuses the coding. The
    // first gzip entry settles the answer; later ones are not read.
    return params != "q=0";
  }
  return false;
}

// Compresses in one call, with no loop: the output buffer is sized beforehand for the worst case.
// Throws std::runtime_error when zlib refuses, so callers never get a partial stream.
std::string Gzip(std::string_view in, int level) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("static: gzip init failed");
  }
  // deflateBound needs the initialised stream, because the bound depends on the settings chosen
  // there.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // The stream is released before the result is checked, so the throw below does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("static: gzip failed");
  return out;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Uses the English name tables above in place of strftime names, which would follow the process
// locale; HTTP dates are English and in GMT.
std::string HTTPDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" to Unix seconds; nullopt for anything else.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  if (s.size() != 29 || s.substr(25) != " GMT") return std::nullopt;
  // Reads exactly n digits at a fixed offset. from_chars skips no blanks and must stop right at
  // the end of the field, so " 6" or "6 " for a day is refused.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v);
    if (ec != std::errc() || end != s.data() + at + n) return std::nullopt;
    return v;
  };
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[static_cast<std::size_t>(i)]) month = i;
  }
  auto d = num(5, 2), y = num(12, 4), h = num(17, 2), mi = num(20, 2), se = num(23, 2);
  if (month < 0 || !d || !y || !h || !mi || !se) return std::nullopt;
  auto days = std::chrono::sys_days(std::chrono::year(*y) / std::chrono::month(static_cast<unsigned>(month + 1)) /
                                    std::chrono::day(static_cast<unsigned>(*d)));
  // For the date above, 9075 days give 784080000 and 08:49:37 adds 31777, together 784111777.
  return days.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *se;
}

// Compares weakly, as If-None-Match asks: W/"a" and "a" are equal. With an empty etag no listed
// tag can match, but "*" still does.
bool ETagMatches(std::string_view header, std::string_view etag) {
  auto weakless = [](std::string_view t) { return StartsWith(t, "W/") ? t.substr(2) : t; };
  while (!header.empty()) {
    auto comma = header.find(',');
    auto tag = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag == "*" || (!etag.empty() && weakless(tag) == weakless(etag))) return true;
  }
  return false;
}

void NotFoundText(api::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// A 304 carries no body, so the headers describing one are removed, and the date too when an ETag
// identifies the page. Cache-Control and Vary stay as the caller set them. Nothing may have been
// written before this.
void NotModified(api::ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Get("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// The platform's static-content answer: Last-Modified, conditional requests, one byte range.
void ServeContent(api::ResponseWriter& w, const api::Request& r, std::string_view name, Instant mod_time,
                  std::string_view bytes) {
  auto& h = w.Header();
  // HTTP dates hold whole seconds, so the time is cut to seconds before it is sent or compared.
  auto mod = std::chrono::duration_cast<std::chrono::seconds>(mod_time.time_since_epoch()).count();
  h.Set("Last-Modified", HTTPDate(mod));
  // If-None-Match takes precedence: when it is present the date is not looked at, even if no tag
  // matches.
  if (auto inm = r.headers.Get("If-None-Match")) {
    if (ETagMatches(*inm, h.Get("ETag").value_or(""))) return NotModified(w);
  } else if (auto ims = r.headers.Get("If-Modified-Since")) {
    // An equal time counts as unchanged, since clients send back the very Last-Modified they were
    // given. A date that does not parse is ignored and the content is sent.
    if (auto t = ParseHTTPDate(*ims); t && mod <= *t) return NotModified(w);
  }
  // Send leaves the type unset for a file whose extension TypeByName does not know; it then goes
  // out as plain bytes.
  if (!h.Get("Content-Type")) {
    auto type = TypeByName(name);
    h.Set("Content-Type", type ? *type : "application/octet-stream");
  }
  h.Set("Accept-Ranges", "bytes");
  // Several ranges, or a unit other than bytes, fall through to the full 200 answer. Offsets count
  // bytes of the body passed in, which is the gzip stream when the caller compressed it.
  if (auto range = r.headers.Get("Range"); range && StartsWith(*range, "bytes=") &&
                                           range->find(',') == std::string_view::npos) {
    auto spec = range->substr(6);
    auto dash = spec.find('-');
    std::size_t size = bytes.size(), first = 0, last = 0;
    bool ok = dash != std::string_view::npos;
    // Takes the whole text as one unsigned number: empty text, a sign, trailing characters or a
    // value beyond size_t all fail.
    auto parse = [](std::string_view t, std::size_t& v) {
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      return !t.empty() && ec == std::errc() && end == t.data() + t.size();
    };
    if (ok && dash == 0) {  // the last n bytes
      std::size_t n = 0;
      ok = parse(spec.substr(1), n) && n > 0 && size > 0;
      // With 10 bytes, "bytes=-4" gives 6 to 9 and "bytes=-20" the whole body. The size > 0 test
      // above keeps size - 1 from wrapping on an empty body.
      if (ok) first = n >= size ? 0 : size - n, last = size - 1;
    } else if (ok) {
      // With 10 bytes, "bytes=3-" gives 3 to 9, "bytes=2-100" is clipped to 2 to 9, and
      // "bytes=10-" fails because it starts past the last byte. Passing first < size also proves
      // size is at least 1.
      ok = parse(spec.substr(0, dash), first) && first < size;
      if (ok && dash + 1 < spec.size()) {
        ok = parse(spec.substr(dash + 1), last) && last >= first;
        last = std::min(last, size - 1);
      } else if (ok) {
        last = size - 1;
      }
    }
    if (!ok) {
      // The star form tells the client the full size, so it can ask again with a range that fits.
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range\n");
      return;
    }
    h.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    w.WriteHeader(206);
    // Both ends are inclusive, so 6 to 9 is 9 - 6 + 1 = 4 bytes.
    w.Write(bytes.substr(first, last - first + 1));
    return;
  }
  w.WriteHeader(200);
  w.Write(bytes);
}

// The web front-ends are not part of the project: the page says so, and where the way in is.
std::string Placeholder(std::string_view area) {
  // Any area other than "admin" gets the booking wording and the public API path.
  bool admin = area == "admin";
  return std::string(
             "<!doctype html>\n<html lang=\"it\">\n<head>\n  <meta charset=\"utf-8\">\n"
             "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <title>") +
         (admin ? "Velmora — pannello" : "Velmora — prenotazioni") +
         "</title>\n  <style>\n"
         "    body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 4rem auto; padding: 0 1rem; "
         "color: #1f2937; }\n"
         "    code { background: #f3f4f6; padding: .1rem .3rem; border-radius: .25rem; }\n"
         "  </style>\n</head>\n<body>\n  <h1>Velmora è in esecuzione</h1>\n  <p>Il server funziona, ma " +
         (admin ? "il pannello del gestore non è incluso" : "la pagina di prenotazione non è inclusa") +
         ": le interfacce web non fanno parte del progetto.</p>\n"
         "  <p>Tutto ciò che " + (admin ? "il pannello" : "la pagina") + " farebbe si fa con le API, sotto <code>" +
         (admin ? "/api/admin/" : "/api/public/") +
         "</code>. Il README del progetto mostra il primo accesso; <code>docs/setup-wizard.md</code> e "
         "<code>docs/first-booking.md</code> arrivano, chiamata per chiamata, a una prenotazione pagata.</p>\n"
         "  <p>Lo stato del servizio è su <code>/healthz</code>.</p>\n"
         "</body>\n</html>\n";
}

}  // namespace

// Must list the same paths as Serve, which answers 404 to the rest. "/b" without its slash and
// "/administrator" are not front-end paths.
bool IsFrontEndPath(std::string_view path) {
  return path == "/" || path == "/admin" || path == "/embed.js" || StartsWith(path, "/admin/") ||
         StartsWith(path, "/b/");
}

// The time is floored to seconds to match what Last-Modified can express. The table stores views,
// so the embedded bytes are not copied.
Handler::Handler() : mod_time_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
    const auto& f = embedded::kFiles[i];
    files_.emplace(f.path, std::string_view(f.data, f.size));
  }
}

// files_ holds views into the strings of owned_, so owned_ must stay unchanged for the handler's
// life. A copied handler would keep views into the original's strings; the class forbids copying.
Handler::Handler(Files files, Instant mod_time) : owned_(std::move(files)), mod_time_(mod_time) {
  for (const auto& [path, bytes] : owned_) files_.emplace(path, bytes);
}

// The key is area, slash, path, such as "admin/index.html". An empty path, which Clean returns for
// the root and for hidden files, is never found.
std::optional<std::string_view> Handler::Find(std::string_view area, std::string_view path) const {
  if (path.empty()) return std::nullopt;
  auto it = files_.find(std::string(area) + "/" + std::string(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void Handler::Serve(api::ResponseWriter& w, api::Request& r) {
  if (r.path == "/" || r.path == "/admin") {
    w.Header().Set("Location", "/admin/");
    // The root redirect is temporary, so it can later lead elsewhere; browsers may remember the
    // permanent one for "/admin".
    w.WriteHeader(r.path == "/" ? 302 : 301);
    return;
  }
  if (r.path == "/embed.js") return EmbedJS(w, r);
  if (StartsWith(r.path, "/admin/")) return Admin(w, r);
  if (StartsWith(r.path, "/b/")) return Booking(w, r);
  NotFoundText(w);
}

// Tries a file first, then the index, so a client-side route such as /admin/e/123/mappa loads the
// panel, which can then read the address itself.
void Handler::Admin(api::ResponseWriter& w, api::Request& r) {
  std::string_view rest = r.path;
  if (StartsWith(rest, "/admin")) rest.remove_prefix(6);
  if (StartsWith(rest, "/")) rest.remove_prefix(1);
  auto p = Clean(rest);
  if (Find("admin", p)) return ServeFile(w, r, "admin", p);
  // A missing asset is a plain 404; the index in its place would hand HTML to a page that asked
  // for a script or style.
  if (StartsWith(p, "assets/")) return NotFoundText(w);
  ServeIndex(w, r, "admin");
}

void Handler::Booking(api::ResponseWriter& w, api::Request& r) {
  std::string_view rest = r.path;
  if (StartsWith(rest, "/b/")) rest.remove_prefix(3);
  // The full remainder is tried first, so /b/assets/X.js finds its file before "assets" could be
  // read as a slug.
  auto p = Clean(rest);
  if (Find("booking", p)) return ServeFile(w, r, "booking", p);
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    // A page below /b/{slug}/ that names a file relative to itself.
    auto below = Clean(rest.substr(slash + 1));
    if (Find("booking", below)) return ServeFile(w, r, "booking", below);
  }
  // Tests the path right under /b/ only. /b/lido/assets/Y.js, if missing, still has the slug lido
  // and gets its booking page.
  if (StartsWith(rest, "assets/")) return NotFoundText(w);
  std::string slug(rest.substr(0, slash));
  // A dot or percent sign marks a file name or an escaped path, not a slug: /b/foto.png gets the
  // plain index without a metadata look-up.
  if (slug == "assets" || slug.find_first_of(".%") != std::string::npos) slug.clear();
  if (!slug.empty() && ServeBookingPage(w, r, slug)) return;
  ServeIndex(w, r, "booking");
}

void Handler::EmbedJS(api::ResponseWriter& w, api::Request& r) {
  // A stored script is kept for five minutes here, whereas /b/embed.js reaches the same bytes
  // through ServeFile, with an hour. Without one, a script holding only a comment is sent with
  // 200, so a page that includes it does not break.
  if (auto bytes = Find("booking", "embed.js")) {
    w.Header().Set("Cache-Control", "public, max-age=300");
    w.Header().Set("Content-Type", *TypeByName("embed.js"));
    return Send(w, r, "booking", "embed.js", *bytes);
  }
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write("/* Velmora: the booking site, this script among it, is not part of the project; the public API under "
          "/api/public/ does what it would do. */\n");
}

void Handler::ServeFile(api::ResponseWriter& w, api::Request& r, std::string_view area, const std::string& path) {
  if (path == "index.html") return ServeIndex(w, r, area);  // keeps its no-cache rule
  // Assets are cached for a year and never revalidated, so changed content needs a new file name.
  // Other files keep fixed names and expire after an hour.
  w.Header().Set("Cache-Control",
                 StartsWith(path, "assets/") ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  auto bytes = Find(area, path);
  if (!bytes) return NotFoundText(w);
  if (auto type = TypeByName(path)) w.Header().Set("Content-Type", *type);
  Send(w, r, area, path, *bytes);
}

// no-cache lets browsers keep the index but makes them revalidate it, so new asset names are
// picked up at once. With no index in the area, the placeholder page is sent with 200.
void Handler::ServeIndex(api::ResponseWriter& w, api::Request& r, std::string_view area) {
  w.Header().Set("Cache-Control", "no-cache");
  auto bytes = Find(area, "index.html");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  if (!bytes) {
    w.WriteHeader(200);
    w.Write(Placeholder(area));
    return;
  }
  Send(w, r, area, "index.html", *bytes);
}

// Content-Type must be set before this call: it decides whether the bytes may be compressed. Below
// 1024 bytes, or without a type, they go out as stored.
void Handler::Send(api::ResponseWriter& w, api::Request& r, std::string_view area, const std::string& path,
                   std::string_view bytes) {
  auto type = w.Header().Get("Content-Type");
  std::string_view body = bytes;
  if (bytes.size() >= 1024 && type && Compressible(*type)) {
    // Added even when this client gets the plain form, so that shared caches keep the two forms
    // apart.
    w.Header().Add("Vary", "Accept-Encoding");
    if (AcceptsGzip(r)) {
      std::string key = std::string(area) + "/" + path;
      std::shared_lock read(gz_mu_);
      auto it = gz_.find(key);
      if (it == gz_.end()) {
        // Compression runs without a lock, so other requests are not held up. Two requests may
        // pack the same file at once; try_emplace keeps the first and drops the second. Level 9 is
        // affordable because the result is reused.
        read.unlock();
        auto packed = Gzip(bytes, 9);
        std::unique_lock write(gz_mu_);
        it = gz_.try_emplace(key, std::move(packed)).first;  // the first store wins
      }
      // Entries are never removed or changed, so the view stays valid without the lock.
      body = it->second;
      w.Header().Set("Content-Encoding", "gzip");
    }
  }
  ServeContent(w, r, LastSegment(path), mod_time_, body);
}

// Returns false before touching the response, so Booking can still serve the plain index. True
// means the answer has been written, be it 200, 206, 304 or 416.
bool Handler::ServeBookingPage(api::ResponseWriter& w, api::Request& r, const std::string& slug) {
  if (!meta_) return false;
  auto index = Find("booking", "index.html");
  if (!index) return false;
  auto meta = meta_(r, slug);
  if (!meta) return false;
  auto page = RenderMeta(*index, *meta);
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  static constexpr char kHex[] = "0123456789abcdef";
  // The tag is taken from the rendered page, so a change in metadata changes it. Twelve digest
  // bytes become 24 hex digits, two per byte with the high half first: 0x3f gives "3f".
  auto digest = crypto::Sha256(page);
  std::string tag = "\"";
  for (std::size_t i = 0; i < 12; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  h.Set("ETag", tag + "\"");
  // Set for every rendered page, even one too small to compress.
  h.Add("Vary", "Accept-Encoding");
  // Declared outside the block because body points into it until ServeContent returns.
  std::string packed;
  std::string_view body = page;
  if (page.size() >= 1024 && AcceptsGzip(r)) {
    // This page is packed anew on each request and not cached, hence the default level and not 9.
    packed = Gzip(page, Z_DEFAULT_COMPRESSION);
    body = packed;
    h.Set("Content-Encoding", "gzip");
  }
  ServeContent(w, r, "index.html", mod_time_, body);
  return true;
}

// Removes the old tags, inserts a new block just before "</head>", then rewrites the lang
// attribute.
std::string RenderMeta(std::string_view page, const PageMeta& m) {
  // The s flag lets a title span lines and the i flag ignores case. The leading \s* takes the line
  // break and indent along, so no blank lines stay behind.
  static const RE2 kOldTags(
      R"re((?is)\s*<meta\s+(?:name|property)="(?:description|og:[a-z:_]+|twitter:[a-z:_]+)"[^>]*>|\s*<title>.*?</title>)re");
  static const RE2 kHtmlLang(R"re((?i)<html\s+lang="[^"]*")re");
  std::string out(page);
  RE2::GlobalReplace(&out, kOldTags, "");
  auto head = Lower(out).find("</head>");
  // Returns the page as passed in, not the copy whose old tags are already gone.
  if (head == std::string::npos) return std::string(page);

  std::string block;
  // Only the value is escaped; attr and key must be literals that need no escaping.
  auto tag = [&](std::string_view attr, std::string_view key, std::string_view value) {
    block += "\n    <meta " + std::string(attr) + "=\"" + std::string(key) + "\" content=\"" + EscapeHTML(value) +
             "\" />";
  };
  // Written even when empty, because the page's own title was removed above.
  block += "\n    <title>" + EscapeHTML(m.Title) + "</title>";
  if (!m.Description.empty()) tag("name", "description", m.Description);
  tag("property", "og:type", "website");
  if (!m.SiteName.empty()) tag("property", "og:site_name", m.SiteName);
  if (!m.Title.empty()) tag("property", "og:title", m.Title);
  if (!m.Description.empty()) tag("property", "og:description", m.Description);
  if (!m.URL.empty()) tag("property", "og:url", m.URL);
  if (!m.Locale.empty()) tag("property", "og:locale", m.Locale);
  if (!m.Image.empty()) tag("property", "og:image", m.Image);
  // The size is given only when both sides are known.
  if (m.ImageWidth > 0 && m.ImageHeight > 0) {
    tag("property", "og:image:width", std::to_string(m.ImageWidth));
    tag("property", "og:image:height", std::to_string(m.ImageHeight));
  }
  // A wider than tall image, such as 1200 by 630, gets the large card. A square one, or no size at
  // all (0 by 0), gets the small one.
  tag("name", "twitter:card", m.ImageHeight < m.ImageWidth ? "summary_large_image" : "summary");
  if (!m.Title.empty()) tag("name", "twitter:title", m.Title);
  if (!m.Description.empty()) tag("name", "twitter:description", m.Description);
  if (!m.Image.empty()) tag("name", "twitter:image", m.Image);
  block += "\n  ";

  // Steps back over the blanks before "</head>"; the block brings its own line breaks and indent,
  // so keeping them would leave a gap.
  auto cut = head;
  while (cut > 0 && std::string_view(" \t\r\n").find(out[cut - 1]) != std::string_view::npos) --cut;
  out = out.substr(0, cut) + block + out.substr(head);
  // Only a double-quoted lang written directly after "<html" is rewritten; a page without one
  // stays as it is.
  if (!m.Lang.empty()) {
    std::string rewrite = "<html lang=\"" + EscapeHTML(m.Lang) + "\"";
    std::string literal;  // the rewrite is taken literally
    for (char c : rewrite) {
      // RE2 reads a backslash and digit in the rewrite as a captured group, so each backslash is
      // doubled to stand for itself.
      if (c == '\\') literal += '\\';
      literal += c;
    }
    RE2::GlobalReplace(&out, kHtmlLang, literal);
  }
  return out;
}

}  // namespace velmora::http::statics
