/*
 * Validates desk sale and payment input, picks the holder name and supplies the walk-in customer.
 * The two validators collect their findings and throw them together, in a fixed order; checking
 * the request also trims its notes in place. WalkIn tries a plain read first and opens a locked
 * transaction only when that yields no usable customer.
 */
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/dailysale/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::dailysale {

void Target::Validate() const {
  // The two empty() results are equal both when neither ID is set and when both are, so one
  // comparison refuses either case.
  if (SpotID.empty() == ZoneID.empty()) throw errors::Error("dailysale: exactly one of spot_id and zone_id is required");
}

void ValidateSale(SaleInput& in) {
  configerr::ValidationError errs;
  if (in.Target.SpotID.empty() == in.Target.ZoneID.empty())
    errs.Add("spot_id", "Indica la postazione oppure la zona (una sola delle due).");
  if (in.Slots != "AM" && in.Slots != "PM" && in.Slots != "FULL") errs.Add("slots", "Usa AM, PM o FULL.");
  if (in.PackID.empty()) errs.Add("pack_id", "Campo obbligatorio.");
  for (std::size_t i = 0; i < in.Extras.size(); ++i)
    if (in.Extras[i].ExtraID.empty() || in.Extras[i].Quantity <= 0)
      errs.Add(fmt::format("extras[{}]", i), "Extra o quantità non validi.");
  // Trimmed before counting, so outer blanks do not use up the limit.
  in.NotesInternal = std::string(TrimSpace(in.NotesInternal));
  if (RuneCount(in.NotesInternal) > kMaxNotes)
    errs.Add("notes_internal", fmt::format("Massimo {} caratteri.", kMaxNotes));
  else if (HasControlChars(in.NotesInternal, true))
    errs.Add("notes_internal", kControlCharsMessage);
  errs.ThrowIfAny();
}

void ValidatePayment(const SalePayment& p) {
  configerr::ValidationError errs;
  if (p.Method != "cash" && p.Method != "card") errs.Add("payment.method", "Usa cash o card.");
  // Gives at most one finding for the amount: 2000 tendered on a card stops here, and the ceiling
  // is tested only for non-negative cash.
  if (p.Tendered && (*p.Tendered < 0 || p.Method != "cash"))
    errs.Add("payment.tendered_amount", "Solo per il pagamento in contante, importo non negativo.");
  else if (p.Tendered && *p.Tendered > money::kMaxAmount)
    errs.Add("payment.tendered_amount", "Il contante ricevuto può essere al massimo 1.000.000,00.");
  errs.ThrowIfAny();
}

std::string HolderName(std::string_view first_name, std::string_view last_name) {
  std::string_view name = TrimSpace(last_name);
  if (name.empty()) name = TrimSpace(first_name);
  // Cut at a character boundary: UTF-8 continuation bytes are 10xxxxxx.
  std::size_t chars = 0, end = 0;
  // Only lead bytes count. The 61st stops the loop with end on its first byte: for 61 two-byte
  // letters that is 120, which keeps 60 whole letters.
  for (; end < name.size(); ++end) {
    if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 && chars++ == kMaxHolder) break;
  }
  return std::string(name.substr(0, end));
}

std::string Service::WalkIn(const Context& ctx, const auth::Principal* p,
                            const store::EstablishmentScope& scope) const {
  auto usable = [&](store::Querier& q, const std::string& id) {
    auto c = store::GetCustomer(ctx, q, scope, id);
    return !c.AnonymizedAt;
  };
  try {
    auto row = store::GetDailySaleSettings(ctx, *deps_.DB, scope);
    if (row.WalkInCustomerID && usable(*deps_.DB, *row.WalkInCustomerID)) return *row.WalkInCustomerID;
  } catch (...) {
    // Any failure here: the locked path below decides.
  }
  std::string id;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto at = deps_.Clock->Now();
    // The row must exist before it can be locked. A concurrent first call waits at the lock and
    // then finds the ID the winner stored, which is why the customer is checked again here.
    store::EnsureDailySaleSettings(ctx, tx, scope, at);
    auto row = store::LockDailySaleSettings(ctx, tx, scope);
    // IfFound turns a customer that no longer exists into no value, which then counts as unusable.
    if (row.WalkInCustomerID &&
        store::IfFound([&] { return usable(tx, *row.WalkInCustomerID); }).value_or(false)) {
      id = *row.WalkInCustomerID;
      return;
    }
    customer::Input in;
    in.LastName = std::string(kWalkInLastName);
    in.Tags = {std::string(kWalkInTag)};
    id = errors::Prefixed("dailysale: walk-in customer",
                          [&] { return deps_.Customers->Resolve(ctx, tx, p, scope, "", in).ID; });
    // Stored in the transaction that made the customer, so a failure leaves neither without the
    // other.
    store::SetDailySaleWalkIn(ctx, tx, scope, id, at);
  });
  return id;
}

}  // namespace velmora::dailysale
