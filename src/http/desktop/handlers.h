#pragma once
// The desktop area under /api/desktop/v1: the first run, the desktop settings and the database
// backups of the desktop program, for the panel shown in its own window. Translates between the
// API records and the desktop control and keeps nothing between requests.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "http/api/contract/access_types.h"
#include "http/api/contract/device_operations.h"
#include "http/api/http.h"

namespace velmora::auth {
class Service;
}
namespace velmora::desktop::control {
class Control;
}

namespace velmora::http::desktop {

// Whether the installation has any user yet.
class UsersCounter {
 public:
  virtual ~UsersCounter() = default;
  virtual bool AnyUser(const Context& ctx) = 0;
};

// The first-run form's refusals, in the order the form shows its fields.
std::vector<api::FieldError> validateFirstRun(std::string_view email, std::string_view name,
                                           std::string_view organization_name, std::string_view password,
                                           std::string_view setup_token);

class Handlers : public api::DesktopOperations {
 public:
  std::shared_ptr<velmora::desktop::control::Control> Control;  // absent outside the desktop edition
  std::shared_ptr<auth::Service> Auth;
  std::shared_ptr<UsersCounter> Users;
  std::shared_ptr<Logger> Log;
  bool SecureCookies = false;

  void GetFirstRunStatus(api::ResponseWriter& w, api::Request& r) override;
  void CompleteFirstRun(api::ResponseWriter& w, api::Request& r) override;
  void GetDesktopSettings(api::ResponseWriter& w, api::Request& r) override;
  void UpdateDesktopSettings(api::ResponseWriter& w, api::Request& r, api::UpdateDesktopSettingsParams params) override;
  void ListDesktopBackups(api::ResponseWriter& w, api::Request& r) override;
  void CreateDesktopBackup(api::ResponseWriter& w, api::Request& r, api::CreateDesktopBackupParams params) override;
  void RestoreDesktopBackup(api::ResponseWriter& w, api::Request& r, std::string backupName,
                            api::RestoreDesktopBackupParams params) override;

 private:
  // The owner check; false when the refusal has been written.
  bool owner(api::ResponseWriter& w, const api::Request& r) const;
};

}  // namespace velmora::http::desktop
