/*
 * Accepts a customer's request to be sent their manage link and does the work on a detached
 * thread. Input is validated first, then two rate limits apply, then a bounded slot is taken under
 * linkMu. The thread gives the slot back under the same mutex, and linkCV lets a waiter see the
 * count fall.
 */
#include <thread>

#include "domain/checkout/service.h"
#include "config/ip_prefix.h"
#include "core/text.h"
#include "domain/customer/normalize.h"

namespace velmora::checkout {

namespace {

constexpr auto kLinkSendTimeout = std::chrono::seconds(30);
// Counted in bytes after trimming: 40 pass, 41 are refused.
constexpr std::size_t kMaxCodeBytes = 40;

}  // namespace

void Service::RequestLink(const Context& ctx, std::string_view slug, std::string_view email, std::string_view code,
                          std::string_view client_ip) const {
  const PublicEstablishment pe = establishment(ctx, slug, false);
  const std::string addr = customer::NormalizeEmail(email);
  const std::string norm_code = ToUpperASCII(TrimSpace(code));
  configerr::ValidationError v;
  if (!customer::ValidEmail(addr)) v.Add("email", "Indirizzo email non valido.");
  if (norm_code.empty() || norm_code.size() > kMaxCodeBytes) v.Add("code", "Codice prenotazione non valido.");
  // Both fields are checked before throwing, so one answer reports both errors.
  v.ThrowIfAny();
  const std::string& est = pe.Establishment.ID;
  allow(ctx, linkLimitIP.get(), est + "|" + config::IPPrefixKey(client_ip));
  // The code is trimmed and upper-cased, so " ab12 " and "AB12" share one counter. Hashing keeps
  // the email address out of the limiter key.
  allow(ctx, linkLimitBooking.get(), est + "|" + HashToken(addr + "|" + norm_code));

  auto& self = const_cast<Service&>(*this);
  {
    std::lock_guard lock(self.linkMu);
    if (self.linkRunning >= linkSlots) {
      deps_.Log->Warn("manage link request dropped: too many in flight", {{"establishment_id", est}});
      // Returns normally, so the caller cannot tell a dropped request from an accepted one.
      return;
    }
    ++self.linkRunning;
  }
  // Whether a booking matches is decided in the background, so every answer looks the same.
  std::thread([&self, detached = WithoutCancel(ctx), scope = pe.Scope, addr, norm_code] {
    auto [c, cancel] = WithTimeout(detached, kLinkSendTimeout);
    // An exception leaving a detached thread would terminate the process, so failures are caught
    // and logged here.
    try {
      if (self.deps_.Notifier) self.deps_.Notifier->RequestLink(c, scope, addr, norm_code);
    } catch (...) {
      self.deps_.Log->Error("manage link request failed",
                        {{"establishment_id", scope.ID()}, {"error", std::current_exception()}});
    }
    cancel();
    // Notified under the lock: once Wait() sees none running, this thread no longer touches the service.
    std::lock_guard lock(self.linkMu);
    --self.linkRunning;
    self.linkCV.notify_all();
  }).detach();
}

}  // namespace velmora::checkout
