#pragma once
// The device service's records as the API shows them; shared with the device's own API.
#include "domain/device/service.h"
#include "http/api/contract/access_types.h"

namespace velmora::http::admin {

api::DevicePairingCode PairingCodeToAPI(const device::PairingCode& code);
api::Device DeviceToAPI(const device::View& view);

}  // namespace velmora::http::admin
