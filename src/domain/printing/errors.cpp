#include "domain/printing/errors.h"

namespace velmora::printing {

errors::Error ErrPrinterNameTaken() {
  return errors::Suffix(std::make_exception_ptr(configerr::ErrConfigConflict),
                        "a printer with this name already exists");
}

}  // namespace velmora::printing
