/*
 * Holds the SQL for the message log, the manage links of bookings and the two kinds of edited
 * message texts. A message is inserted once per dedupe key, appears in ListDueMessages when its
 * time has come, is taken by ClaimMessage and gets its outcome from FinishMessageDelivery. Links
 * are looked up by token hash until they expire or are revoked. The list, claim and finish steps
 * of delivery take no scope, while the other functions require a valid one and bind its id.
 * Concurrent callers are kept apart by conditions inside the statements and by their row counts,
 * not by locks taken here.
 */
#include "store/notify_messages.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

using OptText = std::optional<std::string>;

// Bare names, because an INSERT column list can't carry a table alias. The order must match both
// the args in InsertMessage and the aliased list below.
constexpr std::string_view kMessageColumns =
    "id, establishment_id, booking_id, customer_id, channel, template, locale, recipient_hash, recipient_enc, "
    "dedupe_key, status, attempts, next_attempt_at, last_error, provider_message_id, payload, sent_at, created_at, "
    "updated_at";
// The same 19 columns in the same order, qualified with ml so that joined queries stay
// unambiguous.
constexpr std::string_view kML =
    "ml.id, ml.establishment_id, ml.booking_id, ml.customer_id, ml.channel, ml.template, ml.locale, "
    "ml.recipient_hash, ml.recipient_enc, ml.dedupe_key, ml.status, ml.attempts, ml.next_attempt_at, ml.last_error, "
    "ml.provider_message_id, ml.payload, ml.sent_at, ml.created_at, ml.updated_at";

// Indexes 0 to 18 follow kML. ListMessages appends the booking code after them and reads it at
// index 19, so a new message column moves that index as well.
Message ScanMessage(const Row& r) {
  Message m;
  m.ID = r.Get<std::string>(0);
  m.EstablishmentID = r.Get<std::string>(1);
  m.BookingID = r.Get<OptText>(2);
  m.CustomerID = r.Get<OptText>(3);
  m.Channel = r.Get<std::string>(4);
  m.Template = r.Get<std::string>(5);
  m.Locale = r.Get<std::string>(6);
  m.RecipientHash = r.Get<std::string>(7);
  m.RecipientEnc = r.Get<OptText>(8);
  m.DedupeKey = r.Get<std::string>(9);
  m.Status = r.Get<std::string>(10);
  m.Attempts = r.Get<std::int64_t>(11);
  m.NextAttemptAt = r.Get<std::optional<Instant>>(12);
  m.LastError = r.Get<OptText>(13);
  m.ProviderMessageID = r.Get<OptText>(14);
  m.Payload = r.Get<JSON>(15);
  m.SentAt = r.Get<std::optional<Instant>>(16);
  m.CreatedAt = r.Get<Instant>(17);
  m.UpdatedAt = r.Get<Instant>(18);
  return m;
}

// Read by position in ScanLink; keep the two in step.
constexpr std::string_view kLinkColumns =
    "mlt.id, mlt.establishment_id, mlt.booking_id, mlt.token_hash, mlt.expires_at, mlt.revoked_at, mlt.last_used_at, "
    "mlt.created_by_user_id, mlt.created_at";

MagicLinkToken ScanLink(const Row& r) {
  MagicLinkToken t;
  t.ID = r.Get<std::string>(0);
  t.EstablishmentID = r.Get<std::string>(1);
  t.BookingID = r.Get<std::string>(2);
  t.TokenHash = r.Get<std::string>(3);
  t.ExpiresAt = r.Get<Instant>(4);
  t.RevokedAt = r.Get<std::optional<Instant>>(5);
  t.LastUsedAt = r.Get<std::optional<Instant>>(6);
  t.CreatedByUserID = r.Get<OptText>(7);
  t.CreatedAt = r.Get<Instant>(8);
  return t;
}

// Read by position in ScanOverride; both override lookups and the list depend on this order.
constexpr std::string_view kOverrideColumns =
    "eto.id, eto.establishment_id, eto.kind, eto.locale, eto.subject, eto.opening, eto.closing, eto.signature, "
    "eto.active, eto.version, eto.updated_by_user_id, eto.created_at, eto.updated_at";

EmailTemplateOverride ScanOverride(const Row& r) {
  EmailTemplateOverride o;
  o.ID = r.Get<std::string>(0);
  o.EstablishmentID = r.Get<std::string>(1);
  o.Kind = r.Get<std::string>(2);
  o.Locale = r.Get<std::string>(3);
  o.Subject = r.Get<std::string>(4);
  o.Opening = r.Get<std::string>(5);
  o.Closing = r.Get<std::string>(6);
  o.Signature = r.Get<std::string>(7);
  o.Active = r.Get<bool>(8);
  o.Version = r.Get<std::int64_t>(9);
  o.UpdatedByUserID = r.Get<OptText>(10);
  o.CreatedAt = r.Get<Instant>(11);
  o.UpdatedAt = r.Get<Instant>(12);
  return o;
}

// Read by position in ScanNotificationTemplate.
constexpr std::string_view kNotificationTemplateColumns =
    "nt.id, nt.establishment_id, nt.template, nt.locale, nt.subject, nt.body_markdown, nt.enabled, nt.version, "
    "nt.created_at, nt.updated_at";

NotificationTemplate ScanNotificationTemplate(const Row& r) {
  NotificationTemplate t;
  t.ID = r.Get<std::string>(0);
  t.EstablishmentID = r.Get<std::string>(1);
  t.Template = r.Get<std::string>(2);
  t.Locale = r.Get<std::string>(3);
  t.Subject = r.Get<std::string>(4);
  t.BodyMarkdown = r.Get<std::string>(5);
  t.Enabled = r.Get<bool>(6);
  t.Version = r.Get<std::int64_t>(7);
  t.CreatedAt = r.Get<Instant>(8);
  t.UpdatedAt = r.Get<Instant>(9);
  return t;
}

}  // namespace

// ---- message log ----

InsertedMessage InsertMessage(const Context& ctx, Querier& q, const EstablishmentScope& scope, Message m) {
  scope.MustBeValid();
  // Overwrites whatever the caller put in the message, so a row can't land in an establishment
  // other than the scope's.
  m.EstablishmentID = scope.ID();
  // An empty payload is stored as an empty JSON object.
  if (m.Payload.Empty()) m.Payload = JSON("{}");
  // The order is that of kMessageColumns, since the placeholders are simply numbered $1 to $19.
  // Their count comes from args.size(), but a swapped pair would not be noticed here.
  Args args{m.ID,         m.EstablishmentID, m.BookingID,     m.CustomerID,   m.Channel,
            m.Template,   m.Locale,          m.RecipientHash, m.RecipientEnc, m.DedupeKey,
            m.Status,     m.Attempts,        m.NextAttemptAt, m.LastError,    m.ProviderMessageID,
            m.Payload,    m.SentAt,          m.CreatedAt,     m.UpdatedAt};
  // DO NOTHING keeps a PostgreSQL transaction usable when the key is taken; the unique key
  // decides between racing producers.
  auto n = Write("insert message", [&] {
    // The conflict target covers just the establishment and dedupe key pair. A clash on another
    // unique key, such as a repeated id, still fails as an error.
    return q.Exec(ctx,
                  fmt::format("INSERT INTO message_log ({}) VALUES ({}) ON CONFLICT (establishment_id, dedupe_key) "
                              "DO NOTHING",
                              kMessageColumns, Placeholders(1, args.size())),
                  args);
  });
  // One affected row means this call created the message; the flag in the result tells the caller
  // so. With 0 rows the key was already taken, and the stored row is returned with false, so its
  // id, status and payload may differ from what was passed in.
  if (n > 0) return {std::move(m), true};
  auto existing = ReadOneRow<Message>(
      ctx, q, "store: insert message",
      fmt::format("SELECT {} FROM message_log AS ml WHERE ml.establishment_id = $1 AND ml.dedupe_key = $2", kML),
      {scope.ID(), m.DedupeKey}, ScanMessage);
  return {std::move(existing), false};
}

// Builds the filter step by step: $1 is the establishment, and each non-empty filter adds its
// condition and its argument together. The SQL is left without an ORDER BY or LIMIT because
// ReadDescPage gets it along with the page, the alias and the function that yields a row's id.
Page<ListedMessage> ListMessages(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const MessageListFilter& f, std::string_view cursor, int limit) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  // A booking id that can't be an id matches nothing, so the answer is an empty page and not an
  // error. An empty one means no filter.
  if (!f.BookingID.empty() && !PlausibleID(f.BookingID)) return {};
  Args args{scope.ID()};
  // A LEFT JOIN keeps messages without a booking, or whose booking is not found; their code is
  // then empty. The join also compares establishments, so a code can't come from another one.
  std::string sql = fmt::format(
      "SELECT {}, bk.code FROM message_log AS ml LEFT JOIN bookings AS bk ON bk.id = ml.booking_id AND "
      "bk.establishment_id = ml.establishment_id WHERE ml.establishment_id = $1",
      kML);
  if (!f.BookingID.empty()) AndBound(sql, args, "ml.booking_id =", f.BookingID);
  if (!f.Status.empty()) AndBound(sql, args, "ml.status =", f.Status);
  return ReadDescPage<ListedMessage>(
      ctx, q, std::move(sql), std::move(args), "ml", page,
      [](const Row& r) { return ListedMessage{ScanMessage(r), r.Get<OptText>(19)}; },
      [](const ListedMessage& m) { return m.Row.ID; }, "store: list messages");
}

Message LatestBookingMessage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view booking_id, const std::vector<std::string>& kinds) {
  scope.MustBeValid();
  // Without kinds the query would contain IN (), which PostgreSQL rejects, so nothing to look for
  // counts as not found.
  if (!PlausibleID(booking_id) || kinds.empty()) throw ErrNotFound;
  Args args{booking_id, scope.ID()};
  // Must run before the query is built and args is passed on, as it extends args. The first two
  // are taken, so two kinds become $3 and $4. Among the matches the highest id wins; created_at
  // plays no part.
  const auto in = BindIn(args, kinds);
  return ReadOneRow<Message>(
      ctx, q, "latest booking message",
      fmt::format("SELECT {} FROM message_log AS ml WHERE ml.booking_id = $1 AND ml.establishment_id = $2 AND "
                  "ml.template IN ({}) AND ml.status <> 'cancelled' ORDER BY ml.id DESC LIMIT 1",
                  kML, in),
      args, ScanMessage);
}

// Works across establishments. Two groups are collected: queued or failed messages whose
// next_attempt_at has been reached, and messages still in sending whose updated_at is older than
// cutoff, which a worker took but did not finish. A row has one status, so UNION ALL can't return
// it twice. Listing reserves nothing; the caller has to win ClaimMessage before sending.
std::vector<Message> ListDueMessages(const Context& ctx, Querier& q, Instant now, int limit, Instant cutoff) {
  if (limit < 1) return {};
  // One bounded read per partial index, merged: an OR over both conditions would walk the
  // whole table on either engine.
  const auto sql = fmt::format(
      "SELECT * FROM (SELECT {0} FROM message_log AS ml WHERE ml.status IN ('queued', 'failed') AND "
      "ml.next_attempt_at IS NOT NULL AND ml.next_attempt_at <= $1 ORDER BY ml.next_attempt_at, ml.id LIMIT $3) AS due "
      "UNION ALL SELECT * FROM (SELECT {0} FROM message_log AS ml WHERE ml.status = 'sending' AND ml.updated_at < $2 "
      "ORDER BY ml.updated_at LIMIT $3) AS stale ORDER BY next_attempt_at, id LIMIT $3",
      kML);
  return errors::Prefixed("store: list due messages", [&] {
    return Collect<Message>(ctx, q, sql, {now, cutoff, static_cast<std::int64_t>(limit)}, ScanMessage);
  });
}

// Takes a message for sending and returns true if this caller got it. The conditions repeat those
// of ListDueMessages, because the row may have changed since it was listed. When two workers try
// the same queued message, the first sets it to sending with updated_at = now, so the second finds
// neither a queued row nor a stale one and gets false, as long as cutoff isn't later than that
// time.
bool ClaimMessage(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant cutoff) {
  if (!PlausibleID(id)) return false;
  auto n = Write("claim message", [&] {
    // The CASE sees the status from before the update, though the same statement sets it. A queued
    // message with 0 attempts is claimed and stays at 0; if its worker vanishes and the row turns
    // stale, the next claim makes it 1. Without this, a message that stops its worker each time
    // would never use up an attempt.
    return q.Exec(ctx,
                  "UPDATE message_log SET attempts = CASE WHEN status = 'sending' THEN attempts + 1 ELSE attempts END, "
                  "status = 'sending', updated_at = $2 WHERE id = $1 AND ((status IN ('queued', 'failed') AND "
                  "next_attempt_at IS NOT NULL AND next_attempt_at <= $2) OR (status = 'sending' AND updated_at < $3))",
                  {id, now, cutoff});
  });
  return n == 1;
}

// Writes the outcome of a claimed message and overwrites all the delivery fields from m, so m must
// carry the full new state, including the attempt count. Returns false when the row is no longer
// in sending, for instance because another worker has already finished it. The establishment comes
// from the message itself, as there is no scope. recipient_enc isn't written, so an address erased
// in the meantime stays erased.
bool FinishMessageDelivery(const Context& ctx, Querier& q, const Message& m) {
  if (!PlausibleID(m.ID)) return false;
  auto n = Write("finish message delivery", [&] {
    return q.Exec(ctx,
                  "UPDATE message_log SET status = $1, attempts = $2, next_attempt_at = $3, last_error = $4, "
                  "provider_message_id = $5, sent_at = $6, updated_at = $7 WHERE id = $8 AND establishment_id = $9 "
                  "AND status = 'sending'",
                  {m.Status, m.Attempts, m.NextAttemptAt, m.LastError, m.ProviderMessageID, m.SentAt, m.UpdatedAt,
                   m.ID, m.EstablishmentID});
  });
  return n == 1;
}

// Works in two steps for one customer: first waiting messages are cancelled, then the stored
// recipient is cleared on all rows that still have one, whatever their status. A message in
// sending is not cancelled, so its worker can still record the outcome. recipient_hash and the
// rest of the row remain. Both steps go through the same Querier; they are only atomic together if
// the caller runs them in a transaction.
std::int64_t ForgetCustomerMessages(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return 0;
  return Write("forget customer messages", [&] {
    auto n = q.Exec(ctx,
                    "UPDATE message_log SET status = 'cancelled', next_attempt_at = NULL, last_error = 'customer "
                    "anonymized', updated_at = $1 WHERE establishment_id = $2 AND customer_id = $3 AND status IN "
                    "('queued', 'failed')",
                    {now, scope.ID(), customer_id});
    // The result adds up the updates of both steps. With 3 waiting and 2 sent messages that all
    // have a recipient, it is 3 + 5 = 8.
    return n + q.Exec(ctx,
                      "UPDATE message_log SET recipient_enc = NULL, updated_at = $1 WHERE establishment_id = $2 AND "
                      "customer_id = $3 AND recipient_enc IS NOT NULL",
                      {now, scope.ID(), customer_id});
  });
}

// ---- manage links ----

void InsertMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, const MagicLinkToken& t) {
  scope.MustBeValid();
  Write("insert magic link", [&] {
    q.Exec(ctx,
           "INSERT INTO magic_link_tokens (id, establishment_id, booking_id, token_hash, expires_at, revoked_at, "
           "last_used_at, created_by_user_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
           {t.ID, scope.ID(), t.BookingID, t.TokenHash, t.ExpiresAt, t.RevokedAt, t.LastUsedAt, t.CreatedByUserID,
            t.CreatedAt});
  });
}

// Finds a link by its hash if it is neither revoked nor expired. Expiry is strict: a link whose
// expires_at equals now no longer matches. Earlier use doesn't matter, so a link works repeatedly
// until one of those two ends it.
MagicLinkToken ActiveMagicLinkByHash(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view token_hash, Instant now) {
  scope.MustBeValid();
  return ReadOneRow<MagicLinkToken>(
      ctx, q, "store: active magic link",
      fmt::format("SELECT {} FROM magic_link_tokens AS mlt WHERE mlt.token_hash = $1 AND mlt.establishment_id = $2 "
                  "AND mlt.revoked_at IS NULL AND mlt.expires_at > $3",
                  kLinkColumns),
      {token_hash, scope.ID(), now}, ScanLink);
}

// Records the last use only. It doesn't check revocation or expiry, so it is no substitute for
// ActiveMagicLinkByHash.
void TouchMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                    Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("touch magic link", [&] {
    return q.Exec(ctx, "UPDATE magic_link_tokens SET last_used_at = $1 WHERE id = $2 AND establishment_id = $3",
                  {at, id, scope.ID()});
  });
  // No row changed means the id doesn't exist in this establishment, even if it exists in another.
  if (n == 0) throw ErrNotFound;
}

// Revokes the open links of a booking except those named, and returns how many it changed. Links
// revoked earlier are skipped, so they keep their first revocation time and aren't counted again.
std::int64_t RevokeMagicLinks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id, Instant at, const std::vector<std::string>& except) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  Args args{at, booking_id, scope.ID()};
  std::string sql =
      "UPDATE magic_link_tokens SET revoked_at = $1 WHERE booking_id = $2 AND establishment_id = $3 AND "
      "revoked_at IS NULL";
  auto keep = DistinctRowIDs(except);
  // The clause is left out for an empty list, as NOT IN () isn't valid in PostgreSQL. With two ids
  // to keep it reads NOT IN ($4, $5), since $1 to $3 are already bound. This has to happen before
  // args is handed to Exec.
  if (!keep.empty()) sql += fmt::format(" AND id NOT IN ({})", BindIn(args, keep));
  return Write("revoke magic links", [&] { return q.Exec(ctx, sql, args); });
}

// Unlike TouchMagicLink, says nothing about an unknown id or a link already revoked, so it can be
// repeated without effect.
void RevokeMagicLink(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return;
  Write("revoke magic link", [&] {
    q.Exec(ctx, "UPDATE magic_link_tokens SET revoked_at = $1 WHERE id = $2 AND establishment_id = $3 AND revoked_at IS NULL",
           {at, id, scope.ID()});
  });
}

// Includes revoked and expired links, with the highest id first.
std::vector<MagicLinkToken> ListMagicLinks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  return errors::Prefixed("store: list magic links", [&] {
    return Collect<MagicLinkToken>(
        ctx, q,
        fmt::format("SELECT {} FROM magic_link_tokens AS mlt WHERE mlt.booking_id = $1 AND mlt.establishment_id = $2 "
                    "ORDER BY mlt.id DESC",
                    kLinkColumns),
        {booking_id, scope.ID()}, ScanLink);
  });
}

// Resolves a booking code and an e-mail address to a booking id; both must belong together within
// the establishment. The caller has to lower-case the address, because the comparison is exact.
// Anonymized customers are left out, so no new link can be requested through their bookings here.
std::string FindBookingForLinkRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view code, std::string_view email_lower) {
  scope.MustBeValid();
  // Customer addresses are stored lower-cased (a check constraint), so equality is enough.
  return ReadOneRow<std::string>(
      ctx, q, "store: find booking for link request",
      "SELECT bk.id FROM bookings AS bk JOIN customers AS cu ON cu.id = bk.customer_id AND cu.establishment_id = "
      "bk.establishment_id WHERE bk.establishment_id = $1 AND bk.code = $2 AND cu.email = $3 AND cu.anonymized_at IS "
      "NULL",
      {scope.ID(), code, email_lower}, [](const Row& r) { return r.Get<std::string>(0); });
}

// ---- edited e-mail texts ----

EmailTemplateOverride GetActiveTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view kind, std::string_view locale) {
  scope.MustBeValid();
  return ReadOneRow<EmailTemplateOverride>(
      ctx, q, "store: get email template override",
      fmt::format("SELECT {} FROM email_template_overrides AS eto WHERE eto.establishment_id = $1 AND eto.kind = $2 "
                  "AND eto.locale = $3 AND eto.active = $4",
                  kOverrideColumns),
      {scope.ID(), kind, locale, true}, ScanOverride);
}

// Includes inactive overrides. Sorting by kind and then locale keeps the languages of one text
// together.
std::vector<EmailTemplateOverride> ListTemplateOverrides(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope) {
  scope.MustBeValid();
  return errors::Prefixed("store: list email template overrides", [&] {
    return Collect<EmailTemplateOverride>(
        ctx, q,
        fmt::format("SELECT {} FROM email_template_overrides AS eto WHERE eto.establishment_id = $1 ORDER BY eto.kind, "
                    "eto.locale",
                    kOverrideColumns),
        {scope.ID()}, ScanOverride);
  });
}

// Same lookup without the active condition, so a text that was switched off can still be read and
// then updated by its id and version.
EmailTemplateOverride GetEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view kind, std::string_view locale) {
  scope.MustBeValid();
  return ReadOneRow<EmailTemplateOverride>(
      ctx, q, "get email template override",
      fmt::format("SELECT {} FROM email_template_overrides AS eto WHERE eto.establishment_id = $1 AND eto.kind = $2 "
                  "AND eto.locale = $3",
                  kOverrideColumns),
      {scope.ID(), kind, locale}, ScanOverride);
}

// row is taken by value, so setting the establishment changes just the local copy.
void InsertEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 EmailTemplateOverride row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert email template override", [&] {
    q.Exec(ctx,
           "INSERT INTO email_template_overrides (id, establishment_id, kind, locale, subject, opening, closing, "
           "signature, active, version, updated_by_user_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
           "$7, $8, $9, $10, $11, $12, $13)",
           {row.ID, row.EstablishmentID, row.Kind, row.Locale, row.Subject, row.Opening, row.Closing, row.Signature,
            row.Active, row.Version, row.UpdatedByUserID, row.CreatedAt, row.UpdatedAt});
  });
}

// Saves only if the stored version is still the one the caller read. The caller supplies both
// numbers: after reading version 3 it passes row.Version = 4 and expected = 3. A second editor who
// also read 3 then matches no row, gets false and overwrites nothing. If row.Version were left at
// 3, the next stale save would pass unnoticed. Kind and locale aren't written, so an override
// can't be moved to another text or language this way.
bool UpdateEmailTemplateOverride(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const EmailTemplateOverride& row, std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  return Write("update email template override", [&] {
           return q.Exec(ctx,
                         "UPDATE email_template_overrides SET subject = $1, opening = $2, closing = $3, signature = "
                         "$4, active = $5, version = $6, updated_by_user_id = $7, updated_at = $8 WHERE "
                         "establishment_id = $9 AND id = $10 AND version = $11",
                         {row.Subject, row.Opening, row.Closing, row.Signature, row.Active, row.Version,
                          row.UpdatedByUserID, row.UpdatedAt, scope.ID(), row.ID, expected});
         }) == 1;
}

// ---- whole templates of the older kind ----

NotificationTemplate GetNotificationTemplate(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view kind, std::string_view locale) {
  scope.MustBeValid();
  return ReadOneRow<NotificationTemplate>(
      ctx, q, "get notification template",
      fmt::format("SELECT {} FROM notification_templates AS nt WHERE nt.establishment_id = $1 AND nt.template = $2 "
                  "AND nt.locale = $3 AND nt.enabled = $4",
                  kNotificationTemplateColumns),
      {scope.ID(), kind, locale, true}, ScanNotificationTemplate);
}

}  // namespace velmora::store
