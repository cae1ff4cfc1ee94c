#pragma once
// What every handler of the public booking site shares: one detail for every unreadable body,
// private answers, the content tag of the cacheable answers, document downloads, the bounds of
// the site's own headers and the masking of contact data.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "http/admin/kit.h"

namespace velmora::http::public_site {

using api::Request;
using api::ResponseWriter;

// The site's answers are written like every other answer of the API.
using admin::Encode;
using admin::Run;
using admin::writeJSON;
using admin::writeVersioned;
// If-Match of cancel and modify, read before the body: none for absent, blank or "*".
using admin::ParseIfMatch;

inline constexpr char kBodyInvalid[] = "Corpo JSON non valido.";


// The answer of an operation whose service is absent.
inline void notImplemented(ResponseWriter& w, const Request& r) { admin::notImplemented(w, r); }

// Decodes the required body into target; any failure, an oversized body included, writes
// "bad_request" "Corpo JSON non valido." and gives false.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target) {
  return admin::DecodeOrRefuse(w, r, target, kBodyInvalid, kBodyInvalid);
}

// A body that may be left out: none, or white space only, leaves target as it was.
template <class T>
bool decodeOptional(ResponseWriter& w, Request& r, T& target) {
  if (TrimSpace(r.body).empty()) return true;
  return decode(w, r, target);
}

// Cache-Control "no-store" and Referrer-Policy "no-referrer": the first step of every handler
// whose answer is private, so that refusals carry them too.
void noStore(ResponseWriter& w);

// Cache-Control of the public answers that may be cached (on success only, except the two with
// a content tag, whose 304 carries them too).
inline constexpr char kProfileCacheControl[] = "public, max-age=30";
inline constexpr char kProfileVary[] = "Accept-Encoding, X-Velmora-Preview";
inline constexpr char kMapCacheControl[] = "public, max-age=60";
inline constexpr char kBrowseCacheControl[] = "public, max-age=30";  // calendar and catalog
inline constexpr char kAvailabilityCacheControl[] = "no-cache";

// The quoted lower-case hexadecimal of the first 8 bytes of the text's SHA-256.
std::string contentETag(std::string_view json);

// If-None-Match against the current tag: a comma list, each entry trimmed; "*" matches, a
// leading "W/" is dropped, and an entry matches when equal to the tag, quotes included.
bool etagMatches(std::string_view if_none_match, std::string_view etag);

// A cacheable answer with its content tag: ETag, Cache-Control and Vary (when not empty) are
// set; a matching If-None-Match gets 304 with no body, anything else 200 and the JSON.
void writeTaggedText(ResponseWriter& w, const std::optional<std::string>& if_none_match,
                     std::string_view cache_control, std::string_view vary, std::string_view json);

template <class T>
void writeTagged(ResponseWriter& w, Request& r, const Logger* log, const std::optional<std::string>& if_none_match,
                 std::string_view cache_control, std::string_view vary, const T& value) {
  std::string json;
  try {
    json = Encode(value);
  } catch (...) {
    problem::Error(w, r, log, std::current_exception());
    return;
  }
  writeTaggedText(w, if_none_match, cache_control, vary, json);
}

// A document (calendar file, QR image): its type, Content-Length, and Content-Disposition
// "inline" or "attachment" with the file name; then 200 and the bytes.
void writeDocument(ResponseWriter& w, std::string_view content_type, bool inline_view, std::string_view file_name,
                   std::string_view bytes);

inline constexpr std::size_t kMaxPreviewHeader = 512;
inline constexpr std::size_t kMaxEmbedOrigin = 255;

// The first value of a request header when it is at most max bytes long, else empty.
std::string boundedHeader(const Request& r, std::string_view name, std::size_t max);

// "m***o@e***.com": the e-mail address shown to whoever holds a manage link, in characters.
std::string MaskEmail(std::string_view email);
// "+39*******89": the phone number, as long as the stored one, in bytes.
std::string maskPhone(std::string_view phone);

}  // namespace velmora::http::public_site
