/*
 * Keeps the registered patterns in a tree with one level per path segment. Handle splits a pattern
 * and walks down from the root, creating nodes as it goes; a request enters through the middleware
 * chain, whose innermost step, Route, splits the path the same way, has Match find the owning node
 * and then picks the handler by method. The tree and the fallback handlers are read at request
 * time without a lock, so they must not change while requests run.
 */
#include "http/api/router.h"

#include "errors/errors.h"

namespace velmora::http::api {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  // Names the child held in param, not this node; Handle compares it so that one position has one
  // name.
  std::string param_name;
  // Set on the node where a pattern ends.
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<std::string> names;  // the pattern's parameter names, in path order
  std::string pattern;             // as registered
};

namespace {

// "/t/42" gives t and 42, "/t/" gives t and an empty segment, "/" gives one empty segment; no
// segments at all means the path lacks a leading slash. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path.front() != '/') return segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

void DefaultNotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void DefaultMethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

}  // namespace

Router::Router()
    : root_(std::make_unique<Node>()),
      not_found_(DefaultNotFound),
      method_not_allowed_(DefaultMethodNotAllowed) {
  chain_ = [this](ResponseWriter& w, Request& r) { Route(w, r); };
}

// Defined here because destroying the unique_ptr to Node needs the complete type.
Router::~Router() = default;

void Router::Use(Middleware m) {
  if (has_routes_) errors::Fatal("http: middleware must be installed before the first route");
  middlewares_.push_back(std::move(m));
  Handler h = [this](ResponseWriter& w, Request& r) { Route(w, r); };
  // Wrapping runs from the last middleware to the first, so 1 then 2 yields 1(2(Route)). The chain
  // is rebuilt in full, so an earlier middleware's factory runs again on each later Use.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  auto segs = Split(pattern);
  if (segs.empty()) errors::Fatal("http: pattern must begin with \"/\": " + std::string(pattern));
  Node* n = root_.get();
  std::vector<std::string> names;
  for (auto seg : segs) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        errors::Fatal("http: pattern " + std::string(pattern) + " renames parameter {" +
                      n->param_name + "}");
      }
      names.push_back(std::move(name));
      n = n->param.get();
    } else {
      auto& child = n->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  // emplace would silently keep the old handler, so a duplicate is caught first.
  if (n->handlers.contains(method)) {
    errors::Fatal("http: route registered twice: " + std::string(method) + " " + std::string(pattern));
  }
  n->handlers.emplace(std::string(method), std::move(h));
  n->names = std::move(names);
  n->pattern = std::string(pattern);
  routes_.push_back({std::string(method), std::string(pattern)});
  has_routes_ = true;
}

void Router::NotFound(Handler h) { not_found_ = std::move(h); }
void Router::MethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { chain_(w, r); }

std::string Router::Pattern(std::string_view method, std::string_view path) const {
  auto segs = Split(path);
  if (segs.empty()) return "";
  std::vector<std::string_view> values;
  const Node* found = Match(*root_, segs, 0, values);
  return found && found->handlers.contains(method) ? found->pattern : "";
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

// The first pattern that takes the whole path, literals tried before the parameter at each
// place; the method plays no part, so a known path asked with another method is refused
// rather than handed to a parameter pattern that happens to take it too.
const Router::Node* Router::Match(const Node& n, const std::vector<std::string_view>& segs, size_t i,
                                  std::vector<std::string_view>& values) const {
  if (i == segs.size()) return n.handlers.empty() ? nullptr : &n;
  if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
    if (const Node* found = Match(*it->second, segs, i + 1, values)) return found;
  }
  if (n.param) {
    // Undone on failure, so values ends up holding just the parameters of the branch that matched.
    values.push_back(segs[i]);
    if (const Node* found = Match(*n.param, segs, i + 1, values)) return found;
    values.pop_back();
  }
  return nullptr;
}

void Router::Route(ResponseWriter& w, Request& r) const {
  // The escaped form is preferred so that an encoded slash does not split a segment.
  const std::string& path = r.raw_path.empty() ? r.path : r.raw_path;
  auto segs = Split(path);
  std::vector<std::string_view> values;
  const Node* found = segs.empty() ? nullptr : Match(*root_, segs, 0, values);
  if (found == nullptr) {
    not_found_(w, r);
    return;
  }
  auto handler = found->handlers.find(r.method);
  if (handler == found->handlers.end()) {
    std::string allow;
    for (const auto& [m, _] : found->handlers) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    method_not_allowed_(w, r);
    return;
  }
  // Set only once the method is accepted, so after a 404 or 405 the request keeps the pattern it
  // came with.
  r.pattern = found->pattern;
  r.path_values.clear();
  // Match adds one value per parameter step, in the order Handle collected the names, so both
  // lists pair up by index.
  for (size_t k = 0; k < found->names.size(); ++k) {
    r.path_values.emplace_back(found->names[k], std::string(values[k]));
  }
  handler->second(w, r);
}

}  // namespace velmora::http::api
