/*
 * Checks device results and converts documents, results and device statuses between structs and
 * JSON text. A result passes through Validate before ResultJSON writes it, and ResultFromJSON
 * reads it back for SameAs to compare. Readers of documents and results throw on a missing
 * required member or a wrong type, whereas DecodeDeviceStatus answers nothing instead. The
 * functions share no state, so they can be called in any order and from any thread.
 */
#include "domain/fiscalbridge/records.h"

#include <nlohmann/json.hpp>

#include "domain/configerr/configerr.h"

namespace velmora::fiscalbridge {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxRaw = 16384;
constexpr std::size_t kMaxError = 500;

// The first n code points of a UTF-8 text.
std::string FirstChars(const std::string& s, std::size_t n) {
  // Continuation bytes (10xxxxxx) are not counted, so a cut never splits a character. With n = 1
  // and "èa" (C3 A8 61), C3 raises the count to 1, A8 is skipped, and 61 finds the count at n,
  // which cuts before byte 2.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

Instant InstantOf(const json& j, const char* member) {
  auto t = ParseRFC3339(j.at(member).get<std::string>());
  if (!t) throw std::runtime_error(std::string("invalid instant in ") + member);
  return *t;
}

std::string TextOr(const json& j, const char* member) {
  auto it = j.find(member);
  // A missing member and a null both read as empty; a member of another type still throws from
  // get.
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

Document DocumentFromRequest(const ext::FiscalDocumentRequest& r) { return r; }  // instants carry no zone

ext::FiscalDocumentRequest Request(const Document& d) { return d; }


Result Validate(const Result& r) {
  Result out = r;
  if (r.Outcome != OutcomeSucceeded && r.Outcome != OutcomeFailed) {
    throw configerr::Invalid("outcome", "deve essere succeeded o failed");
  }
  // The limit counts bytes, not code points, and comes before the JSON check so that an oversized
  // text is never parsed.
  if (r.Raw.size() > kMaxRaw) throw configerr::Invalid("raw", "supera 16 KiB");
  if (!r.Raw.empty() && !json::accept(r.Raw)) throw configerr::Invalid("raw", "JSON non valido");
  out.Error = FirstChars(r.Error, kMaxError);
  if (out.Outcome == OutcomeSucceeded) out.Retryable = false;
  return out;
}

bool SameAs(const Result& a, const Result& b) {
  // Raw and IssuedAt are left out: a raw text can come back from storage with other spacing or
  // member order, and that must not turn a repeated answer into a different one.
  return a.Outcome == b.Outcome && a.Ref == b.Ref && a.Number == b.Number && a.Error == b.Error &&
         a.Retryable == b.Retryable;
}

std::string DocumentJSON(const Document& d) {
  json j = json::object();
  j["establishment_id"] = d.EstablishmentID;
  if (!d.BookingID.empty()) j["booking_id"] = d.BookingID;
  if (!d.PaymentID.empty()) j["payment_id"] = d.PaymentID;
  j["currency"] = d.Currency;
  json lines = json::array();
  for (const auto& l : d.Lines) {
    // Quantities and amounts are written as the integers they are, with no sum checked against the
    // total.
    lines.push_back({{"description", l.Description},
                     {"quantity", l.Quantity},
                     {"unit_gross", l.UnitGross},
                     {"gross", l.Gross},
                     {"vat_rate_bp", l.VATRateBP}});
  }
  j["lines"] = std::move(lines);
  json payments = json::array();
  for (const auto& p : d.Payments) payments.push_back({{"method", p.Method}, {"amount", p.Amount}});
  j["payments"] = std::move(payments);
  j["total"] = d.Total;
  j["issued_at"] = FormatRFC3339Nano(d.IssuedAt);
  j["idempotency_key"] = d.IdempotencyKey;
  return j.dump();
}

Document DocumentFromJSON(std::string_view text) {
  auto j = json::parse(text);
  Document d;
  d.EstablishmentID = j.at("establishment_id").get<std::string>();
  d.BookingID = TextOr(j, "booking_id");
  d.PaymentID = TextOr(j, "payment_id");
  d.Currency = j.at("currency").get<std::string>();
  for (const auto& l : j.at("lines")) {
    // The braces fill the struct by position, so this order has to follow the fields of
    // ext::FiscalLine.
    d.Lines.push_back({l.at("description").get<std::string>(), l.at("quantity").get<std::int64_t>(),
                       l.at("unit_gross").get<std::int64_t>(), l.at("gross").get<std::int64_t>(),
                       l.at("vat_rate_bp").get<std::int64_t>()});
  }
  for (const auto& p : j.at("payments")) {
    d.Payments.push_back({p.at("method").get<std::string>(), p.at("amount").get<std::int64_t>()});
  }
  d.Total = j.at("total").get<std::int64_t>();
  d.IssuedAt = InstantOf(j, "issued_at");
  d.IdempotencyKey = j.at("idempotency_key").get<std::string>();
  return d;
}

std::string ResultJSON(const Result& r) {
  // The ordered variant writes members in the order they are added here; plain json would sort
  // them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["outcome"] = r.Outcome;
  if (!r.Ref.empty()) j["ref"] = r.Ref;
  if (!r.Number.empty()) j["number"] = r.Number;
  if (r.IssuedAt) j["issued_at"] = FormatRFC3339Nano(*r.IssuedAt);
  if (!r.Raw.empty()) {
    auto raw = nlohmann::ordered_json::parse(r.Raw, nullptr, false);
    // An empty object is no answer at all; text that is not JSON travels as a string.
    if (raw.is_discarded()) {
      j["raw"] = r.Raw;
    } else if (!(raw.is_object() && raw.empty())) {
      j["raw"] = std::move(raw);
    }
  }
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Retryable) j["retryable"] = true;
  return j.dump();
}

Result ResultFromJSON(std::string_view text) {
  auto j = json::parse(text);
  if (!j.is_object()) throw std::runtime_error("result is not an object");
  Result r;
  r.Outcome = j.at("outcome").get<std::string>();
  r.Ref = TextOr(j, "ref");
  r.Number = TextOr(j, "number");
  if (j.contains("issued_at") && !j["issued_at"].is_null()) r.IssuedAt = InstantOf(j, "issued_at");
  // A string is taken as its bare content, undoing the fallback in ResultJSON for text that is not
  // JSON; other values are dumped back to compact text.
  if (auto it = j.find("raw"); it != j.end() && !it->is_null()) r.Raw = it->is_string() ? it->get<std::string>() : it->dump();
  r.Error = TextOr(j, "error");
  // A flag that is not a boolean is ignored and leaves the default false, unlike the text members,
  // which throw.
  if (auto it = j.find("retryable"); it != j.end() && it->is_boolean()) r.Retryable = it->get<bool>();
  return r;
}

std::string DeviceStatusJSON(const DeviceStatus& s) {
  json j = json::object();
  j["online"] = s.Online;
  if (!s.Message.empty()) j["message"] = s.Message;
  // The zero Instant stands for "not reported", so it is left out rather than written as a real
  // time.
  if (s.CheckedAt != Instant{}) j["checked_at"] = FormatRFC3339Nano(s.CheckedAt);
  return j.dump();
}

std::optional<DeviceStatus> DecodeDeviceStatus(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  // Parsing without exceptions yields a discarded value on bad text, which is not an object and so
  // ends here too.
  if (!j.is_object() || j.empty()) return std::nullopt;
  // One member of the wrong type drops the whole status: {"online":"yes"} gives none, not a status
  // with defaults.
  try {
    DeviceStatus s;
    if (auto it = j.find("online"); it != j.end()) s.Online = it->get<bool>();
    s.Message = TextOr(j, "message");
    if (auto it = j.find("checked_at"); it != j.end() && !it->is_null()) s.CheckedAt = InstantOf(j, "checked_at");
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmora::fiscalbridge
