/*
 * Builds the text of the script that panel documents run, as one immediately invoked function.
 * Script joins three pieces: an opening that defines velmoraDesktop, the window's description as a
 * JSON literal, and kLinkRules, whose last line closes the function the opening began, so neither
 * half is valid script alone. InitScript and RemoteInitScript differ just in the description they
 * pass. The link rules look up velmoraOpenExternal at the moment of a click, window.open or
 * navigation, so it may be installed later than this script.
 */
#include "desktop/window_script.h"

#include <nlohmann/json.hpp>

namespace velmora::desktop {

namespace {

// Everything after the page object: the same for every window.
constexpr std::string_view kLinkRules = R"JS(
  function leaves(u) {
    if (u.protocol === "mailto:") return true;
    if (u.protocol !== "https:" && u.protocol !== "http:") return false;
    if (u.origin !== window.location.origin) return true;
    var p = u.pathname;
    var under = function (root) { return p === root || p.indexOf(root + "/") === 0; };
    return !(under("/admin") || under("/api"));
  }
  function opener() {
    return typeof window.velmoraOpenExternal === "function" ? window.velmoraOpenExternal : null;
  }
  function onClick(e) {
    if (e.type === "auxclick" && e.button !== 1) return;
    var el = e.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    var a = el && el.closest ? el.closest("[href]") : null;
    if (!a || a.hasAttribute("download")) return;
    var open = opener();
    if (!open) return;
    var u;
    try { u = new URL(a.getAttribute("href"), window.location.href); } catch (err) { return; }
    if (!leaves(u)) return;
    e.preventDefault();
    open(u.href);
  }
  document.addEventListener("click", onClick, true);
  document.addEventListener("auxclick", onClick, true);
  var pageOpen = window.open;
  window.open = function (url) {
    var open = opener();
    if (open && arguments.length > 0) {
      try {
        var u = new URL(String(url), window.location.href);
        if (leaves(u)) { open(u.href); return null; }
      } catch (err) { /* not a URL: the page's own open below takes it */ }
    }
    return pageOpen.apply(window, arguments);
  };
  var nav = window.navigation;
  if (nav && typeof nav.addEventListener === "function") {
    nav.addEventListener("navigate", function (e) {
      if (!e.cancelable || e.downloadRequest != null || e.navigationType === "traverse") return;
      var open = opener();
      if (!open) return;
      var u;
      try { u = new URL(e.destination.url); } catch (err) { return; }
      if (!leaves(u)) return;
      e.preventDefault();
      open(u.href);
    });
  }
})();
)JS";

// Safe inside any script: no "<", ">", "&" or line separators left as they are.
std::string ScriptJSON(const nlohmann::ordered_json& j) {
  std::string out;
  for (char c : j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Script(const nlohmann::ordered_json& desktop) {
  // The property can be neither reassigned nor redefined, and a second run in the same document
  // throws here, before the listeners could be added twice.
  return "(function () {\n  \"use strict\";\n  Object.defineProperty(window, \"velmoraDesktop\", {value: Object.freeze(" +
         ScriptJSON(desktop) + "), writable: false, configurable: false, enumerable: true});" + std::string(kLinkRules);
}

}  // namespace

std::string InitScript(std::string_view version) {
  // ordered_json writes keys in the order they are assigned, so reordering these lines changes the
  // JSON the page sees.
  nlohmann::ordered_json j;
  j["mode"] = "local";
  j["shell"] = "window";
  j["version"] = std::string(version);
  return Script(j);
}

std::string RemoteInitScript(std::string_view version, bool kiosk) {
  nlohmann::ordered_json j;
  j["kiosk"] = kiosk;
  j["mode"] = "remote";
  j["version"] = std::string(version);
  return Script(j);
}

}  // namespace velmora::desktop
