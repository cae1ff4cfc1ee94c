#pragma once
// Printers, print routes and print jobs as the API shows them.
#include <string>

#include "domain/printing/service.h"
#include "http/api/contract/printing_types.h"

namespace velmora::http::admin {

api::Printer PrinterToAPI(const store::Printer& p);
api::PrintJob PrintJobToAPI(const store::PrintJob& j, const std::string& printer_name);
printing::PrinterInput printerInputFromAPI(const api::PrinterInput& in);

}  // namespace velmora::http::admin
