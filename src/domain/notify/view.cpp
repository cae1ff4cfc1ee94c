// The booking as e-mails show it.
#include "domain/notify/internal.h"
#include "domain/notify/view.h"

namespace velmora::notify {

using internal::notBuilt;

std::string bookingData::messageLocale() const { notBuilt("messageLocale"); }
bookingData loadBooking(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view) {
  notBuilt("loadBooking");
}
std::string i18nText(const store::I18nText&, std::string_view, std::string_view) { notBuilt("i18nText"); }
mailContent bookingContent(const catalog&, const bookingData&, const contentOptions&) { notBuilt("bookingContent"); }
std::vector<std::string> policyLines(const catalog&, std::string_view) { notBuilt("policyLines"); }
std::vector<std::string> establishmentContacts(const store::Establishment&) { notBuilt("establishmentContacts"); }
std::string formatAddress(const store::Address&) { notBuilt("formatAddress"); }
std::vector<std::string> nonEmpty(const std::vector<std::string>&) { notBuilt("nonEmpty"); }
std::string firstNonEmpty(const std::vector<std::string>&) { notBuilt("firstNonEmpty"); }
std::string capitalize(std::string_view) { notBuilt("capitalize"); }
std::string icsHost(std::string_view) { notBuilt("icsHost"); }
ICSCalendar bookingICS(const catalog&, const bookingData&, std::string_view, std::string_view, Instant) {
  notBuilt("bookingICS");
}
std::string bookingFingerprint(const bookingData&) { notBuilt("bookingFingerprint"); }

}  // namespace velmora::notify
