#pragma once
// The fiscal service's port to the drivers that issue its documents.
#include <memory>
#include <string_view>

#include "ext/fiscal.h"

namespace velmora::fiscal {

// The fiscal drivers by code, answered by the application's registry.
class Drivers {
 public:
  virtual ~Drivers() = default;
  // Null when no driver has the code.
  virtual std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const = 0;
};

}  // namespace velmora::fiscal
