#pragma once
// An ACME client (RFC 8555) over libcurl: account, orders, authorizations, challenges,
// finalization and download. Requests are JWS ES256 signed with the account key; a "badNonce"
// refusal is retried with the fresh nonce the refusal carries.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "errors/errors.h"
#include "http/acme/x509.h"

namespace velmora::http::acme {

struct ClientOptions {
  std::string DirectoryURL;
  std::string CAFile;  // empty: the system's trust store
  std::chrono::seconds RequestTimeout{30};
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string url;
  std::string status;
  std::string domain;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

// The CA's problem answer: "acme: <url>: <status> <type>: <detail>".
class ProblemError : public errors::Error {
 public:
  ProblemError(std::string url, long status, std::string type, std::string detail);
  long Status() const { return status_; }
  const std::string& Type() const { return type_; }

 private:
  long status_;
  std::string type_;
};

class Client {
 public:
  Client(ClientOptions options, Key account);

  // Creates the account, or finds the one of this key, with the terms of service agreed.
  void Register(const Context& ctx);
  Order NewOrder(const Context& ctx, const std::vector<std::string>& domains);
  Authorization GetAuthorization(const Context& ctx, const std::string& url);
  // Tells the CA the challenge is ready to be checked.
  void Accept(const Context& ctx, const std::string& challenge_url);
  // Polls until the authorization is no longer pending; throws unless it became valid.
  Authorization WaitAuthorization(const Context& ctx, const std::string& url);
  // Sends the DER CSR and polls until the certificate is issued; throws unless it was.
  Order Finalize(const Context& ctx, const Order& order, const std::string& csr_der);
  // The PEM chain, leaf first.
  std::string Download(const Context& ctx, const std::string& url);

  const Key& Account() const { return account_; }

  struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::optional<std::string> Header(std::string_view name) const;
  };

 private:
  void LoadDirectory(const Context& ctx);
  Response Fetch(const Context& ctx, const std::string& method, const std::string& url, const std::string& body,
                 const std::string& accept = {});
  // payload nullopt: POST-as-GET.
  Response Post(const Context& ctx, const std::string& url, const std::optional<nlohmann::json>& payload,
                const std::string& accept = {});
  Order GetOrder(const Context& ctx, const std::string& url);
  void Pause(const Context& ctx);

  ClientOptions options_;
  Key account_;
  nlohmann::json directory_;
  std::string kid_;
  std::string nonce_;
  std::string retry_after_;  // of the last answer
};

}  // namespace velmora::http::acme
