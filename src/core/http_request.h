#pragma once
// The parts of an HTTP request that extension ports may read, without tying them to the server.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct HTTPRequestView {
  std::string method;
  std::string path;         // without the query
  std::string raw_query;    // without the "?"
  std::string host;
  std::string remote_addr;  // "ip:port" of the peer
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

}  // namespace velmora
