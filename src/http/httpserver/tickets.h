#pragma once
// The ticket service only the panel's handlers use, built by the server from its own dependencies.
#include <memory>

#include "domain/audit/audit.h"
#include "http/httpserver/httpserver.h"

namespace velmora::ticketing {
class Service;
}

namespace velmora::http::httpserver {

// Voiding cancels through the booking service on the void's transaction; without one it
// answers not_implemented.
std::shared_ptr<ticketing::Service> NewTickets(const Deps& d, std::shared_ptr<audit::Writer> audit);

}  // namespace velmora::http::httpserver
