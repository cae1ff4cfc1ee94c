#pragma once
// The booking statuses as the bookings table stores them, the one table of allowed successors, and
// what each status means to the payments, balances and messages: the vocabulary every layer that
// reads a booking's status shares. It sits in the store, the lowest layer all of them include,
// since the store itself needs it for the balance and the partner amount of a row; the booking
// service knows it as booking::Status.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::store {

// A booking status as stored and sent; any text may be held, Valid says whether it is one.
class BookingStatus {
 public:
  static constexpr std::string_view kDraft = "draft";
  static constexpr std::string_view kHeld = "held";
  static constexpr std::string_view kPendingPayment = "pending_payment";
  static constexpr std::string_view kAwaitingApproval = "awaiting_approval";
  static constexpr std::string_view kConfirmed = "confirmed";
  static constexpr std::string_view kCheckedIn = "checked_in";
  static constexpr std::string_view kCompleted = "completed";
  static constexpr std::string_view kCancelled = "cancelled";
  static constexpr std::string_view kNoShow = "no_show";
  static constexpr std::string_view kExpired = "expired";
  static constexpr std::string_view kRejected = "rejected";
  // The void statuses (IsVoid), for SQL that must keep the same ones out.
  static constexpr std::array<std::string_view, 3> kVoid = {kCancelled, kExpired, kRejected};
  // The sold statuses: the bookings whose balance the guest owes and whose share the partner owes
  // in every figure of who owes (the customer card, the partner account, the open balances and
  // the partner statement); holds and requests are not owed until they are sold.
  static constexpr std::array<std::string_view, 4> kSold = {kConfirmed, kCheckedIn, kCompleted, kNoShow};

  BookingStatus() = default;
  // Implicit, so stored texts, literals and the constants above pass straight in.
  BookingStatus(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  BookingStatus(std::string_view text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  BookingStatus(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  const std::string& String() const { return text_; }
  // One of the eleven, compared exactly (case-sensitive).
  bool Valid() const;
  // Valid and without successors: completed, cancelled, no_show, expired, rejected.
  bool IsTerminal() const;
  // Draft or terminal: not yet or no longer a booking that holds anything or waits for money, so
  // money arriving for it goes back.
  bool IsClosed() const;
  // Has spots and pool units that a release gives back: the hold statuses, confirmed, checked_in.
  bool OccupiesResources() const;
  // held, pending_payment, awaiting_approval: carries hold_expires_at, reserves as "hold".
  bool IsHold() const;
  // held, pending_payment: waits for the payment that confirms it.
  bool AwaitsPayment() const;
  // confirmed, checked_in: the booking stands and has not ended.
  bool IsConfirmedOrCheckedIn() const;
  // cancelled, expired, rejected: called off, so it owes no balance, takes no payment and earns its
  // partner nothing; every other text counts for the balance.
  bool IsVoid() const;
  // to follows this status in the table; never for a terminal or unknown status.
  bool CanBecome(const BookingStatus& to) const;
  // A fresh copy of the successors in table order; empty for terminal and unknown texts.
  std::vector<BookingStatus> NextStatuses() const;

  friend bool operator==(const BookingStatus&, const BookingStatus&) = default;

 private:
  std::string text_;
};

}  // namespace velmora::store
