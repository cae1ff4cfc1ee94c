/*
 * Builds the pairing page by filling the named placeholders of a constant HTML template with
 * escaped texts. CurrentPairingTexts collects the texts for the language in force, and PairingHTML
 * walks the template once, copying it and replacing the names it knows. In the finished page,
 * submitting the form disables the button, calls velmoraPair with the QR text, address, code and
 * name in that order, shows the answer or the error as plain text, and enables the button again.
 */
#include "desktop/pairing_html.h"

#include "desktop/messages.h"
#include "desktop/ui.h"

namespace velmora::desktop {

namespace {

// The texts sit only in HTML text and quoted attributes, never inside the script: the script
// reads the in-progress text from the form's attribute, so one escaping covers every place.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="{lang}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{title}</title>
<style>
  :root { --primary: #14284b; --muted: #6b7280; --error: #b91c1c; --bg: #ffffff; --fg: #111827; --line: #d1d5db; }
  @media (prefers-color-scheme: dark) {
    :root { --primary: #7cb7ff; --muted: #9ca3af; --error: #f87171; --bg: #111827; --fg: #f3f4f6; --line: #374151; }
  }
  html, body { background: var(--bg); color: var(--fg); }
  body { margin: 0; font: 14px system-ui, -apple-system, "Segoe UI", sans-serif; }
  main { max-width: 32rem; margin: 0 auto; padding: 1.5rem 1.25rem; }
  h1 { display: flex; align-items: center; gap: .6rem; font-size: 1.3rem; margin: 0 0 .5rem; }
  .muted { color: var(--muted); }
  .error { color: var(--error); }
  label { display: block; margin: .9rem 0 .3rem; font-weight: 600; }
  input { box-sizing: border-box; width: 100%; padding: .5rem .6rem; border: 1px solid var(--line); border-radius: 6px;
          background: var(--bg); color: var(--fg); font: inherit; }
  #code { text-transform: uppercase; }
  button { margin-top: 1.2rem; padding: .55rem 1.2rem; border: 0; border-radius: 6px; background: var(--primary);
           color: var(--bg); font: inherit; font-weight: 600; cursor: pointer; }
  button:disabled { opacity: .6; cursor: default; }
  #message { min-height: 1.4em; white-space: pre-wrap; }
</style>
</head>
<body>
<main>
<h1><svg width="28" height="28" viewBox="0 0 32 32" aria-hidden="true"><rect width="32" height="32" rx="7" fill="#14284b"/><circle cx="22" cy="11" r="4" fill="#f5b301"/><path d="M4 22c4-3 8-3 12 0s8 3 12 0v6H4z" fill="#4fa3e0"/></svg>{title}</h1>
<p class="muted">{intro}</p>
<form id="pair" autocomplete="off" data-in-progress="{inProgress}">
<label for="url">{url}</label>
<input id="url" name="url" type="url" placeholder="https://velmora.example.it">
<label for="code">{code}</label>
<input id="code" name="code" placeholder="ABCD-EFGH" autocapitalize="characters" spellcheck="false">
<label for="qr">{qr}</label>
<input id="qr" name="qr" placeholder="velmora://pair?d=…" spellcheck="false">
<label for="name">{name}</label>
<input id="name" name="name" value="{nameValue}">
<button id="submit" type="submit">{submit}</button>
<p id="message" role="alert"></p>
</form>
</main>
<script>
(function () {
  var form = document.getElementById("pair");
  var button = document.getElementById("submit");
  var message = document.getElementById("message");
  function show(text, kind) { message.className = kind; message.textContent = text; }
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    button.disabled = true;
    show(form.getAttribute("data-in-progress"), "muted");
    var value = function (id) { return document.getElementById(id).value; };
    Promise.resolve()
      .then(function () { return window.velmoraPair(value("qr"), value("url"), value("code"), value("name")); })
      .then(function (answer) { show(answer ? String(answer) : "", "error"); },
            function (err) { show(String(err && err.message ? err.message : err), "error"); })
      .then(function () { button.disabled = false; });
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

PairingTexts CurrentPairingTexts() {
  auto lang = CurrentLocale();
  // The values follow the order in which PairingTexts declares its fields. They are all strings,
  // so a swapped pair would still compile and put a text in the wrong place. With no language set,
  // the page is marked as Italian.
  return {lang.empty() ? "it" : lang, T("pair.title"), T("pair.intro"), T("pair.url"), T("pair.code"), T("pair.qr"),
          T("pair.name"), T("pair.name_value"), T("pair.submit"), T("pair.in_progress")};
}

std::string PairingHTML(const PairingTexts& t) {
  // The names must match the template's placeholders letter for letter; one missing here would
  // stay in the page with its braces. The pointers refer to t and are used only during this call.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"lang", &t.Lang}, {"title", &t.Title},   {"intro", &t.Intro},         {"url", &t.URL},
      {"code", &t.Code}, {"qr", &t.QR},         {"name", &t.Name},           {"nameValue", &t.NameValue},
      {"submit", &t.Submit}, {"inProgress", &t.InProgress}};
  std::string out;
  std::string_view page = kPage;
  // One pass over the page: an inserted text is never read again, so "{...}" in it stays text.
  while (!page.empty()) {
    auto open = page.find('{');
    // Without an opening brace, close becomes npos as well, so one test on close covers both
    // cases.
    auto close = open == std::string_view::npos ? open : page.find('}', open);
    const std::string* value = nullptr;
    if (close != std::string_view::npos) {
      auto key = page.substr(open + 1, close - open - 1);
      // Only an exact name counts. The braces of the style sheet and the script enclose longer
      // text, which matches nothing and so passes through unchanged.
      for (auto& [k, v] : fields) {
        if (k == key) value = v;
      }
    }
    if (!value) {
      // Copies only up to and including the opening brace, not to the closing one, so a
      // placeholder after an unrelated brace is still found: in "a{b{title}" the first key is
      // "b{title", and the search then goes on from "b{title}". Since page is not empty, at least
      // one character is taken each time and the loop ends.
      auto upto = open == std::string_view::npos ? page.size() : open + 1;
      out += page.substr(0, upto);
      page.remove_prefix(upto);
      continue;
    }
    out += page.substr(0, open);
    // The escaping happens here, so the texts must arrive plain; one escaped beforehand would be
    // escaped twice.
    out += HTMLEscape(*value);
    page.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace velmora::desktop
