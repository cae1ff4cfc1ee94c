// The service, queueing and the helpers the package shares.
#include "domain/notify/internal.h"
#include "domain/notify/service.h"

namespace velmora::notify {

using internal::notBuilt;

EmailConfig DefaultEmailConfig() { notBuilt("DefaultEmailConfig"); }
std::string RecipientHash(std::string_view, std::string_view) { notBuilt("RecipientHash"); }
std::string MaskEmail(std::string_view) { notBuilt("MaskEmail"); }

Service::Service(Deps deps) : d_(std::move(deps)), wake_(std::make_shared<std::atomic<bool>>(false)) {}

std::string Service::TransportKind() const { notBuilt("TransportKind"); }
store::Message Service::Enqueue(const Context&, store::Querier&, const store::EstablishmentScope&,
                                const notify::Enqueue&) const {
  notBuilt("Enqueue");
}
void Service::Wake() const { notBuilt("Wake"); }
bool Service::TakeWake() const { notBuilt("TakeWake"); }
store::InsertedMessage Service::enqueue(const Context&, store::Querier&, const store::EstablishmentScope&,
                                        const notify::Enqueue&) const {
  notBuilt("enqueue");
}
Instant Service::now() const { notBuilt("now"); }
store::EstablishmentScope Service::authorize(const Context&, const auth::Principal*, std::string_view,
                                             std::string_view) const {
  notBuilt("authorize");
}
Service::BookingRecipient Service::bookingRecipient(const Context&, store::Querier&, const store::EstablishmentScope&,
                                                    std::string_view) const {
  notBuilt("bookingRecipient");
}
bool Service::canReceive(const std::optional<store::Customer>&) { notBuilt("canReceive"); }
std::string Service::bookingLocale(const store::Booking&, const std::optional<store::Customer>&) {
  notBuilt("bookingLocale");
}
std::string Service::normalizeRecipient(std::string_view) { notBuilt("normalizeRecipient"); }
std::string Service::recipient(const store::Message&) const { notBuilt("recipient"); }
EmailConfig Service::emailConfig(const Context&, store::Querier&, const store::EstablishmentScope&) const {
  notBuilt("emailConfig");
}
std::string Service::manageURL(std::string_view, std::string_view) const { notBuilt("manageURL"); }

// Delivery has its own area; the port answers only once a transport exists.
std::pair<std::string, std::string> Service::QR(std::string_view text, std::string_view format) const {
  return RenderQR(text, format);
}
std::string Service::ICS(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view,
                         std::string_view) const {
  notBuilt("ICS");
}

}  // namespace velmora::notify
