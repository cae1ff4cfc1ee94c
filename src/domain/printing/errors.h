#pragma once
#include <string>
#include <string_view>

#include "domain/configerr/configerr.h"
#include "errors/errors.h"

namespace velmora::printing {

inline const errors::Sentinel ErrPrintingUnavailable(
    "printing: escpos printing is available only in the desktop edition");
inline const errors::Sentinel ErrPrintingNotFound("printing: not found");
inline const errors::Sentinel ErrAddressNotAllowed("printing: printer address must be a private network address");
inline const errors::Sentinel ErrPrinterInactive("printing: printer is inactive");
inline const errors::Sentinel ErrNoRoute("printing: no printer routed for this document");
inline const errors::Sentinel ErrIdempotencyKeyReused("printing: idempotency key reused for another request");
inline const errors::Sentinel ErrInvalidJobTransition("printing: invalid print job transition");
inline const errors::Sentinel ErrUnsupportedLogoURL("printing: unsupported logo url");
inline const errors::Sentinel ErrLogoRedirectRefused("printing: logo redirect refused");

// The configuration conflict, for a printer name already used in the establishment.
errors::Error ErrPrinterNameTaken();

// The Italian sentence the panel shows for the technical text of a printer's or a job's last
// failure (which stays as it is in the database and the log); an unknown text is kept after a
// generic sentence.
std::string PanelError(std::string_view technical);

}  // namespace velmora::printing
