/*
 * Tests the booking statuses as plain values, with no database: what each one means, which may
 * follow which, which errors are raised and how a booking starts. The predicates are checked
 * against tables and against each other, so two answers about one status can't drift apart. Shared
 * errors are also matched through the prefix a service step adds, since a handler further up sees
 * them wrapped.
 */
#include "domain/booking/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/text.h"
#include "errors/testing.h"

namespace velmora::booking {
namespace {

using namespace std::chrono_literals;

// Keeps the order, so a list of successors can be compared with string literals and a changed
// order shows up.
std::vector<std::string> Texts(const std::vector<Status>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.String());
  return out;
}

// The eleven valid statuses, used as targets in the transition checks. A valid status left out
// here would not be tried as a target.
const std::vector<std::string> kAll = {"draft",     "held",      "pending_payment", "awaiting_approval",
                                       "confirmed", "checked_in", "completed",      "cancelled",
                                       "no_show",   "expired",   "rejected"};

TEST(Status, Predicates) {
  // The last rows show that the text must match exactly: a capital letter, a trailing space or no
  // text makes the status invalid. An invalid status has no successors either, but it isn't
  // terminal, because that also requires it to be valid.
  struct Case {
    std::string status;
    bool valid, terminal, occupies, hold;
  };
  const Case cases[] = {
      {"draft", true, false, false, false},
      {"held", true, false, true, true},
      {"pending_payment", true, false, true, true},
      {"awaiting_approval", true, false, true, true},
      {"confirmed", true, false, true, false},
      {"checked_in", true, false, true, false},
      {"completed", true, true, false, false},
      {"cancelled", true, true, false, false},
      {"no_show", true, true, false, false},
      {"expired", true, true, false, false},
      {"rejected", true, true, false, false},
      {"Confirmed", false, false, false, false},
      {"", false, false, false, false},
      {"held ", false, false, false, false},
  };
  for (const auto& c : cases) {
    Status s(c.status);
    EXPECT_EQ(s.Valid(), c.valid) << c.status;
    EXPECT_EQ(s.IsTerminal(), c.terminal) << c.status;
    EXPECT_EQ(s.OccupiesResources(), c.occupies) << c.status;
    EXPECT_EQ(s.IsHold(), c.hold) << c.status;
    // Terminal is exactly "valid without successors".
    EXPECT_EQ(s.IsTerminal(), s.Valid() && s.NextStatuses().empty()) << c.status;
  }
}

// What each status means to the payments, balances and messages; unknown texts mean nothing but
// still count for the balance.
TEST(Status, PaymentAndBalancePredicates) {
  // The groups overlap only in part. A draft counts as closed though it isn't terminal; completed
  // and no_show are closed but not void; awaiting_approval is a hold but doesn't await payment.
  struct Case {
    std::string status;
    bool awaits, closed, void_, firm;
  };
  const Case cases[] = {
      {"draft", false, true, false, false},
      {"held", true, false, false, false},
      {"pending_payment", true, false, false, false},
      {"awaiting_approval", false, false, false, false},
      {"confirmed", false, false, false, true},
      {"checked_in", false, false, false, true},
      {"completed", false, true, false, false},
      {"cancelled", false, true, true, false},
      {"no_show", false, true, false, false},
      {"expired", false, true, true, false},
      {"rejected", false, true, true, false},
      {"Held", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    Status s(c.status);
    EXPECT_EQ(s.AwaitsPayment(), c.awaits) << c.status;
    EXPECT_EQ(s.IsClosed(), c.closed) << c.status;
    EXPECT_EQ(s.IsVoid(), c.void_) << c.status;
    EXPECT_EQ(s.IsConfirmedOrCheckedIn(), c.firm) << c.status;
    // Whatever awaits payment holds resources; nothing closed does.
    EXPECT_TRUE(!s.AwaitsPayment() || s.IsHold()) << c.status;
    EXPECT_TRUE(!s.IsClosed() || !s.OccupiesResources()) << c.status;
    for (const auto& to : kAll) {
      // Taken once into a variable, since begin and end must come from the same vector. CanBecome
      // has to agree with this list for all eleven targets, also when the status is unknown and
      // the list is empty.
      const auto next = s.NextStatuses();
      EXPECT_EQ(s.CanBecome(to), std::find(next.begin(), next.end(), Status(to)) != next.end())
          << c.status << " -> " << to;
    }
  }
}

// The whole table, pair by pair: every allowed successor in order, everything else refused.
TEST(Status, TransitionTable) {
  // Statuses missing from the map have no successors, which covers the five terminal ones. A held
  // booking can be cancelled, while pending_payment can only be confirmed, sent to approval or
  // expire.
  const std::map<std::string, std::vector<std::string>> want = {
      {"draft", {"held", "cancelled"}},
      {"held", {"pending_payment", "confirmed", "awaiting_approval", "expired", "cancelled"}},
      {"pending_payment", {"confirmed", "awaiting_approval", "expired"}},
      {"awaiting_approval", {"confirmed", "rejected", "expired", "cancelled"}},
      {"confirmed", {"checked_in", "cancelled", "no_show", "completed"}},
      {"checked_in", {"completed"}},
  };
  // Two unknown texts join as starting points, giving 13 starts and 11 targets, or 143 pairs.
  auto from_list = kAll;
  from_list.push_back("Held");
  from_list.push_back("");
  for (const auto& from : from_list) {
    auto it = want.find(from);
    std::vector<std::string> next = it == want.end() ? std::vector<std::string>{} : it->second;
    EXPECT_EQ(Texts(Status(from).NextStatuses()), next) << from;
    for (const auto& to : kAll) {
      bool allowed = std::find(next.begin(), next.end(), to) != next.end();
      // The strings convert to Status at the call. No list names its own status, so staying put,
      // such as confirmed to confirmed, is refused like any other missing pair.
      if (allowed) {
        EXPECT_NO_THROW(checkTransition(from, to)) << from << " -> " << to;
      } else {
        EXPECT_THROW(checkTransition(from, to), TransitionError) << from << " -> " << to;
      }
    }
  }
}

// A caller may empty and refill its list; the next call must still give all five successors of
// held.
TEST(Status, NextStatusesIsACopy) {
  auto next = Status(Status::kHeld).NextStatuses();
  next.clear();
  next.push_back(Status::kCompleted);
  EXPECT_EQ(Texts(Status(Status::kHeld).NextStatuses()),
            (std::vector<std::string>{"pending_payment", "confirmed", "awaiting_approval", "expired", "cancelled"}));
}

TEST(Status, RefusedTransitionError) {
  try {
    checkTransition(Status::kPendingPayment, Status::kCancelled);
    // FAIL returns from the test, so a missing throw is reported here and doesn't reach the catch.
    FAIL() << "allowed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "booking: invalid status transition pending_payment -> cancelled");
    EXPECT_TRUE(errors::Is(e, ErrInvalidTransition));
    const auto* t = errors::As<TransitionError>(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->From, Status::kPendingPayment);
    EXPECT_EQ(t->To, Status::kCancelled);
  }
  // Found through a step's wrapping too.
  try {
    // The inner catch rethrows with a step's prefix. Matching by value and by type must both see
    // through it, and From must keep its value for a handler further up.
    try {
      checkTransition("no_show", "confirmed");
    } catch (...) {
      errors::Rethrow("booking: confirm");
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrInvalidTransition)) << e.what();
    ASSERT_NE(errors::As<TransitionError>(e), nullptr);
    EXPECT_EQ(errors::As<TransitionError>(e)->From, "no_show");
  }
}

TEST(Status, SharedErrors) {
  struct Case {
    const errors::Sentinel& err;
    std::exception_ptr thrown;  // as a caller throws it, through a step's wrapping
    std::string text;
    const errors::Sentinel* shared;  // the shared error it also matches
  };
  // The generic parameter keeps the error's own type. make_exception_ptr copies by static type, so
  // a parameter of a base type would copy only the base part, and the match with the shared error
  // could be lost.
  auto raise = [](const auto& e) {
    return std::make_exception_ptr(errors::Prefix("booking: step", std::make_exception_ptr(e)));
  };
  const Case cases[] = {
      {ErrNotModifiable, raise(ErrNotModifiable), "config: conflict: booking not modifiable in its status",
       &configerr::ErrConfigConflict},
      {ErrApprovalRequired, raise(ErrApprovalRequired),
       "config: conflict: serve l'approvazione del gestore (pacchetto o zona con approvazione obbligatoria)",
       &configerr::ErrConfigConflict},
      {ErrCodeContention, raise(ErrCodeContention), "config: conflict: booking code contention, retry",
       &configerr::ErrConfigConflict},
      {ErrBookingNotFound, raise(ErrBookingNotFound), "config: not found: booking", &configerr::ErrConfigNotFound},
      {ErrLineNotFound, raise(ErrLineNotFound), "config: not found: booking line", &configerr::ErrConfigNotFound},
      {ErrAgreementNotApplicable, raise(ErrAgreementNotApplicable), "booking: agreement not applicable",
       &configerr::ErrValidationFailed},
      {ErrInvalidInitialStatus, raise(ErrInvalidInitialStatus), "booking: invalid initial status", nullptr},
      {ErrOutsideStay, raise(ErrOutsideStay), "booking: outside the stay period", nullptr},
      {ErrTicketOwned, raise(ErrTicketOwned), "booking: owned by a ticket, use the ticket endpoints", nullptr},
      {ErrSkip, raise(ErrSkip), "booking: skip", nullptr},
      {ErrSwapNotPossible, raise(ErrSwapNotPossible), "booking: swap not possible", nullptr},
      {ErrUndoExpired, raise(ErrUndoExpired), "booking: move undo expired", nullptr},
      {ErrNotUndoable, raise(ErrNotUndoable), "booking: move cannot be undone", nullptr},
      {ErrDryRun, raise(ErrDryRun), "booking: dry run", nullptr},
      {ErrPublicChannelUnsupported, raise(ErrPublicChannelUnsupported),
       "booking: customers port does not support the public channel", nullptr},
      {ErrTotalChanged, raise(ErrTotalChanged), "booking: total changed", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(errors::Text(c.thrown), "booking: step: " + c.text);
    EXPECT_TRUE(errors::Is(c.thrown, c.err)) << c.text;
    // A handler for config conflicts takes in ErrNotModifiable, but a handler for ErrNotModifiable
    // must not take in every conflict.
    if (c.shared) {
      EXPECT_TRUE(errors::Is(c.thrown, *c.shared)) << c.text;
      // The shared error does not match the specific one back.
      EXPECT_FALSE(errors::Is(*c.shared, c.err)) << c.text;
    }
  }
  // The conflicts and the not-founds stay apart from one another.
  EXPECT_FALSE(errors::Is(ErrNotModifiable, ErrCodeContention));
  // Both match ErrConfigNotFound, yet a missing line must not be taken for a missing booking.
  EXPECT_FALSE(errors::Is(ErrBookingNotFound, ErrLineNotFound));
  EXPECT_FALSE(errors::Is(ErrBookingNotFound, configerr::ErrConfigConflict));
  // Both names of a renamed error are one value.
  EXPECT_TRUE(errors::Is(ErrMoveUndoExpired, ErrUndoExpired));
  EXPECT_TRUE(errors::Is(ErrNoOnlineCustomers, ErrPublicChannelUnsupported));
  EXPECT_FALSE(errors::Is(ErrMoveUndoExpired, ErrMoveNotUndoable));
  // The quote's own refusal is the same value.
  EXPECT_TRUE(errors::Is(pricingcfg::ErrAgreementNotApplicable, ErrAgreementNotApplicable));

  // Day 9 is one day before the stay 10..12. The constructor doesn't compare the dates; it records
  // them and builds the text, so the caller decides when a day is outside.
  OutsidePeriodError outside("check in", calendar::Date::Parse("2026-07-09"), calendar::Date::Parse("2026-07-10"),
                             calendar::Date::Parse("2026-07-12"));
  EXPECT_STREQ(outside.what(), "booking: check in on 2026-07-09 outside the stay 2026-07-10..2026-07-12");
  EXPECT_TRUE(errors::Is(outside, ErrOutsideStay));
}

TEST(Status, InitialState) {
  struct Case {
    std::string requested;
    bool approval, season_pass;
    std::string kind;
    InitialState want;
  };
  // Two different lengths, so a hold given the approval's time, or the other way round, would
  // show.
  const auto hold = 15min;
  const auto approval = 72h;
  // For a confirmed or empty request, approval beats the season pass and the kind asked for.
  // Without approval only "season" and "booking" are honoured as kinds, so "hold" with a pass
  // falls back to "season", and "block" without one to "booking".
  const Case cases[] = {
      {"draft", false, false, "", {"draft", "", {}, ""}},
      {"draft", true, true, "season", {"draft", "", {}, ""}},
      {"held", false, false, "", {"held", "hold", hold, "booking.held"}},
      // Held stays held when approval is needed.
      {"held", true, false, "booking", {"held", "hold", hold, "booking.held"}},
      {"confirmed", false, false, "", {"confirmed", "booking", {}, "booking.confirmed"}},
      {"", false, false, "", {"confirmed", "booking", {}, "booking.confirmed"}},
      {"confirmed", true, false, "", {"awaiting_approval", "hold", approval, "booking.approval_requested"}},
      {"", true, true, "season", {"awaiting_approval", "hold", approval, "booking.approval_requested"}},
      // The reservation kind of a confirmed booking.
      {"confirmed", false, true, "", {"confirmed", "season", {}, "booking.confirmed"}},
      {"confirmed", false, true, "booking", {"confirmed", "booking", {}, "booking.confirmed"}},
      {"confirmed", false, true, "hold", {"confirmed", "season", {}, "booking.confirmed"}},
      {"", false, false, "season", {"confirmed", "season", {}, "booking.confirmed"}},
      {"", false, false, "block", {"confirmed", "booking", {}, "booking.confirmed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideInitialState(c.requested, c.approval, c.season_pass, c.kind, hold, approval), c.want)
        << c.requested << " approval=" << c.approval << " pass=" << c.season_pass << " kind=" << c.kind;
  }
}

TEST(Status, InitialStateRefusals) {
  // Valid statuses are refused too when they can't be asked for: awaiting_approval comes only from
  // a confirmed or empty request that needs approval. "Confirmed" fails on its capital.
  for (std::string bad : {"pending_payment", "cancelled", "awaiting_approval", "Confirmed", "checked_in", "x\"y"}) {
    try {
      DecideInitialState(bad, false, false, "", 10min, 72h);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidInitialStatus)) << e.what();
      EXPECT_EQ(std::string(e.what()), "booking: invalid initial status: initial status " + Quote(bad));
    }
  }
  // The loop builds its expected text with Quote, so here the text is spelled out to fix the
  // quoting itself. The loop has already shown that "cancelled" throws.
  try {
    DecideInitialState("cancelled", false, false, "", 10min, 72h);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "booking: invalid initial status: initial status \"cancelled\"");
  }
}

}  // namespace
}  // namespace velmora::booking
