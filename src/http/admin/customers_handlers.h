/*
 * Declares the handler set that turns panel requests into service calls. The base
 * api::CustomersOperations fixes the signatures, with path and query values already taken apart,
 * and the overrides write their answers to the ResponseWriter. Their shared state is the set of
 * service pointers, which must be in place before requests arrive: nothing here locks them, so
 * replacing one during a request would be a data race. The services are only declared ahead, which
 * is enough for shared_ptr members and reference parameters; a source file that calls into one
 * must include its header.
 */
#pragma once
// The customers area under /api/admin/v1: customers, their categories and credits, and partners;
// built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/customers_operations.h"

namespace velmora {
namespace customer { class Service; }
namespace credit { class Service; }
namespace partner { class Service; struct View; }
namespace report { class Service; struct Statement; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class CustomersHandlers : public HandlerSet, public api::CustomersOperations {
 public:
  // The register handlers test this pointer before they open run, so an absent service is answered
  // and not dereferenced.
  std::shared_ptr<customer::Service> Customers;
  // Needed for the ledger and for grants. GetCustomer does not use it: the credits in the customer
  // detail come through Customers, so they still show when this pointer is null.
  std::shared_ptr<credit::Service> Credits;
  std::shared_ptr<partner::Service> Partners;
  // Reports (a partner's statement); absent: "not_implemented".
  std::shared_ptr<report::Service> Reports;

  // Customers.
  void ListCustomers(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::ListCustomersParams params) override;
  void CreateCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::CreateCustomerParams params) override;
  void GetCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId) override;
  // A replacement, not a patch: members left out of the body are cleared. A stale If-Match is
  // answered with 412.
  void UpdateCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                      api::UpdateCustomerParams params) override;
  void GetCustomerCredits(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                          api::GetCustomerCreditsParams params) override;
  // The params are part of the inherited signature, and the implementation does not read them.
  void CreateCustomerCredit(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                            api::CreateCustomerCreditParams params) override;
  // Final for the register: once it succeeds, a further update or anonymization of that customer
  // is answered with 409.
  void AnonymizeCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                         api::AnonymizeCustomerParams params) override;
  void ExportCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId) override;
  // Partners and customer categories.
  void ListPartners(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPartnersParams params) override;
  void CreatePartner(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::CreatePartnerParams params) override;
  void GetPartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId) override;
  // Replaces the partner as a whole, so a body without email clears the stored address.
  void UpdatePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                     api::UpdatePartnerParams params) override;
  void DeletePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                     api::DeletePartnerParams params) override;
  void ListCustomerCategories(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::ListCustomerCategoriesParams params) override;
  void CreateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::CreateCustomerCategoryParams params) override;
  void GetCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                           std::string customerCategoryId) override;
  // Raises the version even when the body equals what is stored, whereas UpdateCustomer leaves it
  // as it was.
  void UpdateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string customerCategoryId, api::UpdateCustomerCategoryParams params) override;
  void DeleteCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string customerCategoryId, api::DeleteCustomerCategoryParams params) override;
  void ListPartnerPayments(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                           api::ListPartnerPaymentsParams params) override;
  // An inactive partner can still have payments recorded, and the answer has no ETag.
  void RecordPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                            api::RecordPartnerPaymentParams params) override;
  // The payment must belong to the partner in the path; under another partner's id the answer is
  // 404. A second void of the same payment is a conflict.
  void VoidPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                          std::string partnerPaymentId, api::VoidPartnerPaymentParams params) override;
  void ListCustomerRequirementVerifications(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string customerId) override;
  // The customer need not be a member of the category whose requirement is verified.
  void VerifyCustomerRequirement(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                                 api::VerifyCustomerRequirementParams params) override;
  // A partner's statement.
  void GetPartnerStatement(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                           api::GetPartnerStatementParams params) override;

 protected:
  // The printable partner statement, built whole before the answer starts.
  void writePartnerStatementHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                                 const partner::View& partner, const report::Statement& st,
                                 const std::string& base) const;
};

}  // namespace velmora::http::admin
