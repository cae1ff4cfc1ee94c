#pragma once
// Test mode: the per-establishment switch and the purge of the rows its bookings left behind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct TestModeSettings {
  std::string EstablishmentID;
  bool Enabled = false;
  bool PublicEnabled = false;
  std::optional<Instant> EnabledAt;
  std::optional<std::string> EnabledByUserID;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct TestRowCounts {
  std::int64_t Bookings = 0;
  std::int64_t Payments = 0;
  std::int64_t Tickets = 0;  // day and entry tickets of the bookings (DeleteTestRows only)
  bool operator==(const TestRowCounts&) const = default;
};

// ErrNotFound when the establishment has no row yet.
TestModeSettings GetTestModeSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Creates the row (off, version 1) when missing, then reads it back.
TestModeSettings EnsureTestModeSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now);
// Writes the switch columns with version read + 1 where the stored version is still the one read.
// Yes: row.Version is the new version; no (stale) or on error: row.Version stays the one read.
bool UpdateTestModeSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     TestModeSettings& row, std::int64_t version_read);
// The establishment's test bookings, and its payments of those bookings or marked test without one.
TestRowCounts CountTestRows(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Ascending.
std::vector<std::string> ListTestBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Deletes the test bookings among ids with every row that refers to them (credits and their
// expiry rows, refund requests, fiscal documents, payments, payment intents, renewal proposals,
// message log, tickets), and the test payments without a booking; then recomputes the credit
// balance of every customer who held such credits. Nothing is deleted when nothing is counted.
TestRowCounts DeleteTestRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             const std::vector<std::string>& booking_ids, Instant now);
// The customers whose credit, without what test bookings and payments made, sums below zero.
std::int64_t TestCreditShortfall(const Context& ctx, Querier& q, const EstablishmentScope& scope);

}  // namespace velmora::store
