/*
 * Converts the event records to JSON objects and back from a single description of each one.
 * Members walks a record and hands each member, with its JSON name and omission rule, to a
 * functor: Writer adds it to an ordered_json, Reader looks it up in a parsed json. nlohmann/json
 * finds the to_json and from_json overloads by argument-dependent lookup, so assigning a record to
 * an ordered_json or calling get<T>() ends up here. The order of the calls in Members is the order
 * of the output; reading does not depend on it.
 */
#include "domain/event/records.h"

#include <nlohmann/json.hpp>

namespace velmora::event {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only writing obeys this; Reader takes the argument and ignores it.
enum Omit { kAlways, kOmitEmpty };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Says whether kOmitEmpty drops the value. An optional is judged by presence and not by content,
// so one that holds 0 is not empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, calendar::Date>) {
    return v.IsZero();
  } else {
    return v.empty();
  }
}

struct Writer {
  ordered_json& j;
  template <class T>
  void operator()(const char* key, const T& v, Omit omit) const {
    // The rule is a run-time argument, so IsEmpty must compile for the type of every member, even
    // those always written.
    if (omit == kOmitEmpty && IsEmpty(v)) return;
    if constexpr (IsOptional<T>::value) {
      // An optional has to be listed with kOmitEmpty: the line above then returns when it is
      // absent, and this dereference always finds a value.
      j[key] = *v;
    } else if constexpr (std::is_same_v<T, calendar::Date>) {
      j[key] = v.String();
    } else if constexpr (std::is_same_v<T, std::vector<calendar::Date>>) {
      // Assigning the array first makes an empty list come out as [] and not null. The reference
      // stays valid because nothing is added to j inside the loop.
      auto& days = j[key] = ordered_json::array();
      for (const auto& d : v) days.push_back(d.String());
    } else {
      j[key] = v;
    }
  }
};

// Absent and null members keep the zero value, as a JSON decoder into a record does; a
// member of the wrong type throws.
struct Reader {
  const json& j;
  template <class T>
  void operator()(const char* key, T& out, Omit) const {
    auto it = j.find(key);
    // The member keeps what it held before. With get<T>() that is the default of a fresh record,
    // so "dates":null gives an empty list.
    if (it == j.end() || it->is_null()) return;
    if constexpr (IsOptional<T>::value) {
      out = it->template get<typename T::value_type>();
    } else {
      // A throw here leaves the members read earlier already set, so a record filled in place may
      // be half updated.
      it->get_to(out);
    }
  }
};

// Every record's members, written once: the order, the JSON names and the omission rule.
template <class R, class F>
void Members(R& v, F&& f) {
  using T = std::remove_const_t<R>;
  // R is const when writing and plain when reading; T drops the const so that both directions take
  // the same branch.
  if constexpr (std::is_same_v<T, BookingChange>) {
    f("booking_id", v.BookingID, kAlways);
    f("code", v.Code, kAlways);
    f("status", v.Status, kAlways);
    f("previous_status", v.PreviousStatus, kOmitEmpty);
    f("channel", v.Channel, kAlways);
    f("customer_id", v.CustomerID, kAlways);
    f("starts_on", v.StartsOn, kAlways);
    f("ends_on", v.EndsOn, kAlways);
    f("total_amount", v.TotalAmount, kAlways);
    f("paid_amount", v.PaidAmount, kAlways);
    // Nothing is lost by leaving out false, since a missing member reads back as false.
    f("is_season_pass", v.IsSeasonPass, kOmitEmpty);
    f("version", v.Version, kAlways);
    // An empty list is still written here, as [], unlike the spot_ids of AllocationChange.
    f("spot_ids", v.SpotIDs, kAlways);
    f("dates", v.Dates, kAlways);
  } else if constexpr (std::is_same_v<T, PaymentChange>) {
    f("payment_id", v.PaymentID, kAlways);
    f("booking_id", v.BookingID, kOmitEmpty);
    f("cash_session_id", v.CashSessionID, kOmitEmpty);
    f("provider", v.Provider, kAlways);
    f("method", v.Method, kAlways);
    f("direction", v.Direction, kAlways);
    f("amount", v.Amount, kAlways);
    f("status", v.Status, kAlways);
  } else if constexpr (std::is_same_v<T, CashChange>) {
    f("cash_session_id", v.CashSessionID, kAlways);
    f("register", v.Register, kAlways);
    f("status", v.Status, kAlways);
    f("movement_id", v.MovementID, kOmitEmpty);
    // Absent and zero stay distinct: no value leaves the member out, while 0 is written as
    // "difference":0.
    f("difference", v.Difference, kOmitEmpty);
    f("expected_totals", v.Expected, kOmitEmpty);
    f("counted_totals", v.Counted, kOmitEmpty);
  } else if constexpr (std::is_same_v<T, ConfigChange>) {
    f("entity", v.Entity, kAlways);
    f("entity_id", v.EntityID, kOmitEmpty);
    f("change", v.Change, kAlways);
    f("code", v.Code, kOmitEmpty);
    f("season_id", v.SeasonID, kOmitEmpty);
    f("map_id", v.MapID, kOmitEmpty);
    // Version 0 disappears here, whereas BookingChange always writes its version.
    f("version", v.Version, kOmitEmpty);
    f("reason", v.Reason, kOmitEmpty);
    f("template", v.Template, kOmitEmpty);
    f("map_ids", v.MapIDs, kOmitEmpty);
    f("zone_ids", v.ZoneIDs, kOmitEmpty);
    f("counts", v.Counts, kOmitEmpty);
  } else if constexpr (std::is_same_v<T, CustomerChange>) {
    f("customer_id", v.CustomerID, kAlways);
    f("version", v.Version, kOmitEmpty);
  } else if constexpr (std::is_same_v<T, AllocationChange>) {
    f("reason", v.Reason, kAlways);
    f("booking_id", v.BookingID, kOmitEmpty);
    f("hold_id", v.HoldID, kOmitEmpty);
    f("block_id", v.BlockID, kOmitEmpty);
    f("release_ids", v.ReleaseIDs, kOmitEmpty);
    f("pool_ids", v.PoolIDs, kOmitEmpty);
    f("spot_ids", v.SpotIDs, kOmitEmpty);
    f("dates", v.Dates, kOmitEmpty);
  } else if constexpr (std::is_same_v<T, MessageChange>) {
    f("message_id", v.MessageID, kAlways);
    f("template", v.Template, kAlways);
    f("booking_id", v.BookingID, kOmitEmpty);
    f("attempts", v.Attempts, kAlways);
  } else {
    // The condition depends on T, so it fails only when Members is instantiated with a type that
    // has no branch above.
    static_assert(sizeof(T) == 0, "not an event record");
  }
}

}  // namespace

void to_json(ordered_json& j, const BookingChange& v) {
  // Starts from an empty object, discarding whatever j held, so no earlier member survives.
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, BookingChange& v) {
  // find on a non-object returns end(), so without this check an input such as [1] would quietly
  // read as a record of zero values.
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const PaymentChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, PaymentChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const CashChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, CashChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const ConfigChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, ConfigChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const CustomerChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, CustomerChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const AllocationChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, AllocationChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

void to_json(ordered_json& j, const MessageChange& v) {
  j = ordered_json::object();
  Members(v, Writer{j});
}
void from_json(const json& j, MessageChange& v) {
  if (!j.is_object()) throw json::type_error::create(302, "event data is not an object", &j);
  Members(v, Reader{j});
}

}  // namespace velmora::event
