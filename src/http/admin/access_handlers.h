#pragma once
// The access area under /api/admin/v1: sign-in and the session, establishments, API keys, devices
// and the team; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/access_operations.h"

namespace velmora {
namespace auth { class Service; }
namespace establishment { class Service; }
namespace team { class Service; }
namespace apikey { class Service; }
namespace device { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class AccessHandlers : public HandlerSet, public api::AccessOperations {
 public:
  std::shared_ptr<auth::Service> Auth;
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<team::Service> Team;
  std::shared_ptr<apikey::Service> APIKeys;
  bool SecureCookies = false;   // cookies always marked Secure
  std::shared_ptr<device::Service> Devices;

  // Session, identity and establishments.
  void Login(ResponseWriter& w, Request& r) override;
  void Logout(ResponseWriter& w, Request& r, api::LogoutParams params) override;
  void GetMe(ResponseWriter& w, Request& r) override;
  void EnrollTotp(ResponseWriter& w, Request& r, api::EnrollTotpParams params) override;
  void ConfirmTotp(ResponseWriter& w, Request& r, api::ConfirmTotpParams params) override;
  void ListEstablishments(ResponseWriter& w, Request& r, api::ListEstablishmentsParams params) override;
  void GetEstablishment(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void CreateEstablishment(ResponseWriter& w, Request& r, api::CreateEstablishmentParams params) override;
  void UpdateEstablishment(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::UpdateEstablishmentParams params) override;
  // Team members, API keys and devices.
  void ListAPIKeys(ResponseWriter& w, Request& r, std::string establishmentId, api::ListAPIKeysParams params) override;
  void CreateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateAPIKeyParams params) override;
  void GetAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId) override;
  void UpdateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                    api::UpdateAPIKeyParams params) override;
  void RevokeAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                    api::RevokeAPIKeyParams params) override;
  void ListTeamMembers(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListTeamMembersParams params) override;
  void CreateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateTeamMemberParams params) override;
  void UpdateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                        api::UpdateTeamMemberParams params) override;
  void RemoveTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                        api::RemoveTeamMemberParams params) override;
  void CreateDevicePairingCode(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::CreateDevicePairingCodeParams params) override;
  void ListDevices(ResponseWriter& w, Request& r, std::string establishmentId, api::ListDevicesParams params) override;
  void RevokeDevice(ResponseWriter& w, Request& r, std::string establishmentId, std::string deviceId,
                    api::RevokeDeviceParams params) override;
};

}  // namespace velmora::http::admin
