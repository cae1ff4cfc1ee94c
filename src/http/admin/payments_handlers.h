#pragma once
// The payments area under /api/admin/v1: the payment ledger, the cash desk, fiscal documents,
// reconciliation, refunds and payment-provider settings; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/payments_operations.h"

namespace velmora {
namespace payment { class Service; }
namespace cash { class Service; }
namespace fiscal { class Service; }
namespace gateway { class Service; }
namespace online { class Service; }
namespace refund { class Service; }
namespace fiscalbridge { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class PaymentsHandlers : public HandlerSet, public api::PaymentsOperations {
 public:
  // The payment ledger: required, as the catalog.
  std::shared_ptr<payment::Service> Payments;
  // Cash desk: required, as the catalog.
  std::shared_ptr<cash::Service> Cash;
  // Fiscal documents.
  std::shared_ptr<fiscal::Service> Fiscal;
  // Online payment gateway: reconciliation.
  std::shared_ptr<gateway::Service> Gateway;
  // Payment-provider settings.
  std::shared_ptr<online::Service> Online;
  // Guaranteed refund requests; absent: "not_implemented".
  std::shared_ptr<refund::Service> Refunds;
  // Fiscal bridge status; absent: "not_implemented".
  std::shared_ptr<fiscalbridge::Service> FiscalBridge;

  // The payment list and counter sales.
  void ListPayments(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPaymentsParams params) override;
  void RecordCounterSale(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::RecordCounterSaleParams params) override;
  // Cash sessions, movements, registers and the Z report.
  void ListCashSessions(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::ListCashSessionsParams params) override;
  void OpenCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::OpenCashSessionParams params) override;
  void GetCurrentCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetCurrentCashSessionParams params) override;
  void GetCashSession(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId) override;
  void AddCashMovement(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                       api::AddCashMovementParams params) override;
  void CloseCashSession(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                        api::CloseCashSessionParams params) override;
  void ListCashRegisters(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::ListCashRegistersParams params) override;
  void CreateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::CreateCashRegisterParams params) override;
  void GetCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId) override;
  void UpdateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId,
                          api::UpdateCashRegisterParams params) override;
  void DeleteCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId,
                          api::DeleteCashRegisterParams params) override;
  void GetCashSessionZReport(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                             api::GetCashSessionZReportParams params) override;
  // Fiscal documents.
  void ListFiscalDocuments(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListFiscalDocumentsParams params) override;
  void ReissueFiscalDocument(ResponseWriter& w, Request& r, std::string establishmentId, std::string documentId,
                             api::ReissueFiscalDocumentParams params) override;
  // Online payment reconciliation.
  void GetReconciliationReport(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::GetReconciliationReportParams params) override;
  void RunReconciliation(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::RunReconciliationParams params) override;
  // Refund requests.
  void ListRefundRequests(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::ListRefundRequestsParams params) override;
  void RetryRefundRequest(ResponseWriter& w, Request& r, std::string establishmentId, std::string refundRequestId,
                          api::RetryRefundRequestParams params) override;
  // Payment-provider settings.
  void GetPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdatePaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::UpdatePaymentSettingsParams params) override;
  void TestPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::TestPaymentSettingsParams params) override;
  // Daily takings and the fiscal bridge's status.
  void GetCorrispettivi(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetCorrispettiviParams params) override;
  void GetFiscalBridgeStatus(ResponseWriter& w, Request& r, std::string establishmentId) override;
};

}  // namespace velmora::http::admin
