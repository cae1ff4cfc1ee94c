#pragma once
// The two web front-ends built into the program: the manager panel under /admin/ (with the
// single-page fallback for its client-side routes) and the public booking site under /b/{slug}
// with its embedding script at /embed.js; the booking page carries the establishment's title,
// description, Open Graph and Twitter tags rendered on the server.
//
// Files are looked up by name in the built-in table; a request path never reaches the file
// system.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/time.h"
#include "http/api/http.h"

namespace velmora::http::statics {

struct PageMeta {
  std::string Title;
  std::string Description;
  std::string SiteName;
  std::string URL;
  std::string Locale;
  std::string Image;
  int ImageWidth = 0;
  int ImageHeight = 0;
  std::string Lang;
};

// The booking page's metadata for a slug; nullopt when there is none (unknown slug, failed
// look-up): the plain index is served then.
using MetaSource = std::function<std::optional<PageMeta>(const api::Request& r, const std::string& slug)>;

// A file tree: "admin/..." and "booking/..." paths to their bytes.
using Files = std::map<std::string, std::string, std::less<>>;

// The paths the front-ends answer: "/", "/admin", "/admin/...", "/b/...", "/embed.js".
bool IsFrontEndPath(std::string_view path);

class Handler {
 public:
  // The files built into the program; Last-Modified is the time of construction.
  Handler();
  // Another tree (tests).
  Handler(Files files, Instant mod_time);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Set once, before the server accepts requests.
  void SetMeta(MetaSource source) { meta_ = std::move(source); }

  // A GET of a front-end path: "/" redirects (302) and "/admin" (301) to "/admin/", the rest
  // goes to Admin, Booking or EmbedJS.
  void Serve(api::ResponseWriter& w, api::Request& r);
  void Admin(api::ResponseWriter& w, api::Request& r);
  void Booking(api::ResponseWriter& w, api::Request& r);
  void EmbedJS(api::ResponseWriter& w, api::Request& r);

 private:
  std::optional<std::string_view> Find(std::string_view area, std::string_view path) const;
  void ServeFile(api::ResponseWriter& w, api::Request& r, std::string_view area, const std::string& path);
  void ServeIndex(api::ResponseWriter& w, api::Request& r, std::string_view area);
  bool ServeBookingPage(api::ResponseWriter& w, api::Request& r, const std::string& slug);
  void Send(api::ResponseWriter& w, api::Request& r, std::string_view area, const std::string& path,
            std::string_view bytes);

  std::map<std::string, std::string_view, std::less<>> files_;
  Files owned_;
  Instant mod_time_;
  MetaSource meta_;
  mutable std::shared_mutex gz_mu_;
  std::map<std::string, std::string, std::less<>> gz_;  // only grows: one entry per file
};

// The page with its description, Open Graph and Twitter tags and its title replaced by the
// ones of meta; a page without "</head>" comes back unchanged.
std::string RenderMeta(std::string_view page, const PageMeta& meta);

}  // namespace velmora::http::statics
