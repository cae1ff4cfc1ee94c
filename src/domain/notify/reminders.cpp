// Reminders: the day before a stay and ahead of the balance's due day, each queued once per
// booking and kind on the establishment's own clock, and checked again when it is sent.
#include <chrono>

#include "domain/notify/internal.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/reminder_candidates.h"

namespace velmora::notify {

namespace {

// The kind is both the template's name and the middle part of the dedupe key.
constexpr std::string_view kDayBefore = "day_before_reminder";
constexpr std::string_view kBalance = "balance_reminder";
constexpr int kDefaultReminderBatch = 2000;

// The key holds no date, so a booking that is moved keeps the key it had. RunReminders builds the
// same beginning as its candidate filter's DedupePrefix, and the two must stay alike.
std::string dedupeKey(std::string_view kind, std::string_view booking_id) {
  return "reminder:" + std::string(kind) + ":" + std::string(booking_id);
}

// Records the days the reminder speaks of, which ReminderStillDue later compares with the booking;
// without a due day the balance field is left out.
nlohmann::json reminderPayload(std::string_view kind, const store::Booking& b) {
  nlohmann::json p{{"starts_on", b.StartsOn.String()}};
  if (kind == kBalance) {
    if (auto due = BalanceDueDate(b); due.OK) p["balance_due_on"] = due.Day.String();
  }
  return p;
}

}  // namespace

// Turns the clock time on today's local date into an instant. In Rome in July 18:00 is 16:00 UTC,
// so Due holds from then until the local date changes and a new At is worked out. A clock that
// doesn't parse gives the default Window.
Window ReminderWindow(Instant now, const calendar::Zone& loc, std::string_view clock) {
  Window w;
  const auto c = online::ParseClock(clock);
  if (!c.Valid) return w;
  w.Today = calendar::In(now, loc);
  const auto local = std::chrono::local_days(std::chrono::days(w.Today.UnixDays())) + std::chrono::hours(c.Hour) +
                     std::chrono::minutes(c.Minute);
  w.At = loc.FromLocal(std::chrono::local_seconds(local));
  w.Due = now >= w.At;
  return w;
}

// A booking moved from 20 to 21 July no longer matches starts_on. A balance reminder also needs
// the due day it was queued with, and may still go out on that day itself.
bool ReminderStillDue(std::string_view kind, const store::Booking& b, const nlohmann::json& payload,
                      calendar::Date today) {
  if (internal::payloadText(payload, "starts_on") != b.StartsOn.String()) return false;
  if (!today.Before(b.StartsOn)) return false;
  if (kind != kBalance) return true;
  const auto due = BalanceDueDate(b);
  if (!due.OK || internal::payloadText(payload, "balance_due_on") != due.Day.String()) return false;
  return !today.After(due.Day);
}

std::vector<jobs::Job> Service::ReminderJobs() const {
  jobs::Job j;
  j.Name = "notify.reminders";
  j.Interval = std::chrono::minutes(5);
  j.RunOnStart = true;
  j.Timeout = std::chrono::minutes(5);
  // The job captures this, so the Service has to outlive it.
  j.Run = [this](const Context& ctx) { RunReminders(ctx); };
  return {std::move(j)};
}

int Service::RunReminders(const Context& ctx) const {
  std::map<std::string, std::string> zones =
      errors::Prefixed("notify: reminders", [&] { return store::ListEstablishmentTimezones(ctx, *deps_.DB); });
  const int page = deps_.ReminderBatch > 0 ? deps_.ReminderBatch : kDefaultReminderBatch;
  int total = 0;
  for (const auto& [id, zone_name] : zones) {
    // Outside the try blocks, so what it throws ends the whole run instead of being logged as one
    // establishment's trouble.
    ctx.Check();
    std::optional<calendar::Zone> zone;
    try {
      zone = calendar::RequireZone(zone_name);
    } catch (...) {
      deps_.Log->Warn("reminders skipped: invalid timezone",
                   {{"establishment_id", id}, {"error", std::current_exception()}});
      continue;
    }
    store::EstablishmentScope scope;
    try {
      scope = store::SystemEstablishmentScope(ctx, *deps_.DB, id);
    } catch (...) {
      deps_.Log->Warn("reminders skipped", {{"establishment_id", id}, {"error", std::current_exception()}});
      continue;
    }
    // remindEstablishment: each reminder has its own transaction, so what was queued before a
    // failure stays queued and counted.
    int count = 0;
    try {
      const auto cfg = emailConfig(ctx, *deps_.DB, scope);
      const auto sched = cfg.Schedule();
      const Instant at = deps_.Clock->Now();
      // Pages by start day and ID, so the store must list rows in that order. The cursor moves
      // past rows that handle turned down too. With a limit of 2, five bookings come as 2, 2 and
      // 1, and the short page ends the loop.
      auto each = [&](std::string_view kind, ReminderCandidateFilter f, auto&& handle) {
        f.DedupePrefix = "reminder:" + std::string(kind) + ":";
        f.Limit = page;
        for (;;) {
          auto rows = store::ListReminderCandidates(ctx, *deps_.DB, scope, f);
          for (const auto& b : rows) handle(b);
          if (static_cast<int>(rows.size()) < f.Limit) break;
          f.AfterStartsOn = rows.back().StartsOn;
          f.AfterID = rows.back().ID;
        }
      };
      if (cfg.ToCustomer.DayBeforeReminder) {
        if (auto w = ReminderWindow(at, *zone, sched.DayBeforeTime); w.Due) {
          const auto tomorrow = w.Today.AddDays(1);
          // w.At keeps out bookings made after today's reminder time, such as one created at 18:30
          // when the clock says 18:00.
          each(kDayBefore, {tomorrow, tomorrow, w.At, false, {}, {}, {}, 0}, [&](const store::Booking& b) {
            if (QueueReminder(ctx, scope.ID(), scope.OrganizationID(), kDayBefore, b)) ++count;
          });
        }
      }
      if (cfg.ToCustomer.BalanceReminder) {
        if (auto w = ReminderWindow(at, *zone, sched.BalanceTime); w.Due) {
          const auto target = w.Today.AddDays(sched.BalanceLeadDays);
          // The due day comes from the booking's policy, so the query takes a wide range of start
          // days and the lambda keeps exact matches. On 15 July with 2 lead days the target is 17
          // July, which fits a stay on 20 July due 3 days before.
          each(kBalance, {target, target.AddDays(366), w.At, true, {}, {}, {}, 0}, [&](const store::Booking& b) {
            const auto due = BalanceDueDate(b);
            if (!due.OK || due.Day != target) return;
            if (QueueReminder(ctx, scope.ID(), scope.OrganizationID(), kBalance, b)) ++count;
          });
        }
      }
    } catch (...) {
      deps_.Log->Error("reminders failed", {{"establishment_id", id}, {"error", std::current_exception()}});
    }
    total += count;
  }
  if (total > 0) Wake();
  return total;
}

// Checks the booking again itself and answers true just when a new row went in; an ineligible
// booking, a customer who can't receive mail and a key already queued give false.
bool Service::QueueReminder(const Context& ctx, std::string_view establishment_id, std::string_view organization_id,
                            std::string_view kind, const store::Booking& b) const {
  if (kind != kDayBefore && kind != kBalance) return false;
  if (b.ID.empty() || b.Status != store::BookingStatus::kConfirmed || b.Test) return false;
  if (kind == kBalance && b.BalanceDue() <= 0) return false;
  const store::EstablishmentScope scope{std::string(establishment_id), std::string(organization_id)};
  bool queued = false;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const std::optional<store::Customer> c = errors::Prefixed(
        "notify: reminder", [&] { return store::IfFound([&] { return store::GetCustomer(ctx, tx, scope, b.CustomerID); }); });
    if (!canReceive(c)) return;
    notify::Enqueue req;
    req.Template = std::string(kind);
    req.BookingID = b.ID;
    req.CustomerID = c->ID;
    req.Recipient = c->Email.value_or("");
    req.Locale = bookingLocale(b, c);
    req.DedupeKey = dedupeKey(kind, b.ID);
    req.Payload = reminderPayload(kind, b);
    try {
      queued = enqueue(ctx, tx, scope, req).Inserted;
    } catch (...) {
      // An unusable recipient costs this one reminder; any other error reaches RunReminders and
      // ends the current establishment's pass.
      if (errors::Is(std::current_exception(), ErrRecipient)) return;
      throw;
    }
  });
  return queued;
}

}  // namespace velmora::notify
