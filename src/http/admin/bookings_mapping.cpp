// Bookings between the API's JSON types and the booking service's records.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/configerr/configerr.h"
#include "domain/booking/split.h"
#include "domain/policy/resolve.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/customers.h"
#include "http/admin/payments.h"
#include "http/admin/kit.h"
#include "http/admin/refund_requests.h"

namespace velmora::http::admin {

namespace {

std::vector<booking::ExtraInput> ExtrasFromAPI(const std::optional<std::vector<api::SimulateExtra>>& list) {
  std::vector<booking::ExtraInput> out;
  if (list) {
    out.reserve(list->size());
    for (const auto& x : *list) out.push_back({x.extra_id, x.quantity});
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated form, the same in braces or after "urn:uuid:", or 32 hexadecimal digits.
bool ParsesAsUUID(std::string_view s) {
  // 38 is the 36-character hyphenated form plus two braces; substr(1, 36) drops them before the
  // check.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return IsUUID(s.substr(1, 36));
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") return IsUUID(s.substr(9));
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), IsHex);
  return IsUUID(s);
}

// Damaged JSON gives a zero breakdown instead of failing the whole booking: "{broken" comes out
// with a total of 0. BookingDetailToAPI treats price_current differently and leaves a damaged one
// out.
api::PriceBreakdown StoredBreakdown(const store::JSON& json) {
  pricing::PriceBreakdown b;
  try {
    json.Unmarshal(b);
  } catch (const std::exception&) {
    b = pricing::PriceBreakdown{};
  }
  return BreakdownToAPI(b);
}

// The rules cross over as JSON, so a rule reaches the API only where both types use the same JSON
// name. If reading fails halfway, the members already set are still returned.
api::PolicyRules RulesToAPI(const policy::Rules& rules) {
  api::PolicyRules out;
  try {
    api::ReadJSON(Json(rules), out);
  } catch (const std::exception&) {  // keep what was read
  }
  return out;
}

// Text that ParseSnapshot refuses gives value-initialised Rules{}, not policy::DefaultRules(), and
// no policy_id. RulesToAPI stops its own exceptions, so trouble in mapping the rules does not cost
// the id.
api::PolicySnapshot ParsePolicy(const std::string& text) {
  api::PolicySnapshot out;
  try {
    auto s = policy::ParseSnapshot(text);
    out.rules = RulesToAPI(s.Rules);
    out.policy_id = NonEmpty(s.PolicyID);
  } catch (const std::exception&) {
    out.rules = RulesToAPI(policy::Rules{});
  }
  return out;
}

// Bookings share a handful of policies, and parsing a snapshot then mapping its rules through JSON
// was a tenth of answering a desk creation: the answers are kept by the snapshot's text.
api::PolicySnapshot StoredPolicy(const store::JSON& json) {
  static constexpr std::size_t kKept = 256;
  // Guards kept, which all calling threads share; each lookup, clear and insert below is made
  // under it.
  static std::mutex mu;
  static std::unordered_map<std::string, api::PolicySnapshot> kept;
  const auto& text = json.Text();
  {
    // The inner block releases the lock before parsing. A hit is copied out while the lock is
    // still held, because a clear() by another thread would destroy the entry.
    std::lock_guard lock(mu);
    if (auto it = kept.find(text); it != kept.end()) return it->second;
  }
  // Parsed without the lock, so a slow snapshot does not hold up hits for other texts. Two threads
  // may parse the same new text at once; the first insert stays and both return equal answers.
  auto out = ParsePolicy(text);
  std::lock_guard lock(mu);
  // A full map is emptied rather than trimmed: with 256 texts kept, the next new one clears them
  // all and is then the only entry.
  if (kept.size() >= kKept) kept.clear();
  kept.try_emplace(text, out);
  return out;
}

// A missing key and an empty text both give nullopt, so a label or code without text is omitted
// instead of sent as "".
template <class Map>
std::optional<std::string> Lookup(const Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

api::BookingExtra ExtraToAPI(const store::BookingLineExtra& x, const booking::Detail& d) {
  api::BookingExtra out;
  out.id = x.ID;
  out.extra_id = x.ExtraID;
  out.quantity = static_cast<int>(x.Quantity);
  out.total = x.Total;
  out.booking_line_id = x.BookingLineID;
  out.extra_code = Lookup(d.ExtraCodes, x.ExtraID);
  return out;
}

// Details are given only for a JSON object with at least one member: {}, [1], an empty diff and
// unparsable text all give nullopt. A bad diff costs one entry its details, not the whole booking.
std::optional<Json> HistoryDetails(const store::JSON& diff) {
  if (diff.Empty()) return std::nullopt;
  try {
    auto j = Json::parse(diff.Text());
    if (j.is_object() && !j.empty()) return j;
  } catch (const std::exception&) {
    // a diff that is not JSON has no details to show
  }
  return std::nullopt;
}

// The members a detail and a list row both copy from the booking row.
template <class Out>
void BookingMembers(Out& out, const store::Booking& b) {
  out.id = b.ID;
  out.code = b.Code;
  out.channel = api::Channel(b.Channel);
  out.status = api::BookingStatus(b.Status);
  out.starts_on = b.StartsOn;
  out.ends_on = b.EndsOn;
  out.slots = api::Slots(b.Slots.String());
  out.formula = api::Formula(b.Formula);
  out.is_season_pass = b.IsSeasonPass;
  out.total_amount = b.TotalAmount;
  out.paid_amount = b.PaidAmount;
  out.deposit_due = b.DepositDue;
  out.balance_due = b.BalanceDue();
  out.hold_expires_at = b.HoldExpiresAt;
  out.created_at = b.CreatedAt;
  out.version = b.Version;
  if (b.Test) out.test = true;
}

// Takes both spot and pool allocation rows, which share these members. The caller adds what
// differs: spot_id for a spot, pool_id and quantity for a pool.
template <class Row>
api::BookingAllocation AllocationToAPI(const Row& a) {
  api::BookingAllocation al;
  al.booking_line_id = a.BookingLineID;
  al.date = a.Date;
  al.slot = api::Slot(a.Slot);
  al.kind = api::AllocationKind(a.Kind);
  al.expires_at = a.ExpiresAt;
  return al;
}

}  // namespace

// ---- inward ----

std::vector<booking::LineInput> bkLinesFromAPI(const std::vector<api::BookingLineInput>& lines) {
  std::vector<booking::LineInput> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    booking::LineInput in;
    in.PackID = l.pack_id;
    in.ZoneID = l.zone_id.value_or("");
    in.SpotID = l.spot_id.value_or("");
    // Only an absent quantity becomes 1; an explicit 0 is passed on as 0 and not corrected here.
    in.Quantity = l.quantity.value_or(1);
    in.Extras = ExtrasFromAPI(l.extras);
    if (l.segments)
      for (const auto& s : *l.segments) in.Segments.push_back({s.spot_id, s.starts_on, s.ends_on});
    out.push_back(std::move(in));
  }
  return out;
}

// No customer gives nullopt, while a customer with members missing gives an Input with "" for the
// absent texts. category_ids is not copied, so CategoryIDs stays unset even when sent.
std::optional<customer::Input> bkCustomerInput(const std::optional<api::CustomerInput>& c) {
  if (!c) return std::nullopt;
  customer::Input in;
  in.FirstName = c->first_name.value_or("");
  in.LastName = c->last_name;
  in.Phone = c->phone.value_or("");
  in.Notes = c->notes.value_or("");
  in.AgreementID = c->agreement_id.value_or("");
  in.Tags = c->tags.value_or(std::vector<std::string>{});
  if (c->email) in.Email = *c->email;
  if (c->locale) in.Locale = std::string(c->locale->Value());
  if (c->marketing_consent)
    in.MarketingConsent =
        customer::MarketingConsent{c->marketing_consent->given_at, c->marketing_consent->source,
                                   c->marketing_consent->text_version};
  return in;
}

// Reads none of the partner and group members, so a bad partner_share cannot make it throw.
// bkCreateAffiliation adds those to the same CreateInput in a separate step, which a caller can
// leave out.
booking::CreateInput bkCreateFromAPI(const api::BookingCreate& b) {
  booking::CreateInput in;
  in.CustomerID = b.customer_id.value_or("");
  in.Customer = bkCustomerInput(b.customer);
  if (b.channel) in.Channel = std::string(b.channel->Value());
  in.StartsOn = b.starts_on;
  in.EndsOn = b.ends_on;
  in.Slots = calendar::Slots(b.slots.Value());
  in.Formula = std::string(b.formula.Value());
  in.Lines = bkLinesFromAPI(b.lines);
  in.Extras = ExtrasFromAPI(b.extras);
  in.PromoCode = b.promo_code.value_or("");
  in.AgreementID = b.agreement_id.value_or("");
  in.NotesCustomer = b.notes_customer.value_or("");
  in.NotesInternal = b.notes_internal.value_or("");
  in.HoldID = b.hold_id.value_or("");
  if (b.status) in.Status = booking::Status(b.status->Value());
  // Zero or less asks for the default, which the service gives any duration below 1 ns.
  if (b.hold_ttl_seconds) in.HoldTTL = *b.hold_ttl_seconds >= 1 ? Duration(std::chrono::seconds(*b.hold_ttl_seconds))
                                                                 : Duration(-1);
  in.Force = b.force.value_or(false);
  return in;
}

// Reads a percentage as hundredths of one percent with integers alone, so nothing is rounded:
// "12.50" gives 1250 and "-5" gives -500. Malformed, too precise or too large text gives nullopt,
// which bkShareFromAPI turns into a field error.
std::optional<std::int64_t> PercentBasisPoints(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (whole.empty() || !digits(whole)) return std::nullopt;
  // A dot needs one to nine digits after it, counted before zeros are trimmed: "7.000000000" is
  // read as 700, while "5." and "1.2345678901" are refused.
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 9 || !digits(frac))) return std::nullopt;
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // With trailing zeros gone, "12.500" has one decimal left and passes; "12.345" has three and is
  // refused.
  if (frac.size() > 2) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // from_chars reports a whole part too big for int64. The bound then leaves room for the
  // multiplication by 100 and up to 99 hundredths, so neither step overflows.
  if (ec != std::errc{} || value > (INT64_MAX - 99) / 100) return std::nullopt;
  value *= 100;
  if (!frac.empty()) value += (frac[0] - '0') * 10 + (frac.size() > 1 ? frac[1] - '0' : 0);
  // The sign is applied to the finished sum; put on the whole part alone it would be lost for
  // "-0.25", whose whole part is 0.
  return negative ? -value : value;
}

// Writes what PercentBasisPoints reads, with no needless zeros: 1250 gives "12.5", 700 gives "7"
// and 5 gives "0.05".
std::string PercentText(std::int64_t bp) {
  std::string sign = bp < 0 ? "-" : "";
  // Negated as unsigned because the lowest int64 has no positive counterpart and -bp would
  // overflow.
  std::uint64_t v = bp < 0 ? 0 - static_cast<std::uint64_t>(bp) : static_cast<std::uint64_t>(bp);
  std::string out = sign + std::to_string(v / 100);
  auto cents = v % 100;
  if (cents == 0) return out;
  // Padding to two digits comes before the last zero goes, so 5 becomes "05" and stays a
  // hundredth, while 50 becomes "50" and then "5".
  std::string frac = cents < 10 ? "0" + std::to_string(cents) : std::to_string(cents);
  if (frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

// The value's meaning follows the type: the amount as sent, hundredths of a percent for "percent",
// and 0 for "none" and "full", which ignore any amount or percent sent along. Only presence and
// form are checked, so -300 passes.
std::optional<booking::PartnerShareInput> bkShareFromAPI(const std::optional<api::BookingPartnerShare>& share) {
  if (!share) return std::nullopt;
  const std::string type(share->type.Value());
  if (type == "none" || type == "full") return booking::PartnerShareInput{type, 0};
  if (type == "amount") {
    if (!share->amount) throw configerr::Invalid("partner_share.amount", "Campo obbligatorio.");
    return booking::PartnerShareInput{type, *share->amount};
  }
  if (type == "percent") {
    if (!share->percent) throw configerr::Invalid("partner_share.percent", "Campo obbligatorio.");
    auto bp = PercentBasisPoints(*share->percent);
    if (!bp) throw configerr::Invalid("partner_share.percent", "Percentuale non valida (al massimo due decimali).");
    return booking::PartnerShareInput{type, *bp};
  }
  throw configerr::Invalid("partner_share.type", "Usa none, full, percent o amount.");
}

// Create and patch both come through here by way of GroupMembers, so a bad partner share is
// refused with the same errors in either.
booking::GroupInput bkGroupFromAPI(const GroupMembers& m) {
  booking::GroupInput g;
  g.PartnerID = m.PartnerID;
  g.GroupName = m.GroupName;
  g.GroupOrigin = m.GroupOrigin;
  if (m.PartyAdults) g.PartyAdults = *m.PartyAdults;
  if (m.PartyChildren) g.PartyChildren = *m.PartyChildren;
  g.GuestNames = m.GuestNames;
  g.PartnerShare = bkShareFromAPI(m.PartnerShare);
  if (m.PartnerStay) g.PartnerStay = booking::DateRange{m.PartnerStay->from, m.PartnerStay->to};
  return g;
}

// The braces fill GroupMembers by position, so the order must follow its declaration; neighbours
// of the same type would swap without a compile error. Group is replaced whole, and
// bkCreateFromAPI leaves it alone.
void bkCreateAffiliation(booking::CreateInput& in, const api::BookingCreate& b) {
  in.Group = bkGroupFromAPI({b.partner_id, b.group_name, b.group_origin, b.party_adults, b.party_children,
                             b.guest_names, b.partner_share, b.partner_guest_stay});
  in.RequirementVerified = b.requirement_verified.value_or(false);
}

void bkPatchAffiliation(booking::PatchInput& in, const api::BookingPatch& b) {
  in.Group = bkGroupFromAPI({b.partner_id, b.group_name, b.group_origin, b.party_adults, b.party_children,
                             b.guest_names, b.partner_share, b.partner_guest_stay});
  in.AgreementID = b.agreement_id;
}

// Checks all the parameters before throwing, so one answer names each bad one: agreement_id "42"
// and x "0190a3b4-1c2d" give two field errors. Absent and empty values count as not given and
// pass.
void uuidParams(const std::vector<std::pair<std::string, std::optional<std::string>>>& params) {
  configerr::ValidationError errs;
  for (const auto& [name, value] : params)
    if (value && !value->empty() && !ParsesAsUUID(*value)) errs.Add(name, "Identificativo non valido.");
  errs.ThrowIfAny();
}

// ---- outward ----

std::string bkDisplayName(std::string_view first_name, std::string_view last_name) {
  std::string joined(TrimSpace(last_name));
  joined += ' ';
  joined += TrimSpace(first_name);
  // When one part is empty the joined text has a blank at one end, " Anna" or "Rossi ", which this
  // trim removes; with both empty nothing is left.
  return std::string(TrimSpace(joined));
}

// Starts from CustomerToAPI and then overrides it, so these assignments must come after that call.
// The categories are dropped, and a record with version 0 is shown with 1.
api::Customer bkCustomerToAPI(const store::Customer& c) {
  api::Customer out = CustomerToAPI(c);
  out.display_name = bkDisplayName(c.FirstName, c.LastName);
  out.category_ids.reset();
  out.version = std::max<std::int64_t>(1, c.Version);
  return out;
}

api::Payment bkPaymentToAPI(const store::Payment& p, const std::string& booking_code) {
  api::Payment out = PaymentToAPI(p, NonEmpty(booking_code));
  if (p.Test) out.test = true;
  return out;
}

std::vector<api::AllocationConflict> ConflictsToAPI(const std::vector<availability::Conflict>& conflicts) {
  std::vector<api::AllocationConflict> out;
  out.reserve(conflicts.size());
  for (const auto& c : conflicts)
    out.push_back({c.Date, NonEmpty(c.PoolID), api::AllocationConflictReason(c.Reason),
                   api::Slot(std::string(calendar::SlotText(c.Slot))), NonEmpty(c.SpotID), NonEmpty(c.ZoneID)});
  return out;
}

std::optional<api::MoveUndoInfo> undoToAPI(const std::optional<booking::UndoInfo>& u) {
  if (!u) return std::nullopt;
  return api::MoveUndoInfo{u->BookingIDs, u->ExpiresAt, api::MoveUndoInfoKind(u->Kind), u->MoveID};
}

void bookingDetailAffiliation(api::BookingDetail& out, const booking::Detail& d) {
  const auto& b = d.Booking;
  out.group_name = NonEmpty(b.GroupName);
  out.group_origin = NonEmpty(b.GroupOrigin);
  if (b.PartyAdults) out.party_adults = static_cast<int>(*b.PartyAdults);
  if (b.PartyChildren) out.party_children = static_cast<int>(*b.PartyChildren);
  if (b.GuestNames && !b.GuestNames->empty()) out.guest_names = *b.GuestNames;
  // Given whenever the booking has a partner, even when 0, so that 0 can be told from no partner.
  if (b.PartnerID) out.partner_amount = b.PartnerAmount;
  if (b.PartnerShareType) {
    api::BookingPartnerShare share;
    share.type = api::BookingPartnerShareType(*b.PartnerShareType);
    // The stored number is read by type: an amount goes out as it is, a percent as text, so 1000
    // becomes "10". "none" and "full" show the type alone.
    if (b.PartnerShareValue) {
      if (*b.PartnerShareType == "amount") share.amount = *b.PartnerShareValue;
      if (*b.PartnerShareType == "percent") share.percent = PercentText(*b.PartnerShareValue);
    }
    out.partner_share = std::move(share);
  }
  if (!b.PartnerStayFrom.IsZero() && !b.PartnerStayTo.IsZero())
    out.partner_guest_stay = api::DateRange{b.PartnerStayFrom, b.PartnerStayTo};
  if (const auto& a = d.Affiliation.Agreement) {
    api::AgreementRef ref;
    ref.id = a->ID;
    ref.code = a->Code;
    ref.name = a->Name;
    ref.partner_id = a->PartnerID;
    ref.partner_name = NonEmpty(a->PartnerName);
    ref.requirement = NonEmpty(a->Requirement);
    out.agreement = std::move(ref);
  }
  if (const auto& p = d.Affiliation.Partner) out.partner = api::PartnerRef{p->ID, api::PartnerKind(p->Kind), p->Name};
  if (const auto& v = d.Affiliation.Verification) {
    std::map<std::string, std::string> names;
    if (v->VerifiedByUserID) names[*v->VerifiedByUserID] = d.Affiliation.VerifiedByName;
    out.requirement_verification = RequirementVerificationToAPI(*v, &names);
  }
}

// Needs out.lines to be filled, since segments are attached to lines by id. A line without spot
// allocations, such as a pool line, is not found and keeps no segments.
void bookingDetailSegments(api::BookingDetail& out, const booking::Detail& d) {
  auto segments = booking::SegmentsFromAllocations(d.SpotAllocations, d.Booking.StartsOn, d.Booking.EndsOn);
  for (auto& line : out.lines) {
    auto it = segments.find(line.id);
    if (it == segments.end()) continue;
    std::vector<api::BookingLineSegment> segs;
    for (const auto& s : it->second)
      segs.push_back({s.EndsOn, std::nullopt, s.SpotID, Lookup(d.SpotLabels, s.SpotID), s.StartsOn});
    line.segments = std::move(segs);
  }
  out.last_move = undoToAPI(d.LastMove);
}

// The order of steps matters: lines are built first because extras are then placed into them and
// bookingDetailSegments looks them up at the end.
api::BookingDetail BookingDetailToAPI(const booking::Detail& d) {
  const auto& b = d.Booking;
  api::BookingDetail out;
  BookingMembers(out, b);
  out.cancelled_at = b.CancelledAt;
  out.updated_at = b.UpdatedAt;
  out.customer = bkCustomerToAPI(d.Customer);
  out.season_id = b.SeasonID;
  out.agreement_id = b.AgreementID;
  out.notes_customer = b.NotesCustomer;
  out.notes_internal = b.NotesInternal;
  out.created_by_user_id = b.CreatedByUserID;
  out.cancel_reason = b.CancelReason;
  for (const auto& s : booking::Status(b.Status).NextStatuses()) out.next_statuses.emplace_back(s.String());
  out.price_snapshot = StoredBreakdown(b.PriceSnapshot);
  if (!b.PriceCurrent.Empty()) {
    try {
      // Parsed into a local and assigned only after success, so a failure leaves price_current
      // unset rather than half filled.
      pricing::PriceBreakdown current;
      b.PriceCurrent.Unmarshal(current);
      out.price_current = BreakdownToAPI(current);
    } catch (const std::exception&) {  // a damaged current price is left out
    }
  }
  out.policy_snapshot = StoredPolicy(b.PolicySnapshot);

  for (const auto& l : d.Lines) {
    api::BookingLine line;
    line.id = l.ID;
    line.pack_id = l.PackID;
    line.zone_id = l.ZoneID;
    line.spot_id = l.SpotID;
    line.assignment_status = api::AssignmentStatus(l.AssignmentStatus);
    line.quantity = static_cast<int>(l.Quantity);
    line.line_total = l.LineTotal;
    line.pack_code = Lookup(d.PackCodes, l.PackID);
    if (l.SpotID) line.spot_label = Lookup(d.SpotLabels, *l.SpotID);
    out.lines.push_back(std::move(line));
  }
  for (const auto& x : d.Extras) {
    auto ax = ExtraToAPI(x, d);
    if (!x.BookingLineID) {
      out.extras.push_back(std::move(ax));
      continue;
    }
    auto it = std::find_if(out.lines.begin(), out.lines.end(), [&](const auto& l) { return l.id == *x.BookingLineID; });
    if (it != out.lines.end()) it->extras.push_back(std::move(ax));
  }

  for (const auto& a : d.SpotAllocations) {
    auto al = AllocationToAPI(a);
    al.spot_id = a.SpotID;
    out.allocations.push_back(std::move(al));
  }
  for (const auto& a : d.PoolAllocations) {
    auto al = AllocationToAPI(a);
    al.pool_id = a.PoolID;
    al.quantity = static_cast<int>(a.Quantity);
    out.allocations.push_back(std::move(al));
  }
  for (const auto& p : d.Payments) out.payments.push_back(bkPaymentToAPI(p, b.Code));
  for (const auto& h : d.History) {
    api::BookingHistoryEntry e;
    e.action = h.Action;
    e.actor_id = NonEmpty(h.ActorID);
    e.actor_type = api::BookingHistoryEntryActorType(h.ActorType);
    e.at = h.CreatedAt;
    e.details = HistoryDetails(h.Diff);
    out.history.push_back(std::move(e));
  }
  if (!d.RefundRequests.empty()) out.refunds = refundRequestsToAPI(d.RefundRequests, b.Code);
  bookingDetailAffiliation(out, d);
  bookingDetailSegments(out, d);
  return out;
}

// Works from the booking row alone, so names and spot labels stay unset; BookingSummaryToAPI adds
// them from the fuller row.
api::BookingSummary BookingSummaryOf(const store::Booking& b) {
  api::BookingSummary out;
  BookingMembers(out, b);
  out.customer_id = b.CustomerID;
  return out;
}

api::BookingSummary BookingSummaryToAPI(const store::BookingRow& row) {
  api::BookingSummary out = BookingSummaryOf(row);
  out.customer_display_name = bkDisplayName(row.CustomerFirstName, row.CustomerLastName);
  out.spot_labels = row.SpotLabels;
  out.group_name = NonEmpty(row.GroupName);
  out.agreement_name = row.AgreementName;
  out.partner_name = row.PartnerName;
  return out;
}

api::BookingChangeResult bkChangeToAPI(const booking::ChangeResult& r) {
  api::BookingChangeResult out;
  out.applied = r.Applied;
  out.booking = BookingDetailToAPI(r.Detail);
  out.conflicts = ConflictsToAPI(r.Conflicts);
  out.previous_total = r.PreviousTotal;
  out.new_total = r.NewTotal;
  // Signed: going from 5000 to 4200 gives -800, so a price drop is negative.
  out.price_difference = r.NewTotal - r.PreviousTotal;
  out.undo = undoToAPI(r.Undo);
  return out;
}

}  // namespace velmora::http::admin
