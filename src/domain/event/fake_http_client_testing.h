#pragma once
// A test double for HTTPClient: records every post and answers what it was told.
#include <functional>
#include <mutex>
#include <vector>

#include "domain/event/http_client.h"

namespace velmora::event {

class FakeHTTPClient : public HTTPClient {
 public:
  // Answers every post; by default 200 with an empty body. May throw to simulate a failure.
  std::function<HTTPResponse(const HTTPPost&)> Answer = [](const HTTPPost&) { return HTTPResponse{.Status = 200}; };

  HTTPResponse Post(const Context& ctx, const HTTPPost& req) override {
    ctx.Check();
    {
      std::lock_guard lock(mu_);
      posts_.push_back(req);
    }
    return Answer(req);
  }

  std::vector<HTTPPost> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<HTTPPost> posts_;
};

}  // namespace velmora::event
