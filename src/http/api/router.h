#pragma once
// The route table: method and path pattern to handler.
//
// A "{name}" segment matches one path segment (up to the next "/"). A literal segment is
// preferred over a parameter at the same place, and when the literal branch cannot complete
// the match the parameter branch is tried, so the result does not depend on the order of
// registration. The first pattern found this way owns the path whatever the method: paths
// that match no pattern go to the not-found handler, and a method the owning pattern does
// not offer goes to the method-not-allowed handler with Allow naming the ones it does.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/api/http.h"

namespace velmora::http::api {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around the whole router, not-found answers included; the first given is the
  // outermost. Must be installed before the first route (Fatal otherwise).
  void Use(Middleware m);
  // Fatal when the same method and pattern shape is registered twice, or when two patterns
  // name the parameter at one place differently.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The pattern a request of this method and (escaped) path would be routed to; empty when
  // none. For answers given before the route was reached (refused by a middleware).
  std::string Pattern(std::string_view method, std::string_view path) const;
  struct Registered {
    std::string method, pattern;
  };
  // Every route, in the order of registration.
  const std::vector<Registered>& Routes() const { return routes_; }
  // The router as one handler (holds a reference: the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Node;
  void Route(ResponseWriter& w, Request& r) const;
  const Node* Match(const Node& n, const std::vector<std::string_view>& segs, size_t i,
                    std::vector<std::string_view>& values) const;

  std::unique_ptr<Node> root_;
  std::vector<Registered> routes_;
  std::vector<Middleware> middlewares_;
  Handler chain_;
  Handler not_found_;
  Handler method_not_allowed_;
  bool has_routes_ = false;
};

}  // namespace velmora::http::api
