#pragma once
// The device API under /api/device/v1: pairing, a paired device's own record, and the fiscal
// bridge's registration, job polling and results.
#include <memory>
#include <string>

#include "core/log.h"
#include "domain/fiscalbridge/fiscalbridge.h"
#include "http/api/contract/device_operations.h"
#include "http/api/contract/device_types.h"
#include "http/api/contract/payments_types.h"
#include "http/api/http.h"

namespace velmora::device {
class Service;
}

namespace velmora::http::device {

using api::Request;
using api::ResponseWriter;

// Built once at start and only read afterwards. Either service may be absent.
class Handlers : public api::DeviceOperations {
 public:
  std::shared_ptr<velmora::device::Service> Devices;
  std::shared_ptr<fiscalbridge::Bridge> FiscalBridge;
  std::shared_ptr<Logger> Log;  // handed to the problem writer

  void PairDevice(ResponseWriter& w, Request& r) override;
  void CreateDemoPairingCode(ResponseWriter& w, Request& r) override;
  void GetCurrentDevice(ResponseWriter& w, Request& r) override;
  void UnpairCurrentDevice(ResponseWriter& w, Request& r) override;

  void RegisterFiscalBridge(ResponseWriter& w, Request& r) override;
  void UnregisterFiscalBridge(ResponseWriter& w, Request& r) override;
  // Waits for jobs on a detached answer: no worker is held while nothing is due.
  void PollFiscalBridgeJobs(ResponseWriter& w, Request& r, api::PollFiscalBridgeJobsParams params) override;
  void SubmitFiscalBridgeJobResult(ResponseWriter& w, Request& r, std::string jobId) override;
};

// The records of the bridge service as the API shows them, and back.
fiscalbridge::DeviceStatus DeviceStatusFromAPI(const api::FiscalDeviceStatus& s);
api::FiscalBridgeStatus StatusToAPI(const fiscalbridge::Status& s);
api::FiscalBridgeJob JobToAPI(const fiscalbridge::Job& j);
// Throws when the raw driver answer cannot be encoded again.
fiscalbridge::Result ResultFromAPI(const api::FiscalBridgeJobResult& r);

}  // namespace velmora::http::device
