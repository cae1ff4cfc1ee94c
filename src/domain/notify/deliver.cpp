// The delivery job: claims due messages, composes and sends each, records the outcome.
#include <chrono>

#include <re2/re2.h>

#include "core/text.h"
#include "domain/notify/service.h"
#include "domain/event/records.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/establishments.h"
#include "store/errors.h"

namespace velmora::notify {

namespace {

using namespace std::chrono_literals;

// Longer than the job's five minute timeout, so a run that ends in time is not overtaken while it
// still sends.
constexpr auto kLease = 10min;
constexpr auto kFirstRetry = 60s;
constexpr auto kLongestRetry = 6h;
constexpr std::size_t kMaxStoredError = 500;
// A claim taken over from a worker that went away on the last allowed attempt.
const errors::Sentinel kErrInterrupted("notify: delivery interrupted");

// Doubles the wait with each attempt up to the cap: 60 s after the first, 120 s after the second,
// 480 s after the fourth. After the tenth, 60 s times 512 would be over eight hours, so six hours
// apply.
std::chrono::seconds retryDelay(std::int64_t attempts) {
  if (attempts <= 1) return kFirstRetry;
  // Keeps the shift below within range for large counts; the cap has long been reached by then.
  if (attempts > 20) return kLongestRetry;
  return std::min<std::chrono::seconds>(kFirstRetry * (std::int64_t{1} << (attempts - 1)), kLongestRetry);
}

// Counts characters, not bytes, so a cut never splits a UTF-8 sequence. With max 2, "àbc" is cut
// in front of the c and keeps three bytes.
std::string cutRunes(std::string s, std::size_t max) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes++ == max) return s.substr(0, i);
  }
  return s;
}

}  // namespace

// Every address in the text masked, then at most 500 characters.
std::string redactError(std::string_view text) {
  // The outer group is needed because PartialMatch fills match from the first group. Being static,
  // the pattern is compiled once.
  static const RE2 kAddress(R"(([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}))");
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::PartialMatch(in, kAddress, &match)) {
    out.append(in.data(), static_cast<std::size_t>(match.data() - in.data()));
    out += MaskEmail(std::string_view(match.data(), match.size()));
    // Moves past the address just masked. The pattern can't match empty text, so each round
    // shortens the rest and the loop ends.
    in.remove_prefix(static_cast<std::size_t>(match.data() - in.data()) + match.size());
  }
  out.append(in.data(), in.size());
  // The cut comes after masking: done first, it could leave part of an address that the pattern no
  // longer recognises.
  return cutRunes(std::move(out), kMaxStoredError);
}

std::vector<jobs::Job> Service::Jobs() const {
  jobs::Job j;
  j.Name = "notify.deliver";
  j.Interval = 30s;
  j.RunOnStart = true;
  j.Timeout = 5min;
  j.Wake = wake_;
  // Captures this, so the service must outlive the job. A pass that handles nothing ends the loop,
  // and a message that failed waits for its next time rather than being tried again at once.
  j.Run = [this](const Context& ctx) {
    while (Deliver(ctx) > 0) {
    }
  };
  j.EveryProcess = true;  // each message is claimed before it is sent
  return {std::move(j)};
}

// Runs one batch and returns how many messages were brought to an outcome, cancelled and failed
// ones included.
int Service::Deliver(const Context& ctx) const {
  auto at = deps_.Clock->Now();
  std::vector<store::Message> due = errors::Prefixed(
      "notify: deliver", [&] { return store::ListDueMessages(ctx, *deps_.DB, at, deps_.BatchSize, at - kLease); });
  int handled = 0;
  for (auto& row : due) {
    ctx.Check();
    // Read again for each message, since earlier sends take time and the lease counts from the
    // moment of the claim.
    at = deps_.Clock->Now();
    bool claimed =
        errors::Prefixed("notify: deliver", [&] { return store::ClaimMessage(ctx, *deps_.DB, row.ID, at, at - kLease); });
    // Another worker got there first, and the message is now that worker's.
    if (!claimed) continue;
    // The claim counted the attempt a vanished worker left unfinished.
    if (row.Status == "sending") ++row.Attempts;
    // Set after the check above, which needs the status as listed to recognise a claim that was
    // taken over.
    row.Status = "sending";
    row.UpdatedAt = at;
    // Copied because the row is moved away before the log line may need its ID.
    const auto id = row.ID;
    try {
      deliverOne(ctx, std::move(row));
      ++handled;
    } catch (...) {
      // One message whose outcome can't be recorded doesn't stop the batch. It isn't counted as
      // handled, so it can't keep the job's loop going.
      deps_.Log->Error("notify: delivery bookkeeping failed",
                    {{"message_id", id}, {"error", redactError(errors::Text(std::current_exception()))}});
    }
  }
  return handled;
}

void Service::deliverOne(const Context& ctx, store::Message row) const {
  const auto scope = store::SystemEstablishmentScope(ctx, *deps_.DB, row.EstablishmentID);
  // With three attempts allowed, a row left at 2 by a vanished worker arrives here as 3 and is
  // closed without sending.
  if (row.Attempts >= deps_.MaxAttempts) {
    // Taken over from a worker that went away on the last allowed attempt: nothing more is tried.
    finish(ctx, scope, std::move(row), nullptr, {}, std::make_exception_ptr(kErrInterrupted));
    return;
  }
  std::string to;
  try {
    to = recipient(row);
  } catch (...) {
    // Whatever stopped the address from being read, the message is cancelled and not retried.
    finish(ctx, scope, std::move(row), nullptr, {}, std::make_exception_ptr(ErrNotApplicable));
    return;
  }
  Composed c;
  try {
    c = compose(ctx, scope, row, to);
  } catch (...) {
    // The error is passed on unchanged, as finish tells a message that no longer applies from a
    // failure worth retrying.
    finish(ctx, scope, std::move(row), nullptr, {}, std::current_exception());
    return;
  }
  std::string provider_id;
  std::exception_ptr err;
  try {
    if (!deps_.Transport) throw errors::Error("notify: no mail transport");
    provider_id = deps_.Transport->Send(ctx, c.Email);
  } catch (...) {
    err = std::current_exception();
  }
  // Takes back what composing had issued, such as a manage link, because the mail that carried it
  // did not go out.
  if (err && c.Undo) c.Undo(ctx);
  finish(ctx, scope, std::move(row), &c.Email, provider_id, err);
}

// Turns the outcome into the row's next state: no error means sent, ErrNotApplicable cancelled,
// anything else failed. mail is null when nothing was composed.
void Service::finish(const Context& ctx, const store::EstablishmentScope& scope, store::Message row, const Email* mail,
                     const std::string& provider_id, std::exception_ptr err) const {
  const auto at = deps_.Clock->Now();
  row.EstablishmentID = scope.ID();
  row.UpdatedAt = at;
  bool dead = false;
  bool retry = false;
  if (!err) {
    ++row.Attempts;
    row.Status = "sent";
    row.SentAt = at;
    row.NextAttemptAt.reset();
    if (!provider_id.empty()) row.ProviderMessageID = provider_id;
  } else if (errors::Is(err, ErrNotApplicable)) {
    row.Status = "cancelled";
    row.NextAttemptAt.reset();
    const std::string prefix = ErrNotApplicable.Text() + ": ";
    std::string text = errors::Text(err);
    // Drops the sentinel's own words in front of a reason, leaving "not applicable: booking is
    // cancelled". The bare sentinel has no colon after it and stays whole.
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    row.LastError = redactError("not applicable: " + text);
  } else {
    const bool interrupted = errors::Is(err, kErrInterrupted);
    // Deliver already counted the interrupted attempt.
    if (!interrupted) ++row.Attempts;
    row.Status = "failed";
    row.LastError = redactError(errors::Text(err));
    // With eight attempts allowed, the seventh failure still gets a new time and the eighth is
    // final.
    if (!interrupted && !errors::Is(err, ErrPermanentFailure) && row.Attempts < deps_.MaxAttempts) {
      row.NextAttemptAt = at + retryDelay(row.Attempts);
      retry = true;
    } else {
      row.NextAttemptAt.reset();
      dead = true;
    }
  }
  // A send cut short by the job's end is still recorded.
  const auto rec = WithoutCancel(ctx);
  errors::Prefixed("notify: finish delivery", [&] {
    // The outcome, the event and the audit entry are written together or not at all.
    store::RunInTx(rec, *deps_.DB, [&](store::Tx& tx) {
      // When the store did not take the outcome, no event or audit entry is written for it.
      if (!store::FinishMessageDelivery(rec, tx, row)) return;
      if (!dead) return;
      event::MessageChange data{row.ID, row.Template, row.BookingID.value_or(""), static_cast<int>(row.Attempts)};
      if (deps_.Outbox) deps_.Outbox->Write(rec, tx, "message.failed", row.EstablishmentID, 1, data);
      if (deps_.Audit) {
        deps_.Audit->Record(rec, tx,
                         audit::Entry{row.EstablishmentID, audit::SystemActor(), "message.failed", "message", row.ID,
                                      nlohmann::json{{"template", row.Template}, {"attempts", row.Attempts}}});
      }
    });
  });
  const std::string masked_to = mail ? MaskEmail(mail->To) : std::string();
  const std::string error = row.LastError.value_or("");
  if (dead) {
    deps_.Log->Warn("notify: message dead-lettered",
                 {{"message_id", row.ID}, {"template", row.Template}, {"status", row.Status},
                  {"attempts", row.Attempts}, {"to", masked_to}, {"error", error}});
  } else if (retry) {
    deps_.Log->Info("notify: delivery failed, will retry",
                 {{"message_id", row.ID}, {"template", row.Template}, {"status", row.Status},
                  {"attempts", row.Attempts}, {"to", masked_to}, {"error", error}});
  } else {
    // Sent and cancelled messages both end here; a cancellation's reason is kept in the row.
    deps_.Log->Debug("notify: delivery", {{"message_id", row.ID}, {"template", row.Template}, {"status", row.Status},
                                       {"attempts", row.Attempts}, {"to", masked_to}});
  }
}

}  // namespace velmora::notify
