#pragma once
// Refund requests as the panel shows them: in a booking's detail and in the establishment's list.
#include <optional>
#include <string>
#include <vector>

#include "http/api/contract/bookings_types.h"
#include "store/refund_requests.h"

namespace velmora::http::admin {

// booking_code is left out when none is handed.
api::RefundRequest RefundRequestToAPI(const store::RefundRequest& row, const std::optional<std::string>& booking_code);
// The refunds of one booking, each carrying its code (also when the code is empty).
std::vector<api::RefundRequest> refundRequestsToAPI(const std::vector<store::RefundRequest>& rows,
                                                    const std::string& booking_code);

}  // namespace velmora::http::admin
