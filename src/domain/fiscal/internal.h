#pragma once
// What the recording of documents and the job share inside the package.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/fiscal/service.h"

namespace velmora::fiscal {

struct settings {
  std::string Driver = "none";
  std::int64_t DefaultVATRateBP = 0;
};
// Whatever part of the establishment's settings text decodes; the defaults fill the rest.
settings parseSettings(const store::JSON& doc);

// The stored payload: the document's place in the day and the request for its driver.
struct documentPayload {
  std::int64_t Sequence = 0;
  ext::FiscalDocumentRequest Request;
};
store::JSON payloadJSON(const documentPayload& p);
// Throws when the text is not a payload.
documentPayload readPayload(const store::JSON& doc);

// "YYYYMMDD-NNNN": the day and the sequence in at least four digits.
std::string sequenceNumber(calendar::Date day, std::int64_t sequence);

// A driver's answer: its result, or what it threw.
struct driverAnswer {
  std::optional<ext::FiscalDocumentResult> Result;
  std::exception_ptr Error;
};
driverAnswer issue(ext::FiscalDriver& driver, const Context& ctx, const ext::FiscalDocumentRequest& req);

// A driver's answer onto the document: an error fails it; a result issues it.
void applyOutcome(store::FiscalDocument& doc, const std::string& sequence_number, const driverAnswer& answer);

void to_json(nlohmann::ordered_json& j, const DocumentChange& c);

}  // namespace velmora::fiscal
