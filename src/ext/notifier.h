#pragma once
// The notifier port: an outside channel of messages (no built-in one).
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace velmora::ext {

struct Attachment {
  std::string Filename;
  std::string ContentType;
  std::string Data;  // bytes
  bool Inline = false;
  std::string ContentID;
};

struct Message {
  std::string EstablishmentID;
  std::string Channel;
  std::string To;
  std::string Locale;
  std::string TemplateCode;
  std::string Subject;
  std::string BodyText;
  std::string BodyHTML;
  std::vector<Attachment> Attachments;
  std::string IdempotencyKey;
};

struct SendResult {
  std::string ProviderRef;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::string Channel() const = 0;
  // nullopt when the channel gives no result.
  virtual std::optional<SendResult> Send(const Context& ctx, const Message& msg) = 0;
};

}  // namespace velmora::ext
