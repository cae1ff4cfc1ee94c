#pragma once
// Automatic certificates: the certificate of each configured host name, from the cache folder
// when it holds a good one, else from the ACME CA (tls-alpn-01 or http-01), renewed before it
// expires. Names outside the list are refused. Also the plain-HTTP handler that answers
// http-01 challenges and sends every other request to HTTPS.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "errors/errors.h"
#include "http/api/http.h"
#include "http/acme/x509.h"
#include "http/server/server.h"

namespace velmora::http::acme {

inline constexpr std::string_view kLetsEncryptURL = "https://acme-v02.api.letsencrypt.org/directory";

// A handshake for a name outside the configured list.
inline const errors::Sentinel ErrHostNotAllowed("acme: host name not configured");

struct ManagerOptions {
  std::vector<std::string> Domains;  // lower case host names
  std::string CacheDir;              // created 0700; files 0600
  std::string DirectoryURL = std::string(kLetsEncryptURL);
  std::string CAFile;                // trust for the CA's own address; empty: the system's
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<Logger> Log;
  std::chrono::hours RenewBefore{30 * 24};
  std::chrono::seconds IssueTimeout{300};
  // Tried in this order until one gets the certificate.
  std::vector<std::string> Challenges = {"tls-alpn-01", "http-01"};
};

class Manager final : public server::CertificateSource {
 public:
  // Throws "acme: bad host name <name>" for a name that is not a plain DNS host name.
  explicit Manager(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<const server::Certificate> GetCertificate(const Context& ctx, const std::string& name,
                                                            bool acme_alpn) override;

  // For the plain-HTTP listener: "/.well-known/acme-challenge/<token>" answers with the key
  // authorization of a pending challenge; GET and HEAD elsewhere are redirected (302) to the
  // same address over HTTPS; other methods get 400, so no request body is replayed in clear.
  api::Handler HTTPHandler();

  // The cache file of a host name: its private key and chain, PEM.
  std::string CachePath(const std::string& domain) const;

 private:
  struct Domain;
  struct PendingChallenge;

  std::shared_ptr<const server::Certificate> LoadCached(Domain& d);
  std::shared_ptr<const server::Certificate> Obtain(const Context& ctx, Domain& d);
  std::shared_ptr<const server::Certificate> Issue(const Context& ctx, const std::string& domain,
                                                   const std::string& challenge);
  void StartRenewal(Domain& d);
  Key AccountKey();
  bool NeedsRenewal(const Domain& d) const;

  ManagerOptions options_;
  std::map<std::string, std::unique_ptr<Domain>> domains_;
  std::mutex account_mu_;

  std::mutex challenge_mu_;
  std::map<std::string, std::string> http_tokens_;                                     // token -> key authorization
  std::map<std::string, std::shared_ptr<const server::Certificate>> alpn_answers_;  // domain -> answer

  std::mutex renew_mu_;
  std::vector<std::thread> renewals_;
  Context life_ = Context::Background();
  CancelFunc stop_;
};

}  // namespace velmora::http::acme
