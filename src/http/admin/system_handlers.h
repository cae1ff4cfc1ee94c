#pragma once
// The system area under /api/admin/v1: metadata, updates, the live stream, webhooks, the message
// log, panel notifications and test mode; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/system_operations.h"

namespace velmora {
namespace establishment { class Service; }
namespace meta { class Service; }
namespace notify { class Service; }
namespace http::sse { class Server; }
namespace testmode { class Service; }
namespace update { class Service; }
namespace webhook { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class SystemHandlers : public HandlerSet, public api::SystemOperations {
 public:
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<sse::Server> Stream;
  std::shared_ptr<meta::Service> Meta;
  std::shared_ptr<webhook::Service> Webhooks;
  std::shared_ptr<update::Service> Updates;
  // Notifications: the message log; absent: "not_implemented".
  std::shared_ptr<notify::Service> Notify;
  // Test mode and the purge of test bookings; absent: "not_implemented".
  std::shared_ptr<testmode::Service> TestMode;

  // The live stream of an establishment's events.
  void StreamEvents(ResponseWriter& w, Request& r, api::StreamEventsParams params) override;
  // Webhook endpoints and their deliveries.
  void ListWebhookEndpoints(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void CreateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateWebhookEndpointParams params) override;
  void GetWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId) override;
  void UpdateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::UpdateWebhookEndpointParams params) override;
  void DeleteWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::DeleteWebhookEndpointParams params) override;
  void RotateWebhookSecret(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                           api::RotateWebhookSecretParams params) override;
  void SendWebhookTest(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                       api::SendWebhookTestParams params) override;
  void ListWebhookDeliveries(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::ListWebhookDeliveriesParams params) override;
  void GetWebhookDelivery(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                          std::string deliveryId) override;
  void RedeliverWebhook(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                        std::string deliveryId, api::RedeliverWebhookParams params) override;
  void ListWebhookDeliveryAttempts(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string endpointId, std::string deliveryId,
                                   api::ListWebhookDeliveryAttemptsParams params) override;
  // Instance metadata and the update check.
  void GetMeta(ResponseWriter& w, Request& r) override;
  void GetSystemUpdate(ResponseWriter& w, Request& r) override;
  void CheckSystemUpdate(ResponseWriter& w, Request& r, api::CheckSystemUpdateParams params) override;
  // The message log.
  void ListMessages(ResponseWriter& w, Request& r, std::string establishmentId,
                    api::ListMessagesParams params) override;
  // Panel notifications.
  void ListNotifications(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::ListNotificationsParams params) override;
  void MarkNotificationRead(ResponseWriter& w, Request& r, std::string establishmentId, std::string notificationId,
                            api::MarkNotificationReadParams params) override;
  void MarkAllNotificationsRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::MarkAllNotificationsReadParams params) override;
  // Test mode.
  void GetTestMode(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateTestMode(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::UpdateTestModeParams params) override;
  void CreateTestModePreviewLink(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::CreateTestModePreviewLinkParams params) override;
  void PurgeTestBookings(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::PurgeTestBookingsParams params) override;
};

}  // namespace velmora::http::admin
