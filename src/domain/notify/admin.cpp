// Message administration: test e-mail, message log, confirmation again, new manage link.
#include "domain/notify/internal.h"
#include "domain/notify/service.h"

namespace velmora::notify {

using internal::notBuilt;

store::Message Service::SendTest(const Context&, const auth::Principal*, std::string_view, std::string_view) const {
  notBuilt("SendTest");
}
MessagePage Service::ListMessages(const Context&, const auth::Principal*, std::string_view, std::string_view, int,
                                  const MessageFilter&) const {
  notBuilt("ListMessages");
}
store::Message Service::ResendConfirmation(const Context&, const auth::Principal*, std::string_view,
                                           std::string_view) const {
  notBuilt("ResendConfirmation");
}
RegeneratedLink Service::RegenerateLink(const Context&, const auth::Principal*, std::string_view, std::string_view,
                                        bool) const {
  notBuilt("RegenerateLink");
}

}  // namespace velmora::notify
