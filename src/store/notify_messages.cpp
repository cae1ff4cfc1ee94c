#include "store/notify_messages.h"

#include <stdexcept>

namespace velmora::store {

namespace {
[[noreturn]] void notBuilt() { throw std::logic_error("store: notify rows: not built yet"); }
}  // namespace

InsertedMessage InsertMessage(const Context&, Querier&, const EstablishmentScope&, Message) { notBuilt(); }
Page<Message> ListMessages(const Context&, Querier&, const EstablishmentScope&, const MessageListFilter&,
                           std::string_view, int) {
  notBuilt();
}
void InsertMagicLink(const Context&, Querier&, const EstablishmentScope&, const MagicLinkToken&) { notBuilt(); }
MagicLinkToken ActiveMagicLinkByHash(const Context&, Querier&, const EstablishmentScope&, std::string_view, Instant) {
  notBuilt();
}
void TouchMagicLink(const Context&, Querier&, const EstablishmentScope&, std::string_view, Instant) { notBuilt(); }
std::int64_t RevokeMagicLinks(const Context&, Querier&, const EstablishmentScope&, std::string_view, Instant,
                              const std::vector<std::string>&) {
  notBuilt();
}
std::vector<MagicLinkToken> ListMagicLinks(const Context&, Querier&, const EstablishmentScope&, std::string_view) {
  notBuilt();
}
std::string FindBookingForLinkRequest(const Context&, Querier&, const EstablishmentScope&, std::string_view,
                                      std::string_view) {
  notBuilt();
}
EmailTemplateOverride GetActiveTemplateOverride(const Context&, Querier&, const EstablishmentScope&, std::string_view,
                                                std::string_view) {
  notBuilt();
}
std::vector<EmailTemplateOverride> ListTemplateOverrides(const Context&, Querier&, const EstablishmentScope&) {
  notBuilt();
}

}  // namespace velmora::store
