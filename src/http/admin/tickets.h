#pragma once
// Day tickets as the API shows them; the sale and assignment answers map their tickets with
// these too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/zone.h"
#include "domain/pricing/breakdown.h"
#include "http/api/contract/pricing_types.h"
#include "http/api/contract/sales_types.h"
#include "money/money.h"

namespace velmora::ticketing {
struct View;
struct List;
struct PrintData;
}  // namespace velmora::ticketing

namespace velmora::http::admin {

api::Ticket TicketToAPI(const ticketing::View& v);
// Rates in their shortest decimal text: 22, 5.5.
std::vector<api::VatBreakdown> vatToAPI(const std::vector<pricing::VATBreakdown>& shares);
api::TicketList TicketListToAPI(const ticketing::List& l);
api::TicketPrintData TicketPrintToAPI(const ticketing::PrintData& d);

// The day's tickets for a spreadsheet: byte-order mark, ";" between fields, LF after each
// record, formula-safe names; the hour in the establishment's zone.
void WriteTicketsCSV(std::string& out, const std::vector<ticketing::View>& views, std::string_view language,
                     const calendar::Zone& zone);
std::string csvSafe(std::string_view text);
// 123456 gives "1234,56", -150 "-1,50".
std::string euroComma(money::Cents cents);
std::string leftPad2(std::int64_t n);

}  // namespace velmora::http::admin
