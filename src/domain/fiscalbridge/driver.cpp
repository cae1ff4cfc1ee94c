#include "domain/fiscalbridge/driver.h"

namespace velmora::fiscalbridge {

namespace {
[[noreturn]] void notBuilt() { throw errors::Error("fiscalbridge: not built yet"); }
}  // namespace

Context WithEstablishment(const Context&, std::string_view) { notBuilt(); }
std::string EstablishmentFromContext(const Context&) { return ""; }
ext::FiscalDocumentResult Driver::Issue(const Context&, const ext::FiscalDocumentRequest&) { notBuilt(); }
ext::DeviceStatus Driver::Status(const Context&) { notBuilt(); }
void Driver::Void(const Context&, const std::string&) { notBuilt(); }

}  // namespace velmora::fiscalbridge
