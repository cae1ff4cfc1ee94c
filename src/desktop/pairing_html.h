#pragma once
// The pairing form's page: address, code, QR text and name of this PC, handed to the page
// function velmoraPair, whose answer (an error's text, or empty) the form shows.
#include <string>

namespace velmora::desktop {

struct PairingTexts {
  std::string Lang;
  std::string Title;
  std::string Intro;
  std::string URL;
  std::string Code;
  std::string QR;
  std::string Name;
  std::string NameValue;
  std::string Submit;
  std::string InProgress;
};

// The texts in the current language.
PairingTexts CurrentPairingTexts();
// Every text escaped for its place.
std::string PairingHTML(const PairingTexts& t);
inline std::string PairingHTML() { return PairingHTML(CurrentPairingTexts()); }

}  // namespace velmora::desktop
