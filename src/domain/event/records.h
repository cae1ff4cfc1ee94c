#pragma once
// The data records of the event families. Members are written in the order declared; the
// "omitted" ones are left out when empty (zero, absent).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calendar/date.h"

namespace velmora::event {

// "booking.*".
struct BookingChange {
  std::string BookingID;
  std::string Code;
  std::string Status;
  std::string PreviousStatus;  // omitted when empty
  std::string Channel;
  std::string CustomerID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::int64_t TotalAmount = 0;  // cents
  std::int64_t PaidAmount = 0;
  bool IsSeasonPass = false;  // omitted when false
  std::int64_t Version = 0;
  std::vector<std::string> SpotIDs;
  std::vector<calendar::Date> Dates;
};

// "payment.*".
struct PaymentChange {
  std::string PaymentID;
  std::string BookingID;      // omitted when empty
  std::string CashSessionID;  // omitted when empty
  std::string Provider;
  std::string Method;
  std::string Direction;
  std::int64_t Amount = 0;  // signed cents
  std::string Status;
};

// "cash_session.*", "cash_movement.*".
struct CashChange {
  std::string CashSessionID;
  std::string Register;  // the register's code
  std::string Status;
  std::string MovementID;                   // omitted when empty
  std::optional<std::int64_t> Difference;   // omitted when absent
  std::map<std::string, std::int64_t> Expected;  // "expected_totals", omitted when empty
  std::map<std::string, std::int64_t> Counted;   // "counted_totals", omitted when empty
};

// "config.*": every member but Entity and Change is omitted when empty.
struct ConfigChange {
  std::string Entity;
  std::string EntityID;
  std::string Change;
  std::string Code;
  std::string SeasonID;
  std::string MapID;
  std::int64_t Version = 0;
  std::string Reason;
  std::string Template;
  std::vector<std::string> MapIDs;
  std::vector<std::string> ZoneIDs;
  std::map<std::string, std::int64_t> Counts;
};

// "customer.*".
struct CustomerChange {
  std::string CustomerID;
  std::int64_t Version = 0;  // omitted when 0
};

// "hold.*", "spot_block.*", "allocation.*", "season.day_released" and the like: every
// member but Reason is omitted when empty.
struct AllocationChange {
  std::string Reason;
  std::string BookingID;
  std::string HoldID;
  std::string BlockID;
  std::vector<std::string> ReleaseIDs;
  std::vector<std::string> PoolIDs;
  std::vector<std::string> SpotIDs;
  std::vector<calendar::Date> Dates;
};

// "message.failed".
struct MessageChange {
  std::string MessageID;
  std::string Template;
  std::string BookingID;  // omitted when empty
  int Attempts = 0;
};

void to_json(nlohmann::ordered_json& j, const BookingChange& v);
void to_json(nlohmann::ordered_json& j, const PaymentChange& v);
void to_json(nlohmann::ordered_json& j, const CashChange& v);
void to_json(nlohmann::ordered_json& j, const ConfigChange& v);
void to_json(nlohmann::ordered_json& j, const CustomerChange& v);
void to_json(nlohmann::ordered_json& j, const AllocationChange& v);
void to_json(nlohmann::ordered_json& j, const MessageChange& v);

// Reading is lenient like a JSON decoder into a record: absent members keep their zero
// value, unknown ones are ignored; a member of the wrong type throws.
void from_json(const nlohmann::json& j, BookingChange& v);
void from_json(const nlohmann::json& j, PaymentChange& v);
void from_json(const nlohmann::json& j, CashChange& v);
void from_json(const nlohmann::json& j, ConfigChange& v);
void from_json(const nlohmann::json& j, CustomerChange& v);
void from_json(const nlohmann::json& j, AllocationChange& v);
void from_json(const nlohmann::json& j, MessageChange& v);

}  // namespace velmora::event
