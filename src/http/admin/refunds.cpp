// Refund requests: the panel's list and the manual retry of a failed one.
#include <limits>

#include "domain/refund/service.h"
#include "http/admin/payments_handlers.h"
#include "http/admin/refund_requests.h"
#include "http/api/contract/payments_types.h"

namespace velmora::http::admin {

void PaymentsHandlers::ListRefundRequests(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::ListRefundRequestsParams params) {
  if (!Refunds) return notImplemented(w, r);
  run(w, r, [&] {
    store::RefundRequestFilter f;
    if (params.Status) f.Status = std::string(params.Status->Value());
    // An empty booking or cursor means no filter and the first page.
    f.BookingID = params.BookingId.value_or("");
    f.Cursor = params.Cursor.value_or("");
    // Out of range is the service's default page, not an error.
    const auto limit = params.Limit.value_or(0);
    // The range is checked before the cast, which could otherwise cut a large value down to a
    // wrong small one: 4294967297 would become 1. Here it becomes 0, as do 0 and -3, while 500 is
    // passed on.
    f.Limit = limit < 1 || limit > std::numeric_limits<int>::max() ? 0 : static_cast<int>(limit);
    auto page = Refunds->List(r.ctx, principalOf(r).get(), establishmentId, std::move(f));
    api::RefundRequestList out;
    out.items.reserve(page.Items.size());
    for (const auto& row : page.Items) out.items.push_back(RefundRequestToAPI(row, row.BookingCode));
    // Left out on the last page, which is how the panel knows to stop.
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    writeJSON(w, 200, out);
  });
}

void PaymentsHandlers::RetryRefundRequest(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string refundRequestId, api::RetryRefundRequestParams) {
  if (!Refunds) return notImplemented(w, r);
  run(w, r, [&] {
    // Tries the refund within the request, so the row returned already shows the outcome and the
    // new attempt count.
    auto row = Refunds->Retry(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, refundRequestId);
    writeJSON(w, 200, RefundRequestToAPI(row, std::nullopt));
  });
}

}  // namespace velmora::http::admin
