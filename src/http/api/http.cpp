/*
 * Implements the HTTP model the handlers see: header lines kept as a plain list, a request built
 * from its target, and an in-memory answer. Header lookups scan the list in arrival order and fold
 * ASCII letters only. FromTarget fills method, path and query; headers, body and path values are
 * set on the request separately, and View copies from whatever is there when it is called.
 */
#include "http/api/http.h"

#include "core/form_escape.h"
#include "core/text.h"
#include "errors/errors.h"

namespace velmora::http::api {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return PercentDecode(s); }
std::optional<std::string> QueryUnescape(std::string_view s) { return PercentDecode(s, true); }

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    // The view points into the stored line, so it must not outlive a change to the list.
    if (EqualFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : lines_) {
    if (EqualFold(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del reads name, so it has to run before Add moves name away.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

Request Request::FromTarget(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  std::string_view raw = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    raw = target.substr(0, q);
    r.raw_query = std::string(target.substr(q + 1));
  }
  auto decoded = PathUnescape(raw);
  if (!decoded) throw errors::Error("http: invalid URL escape in path " + Quote(raw));
  r.path = std::move(*decoded);
  // "/a%2Fb" decodes to "/a/b", which does not escape back to the same text, so the sent form is
  // kept.
  if (EscapeURLPath(r.path) != raw) r.raw_path = std::string(raw);
  return r;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values) {
    if (n == name) return v;
  }
  return {};
}

HTTPRequestView Request::View(std::size_t max_body) const {
  HTTPRequestView v;
  v.method = method;
  v.path = path;
  v.raw_query = raw_query;
  v.host = std::string(headers.Get("Host").value_or(""));
  v.remote_addr = remote_addr;
  v.headers = headers.Lines();
  v.body = body.substr(0, max_body);
  return v;
}

void ResponseRecorder::WriteHeader(int status) {
  if (sent_) return;
  sent_ = true;
  status_ = status;
  // The snapshot keeps later changes to Header() out of what Sent() reports.
  sent_headers_ = headers_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (!sent_) WriteHeader(200);
  body_.append(data);
}

}  // namespace velmora::http::api
