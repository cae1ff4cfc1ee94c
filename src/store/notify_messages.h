#pragma once
// The e-mail queue (message_log), the customers' manage links (magic_link_tokens) and the
// establishments' edited e-mail texts (email_template_overrides).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

// ---- message log ----

struct Message {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> BookingID;
  std::optional<std::string> CustomerID;
  std::string Channel;
  std::string Template;
  std::string Locale;
  std::string RecipientHash;
  std::optional<std::string> RecipientEnc;  // null once wiped
  std::string DedupeKey;
  std::string Status;  // "queued", "sending", "sent", "failed", "cancelled"
  std::int64_t Attempts = 0;
  std::optional<Instant> NextAttemptAt;
  std::optional<std::string> LastError;
  std::optional<std::string> ProviderMessageID;
  JSON Payload;
  std::optional<Instant> SentAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct InsertedMessage {
  Message Row;
  bool Inserted = false;  // false: the row already held the dedupe key and is returned unchanged
};

// The establishment comes from the scope; an empty payload is stored as "{}".
InsertedMessage InsertMessage(const Context& ctx, Querier& q, const EstablishmentScope& scope, Message m);

struct MessageListFilter {
  std::string BookingID;  // empty: every booking
  std::string Status;     // empty: every status
};
struct ListedMessage {
  Message Row;
  std::optional<std::string> BookingCode;  // none: no booking, or gone
};
// Newest first (id descending), with each row's booking code. A limit below 1 is 50. A
// malformed cursor: ErrInvalidCursor.
Page<ListedMessage> ListMessages(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           const MessageListFilter& f, std::string_view cursor, int limit);
// The newest row (id descending) of the booking whose template is one of kinds and whose status
// is not "cancelled"; ErrNotFound when none.
Message LatestBookingMessage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view booking_id, const std::vector<std::string>& kinds);

// Rows of every establishment that are due at now: "queued" or "failed" with next_attempt_at
// set and not after now, or "sending" since before cutoff (a claim whose worker went away).
// Oldest due first (next_attempt_at, then id); at most limit rows.
std::vector<Message> ListDueMessages(const Context& ctx, Querier& q, Instant now, int limit, Instant cutoff);

// Sets "sending" and updated_at now while the row is still due as ListDueMessages says. Taking
// over a stale "sending" row also counts the interrupted attempt. True when this call won it.
bool ClaimMessage(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant cutoff);

// Writes the outcome of a delivery (status, attempts, next_attempt_at, last_error,
// provider_message_id, sent_at, updated_at) while the row is still "sending"; never touches
// recipient_enc. True when the row was updated.
bool FinishMessageDelivery(const Context& ctx, Querier& q, const Message& m);

// Cancels the customer's "queued" and "failed" rows ("customer anonymized") and wipes the sealed
// recipient of every row of the customer; answers the rows changed by both steps.
std::int64_t ForgetCustomerMessages(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view customer_id, Instant now);

// ---- manage links ----

struct MagicLinkToken {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string TokenHash;
  Instant ExpiresAt{};
  std::optional<Instant> RevokedAt;
  std::optional<Instant> LastUsedAt;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
};

void InsertMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, const MagicLinkToken& t);
// The establishment's link with that digest that is neither revoked nor expired at now;
// ErrNotFound otherwise.
MagicLinkToken ActiveMagicLinkByHash(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view token_hash, Instant now);
// ErrNotFound when the row is gone.
void TouchMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                    Instant at);
// Revokes the booking's unrevoked links except the ids given; answers how many.
std::int64_t RevokeMagicLinks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id, Instant at, const std::vector<std::string>& except = {});
// Revokes that link of the establishment unless it is revoked already.
void RevokeMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant at);
// Every link of the booking, newest first.
std::vector<MagicLinkToken> ListMagicLinks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view booking_id);

// The booking id of the establishment with that code whose customer is not anonymised and has
// the address (compared lower-cased); ErrNotFound when none.
std::string FindBookingForLinkRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view code, std::string_view email_lower);

// ---- edited e-mail texts ----

struct EmailTemplateOverride {
  std::string ID;
  std::string EstablishmentID;
  std::string Kind;
  std::string Locale;
  std::string Subject;
  std::string Opening;
  std::string Closing;
  std::string Signature;
  bool Active = true;
  std::int64_t Version = 1;
  std::optional<std::string> UpdatedByUserID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The active override of a kind and language; ErrNotFound when none.
EmailTemplateOverride GetActiveTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view kind, std::string_view locale);
// Every override of the establishment, by kind then locale.
std::vector<EmailTemplateOverride> ListTemplateOverrides(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope);
// The override of a kind and language, active or not; ErrNotFound when none.
EmailTemplateOverride GetEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view kind, std::string_view locale);
// The establishment comes from the scope; a second row of the kind and language is ErrConflict.
void InsertEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 EmailTemplateOverride row);
// Writes the texts, active, version, editor and updated_at while the stored version is expected;
// false when no row of that id, establishment and version exists.
bool UpdateEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const EmailTemplateOverride& row, std::int64_t expected);

// ---- whole templates of the older kind (read only) ----

struct NotificationTemplate {
  std::string ID;
  std::string EstablishmentID;
  std::string Template;
  std::string Locale;
  std::string Subject;
  std::string BodyMarkdown;
  bool Enabled = true;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The enabled row of that kind and language; ErrNotFound when none.
NotificationTemplate GetNotificationTemplate(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view kind, std::string_view locale);

}  // namespace velmora::store
