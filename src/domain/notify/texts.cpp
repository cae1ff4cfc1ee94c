// Editable e-mail texts.
#include "domain/notify/internal.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

using internal::notBuilt;

namespace {
std::string templateErrorText(const std::vector<configerr::FieldError>& fields) {
  std::string out = ErrTemplateInvalid.Text() + ": ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += "; ";
    out += fields[i].Field + ": " + fields[i].Message;
  }
  return out;
}
}  // namespace

TemplateError::TemplateError(std::vector<configerr::FieldError> fields)
    : errors::Error(templateErrorText(fields)), fields_(std::move(fields)) {}
bool TemplateError::Matches(const errors::Sentinel& s) const noexcept { return &s == &ErrTemplateInvalid; }

Texts NormalizeTexts(std::string_view, std::string_view, std::string_view, std::string_view) {
  notBuilt("NormalizeTexts");
}
void ValidateTexts(std::string_view, std::string_view, std::string_view, std::string_view) {
  notBuilt("ValidateTexts");
}
std::vector<std::string> UnknownPlaceholders(std::string_view) { notBuilt("UnknownPlaceholders"); }
Texts ResolveTexts(std::string_view, std::string_view, std::string_view, std::string_view,
                   const std::map<std::string, std::string>&) {
  notBuilt("ResolveTexts");
}
std::string ResolvePlaceholders(std::string_view, const std::map<std::string, std::string>&) {
  notBuilt("ResolvePlaceholders");
}
Texts defaultTexts(std::string_view, std::string_view) { notBuilt("defaultTexts"); }
std::vector<std::string> FixedBlocks(std::string_view, std::string_view) { notBuilt("FixedBlocks"); }
BalanceDue BalanceDueDate(const store::Booking&) { notBuilt("BalanceDueDate"); }
std::pair<std::string, std::string> plainTextHTML(std::string_view) { notBuilt("plainTextHTML"); }

}  // namespace velmora::notify
