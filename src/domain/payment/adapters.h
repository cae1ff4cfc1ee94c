#pragma once
// The payment service's ports answered by the booking service, and the payment service as the
// payments port of the booking and credit services.
#include <memory>

#include "domain/booking/ledger.h"
#include "domain/cash/service.h"
#include "domain/booking/service.h"
#include "domain/credit/service.h"
#include "domain/fiscal/service.h"
#include "domain/payment/service.h"

namespace velmora::payment {

std::shared_ptr<const BookingLedger> LedgerPort(std::shared_ptr<const booking::Ledger> ledger);
std::shared_ptr<const CashDesk> CashDeskPort(std::shared_ptr<const cash::Service> svc);
std::shared_ptr<const payment::Fiscal> FiscalPort(std::shared_ptr<const fiscal::Service> svc);
// Weak: the booking service holds the payment service through its payments port.
std::shared_ptr<const BookingConfirmer> ConfirmerPort(std::weak_ptr<const booking::Service> bookings);
std::shared_ptr<const booking::Payments> BookingPaymentsPort(std::shared_ptr<const Service> svc);
// Weak: the payment service holds the credit service as its credits port.
std::shared_ptr<const credit::Payments> CreditPaymentsPort(std::weak_ptr<const Service> svc);

}  // namespace velmora::payment
