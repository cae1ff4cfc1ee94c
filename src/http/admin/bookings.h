#pragma once
// Bookings as the API speaks them and as the booking service takes them: the create and patch
// bodies inward, the detail, list row and change outcome outward. Pure: nothing is fetched.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/availability/availability.h"
#include "domain/booking/records.h"
#include "domain/customer/normalize.h"
#include "http/api/contract/bookings_types.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/payments.h"

namespace velmora::http::admin {

// ---- inward ----

// The create input without the group members, partner share and requirement check.
booking::CreateInput bkCreateFromAPI(const api::BookingCreate& b);
// Fills the group and the requirement check; throws the partner share's validation error.
void bkCreateAffiliation(booking::CreateInput& in, const api::BookingCreate& b);
// Fills the group and the agreement; throws the partner share's validation error.
void bkPatchAffiliation(booking::PatchInput& in, const api::BookingPatch& b);

// The eight group members of a create or patch body, each absent when absent.
struct GroupMembers {
  const std::optional<std::string>& PartnerID;
  const std::optional<std::string>& GroupName;
  const std::optional<std::string>& GroupOrigin;
  const std::optional<int>& PartyAdults;
  const std::optional<int>& PartyChildren;
  const std::optional<std::vector<std::string>>& GuestNames;
  const std::optional<api::BookingPartnerShare>& PartnerShare;
  const std::optional<api::DateRange>& PartnerStay;
};
booking::GroupInput bkGroupFromAPI(const GroupMembers& m);
// Throws a validation error of one field error for a share it cannot read.
std::optional<booking::PartnerShareInput> bkShareFromAPI(const std::optional<api::BookingPartnerShare>& share);
std::vector<booking::LineInput> bkLinesFromAPI(const std::vector<api::BookingLineInput>& lines);
std::optional<customer::Input> bkCustomerInput(const std::optional<api::CustomerInput>& c);

// The percentage text of a partner share in basis points ("12.5" is 1250); none when it is no
// decimal or has more than two decimals.
std::optional<std::int64_t> PercentBasisPoints(std::string_view text);
// Basis points as the shortest decimal text: 1250 is "12.5", 700 is "7", 25 is "0.25".
std::string PercentText(std::int64_t basis_points);

// ---- outward ----

api::BookingDetail BookingDetailToAPI(const booking::Detail& d);
api::Customer bkCustomerToAPI(const store::Customer& c);
api::Payment bkPaymentToAPI(const store::Payment& p, const std::string& booking_code);
// A booking's own members of a list row, without the joined names and labels.
api::BookingSummary BookingSummaryOf(const store::Booking& b);
api::BookingSummary BookingSummaryToAPI(const store::BookingRow& row);
api::BookingChangeResult bkChangeToAPI(const booking::ChangeResult& r);
// Last name, one space, first name, each trimmed.
std::string bkDisplayName(std::string_view first_name, std::string_view last_name);
void bookingDetailAffiliation(api::BookingDetail& out, const booking::Detail& d);
void bookingDetailSegments(api::BookingDetail& out, const booking::Detail& d);
std::optional<api::MoveUndoInfo> undoToAPI(const std::optional<booking::UndoInfo>& u);
std::vector<api::AllocationConflict> ConflictsToAPI(const std::vector<availability::Conflict>& conflicts);

// Every present, non-empty value must be a UUID; throws one validation error naming each bad one.
void uuidParams(const std::vector<std::pair<std::string, std::optional<std::string>>>& params);

}  // namespace velmora::http::admin
