/*
 * Stores and reads an establishment's notices. Each function first checks the scope, then builds
 * SQL that binds the establishment and the values given, so a caller reaches only its own rows.
 * Reads and marking narrow the rows further by audience, and the helper that adds this condition
 * appends its values to the argument list, so the fixed arguments have to be in place first. Read
 * state lives on the notice row itself, not per user: once one reader marks a notice, it is read
 * for everybody.
 */
#include "store/admin_notices.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

using OptText = std::optional<std::string>;

// The order matters: ScanNotice reads these columns by position. The "an." prefix requires the
// query to alias the table as an.
constexpr std::string_view kNoticeColumns =
    "an.id, an.establishment_id, an.kind, an.severity, an.audience, an.params, an.resource_type, an.resource_id, "
    "an.dedupe_key, an.read_at, an.read_by_user_id, an.created_at";

AdminNotification ScanNotice(const Row& r) {
  AdminNotification n;
  n.ID = r.Get<std::string>(0);
  n.EstablishmentID = r.Get<std::string>(1);
  n.Kind = r.Get<std::string>(2);
  n.Severity = r.Get<std::string>(3);
  n.Audience = r.Get<std::string>(4);
  // Params is stored as JSON text in one column and parsed back into a string map here; the insert
  // writes it with JSONText.
  n.Params = FromJSONColumn<std::map<std::string, std::string>>(r.At(5));
  n.ResourceType = r.Get<OptText>(6);
  n.ResourceID = r.Get<OptText>(7);
  n.DedupeKey = r.Get<std::string>(8);
  n.ReadAt = r.Get<std::optional<Instant>>(9);
  n.ReadByUserID = r.Get<OptText>(10);
  n.CreatedAt = r.Get<Instant>(11);
  return n;
}

// " AND an.audience IN (...)" over the reader's audiences, bound.
std::string AudienceIn(Args& args, NoticeAudiences aud, std::string_view column = "an.audience") {
  // "staff" is in the list for every reader, so the IN list is never empty. With one argument
  // already bound, an owner gets two more values, "staff" and "owner", as $2 and $3.
  std::vector<std::string> list{"staff"};
  if (aud.Owner) list.emplace_back("owner");
  if (aud.Manager) list.emplace_back("manager");
  return fmt::format(" AND {} IN ({})", column, BindIn(args, list));
}

// An empty user id is stored as no value rather than as an empty string, so ReadByUserID comes
// back absent.
Value Reader(std::string_view user_id) { return user_id.empty() ? Value() : Value(std::string(user_id)); }

}  // namespace

bool InsertAdminNotification(const Context& ctx, Querier& q, const EstablishmentScope& scope, AdminNotification row) {
  scope.MustBeValid();
  // The scope decides the establishment, whatever the caller put in the row.
  row.EstablishmentID = scope.ID();
  return errors::Prefixed("store: insert admin notification", [&] {
    // A duplicate dedupe key inserts no row, so the count is 0 and the answer is false rather than
    // an error.
    return q.Exec(ctx,
                  "INSERT INTO admin_notifications (id, establishment_id, kind, severity, audience, params, "
                  "resource_type, resource_id, dedupe_key, read_at, read_by_user_id, created_at) VALUES ($1, $2, $3, "
                  "$4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (establishment_id, dedupe_key) DO NOTHING",
                  {row.ID, row.EstablishmentID, row.Kind, row.Severity, row.Audience, JSONText(row.Params),
                   row.ResourceType, row.ResourceID, row.DedupeKey, row.ReadAt, row.ReadByUserID, row.CreatedAt}) == 1;
  });
}

Page<AdminNotification> ListAdminNotifications(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               bool unread_only, NoticeAudiences aud, std::string_view cursor,
                                               int limit) {
  scope.MustBeValid();
  // Limits of 0 and 201 both become 50, while 200 is kept.
  auto page = StartDescPage(cursor, limit < 1 || limit > 200 ? 50 : limit);
  Args args{scope.ID()};
  std::string sql =
      fmt::format("SELECT {} FROM admin_notifications AS an WHERE an.establishment_id = $1", kNoticeColumns);
  sql += AudienceIn(args, aud);
  if (unread_only) sql += " AND an.read_at IS NULL";
  return ReadDescPage<AdminNotification>(ctx, q, std::move(sql), std::move(args), "an", page, ScanNotice,
                                         [](const AdminNotification& n) { return n.ID; },
                                         "store: list admin notifications");
}

std::int64_t CountUnreadAdminNotifications(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           NoticeAudiences aud) {
  scope.MustBeValid();
  Args args{scope.ID()};
  std::string sql = "SELECT COUNT(*) FROM admin_notifications AS an WHERE an.establishment_id = $1 AND an.read_at IS NULL";
  sql += AudienceIn(args, aud);
  return errors::Prefixed("store: count admin notifications",
                          [&] { return q.QueryOne(ctx, sql, args).Get<std::int64_t>(0); });
}

void MarkAdminNotificationRead(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                               std::string_view user_id, NoticeAudiences aud, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  Args args{scope.ID(), id};
  // This look-up applies the audience and tells a notice that cannot be found from one already
  // read. The UPDATE alone could not, as it changes 0 rows in both cases.
  std::string sql = "SELECT an.read_at FROM admin_notifications AS an WHERE an.establishment_id = $1 AND an.id = $2";
  sql += AudienceIn(args, aud);
  auto read_at = Read("get admin notification",
                      [&] { return q.QueryOne(ctx, sql, args).Get<std::optional<Instant>>(0); });
  if (read_at) return;
  // Only while unread: of two readers racing, the first stays recorded.
  Write("mark admin notification read", [&] {
    return q.Exec(ctx,
                  "UPDATE admin_notifications SET read_at = $1, read_by_user_id = $2 WHERE establishment_id = $3 AND "
                  "id = $4 AND read_at IS NULL",
                  {at, Reader(user_id), scope.ID(), id});
  });
}

std::int64_t MarkAllAdminNotificationsRead(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view user_id, NoticeAudiences aud, Instant at) {
  scope.MustBeValid();
  // These fill $1 to $3 in the order the statement uses them, so the audiences start at $4.
  Args args{at, Reader(user_id), scope.ID()};
  std::string sql =
      "UPDATE admin_notifications SET read_at = $1, read_by_user_id = $2 WHERE establishment_id = $3 AND read_at IS "
      "NULL";
  // The UPDATE gives its table no alias, so the default "an.audience" would not resolve here.
  sql += AudienceIn(args, aud, "audience");
  // The answer counts only notices that were unread until now; the others keep their first reader
  // and time.
  return Write("mark admin notifications read", [&] { return q.Exec(ctx, sql, args); });
}

}  // namespace velmora::store
