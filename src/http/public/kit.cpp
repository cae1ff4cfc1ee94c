/*
 * Builds the answers shared by the public handlers: private headers, cacheable text under a
 * content tag, documents, bounded request headers and masked contact data. For tagged text,
 * writeTaggedText derives the tag from the body, sets the headers, then lets etagMatches choose
 * between 304 and the full answer. Writers set their headers before the status goes out. Nothing
 * here keeps state between calls.
 */
#include "http/public/kit.h"

#include <vector>

#include "core/text.h"
#include "crypto/hash.h"

namespace velmora::http::public_site {

void noStore(ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
}

std::string contentETag(std::string_view json) {
  return "\"" + crypto::HexEncode(crypto::Sha256(json).substr(0, 8)) + "\"";
}

bool etagMatches(std::string_view if_none_match, std::string_view etag) {
  while (true) {
    std::size_t comma = if_none_match.find(',');
    std::string_view entry = TrimSpace(if_none_match.substr(0, comma));
    if (entry == "*") return true;
    // One prefix is dropped, and only with a capital W: W/W/"a" becomes W/"a" and does not match
    // "a".
    if (entry.starts_with("W/")) entry.remove_prefix(2);
    if (entry == etag) return true;
    // With no comma left, substr has already taken the whole rest, so this was the last entry.
    if (comma == std::string_view::npos) return false;
    if_none_match.remove_prefix(comma + 1);
  }
}

void writeTaggedText(ResponseWriter& w, const std::optional<std::string>& if_none_match,
                     std::string_view cache_control, std::string_view vary, std::string_view json) {
  std::string etag = contentETag(json);
  auto& h = w.Header();
  h.Set("ETag", etag);
  h.Set("Cache-Control", std::string(cache_control));
  if (!vary.empty()) h.Set("Vary", std::string(vary));
  if (if_none_match && etagMatches(*if_none_match, etag)) {
    w.WriteHeader(304);
    return;
  }
  admin::writeJSONText(w, 200, json);
}

void writeDocument(ResponseWriter& w, std::string_view content_type, bool inline_view, std::string_view file_name,
                   std::string_view bytes) {
  auto& h = w.Header();
  h.Set("Content-Type", std::string(content_type));
  h.Set("Content-Length", std::to_string(bytes.size()));
  h.Set("Content-Disposition", std::string(inline_view ? "inline" : "attachment") + "; filename=\"" +
                                   admin::SafeFileName(file_name) + "\"");
  w.WriteHeader(200);
  w.Write(bytes);
}

std::string boundedHeader(const Request& r, std::string_view name, std::size_t max) {
  std::string_view v = r.headers.Get(name).value_or("");
  // A value over the limit is dropped whole, not cut, so no caller works with half a token.
  return v.size() <= max ? std::string(v) : std::string();
}

namespace {

// The text split into UTF-8 characters (a stray byte counts as one).
std::vector<std::string_view> Characters(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length: 0xC3 >> 5 is 6, so 2. The loop below stops early at
    // the end or at a byte that continues nothing.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    std::size_t len = 1;
    while (len < n && i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string MaskEmail(std::string_view email) {
  email = TrimSpace(email);
  std::size_t at = email.find('@');
  // Both sides must hold something, or front() below would read an empty vector.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return "***";
  auto local = Characters(email.substr(0, at));
  std::string_view domain_text = email.substr(at + 1);
  auto domain = Characters(domain_text);

  std::string out(local.front());
  out += "***";
  // With two characters or fewer the last one stays hidden: "ab" gives "a***".
  if (local.size() > 2) out += local.back();
  out += '@';
  out += domain.front();
  out += "***";
  std::size_t dot = domain_text.rfind('.');
  // A dot that is itself the first character was already written, so ".hidden" gives ".***".
  if (dot != std::string_view::npos && dot >= domain.front().size()) out += domain_text.substr(dot);
  return out;
}

std::string maskPhone(std::string_view phone) {
  if (phone.size() <= 5) return "***";
  return std::string(phone.substr(0, 3)) + std::string(phone.size() - 5, '*') + std::string(phone.substr(phone.size() - 2));
}

}  // namespace velmora::http::public_site
