#pragma once
// An ESC/POS stream read back into one command per line, so that tests compare readable text
// instead of hex. Knows exactly the commands the encoder writes; anything else is shown as bytes.
#include <string>

#include "escpos/escpos.h"

namespace velmora::escpos {

// Commands as "INIT", "CODEPAGE 19", "ALIGN 1", "BOLD 1", "FONTB 0", "SIZE 2x1", "FEED 3",
// "CUT partial", "DRAWER 2", "QR size=6 ec=1 \"data\"", "RASTER 48x100", "TEXT \"...\"" (printable
// bytes between line feeds; code-page bytes as \xNN) and "BYTES 1b 7a" for anything unknown.
std::string Dump(const Bytes& stream);

}  // namespace velmora::escpos
