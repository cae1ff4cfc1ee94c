/*
 * Gives the printing and e-mail operations of the admin contract one handler object, which passes
 * each request on to one of three domain services. The services are shared pointers set from
 * outside when the server is assembled, so they have to be in place before the first request
 * arrives. Print operations split in two: a check talks to the printer while the request waits,
 * whereas documents and test pages become jobs that a queue delivers after the answer has gone
 * out.
 */
#pragma once
// The printing area under /api/admin/v1: receipt printers, print routes and print jobs, the
// e-mail settings, the test e-mail and the e-mail templates; built at start and only read
// afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/printing_operations.h"

namespace velmora {
namespace printing { class Service; }
namespace online { class Service; }
namespace notify { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent; its operations then answer "not_implemented".
class PrintingHandlers : public HandlerSet, public api::PrintingOperations {
 public:
  std::shared_ptr<printing::Service> Printing;  // printers, routes and print jobs
  std::shared_ptr<online::Service> Online;      // e-mail settings
  std::shared_ptr<notify::Service> Notify;      // test e-mail and templates

  // Printers, print routes and print jobs.
  void ListPrinters(ResponseWriter& w, Request& r, std::string establishmentId,
                    api::ListPrintersParams params) override;
  // A port of 0 is stored as 9100, and a name already used in the establishment answers 409.
  void CreatePrinter(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::CreatePrinterParams params) override;
  void GetPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId) override;
  // Saving an edit puts the status back to "unknown", because an earlier check says nothing about
  // the new address.
  void UpdatePrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                     api::UpdatePrinterParams params) override;
  void DeletePrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                     api::DeletePrinterParams params) override;
  // Answers 200 even when the printer can't be reached: the outcome is in status and error, and it
  // is stored with the printer as well.
  void CheckPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                    api::CheckPrinterParams params) override;
  // Queues a job of kind "test_page", which has no document_id, and answers 202.
  void TestPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                   api::TestPrinterParams params) override;
  void GetPrintRoutes(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Replaces the whole list. An If-Match that no longer fits the stored content answers 412.
  void UpdatePrintRoutes(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::UpdatePrintRoutesParams params) override;
  // Names the printer a document would go to; when it can't be printed, ready is false and reason
  // tells why.
  void ResolvePrintRoute(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::ResolvePrintRouteParams params) override;
  void ListPrintJobs(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::ListPrintJobsParams params) override;
  // Answers 202 before any byte reaches the printer. The same Idempotency-Key with the same body
  // gives back the first job.
  void CreatePrintJob(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::CreatePrintJobParams params) override;
  void GetPrintJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string printJobId) override;
  // Takes only a failed job; a printed one answers 409.
  void RetryPrintJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string printJobId,
                     api::RetryPrintJobParams params) override;
  // E-mail settings, the test e-mail and the templates.
  void GetEmailSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateEmailSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::UpdateEmailSettingsParams params) override;
  void SendTestEmail(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::SendTestEmailParams params) override;
  void ListEmailTemplates(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Kind and locale together pick the template, here and in the operations below.
  void GetEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::EmailTemplateKind kind,
                        api::EmailLocale locale) override;
  void UpdateEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::EmailTemplateKind kind,
                           api::EmailLocale locale, api::UpdateEmailTemplateParams params) override;
  void ResetEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::EmailTemplateKind kind,
                          api::EmailLocale locale, api::ResetEmailTemplateParams params) override;
  void PreviewEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::EmailTemplateKind kind,
                            api::EmailLocale locale, api::PreviewEmailTemplateParams params) override;
  void SendEmailTemplateTest(ResponseWriter& w, Request& r, std::string establishmentId, api::EmailTemplateKind kind,
                             api::EmailLocale locale, api::SendEmailTemplateTestParams params) override;
};

}  // namespace velmora::http::admin
